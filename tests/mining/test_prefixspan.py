"""PrefixSpan: worked examples, brute-force and order references, large ids, malformed input, depth."""
import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles.sequences import frequent_subsequences, prefixspan_order, random_sequences, to_csr


def mine(seqs, min_count, max_len=None):
    return _tolvex.prefixspan_mine_py(*to_csr(seqs), min_count, max_len)


def as_dict(result):
    supports, patterns = result
    out = {tuple(p): s for s, p in zip(supports, patterns)}
    assert len(out) == len(patterns), "pattern reported twice"
    return out


def assert_depth_first(result):
    """Each pattern extends one on the current branch; siblings come by count descending."""
    path = []  # (pattern, support) from the root to the last pattern
    for s, p in zip(*result):
        d = len(p)
        assert 1 <= d <= len(path) + 1 and all(path[k][0] == p[:k + 1] for k in range(d - 1)), p
        if len(path) >= d:
            assert path[d - 1][1] >= s, (path[d - 1], p, s)
        path = path[:d - 1] + [(p, s)]


EXAMPLE = [[1, 2, 3], [1, 3], [2, 3]]


@pytest.mark.parametrize("seqs, min_count, max_len, want", [
    (EXAMPLE, 2, None, ([3, 2, 2, 2, 2], [[3], [1], [1, 3], [2], [2, 3]])),
    (EXAMPLE, 2, 0, ([], [])),
    (EXAMPLE, 2, 1, ([3, 2, 2], [[3], [1], [2]])),
    (EXAMPLE, 4, None, ([], [])),
    # an item repeated inside one sequence counts once for it
    ([[5, 5, 5], [5]], 2, None, ([2], [[5]])),
    ([[5, 5, 5], [5, 5]], 2, None, ([2, 2], [[5], [5, 5]])),
    # the last element counts toward its support but projects nothing
    ([[1, 2], [2]], 1, None, ([2, 1, 1], [[2], [1], [1, 2]])),
    # min_count 0 reports only what occurs
    ([[4], [4, 7]], 0, None, ([2, 1, 1], [[4], [4, 7], [7]])),
    ([], 1, None, ([], [])),
    ([[], []], 0, None, ([], [])),
])
def test_worked_examples(seqs, min_count, max_len, want):
    assert mine(seqs, min_count, max_len) == want


@pytest.mark.parametrize("indptr", [[], [0]])
def test_no_sequences(indptr):
    ix = np.array([1, 2], dtype=np.uint32)
    assert _tolvex.prefixspan_mine_py(np.array(indptr, dtype=np.uint64), ix, 1) == ([], [])


def test_offsets_need_not_start_at_zero():
    ip = np.array([2, 4, 6], dtype=np.uint64)
    ix = np.array([9, 9, 1, 2, 1, 2], dtype=np.uint32)
    assert _tolvex.prefixspan_mine_py(ip, ix, 2) == ([2, 2, 2], [[1], [1, 2], [2]])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_len", [None, 1, 2, 3])
