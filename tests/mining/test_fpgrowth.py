"""FP-growth: worked examples, a brute-force oracle, thread independence and malformed input."""
import pickle
from pathlib import Path

import numpy as np
import pytest

import _tolvex
from conftest import run_python
from itemset_checks import assert_fimi_thread_count_independent, assert_thread_count_independent, fimi_csr
from oracles.itemsets import (dense_to_csr, frequent_itemsets, random_transactions, rank_of_items, rows_from_csr,
                              rows_from_dense, table_to_dict, table_to_list)


def as_lists(res):
    return [a.tolist() for a in res]


def test_worked_example_dense_and_csr():
    x = np.array([[1, 1, 0], [1, 0, 1], [1, 0, 0]], dtype=np.uint8)
    want = [[1, 1, 1, 1, 3], [0, 1, 3, 4, 6, 7], [2, 2, 0, 1, 1, 0, 0]]
    assert as_lists(_tolvex.fpgrowth_from_dense(x, 1)) == want
    ip, ix = dense_to_csr(x)
    assert as_lists(_tolvex.fpgrowth_from_csr(ip, ix, 3, 1)) == want


def test_single_path_order_and_max_len():
    x = np.ones((3, 3), dtype=np.uint8)
    sup, off, items = _tolvex.fpgrowth_from_dense(x, 2)
    sets = [items[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
    assert sets == [[0], [1], [2], [0, 1], [0, 2], [1, 2], [0, 1, 2]]
    assert sup.tolist() == [3] * 7
    assert as_lists(_tolvex.fpgrowth_from_dense(x, 2, 0)) == [[], [0], []]
    assert _tolvex.fpgrowth_from_dense(x, 2, 1)[2].tolist() == [0, 1, 2]


def test_max_len_one_branching_lists_least_frequent_first():
    x = np.array([[1, 1, 0], [1, 0, 1], [1, 0, 0], [0, 1, 0]], dtype=np.uint8)
    sup, off, items = _tolvex.fpgrowth_from_dense(x, 1, 1)
    assert items.tolist() == [2, 1, 0] and sup.tolist() == [1, 2, 3]


@pytest.mark.parametrize("shape", [(0, 4), (4, 0)])
def test_empty_inputs(shape):
    assert as_lists(_tolvex.fpgrowth_from_dense(np.zeros(shape, dtype=np.uint8), 1)) == [[], [], []]


def test_degenerate_csr_and_nothing_frequent():
    ip = np.array([0, 1], dtype=np.int32)
    ix = np.array([0], dtype=np.int32)
    assert as_lists(_tolvex.fpgrowth_from_csr(ip, ix, 0, 1)) == [[], [], []]
    assert as_lists(_tolvex.fpgrowth_from_csr(ip[:1], ix[:0], 3, 1)) == [[], [], []]
    assert as_lists(_tolvex.fpgrowth_from_csr(ip, ix, 3, 5)) == [[], [], []]


def test_dense_bytes_other_than_one_count_once():
    x = np.array([[2], [0], [5]], dtype=np.uint8)
    assert as_lists(_tolvex.fpgrowth_from_dense(x, 1)) == [[2], [0, 1], [0]]


def test_csr_ids_outside_range_are_skipped():
    ip = np.array([0, 3, 4], dtype=np.int32)
    ix = np.array([3, -1, 70, 70], dtype=np.int32)
    assert as_lists(_tolvex.fpgrowth_from_csr(ip, ix, 64, 1)) == [[1], [0, 1], [3]]


def test_repeated_ids_count_transactions_not_occurrences():
    # item 5 occurs 3 times but in a single transaction: it ranks as frequent by count, yet no itemset
    # below min_count may be reported
    ip = np.array([0, 4, 5, 6], dtype=np.int32)
    ix = np.array([5, 5, 5, 1, 1, 1], dtype=np.int32)
    got = table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 8, 2))
    assert got == {frozenset([1]): 3}


