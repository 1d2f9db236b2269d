"""LCM closed itemsets: worked examples, emission order, brute-force closed sets, agreement with the
closed sets of FP-growth's output, max_len dropping whole sets, thread independence, malformed input
and deep or long transactions.

Dense inputs (many of the frequent items per row) are mined over item bitsets, sparse ones over
rows of items; rows without any item change no result but make an input sparse, so padding an input
with empty rows runs the same case through the row search."""
import numpy as np
import pytest

import _tolvex
from itemset_checks import (MALFORMED_INDPTR, assert_fimi_thread_count_independent, assert_offsets_panic,
                            assert_thread_count_independent, fimi_csr)
from oracles.bitset_miners import lcm_order
from oracles.itemsets import (closed_among, closed_itemsets, dense_to_csr, random_transactions, rows_from_csr,
                              rows_from_dense, table_to_dict, table_to_list)


def as_lists(res):
    return [a.tolist() for a in res]


def pad(x, n_empty):
    """x with n_empty rows without items in front: the same closed sets, a much sparser input."""
    return np.concatenate([np.zeros((n_empty, x.shape[1]), dtype=np.uint8), x])


def both(x, min_count, max_len=None):
    """LCM on the dense array and on its CSR form; asserts they agree and returns the result lists."""
    ip, ix = dense_to_csr(x)
    dense = as_lists(_tolvex.lcm_from_dense(x, min_count, max_len))
    assert as_lists(_tolvex.lcm_from_csr(ip, ix, x.shape[1], min_count, max_len)) == dense
    return dense


@pytest.mark.parametrize("rows, want", [
    ([[1, 1], [1, 1], [1, 0]], [[3, 2], [0, 1, 3], [0, 0, 1]]),
    ([[1, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 0]], [[3, 1, 2], [0, 2, 5, 6], [0, 2, 0, 2, 1, 1]]),
    ([[1, 1], [1, 1]], [[2], [0, 2], [0, 1]]),
])
def test_worked_examples(rows, want):
    assert both(np.array(rows, dtype=np.uint8), 1) == want


def test_max_len_drops_whole_closed_sets():
    x = np.array([[1, 1], [1, 1]], dtype=np.uint8)
    assert both(x, 1, 1) == [[], [0], []]
    assert both(x, 1, 0) == [[], [0], []]
    x = np.array([[1, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 0]], dtype=np.uint8)
    assert both(x, 1, 2) == [[3, 2], [0, 2, 3], [0, 2, 1]]
    assert both(x, 1, 1) == [[2], [0, 1], [1]]


def test_empty_and_nothing_frequent():
    empty = [[], [], []]
    for shape in [(0, 4), (4, 0)]:
        assert as_lists(_tolvex.lcm_from_dense(np.zeros(shape, dtype=np.uint8), 1)) == empty
    ip, ix = np.array([0, 1], dtype=np.int32), np.array([0], dtype=np.int32)
    assert as_lists(_tolvex.lcm_from_csr(ip, ix, 0, 1)) == empty
    assert as_lists(_tolvex.lcm_from_csr(ip[:1], ix[:0], 3, 1)) == empty
    assert as_lists(_tolvex.lcm_from_csr(ip, ix, 3, 2)) == empty
    assert both(np.eye(3, dtype=np.uint8), 2) == empty


def test_min_count_zero_closes_with_absent_items():
    # item 1 never occurs: the only set it belongs to is the closure of no rows, all items, support 0
    x = np.array([[1, 0, 0], [1, 0, 1]], dtype=np.uint8)
    assert both(x, 0) == [[2, 1, 0], [0, 1, 3, 6], [0, 0, 2, 0, 2, 1]]


