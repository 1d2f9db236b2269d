"""FIN: worked example, brute-force and FP-growth agreement with the exact emission order, thread
independence, malformed input and very long transactions."""
import numpy as np
import pytest

import _tolvex
from itemset_checks import MALFORMED_INDPTR, assert_offsets_panic, assert_thread_count_independent
from oracles.itemsets import (dense_to_csr, frequent_itemsets, random_transactions, rank_of_items,
                              rows_from_csr, rows_from_dense, table_to_dict, table_to_list)


def as_lists(res):
    return [a.tolist() for a in res]


def test_worked_example_dense_and_csr():
    x = np.array([[1, 1, 0], [1, 1, 0], [1, 0, 1], [0, 1, 0]], dtype=np.uint8)
    want = [[3, 2, 1, 3, 1], [0, 1, 3, 5, 6, 7], [0, 0, 1, 0, 2, 1, 2]]
    assert as_lists(_tolvex.fin_from_dense(x, 1)) == want
    ip, ix = dense_to_csr(x)
    assert as_lists(_tolvex.fin_from_csr(ip, ix, 3, 1)) == want


@pytest.mark.parametrize("max_len, want", [
    (0, [[], [0], []]),
    (1, [[3, 3, 1], [0, 1, 2, 3], [0, 1, 2]]),
    (2, [[3, 2, 1, 3, 1], [0, 1, 3, 5, 6, 7], [0, 0, 1, 0, 2, 1, 2]]),
])
def test_max_len(max_len, want):
    x = np.array([[1, 1, 0], [1, 1, 0], [1, 0, 1], [0, 1, 0]], dtype=np.uint8)
    assert as_lists(_tolvex.fin_from_dense(x, 1, max_len)) == want


def test_empty_inputs_and_nothing_frequent():
    empty = [[], [], []]
    for shape in [(0, 4), (4, 0)]:
        assert as_lists(_tolvex.fin_from_dense(np.zeros(shape, dtype=np.uint8), 1)) == empty
    ip, ix = np.array([0, 1], dtype=np.int32), np.array([0], dtype=np.int32)
    assert as_lists(_tolvex.fin_from_csr(ip, ix, 0, 1)) == empty
    assert as_lists(_tolvex.fin_from_csr(ip[:1], ix[:0], 3, 1)) == empty
    assert as_lists(_tolvex.fin_from_csr(ip, ix, 3, 2)) == empty
    assert as_lists(_tolvex.fin_from_dense(np.eye(3, dtype=np.uint8), 2)) == empty


def test_min_count_zero_reports_absent_items_alone():
    x = np.array([[1, 0, 0], [1, 1, 0]], dtype=np.uint8)
    want = [[2, 1, 1, 0], [0, 1, 3, 4, 5], [0, 0, 1, 1, 2]]
    assert as_lists(_tolvex.fin_from_dense(x, 0)) == want
    ip, ix = dense_to_csr(x)
    assert as_lists(_tolvex.fin_from_csr(ip, ix, 3, 0)) == want


def test_csr_ids_outside_range_and_rows_without_frequent_items():
    ip = np.array([0, 3, 4, 4, 6], dtype=np.int32)
    ix = np.array([3, -1, 70, 70, 3, 9], dtype=np.int32)
    assert as_lists(_tolvex.fin_from_csr(ip, ix, 64, 2)) == [[2], [0, 1], [3]]


def test_repeated_ids_count_each_row_once():
    # item 5 is listed 3 times in one row: ranked by its count, but its row support is 1 and no
    # itemset below min_count is reported; 1 and 2 share two rows
    ip = np.array([0, 5, 7, 8], dtype=np.int32)
    ix = np.array([5, 5, 1, 5, 2, 1, 2, 1], dtype=np.int32)
    got = table_to_dict(_tolvex.fin_from_csr(ip, ix, 8, 2))
    want = {frozenset([1]): 3, frozenset([2]): 2, frozenset([1, 2]): 2}
    assert got == want
    assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 8, 2)) == want


