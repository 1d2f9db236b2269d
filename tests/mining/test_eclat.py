"""ECLAT over row bitsets: worked examples, emission order, brute-force and FP-growth agreement,
bitset edge cases (block boundaries, early abort), thread independence and malformed input."""
import numpy as np
import pytest

import _tolvex
from itemset_checks import MALFORMED_INDPTR, assert_offsets_panic, assert_thread_count_independent
from oracles.itemsets import (dense_to_csr, frequent_itemsets, random_transactions, rows_from_csr,
                              rows_from_dense, table_to_dict, table_to_list)


def as_lists(res):
    return [a.tolist() for a in res]


def test_worked_example_dense_and_csr():
    x = np.array([[1, 1], [1, 1], [1, 0]], dtype=np.uint8)
    want = [[3, 2, 2], [0, 1, 3, 4], [0, 0, 1, 1]]
    assert as_lists(_tolvex.eclat_from_dense(x, 2)) == want
    ip = np.array([0, 2, 4, 5], dtype=np.int32)
    ix = np.array([0, 1, 0, 1, 0], dtype=np.int32)
    assert as_lists(_tolvex.eclat_from_csr(ip, ix, 2, 2)) == want


def test_preorder_emission_in_rank_order():
    # supports: item 2 -> 4, item 0 -> 3, item 1 -> 2; rank order 2, 0, 1
    x = np.array([[1, 1, 1], [1, 1, 1], [1, 0, 1], [0, 0, 1]], dtype=np.uint8)
    assert table_to_list(_tolvex.eclat_from_dense(x, 1)) == [
        (4, [2]), (3, [2, 0]), (2, [2, 0, 1]), (2, [2, 1]), (3, [0]), (2, [0, 1]), (2, [1])]
    assert table_to_list(_tolvex.eclat_from_dense(x, 1, 2)) == [
        (4, [2]), (3, [2, 0]), (2, [2, 1]), (3, [0]), (2, [0, 1]), (2, [1])]
    assert table_to_list(_tolvex.eclat_from_dense(x, 1, 1)) == [(4, [2]), (3, [0]), (2, [1])]
    assert as_lists(_tolvex.eclat_from_dense(x, 1, 0)) == [[], [0], []]


def test_empty_and_nothing_frequent():
    for shape in [(0, 4), (4, 0)]:
        assert as_lists(_tolvex.eclat_from_dense(np.zeros(shape, dtype=np.uint8), 1)) == [[], [], []]
    ip = np.array([0, 1], dtype=np.int32)
    ix = np.array([0], dtype=np.int32)
    assert as_lists(_tolvex.eclat_from_csr(ip, ix, 0, 1)) == [[], [], []]
    assert as_lists(_tolvex.eclat_from_csr(ip[:1], ix[:0], 3, 1)) == [[], [], []]
    assert as_lists(_tolvex.eclat_from_csr(ip, ix, 3, 5)) == [[], [], []]
    assert as_lists(_tolvex.eclat_from_dense(np.eye(3, dtype=np.uint8), 2)) == [[], [], []]


@pytest.mark.parametrize("n_rows", [1, 63, 64, 127, 128, 129, 1023, 1024, 1025, 4000])
def test_block_boundaries(n_rows):
    # item 0 in every row, item 1 in the last row only, item 2 in even rows
    x = np.zeros((n_rows, 3), dtype=np.uint8)
    x[:, 0] = 1
    x[-1, 1] = 1
    x[::2, 2] = 1
    got = table_to_dict(_tolvex.eclat_from_dense(x, 1))
    assert got == frequent_itemsets(rows_from_dense(x), 1)
    assert got[frozenset([0])] == n_rows
    ip, ix = dense_to_csr(x)
    assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, 3, 1)) == got


def test_repeated_ids_rank_by_count_but_report_row_support():
    # row [2, 2, 0]: item 2 ranks with count 2 but occurs in one row, so nothing reaches min_count 2
    ip = np.array([0, 3], dtype=np.int32)
    ix = np.array([2, 2, 0], dtype=np.int32)
    assert as_lists(_tolvex.eclat_from_csr(ip, ix, 3, 2)) == [[], [0], []]
    assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, 3, 1)) == {
        frozenset([2]): 1, frozenset([0]): 1, frozenset([0, 2]): 1}


def test_elements_outside_rows_change_rank_not_support():
    # the trailing 1, 1 lie past indptr[-1]: item 1 then outranks item 0 (counts 3 vs 2)
    ip = np.array([0, 2, 3], dtype=np.int32)
    ix = np.array([0, 1, 0, 1, 1], dtype=np.int32)
    assert table_to_list(_tolvex.eclat_from_csr(ip, ix, 2, 1)) == [(1, [1]), (1, [1, 0]), (2, [0])]
    assert table_to_list(_tolvex.eclat_from_csr(ip, ix[:3], 2, 1)) == [(2, [0]), (1, [0, 1]), (1, [1])]


def test_ids_outside_range_are_ignored():
    ip = np.array([0, 3, 4], dtype=np.int32)
    ix = np.array([3, -1, 70, 70], dtype=np.int32)
    assert as_lists(_tolvex.eclat_from_csr(ip, ix, 64, 1)) == [[1], [0, 1], [3]]