def test_item_in_every_row_joins_every_itemset():
    rng = np.random.default_rng(2)
    x = random_transactions(rng, 40, 8, 0.4)
    x[:, 5] = 1
    sup, off, items = _tolvex.lcm_from_dense(x, 2)
    sets = [items[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
    assert sets[0][0] == 5 and all(5 in s for s in sets)


def test_csr_counts_only_elements_inside_rows():
    # rows {1, 2}, {1, 2}, {2}; trailing elements past indptr[-1] (many 1s) must change nothing
    ip = np.array([0, 2, 4, 5], dtype=np.int32)
    ix = np.array([1, 2, 1, 2, 2, 1, 1, 1, 1, 1], dtype=np.int32)
    want = [[3, 2], [0, 1, 3], [2, 2, 1]]
    assert as_lists(_tolvex.lcm_from_csr(ip, ix, 3, 1)) == want
    assert as_lists(_tolvex.lcm_from_csr(ip, ix[:5], 3, 1)) == want


def test_repeated_and_out_of_range_ids():
    # item 5 is listed three times in one row: ranked first by its count, but its row support is 1
    ip = np.array([0, 6, 8, 9], dtype=np.int32)
    ix = np.array([5, 5, 1, 5, -4, 99, 2, 1, 1], dtype=np.int32)
    assert table_to_dict(_tolvex.lcm_from_csr(ip, ix, 8, 2)) == {frozenset([1]): 3}
    assert table_to_dict(_tolvex.lcm_from_csr(ip, ix, 8, 1)) == closed_itemsets(rows_from_csr(ip, ix, 8), 1)


def item_counts(x):
    return x.astype(bool).sum(0).tolist()


@pytest.mark.parametrize("n_empty", [0, 2000])
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_matches_brute_force_closed_sets_in_order(seed, max_len, n_empty):
    rng = np.random.default_rng(seed)
    x = random_transactions(rng, int(rng.integers(5, 60)), int(rng.integers(2, 12)), rng.uniform(0.2, 0.7))
    x = np.concatenate([x, x[: len(x) // 3]])  # repeated rows
    rows = rows_from_dense(x)
    for min_count in (1, 2, max(1, len(x) // 4)):
        got = both(pad(x, n_empty), min_count, max_len)
        assert table_to_dict(got) == closed_itemsets(rows, min_count, max_len)
        assert table_to_list(got) == lcm_order(rows, item_counts(x), min_count, max_len)


def test_csr_shuffled_rows_with_noise_ids_match_brute_force():
    rng = np.random.default_rng(11)
    ip, ix = [0], []
    for _ in range(120):
        row = rng.choice(14, size=rng.integers(0, 8), replace=False).tolist() + [-3, 40]
        rng.shuffle(row)
        ix.extend(row)
        ip.append(len(ix))
    ip, ix = np.array(ip, dtype=np.int32), np.array(ix, dtype=np.int32)
    rows = rows_from_csr(ip, ix, 14)
    for mc in (1, 3, 8):
        for max_len in (None, 2):
            assert table_to_dict(_tolvex.lcm_from_csr(ip, ix, 14, mc, max_len)) == closed_itemsets(rows, mc, max_len)


@pytest.mark.parametrize("n_rows, density, min_count", [(300, 0.5, 20), (3000, 0.25, 60), (700, 0.9, 500)])
def test_agrees_with_closed_sets_of_fpgrowth(n_rows, density, min_count):
    # correlated columns across several 128-row blocks
    rng = np.random.default_rng(n_rows)
    base = random_transactions(rng, n_rows, 6, density)
    x = np.concatenate([base, base[:, :4] & random_transactions(rng, n_rows, 4, 0.8),
                        random_transactions(rng, n_rows, 8, density)], axis=1)
    want = closed_among(table_to_dict(_tolvex.fpgrowth_from_dense(x, min_count)))
    assert table_to_dict(_tolvex.lcm_from_dense(x, min_count)) == want
    assert len(want) > 20


@pytest.mark.parametrize("min_count, density", [(300, 0.3), (5, 0.02)])
def test_output_does_not_depend_on_thread_count(min_count, density):
    assert_thread_count_independent("lcm", min_count, density=density)


@pytest.mark.parametrize("fname, min_count", [("T10I4D100K.dat", 50), ("retail.dat", 44), ("chess.dat", 2078)])
def test_data_sets_give_the_closed_sets_whatever_the_threads(shared_data, fname, min_count):
    # retail and T10I4D100K take the row search (retail's large databases are split over tasks),
    # chess the bitset search (its heavy itemsets are split over tasks a few levels down)
    ip, ix, n_cols = fimi_csr(shared_data / fname)
    want = closed_among(table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, n_cols, min_count)))
    assert table_to_dict(_tolvex.lcm_from_csr(ip, ix, n_cols, min_count)) == want
    assert len(want) > 10000
    assert_fimi_thread_count_independent("lcm", shared_data / fname, min_count)


@pytest.mark.parametrize("indptr", MALFORMED_INDPTR)
def test_malformed_offsets_raise_panic(indptr):
    assert_offsets_panic(_tolvex.lcm_from_csr, indptr)


def test_layout_errors():
    with pytest.raises(TypeError, match="not contiguous"):
        _tolvex.lcm_from_csr(np.arange(6, dtype=np.int32)[::2], np.zeros(4, dtype=np.int32), 3, 1)
    with pytest.raises(TypeError):
        _tolvex.lcm_from_dense(np.ones((3, 4), dtype=np.uint8)[:, ::2], 1)


def test_very_long_transaction():
    n = 100_000
    ip, ix = np.array([0, n], dtype=np.int32), np.arange(n, dtype=np.int32)[::-1].copy()
    assert as_lists(_tolvex.lcm_from_csr(ip, ix, n, 1, 1)) == [[], [0], []]
    sup, off, items = _tolvex.lcm_from_csr(ip, ix, n, 1)
    assert sup.tolist() == [1] and off.tolist() == [0, n] and np.array_equal(np.sort(items), np.arange(n))


def test_deep_chain_of_closed_sets():
    # row i holds items 0..i: the closed sets are the n prefixes, each found below the previous one
    n = 2000
    x = np.tri(n, dtype=np.uint8)
    sup, off, items = _tolvex.lcm_from_dense(x, 1)
    assert sup.tolist() == list(range(n, 0, -1))
    assert np.array_equal(np.diff(off), np.arange(1, n + 1)) and items[off[-2]:].tolist() == list(range(n))


def nested_rows(rng, n_rows, n_items):
    """Sparse rows with distinct item counts (so the rank order is fixed) where many items take their
    rows from a more frequent item's rows: closures, earlier items covering later ones, merged rows."""
    sets = []
    for i in range(n_items):
        size = n_items + 2 - i
        if i and rng.random() < 0.5:
            parent = sets[int(rng.integers(0, i))]
            pool = sorted(parent) if len(parent) >= size else range(n_rows)
        else:
            pool = range(n_rows)
        sets.append(set(rng.choice(pool, size=size, replace=False).tolist()))
    x = np.zeros((n_rows, n_items), dtype=np.uint8)
    for i, s in enumerate(sets):
        x[sorted(s), i] = 1
    return x


@pytest.mark.parametrize("seed", range(4))
def test_sparse_rows_in_order(seed):
    rng = np.random.default_rng(seed)
    x = nested_rows(rng, 500, 30)
    rows = rows_from_dense(x)
    for min_count in (2, 4):
        for max_len in (None, 3):
            got = both(x, min_count, max_len)
            assert table_to_list(got) == lcm_order(rows, item_counts(x), min_count, max_len)
            assert len(got[0]) > 20


def test_deep_chain_among_empty_rows():
    # the chain above, made sparse by empty rows: the search over rows outgrows its memory budget
    # below the first item and hands that item to the bitset search
    n = 2000
    ip = np.concatenate([np.zeros(40000, dtype=np.int64), np.cumsum(np.arange(1, n + 1))]).astype(np.int32)
    ix = np.concatenate([np.arange(i + 1) for i in range(n)]).astype(np.int32)
    sup, off, items = _tolvex.lcm_from_csr(ip, ix, n, 1)
    assert sup.tolist() == list(range(n, 0, -1))
    assert np.array_equal(np.diff(off), np.arange(1, n + 1)) and items[off[-2]:].tolist() == list(range(n))


@pytest.mark.parametrize("min_count, max_len", [(150, None), (400, None), (150, 3)])
def test_row_search_equals_bitset_search(min_count, max_len):
    # the same rows mined dense (item bitsets) and among many empty rows (rows of items, large
    # first-level databases searched in parallel): identical arrays, order included
    rng = np.random.default_rng(min_count)
    x = random_transactions(rng, 6000, 40, 0.3)
    x[:, 30:] |= x[:, :10] & random_transactions(rng, 6000, 10, 0.7)  # implications: closures
    ip, ix = dense_to_csr(x)
    want = as_lists(_tolvex.lcm_from_dense(x, min_count, max_len))
    ip_sparse = np.concatenate([np.zeros(100_000, dtype=np.int32), ip])
    got = as_lists(_tolvex.lcm_from_csr(ip_sparse, ix, 40, min_count, max_len))
    assert got == want and len(want[0]) > 100