def expected_in_order(rows, n_cols, want):
    """FIN's order: items of an itemset ascending by rank, itemsets in lexicographic rank order."""
    rank = rank_of_items(rows, n_cols)
    out = [(sup, sorted(s, key=rank.__getitem__)) for s, sup in want.items()]
    out.sort(key=lambda p: [rank[i] for i in p[1]])
    return out


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_matches_brute_force_and_fpgrowth(seed, max_len):
    rng = np.random.default_rng(seed)
    x = random_transactions(rng, int(rng.integers(5, 60)), int(rng.integers(2, 12)), rng.uniform(0.2, 0.7))
    rows = rows_from_dense(x)
    ip, ix = dense_to_csr(x)
    for min_count in (1, 2, max(1, len(x) // 4)):
        want = frequent_itemsets(rows, min_count, max_len)
        ordered = expected_in_order(rows, x.shape[1], want)
        dense = _tolvex.fin_from_dense(x, min_count, max_len)
        csr = _tolvex.fin_from_csr(ip, ix, x.shape[1], min_count, max_len)
        assert table_to_list(dense) == ordered
        assert table_to_list(csr) == ordered
        assert table_to_dict(_tolvex.fpgrowth_from_dense(x, min_count, max_len)) == want
        assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, x.shape[1], min_count, max_len)) == want


def test_csr_shuffled_rows_noise_ids_and_repeats_match_brute_force():
    rng = np.random.default_rng(11)
    ip, ix = [0], []
    for _ in range(120):
        row = rng.choice(30, size=rng.integers(0, 9), replace=False).tolist() + [-3, 40]
        row += row[:int(rng.integers(0, 3))]  # some ids twice
        rng.shuffle(row)
        ix.extend(row)
        ip.append(len(ix))
    ip, ix = np.array(ip, dtype=np.int32), np.array(ix, dtype=np.int32)
    rows = rows_from_csr(ip, ix, 30)
    for mc in (2, 5):
        for max_len in (None, 2):
            want = frequent_itemsets(rows, mc, max_len)
            assert table_to_dict(_tolvex.fin_from_csr(ip, ix, 30, mc, max_len)) == want
            assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 30, mc, max_len)) == want


def test_duplicate_rows_and_larger_tree_match_fpgrowth():
    rng = np.random.default_rng(5)
    base = random_transactions(rng, 400, 25, 0.3)
    x = np.concatenate([base, base[:150], base[:40]])
    fin = table_to_dict(_tolvex.fin_from_dense(x, 40))
    assert fin == table_to_dict(_tolvex.fpgrowth_from_dense(x, 40))
    assert len(fin) > 100


def test_output_does_not_depend_on_thread_count():
    assert_thread_count_independent("fin", 80, n_rows=8000)


@pytest.mark.parametrize("indptr", MALFORMED_INDPTR)
def test_malformed_offsets_raise_panic(indptr):
    assert_offsets_panic(_tolvex.fin_from_csr, indptr)


def test_layout_and_huge_n_cols():
    with pytest.raises(TypeError, match="not contiguous"):
        _tolvex.fin_from_csr(np.arange(6, dtype=np.int32)[::2], np.zeros(4, dtype=np.int32), 3, 1)
    with pytest.raises(TypeError):
        _tolvex.fin_from_dense(np.ones((3, 4), dtype=np.uint8)[:, ::2], 1)
    got = table_to_dict(_tolvex.fin_from_csr(np.array([0, 2], dtype=np.int32), np.array([1, 7], dtype=np.int32),
                                             2 ** 62, 1))
    assert got == {frozenset([1]): 1, frozenset([7]): 1, frozenset([1, 7]): 1}


def test_very_long_transaction():
    n = 100_000
    x = np.ones((1, n), dtype=np.uint8)
    sup, off, items = _tolvex.fin_from_dense(x, 1, 1)
    assert len(sup) == n and (sup == 1).all() and off[-1] == n
    assert np.array_equal(np.sort(items), np.arange(n))
    ip, ix = np.array([0, n], dtype=np.int32), np.arange(n, dtype=np.int32)[::-1].copy()
    assert np.array_equal(_tolvex.fin_from_csr(ip, ix, n, 1, 1)[2], items)
    # a path of n nodes, every item below all earlier ones: pairs of the first item reach the end
    sup, off, items = _tolvex.fin_from_dense(np.ones((2, 1500), dtype=np.uint8), 1, 2)
    assert len(sup) == 1500 + 1500 * 1499 // 2 and (sup == 2).all()
