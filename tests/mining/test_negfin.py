"""NegFIN: worked example and emission order (against a plain reference), agreement with the brute
force, ECLAT and FP-growth, large equal lists, thread independence and malformed input."""

import numpy as np
import pytest

import _tolvex
from itemset_checks import MALFORMED_INDPTR, assert_offsets_panic, assert_thread_count_independent
from oracles.bitset_miners import eclat_order, negfin_order
from oracles.itemsets import (dense_to_csr, frequent_itemsets, random_transactions, rows_from_dense,
                              table_to_dict, table_to_list)


def as_lists(res):
    return [a.tolist() for a in res]


WORKED = np.array([[1, 1, 1, 0], [1, 1, 1, 0], [1, 1, 0, 0], [1, 1, 0, 1]], dtype=np.uint8)


@pytest.mark.parametrize("max_len, want", [
    (None, [(4, [0]), (4, [0, 1]), (2, [0, 2]), (2, [0, 2, 1]), (4, [1]), (2, [1, 2]), (2, [2])]),
    (2, [(4, [0]), (4, [0, 1]), (2, [0, 2]), (4, [1]), (2, [1, 2]), (2, [2])]),
    (1, [(4, [0]), (4, [1]), (2, [2])]),
    (0, []),
])
def test_worked_example(max_len, want):
    got = _tolvex.negfin_from_dense(WORKED, 2, max_len)
    assert table_to_list(got) == want
    assert got[1].tolist()[0] == 0 and len(got[1]) == len(want) + 1
    ip, ix = dense_to_csr(WORKED)
    assert as_lists(_tolvex.negfin_from_csr(ip, ix, 4, 2, max_len)) == as_lists(got)


def test_worked_example_arrays():
    assert as_lists(_tolvex.negfin_from_dense(WORKED, 2)) == [
        [4, 4, 2, 2, 4, 2, 2], [0, 1, 3, 5, 8, 9, 11, 12], [0, 0, 1, 0, 2, 0, 2, 1, 1, 1, 2, 2]]


def test_equal_list_subsets_in_mask_order():
    # items 1, 2, 3 occur in every row of item 0: eight itemsets with its support, item 0 alone first
    x = np.ones((3, 4), dtype=np.uint8)
    got = table_to_list(_tolvex.negfin_from_dense(x, 1))
    assert got[:8] == [(3, [0]), (3, [0, 1]), (3, [0, 2]), (3, [0, 1, 2]), (3, [0, 3]), (3, [0, 1, 3]),
                       (3, [0, 2, 3]), (3, [0, 1, 2, 3])]


def test_empty_and_nothing_frequent():
    for shape in [(0, 4), (4, 0)]:
        assert as_lists(_tolvex.negfin_from_dense(np.zeros(shape, dtype=np.uint8), 1)) == [[], [], []]
    ip = np.array([0, 1], dtype=np.int32)
    ix = np.array([0], dtype=np.int32)
    assert as_lists(_tolvex.negfin_from_csr(ip, ix, 0, 1)) == [[], [], []]
    assert as_lists(_tolvex.negfin_from_csr(ip[:1], ix[:0], 3, 1)) == [[], [], []]
    assert as_lists(_tolvex.negfin_from_csr(ip, ix, 3, 5)) == [[], [], []]


def correlated(rng, n_rows):
    """Random columns plus copies, intersections and unions of them, so that equal lists show up at
    several depths."""
    base = random_transactions(rng, n_rows, 5, rng.uniform(0.3, 0.8))
    extra = [base[:, 0], base[:, 1] & base[:, 2], base[:, 0] | base[:, 3], base[:, 1] & base[:, 2] & base[:, 4],
             np.ones(n_rows, dtype=np.uint8)]
    x = np.column_stack([base] + extra[: int(rng.integers(1, 6))]).astype(np.uint8)
    return x[:, rng.permutation(x.shape[1])].copy()


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_order_matches_reference(seed, max_len):
    rng = np.random.default_rng(seed)
    x = correlated(rng, int(rng.integers(4, 40)))
    rows = rows_from_dense(x)
    counts = x.sum(0).tolist()
    ip, ix = dense_to_csr(x)
    for mc in (1, 2, max(1, len(x) // 3)):
        want = negfin_order(rows, counts, mc, max_len)
        assert table_to_list(_tolvex.negfin_from_dense(x, mc, max_len)) == want
        assert table_to_list(_tolvex.negfin_from_csr(ip, ix, x.shape[1], mc, max_len)) == want
        assert table_to_list(_tolvex.eclat_from_dense(x, mc, max_len)) == eclat_order(rows, counts, mc, max_len)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_same_sets_as_brute_force_eclat_and_fpgrowth(seed, max_len):
    rng = np.random.default_rng(50 + seed)
    x = random_transactions(rng, int(rng.integers(5, 60)), int(rng.integers(2, 12)), rng.uniform(0.2, 0.7))
    if seed % 2:
        x = correlated(rng, len(x))
    rows = rows_from_dense(x)
    ip, ix = dense_to_csr(x)
    for mc in (1, 2, max(1, len(x) // 4)):
        want = frequent_itemsets(rows, mc, max_len)
        assert table_to_dict(_tolvex.negfin_from_dense(x, mc, max_len)) == want
        assert table_to_dict(_tolvex.negfin_from_csr(ip, ix, x.shape[1], mc, max_len)) == want
        assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, x.shape[1], mc, max_len)) == want
        assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, x.shape[1], mc, max_len)) == want