def test_min_count_zero_with_absent_item():
    x = np.array([[1, 0], [1, 0]], dtype=np.uint8)
    got = table_to_dict(_tolvex.fpgrowth_from_dense(x, 0))
    assert got == {frozenset([0]): 2, frozenset([1]): 0, frozenset([0, 1]): 0}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2, 3])
def test_matches_brute_force(seed, max_len):
    rng = np.random.default_rng(seed)
    x = random_transactions(rng, int(rng.integers(5, 60)), int(rng.integers(2, 12)), rng.uniform(0.2, 0.7))
    rows = rows_from_dense(x)
    ip, ix = dense_to_csr(x)
    for min_count in (1, 2, max(1, len(x) // 4)):
        want = frequent_itemsets(rows, min_count, max_len)
        assert table_to_dict(_tolvex.fpgrowth_from_dense(x, min_count, max_len)) == want
        assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, x.shape[1], min_count, max_len)) == want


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
        assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 30, mc)) == frequent_itemsets(rows, mc)


def test_output_does_not_depend_on_thread_count():
    assert_thread_count_independent("fpgrowth", 300)


def test_sparse_rows_match_brute_force():
    # few of many frequent items per row: the top level is mined from the rows, not the tree
    rng = np.random.default_rng(11)
    x = random_transactions(rng, 400, 60, 0.04)
    x[:150, :3] = 1  # a few heavy items, so that the conditional trees branch
    rows = rows_from_dense(x)
    ip, ix = dense_to_csr(x)
    for mc, max_len in [(2, None), (3, 2), (2, 0)]:
        want = frequent_itemsets(rows, mc, max_len)
        assert table_to_dict(_tolvex.fpgrowth_from_dense(x, mc, max_len)) == want
        assert table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 60, mc, max_len)) == want


def test_sparse_output_does_not_depend_on_thread_count():
    assert_thread_count_independent("fpgrowth", 5, density=0.02)


_BLOCKED_CODE = """
import pickle, sys
sys.path[:0] = {paths!r}
import _tolvex
from itemset_checks import blocked_inputs
rows, copies, n_cols, min_count, max_len = {args!r}
(ip, ix), dense, (txn, items) = blocked_inputs(rows, copies, n_cols)
out = [tuple(a.tolist() for a in _tolvex.fpgrowth_from_csr(ip, ix, n_cols, min_count, max_len)),
       tuple(a.tolist() for a in _tolvex.fpgrowth_from_dense(dense, min_count, max_len))]
m = _tolvex.FPMiner(n_cols + len(txn))
m.add_chunk(txn, items)
n, *res = m.mine_fpgrowth((min_count - 0.5) / m.n_transactions, max_len)
assert n == len(ip) - 1
out.append(tuple(res))
print(pickle.dumps(out).hex())
"""

CHAIN = [7, 3, 11, 0, 5, 9, 1, 12, 4, 8, 2, 10]  # ids of 14 columns, most frequent first


def prefixes(chain):
    return [chain[:n] for n in range(1, len(chain) + 1)]


# distinct rows; the first shape is one path of the tree, the others branch at the root or below it
BLOCKED_SHAPES = {
    "one chain": prefixes(CHAIN),
    "chain and a branch": prefixes(CHAIN) + [CHAIN[:5] + [13]],
    "two chains from one item": prefixes(CHAIN[:6]) + prefixes(CHAIN[:1] + CHAIN[6:]),
    "three chains": prefixes(CHAIN[:5]) + prefixes(CHAIN[5:9]) + prefixes(CHAIN[9:] + [6, 13]),
}


@pytest.mark.parametrize("shape, min_rows, max_len", [
    ("one chain", 1, None), ("one chain", 3, 2), ("one chain", 1, 1),
    ("chain and a branch", 1, None), ("two chains from one item", 2, None), ("three chains", 1, None)])