def test_matches_brute_force_and_documented_order(seed, max_len):
    rng = np.random.default_rng(seed)
    seqs = random_sequences(rng, int(rng.integers(3, 25)), int(rng.integers(2, 7)), 8)
    for min_count in (1, 2, max(1, len(seqs) // 3)):
        got = mine(seqs, min_count, max_len)
        assert as_dict(got) == frequent_subsequences(seqs, min_count, max_len)
        assert got == prefixspan_order(seqs, min_count, max_len)


@pytest.mark.parametrize("n_seqs, alphabet, max_length, max_len", [
    (40, 30, 6, 3),     # more than 20 extensions: equal counts in no fixed order
    (150, 100, 5, None),  # more than 64 frequent items
    (150, 100, 5, 2),
])
def test_many_items_against_brute_force(n_seqs, alphabet, max_length, max_len):
    rng = np.random.default_rng(alphabet)
    seqs = random_sequences(rng, n_seqs, alphabet, max_length)
    for min_count in (1, 2):
        got = mine(seqs, min_count, max_len)
        assert as_dict(got) == frequent_subsequences(seqs, min_count, max_len)
        assert_depth_first(got)


TOP = 2 ** 32 - 1


@pytest.mark.parametrize("ids", [
    [TOP, TOP - 1, TOP - 2],  # scratch indexed by renumbered ids
    [0, TOP, 70000],          # mixed small and huge ids
    [65535, 1, 2],            # within the directly indexed range
])
def test_large_ids_give_the_same_patterns_in_the_same_order(ids):
    rng = np.random.default_rng(7)
    seqs = random_sequences(rng, 30, 3, 7)
    want_sup, want_pat = mine(seqs, 3)
    sup, pat = mine([[ids[x] for x in s] for s in seqs], 3)
    assert sup == want_sup and pat == [[ids[x] for x in p] for p in want_pat]


def test_large_ids_many_items_against_brute_force():
    rng = np.random.default_rng(8)
    seqs = random_sequences(rng, 100, 90, 6)
    big = rng.choice(2 ** 32, size=90, replace=False).tolist()
    remapped = [[big[x] for x in s] for s in seqs]
    got = mine(remapped, 2)
    assert as_dict(got) == frequent_subsequences(remapped, 2)
    assert_depth_first(got)


@pytest.mark.parametrize("indptr, message", [
    ([0, 3, 1, 5], "slice index starts at 3 but ends at 1"),
    ([0, 2, 9], "range end index 9 out of range for slice of length 5"),
    ([7, 9], "range start index 7 out of range for slice of length 5"),
    # the first bad sequence is reported, even when a later one is worse
    ([0, 6, 2], "range end index 6 out of range for slice of length 5"),
])
def test_malformed_offsets_raise_panic(indptr, message):
    ix = np.array([1, 2, 3, 1, 2], dtype=np.uint32)
    with pytest.raises(BaseException) as ei:
        _tolvex.prefixspan_mine_py(np.array(indptr, dtype=np.uint64), ix, 1)
    assert not isinstance(ei.value, Exception)
    assert str(ei.value) == message
    assert _tolvex.prefixspan_mine_py(np.array([0, 2], dtype=np.uint64), ix, 1) == ([1, 1, 1], [[1], [1, 2], [2]])


def test_argument_errors():
    ip, ix = to_csr(EXAMPLE)
    with pytest.raises(TypeError, match=r"^argument 'indptr': 'ndarray' object is not an instance of 'ndarray'$"):
        _tolvex.prefixspan_mine_py(ip.astype(np.int64), ix, 1)
    with pytest.raises(TypeError, match=r"^argument 'indices': 'list' object is not an instance of 'ndarray'$"):
        _tolvex.prefixspan_mine_py(ip, ix.tolist(), 1)
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        _tolvex.prefixspan_mine_py(ip, np.repeat(ix, 2)[::2], 1)
    with pytest.raises(OverflowError):
        _tolvex.prefixspan_mine_py(ip, ix, -1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'min_count'"):
        _tolvex.prefixspan_mine_py(ip, ix)
    assert _tolvex.prefixspan_mine_py(indptr=ip, indices=ix, min_count=2, max_len=None)[0] == [3, 2, 2, 2, 2]


DEEP = """
import threading, numpy as np, _tolvex
n = 5000
out = {}
def run():
    # one pattern per length 1..n: the pattern grows as deep as the sequence is long
    out['r'] = _tolvex.prefixspan_mine_py(np.array([0, n, 2 * n], dtype=np.uint64),
                                          np.full(2 * n, 7, dtype=np.uint32), 2)
threading.stack_size(128 * 1024)
t = threading.Thread(target=run)
t.start(); t.join()
sup, pat = out['r']
assert sup == [2] * n and [len(p) for p in pat] == list(range(1, n + 1)), (len(sup), sup[:3])
print("ok")
"""


def test_very_long_sequence_does_not_overflow_the_stack():
    # a small thread stack: growing one frame per pattern item would overflow it
    r = run_python(DEEP)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