@pytest.mark.parametrize("seed", range(2))
def test_many_blocks_agree_with_eclat(seed):
    rng = np.random.default_rng(200 + seed)
    x = correlated(rng, int(rng.integers(2000, 5000)))
    for mc in (len(x) // 40, len(x) // 5):
        assert table_to_dict(_tolvex.negfin_from_dense(x, mc)) == table_to_dict(_tolvex.eclat_from_dense(x, mc))


@pytest.mark.parametrize("kind", ["identical", "min_count_zero"])
def test_seventy_items_in_one_equal_list(kind):
    # 69 later items meet every row of item 0: an equal list longer than a 64-bit mask
    if kind == "identical":
        x, mc, sup = np.ones((40, 70), dtype=np.uint8), 5, 40
    else:
        x, mc, sup = np.zeros((40, 70), dtype=np.uint8), 0, 0
    got = _tolvex.negfin_from_dense(x, mc, 2)
    # more than 20 tied items: their rank order is not fixed, so read it off the single items
    rank = [p[1][0] for p in table_to_list(got) if len(p[1]) == 1]
    assert sorted(rank) == list(range(70))
    want = []
    for a, i in enumerate(rank):
        want += [(sup, [i])] + [(sup, [i, j]) for j in rank[a + 1:]]
    assert table_to_list(got) == want
    assert table_to_dict(got) == table_to_dict(_tolvex.eclat_from_dense(x, mc, 2))
    # max_len 3: subsets of at most two entries, still in mask order
    pairs = table_to_list(_tolvex.negfin_from_dense(x, mc, 3))
    assert len(pairs) == 70 + 70 * 69 // 2 + 70 * 69 * 68 // 6
    r = rank
    assert [p[1] for p in pairs[:5]] == [[r[0]], [r[0], r[1]], [r[0], r[2]], [r[0], r[1], r[2]], [r[0], r[3]]]
    n0 = 1 + 69 + 69 * 68 // 2
    assert all(p[1][0] == r[0] for p in pairs[:n0]) and pairs[n0 - 1][1] == [r[0], r[68], r[69]]
    assert pairs[n0][1] == [r[1]]
    ip, ix = dense_to_csr(x)
    assert table_to_list(_tolvex.negfin_from_csr(ip, ix, 70, mc, 2)) == want


def test_result_too_large_for_32bit_offsets_raises_overflow():
    with pytest.raises(OverflowError):
        _tolvex.negfin_from_dense(np.ones((10, 70), dtype=np.uint8), 1)


def test_csr_ranks_by_counts_over_all_indices():
    # the trailing 1, 1 lie past indptr[-1]: item 1 outranks item 0 and holds it in its equal list
    ip = np.array([0, 2, 3], dtype=np.int32)
    ix = np.array([0, 1, 0, 1, 1], dtype=np.int32)
    assert table_to_list(_tolvex.negfin_from_csr(ip, ix, 2, 1)) == [(1, [1]), (1, [1, 0]), (2, [0])]
    assert table_to_list(_tolvex.negfin_from_csr(ip, ix[:3], 2, 1)) == [(2, [0]), (1, [0, 1]), (1, [1])]


def test_repeated_ids_never_reported_below_min_count():
    ip = np.array([0, 3, 5, 6], dtype=np.int32)
    ix = np.array([2, 2, 0, 1, 2, 1], dtype=np.int32)
    got = table_to_dict(_tolvex.negfin_from_csr(ip, ix, 3, 2))
    assert got == {frozenset([2]): 2, frozenset([1]): 2}
    ip = np.array([0, 3], dtype=np.int32)
    assert as_lists(_tolvex.negfin_from_csr(ip, ix[:3], 3, 2)) == [[], [0], []]


@pytest.mark.parametrize("min_count, density", [(200, 0.25), (3, 0.02)])
def test_output_does_not_depend_on_thread_count(min_count, density):
    # the sparse case splits classes by counting over row lists
    assert_thread_count_independent("negfin", min_count, density)


@pytest.mark.parametrize("indptr", MALFORMED_INDPTR)
def test_malformed_offsets_raise_panic_not_crash(indptr):
    assert_offsets_panic(_tolvex.negfin_from_csr, indptr)