def test_min_count_zero_reports_absent_columns():
    x = np.array([[1, 0, 0], [1, 0, 0]], dtype=np.uint8)
    got = table_to_dict(_tolvex.eclat_from_dense(x, 0))
    assert len(got) == 7
    assert got[frozenset([0])] == 2 and got[frozenset([1, 2])] == 0 and got[frozenset([0, 1, 2])] == 0
    assert len(table_to_dict(_tolvex.eclat_from_dense(x, 0, 2))) == 6


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_matches_brute_force_and_fpgrowth(seed, max_len):
    rng = np.random.default_rng(seed)
    x = random_transactions(rng, int(rng.integers(5, 60)), int(rng.integers(2, 12)), rng.uniform(0.2, 0.7))
    rows = rows_from_dense(x)
    ip, ix = dense_to_csr(x)
    for min_count in (1, 2, max(1, len(x) // 4)):
        want = frequent_itemsets(rows, min_count, max_len)
        assert table_to_dict(_tolvex.eclat_from_dense(x, min_count, max_len)) == want
        assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, x.shape[1], min_count, max_len)) == want
        assert table_to_dict(_tolvex.fpgrowth_from_dense(x, min_count, max_len)) == want


@pytest.mark.parametrize("seed", range(3))
def test_many_blocks_agree_with_fpgrowth(seed):
    # thousands of rows: whole 512-bit steps, the early-abort checks and ragged tails
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1500, 5000))
    x = random_transactions(rng, n, 14, 0.35)
    x[: n // 3, :4] = 1  # a correlated corner so some long itemsets exist
    ip, ix = dense_to_csr(x)
    for mc in (n // 50, n // 8, n // 3):
        want = table_to_dict(_tolvex.fpgrowth_from_dense(x, mc))
        assert table_to_dict(_tolvex.eclat_from_dense(x, mc)) == want
        assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, 14, mc)) == want


@pytest.mark.parametrize("seed", range(3))
def test_sparse_wide_data_agrees_with_fpgrowth(seed):
    # many items in short rows: classes are split by counting over row lists instead of intersecting
    rng = np.random.default_rng(300 + seed)
    n, m = int(rng.integers(500, 4000)), int(rng.integers(40, 300))
    pop = rng.random(m) ** 3 * 0.1
    x = (rng.random((n, m)) < pop).astype(np.uint8)
    x[rng.random(n) < 0.05, :4] = 1  # a common bundle, for longer itemsets
    ip, ix = dense_to_csr(x)
    for mc in (2, 4, n // 100 + 1):
        for ml in (None, 2):
            want = table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, m, mc, ml))
            assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, m, mc, ml)) == want
            assert table_to_dict(_tolvex.negfin_from_csr(ip, ix, m, mc, ml)) == want
            assert table_to_dict(_tolvex.eclat_from_dense(x, mc, ml)) == want


def test_csr_brute_force_with_shuffled_rows_and_noise_ids():
    rng = np.random.default_rng(11)
    ip, ix = [0], []
    for _ in range(80):
        row = rng.choice(30, size=rng.integers(0, 9), replace=False).tolist() + [-3, 40]
        rng.shuffle(row)
        ix.extend(row)
        ip.append(len(ix))
    ip, ix = np.array(ip, dtype=np.int32), np.array(ix, dtype=np.int32)
    rows = rows_from_csr(ip, ix, 30)
    for mc in (2, 5):
        assert table_to_dict(_tolvex.eclat_from_csr(ip, ix, 30, mc)) == frequent_itemsets(rows, mc)


@pytest.mark.parametrize("min_count, density", [(200, 0.25), (3, 0.02)])
def test_output_does_not_depend_on_thread_count(min_count, density):
    # the sparse case splits classes by counting over row lists
    assert_thread_count_independent("eclat", min_count, density)


@pytest.mark.parametrize("indptr", MALFORMED_INDPTR)
def test_malformed_offsets_raise_panic_not_crash(indptr):
    assert_offsets_panic(_tolvex.eclat_from_csr, indptr)


def test_huge_n_cols_does_not_size_memory():
    ip = np.array([0, 2], dtype=np.int32)
    ix = np.array([1, 7], dtype=np.int32)
    got = table_to_dict(_tolvex.eclat_from_csr(ip, ix, 2 ** 62, 1))
    assert got == {frozenset([1]): 1, frozenset([7]): 1, frozenset([1, 7]): 1}


@pytest.mark.parametrize("name", ["eclat_from_csr", "negfin_from_csr"])
def test_min_count_zero_with_huge_n_cols_refused_before_allocating(name):
    # every id below n_cols would be a frequent item with its own count and bitset
    ip = np.array([0, 2], dtype=np.int32)
    ix = np.array([1, 7], dtype=np.int32)
    fn = getattr(_tolvex, name)
    with pytest.raises(OverflowError):
        fn(ip, ix, 2 ** 40, 0, 1)
    assert as_lists(fn(ip, ix, 2 ** 31 - 1, 0, 0)) == [[], [0], []]
    assert as_lists(fn(ip, ix, 2 ** 40, 1, 0)) == [[], [0], []]


def test_layout_and_argument_errors():
    x = np.ones((4, 6), dtype=np.uint8)
    with pytest.raises(TypeError, match="contiguous"):
        _tolvex.eclat_from_dense(x[:, ::2], 1)
    with pytest.raises(TypeError, match="argument 'data'"):
        _tolvex.eclat_from_dense(x.astype(np.int8), 1)
    with pytest.raises(OverflowError):
        _tolvex.eclat_from_dense(x, -1)
    with pytest.raises(TypeError, match="contiguous"):
        _tolvex.eclat_from_csr(np.array([0, 0, 1, 1], dtype=np.int32)[::2], np.array([0], dtype=np.int32), 2, 1)