def test_tree_built_in_parts_thread_count_independent(shape, min_rows, max_len):
    # 4096 or more distinct rows: with more than one thread the tree is built in parts, one per range of
    # first items, and joined; a tree that is one path must still be enumerated as one
    rows = BLOCKED_SHAPES[shape]
    frequent = {i for i, c in zip(*np.unique(np.concatenate(rows), return_counts=True)) if c >= min_rows}
    copies = -(-4096 // len({frozenset(r) & frequent for r in rows} - {frozenset()}))
    here = Path(__file__).resolve().parent
    code = _BLOCKED_CODE.format(paths=[str(here), str(here.parent)],
                                args=(rows, copies, 14, min_rows * copies, max_len))
    outs = {}
    for threads in ("1", "2", "8"):
        r = run_python(code, {"TOLVEX_NUM_THREADS": threads})
        assert r.returncode == 0, r.stderr[-3000:]
        outs[threads] = pickle.loads(bytes.fromhex(r.stdout.strip()))
    want = {s: sup * copies for s, sup in frequent_itemsets([frozenset(r) for r in rows], min_rows, max_len).items()}
    rank = rank_of_items(rows, 14)
    for entry, got in zip(("fpgrowth_from_csr", "fpgrowth_from_dense", "FPMiner.mine_fpgrowth"), outs["1"]):
        assert table_to_dict(got) == want, entry
        if shape == "one chain":  # by size, then by rank
            assert table_to_list(got) == sorted(
                ((sup, sorted(s, key=rank.get)) for s, sup in want.items()),
                key=lambda e: (len(e[1]), [rank[i] for i in e[1]])), entry
    assert outs["2"] == outs["1"] and outs["8"] == outs["1"]


@pytest.mark.parametrize("fname, min_count", [("T10I4D100K.dat", 50), ("retail.dat", 44), ("chess.dat", 2078)])
def test_data_sets_agree_with_eclat_whatever_the_threads(shared_data, fname, min_count):
    ip, ix, n_cols = fimi_csr(shared_data / fname)
    got = table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, n_cols, min_count))
    assert got == table_to_dict(_tolvex.eclat_from_csr(ip, ix, n_cols, min_count))
    assert len(got) > 10000
    assert_fimi_thread_count_independent("fpgrowth", shared_data / fname, min_count)


@pytest.mark.parametrize("indptr", [[0, 2, 1, 3], [0, -1, 3], [0, 2, 9], [-5, 0]])
def test_malformed_offsets_raise_panic_not_crash(indptr):
    ip = np.array(indptr, dtype=np.int32)
    ix = np.array([0, 1, 2], dtype=np.int32)
    with pytest.raises(BaseException) as ei:
        _tolvex.fpgrowth_from_csr(ip, ix, 3, 1)
    assert not isinstance(ei.value, Exception)
    assert "out of range" in str(ei.value) or "index out of bounds" in str(ei.value) or "slice index" in str(ei.value)
    # the interpreter goes on
    assert _tolvex.fpgrowth_from_csr(np.array([0, 1], dtype=np.int32), ix[:1], 3, 1)[0].tolist() == [1]


def test_huge_n_cols_does_not_size_memory():
    ip = np.array([0, 2], dtype=np.int32)
    ix = np.array([1, 7], dtype=np.int32)
    got = table_to_dict(_tolvex.fpgrowth_from_csr(ip, ix, 2 ** 62, 1))
    assert got == {frozenset([1]): 1, frozenset([7]): 1, frozenset([1, 7]): 1}


def test_min_count_zero_over_too_many_ids_is_refused():
    ip = np.array([0, 1], dtype=np.int32)
    ix = np.array([1], dtype=np.int32)
    with pytest.raises(OverflowError, match="cannot be ranked"):
        _tolvex.fpgrowth_from_csr(ip, ix, 2 ** 40, 0, 1)
