"""hupm_mine_py: worked examples, edge cases, errors and a brute-force enumerator."""
import math
import random
import threading

import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles.rules import high_utility_itemsets, raises_exactly

hupm = _tolvex.hupm_mine_py


def test_worked_example():
    got = hupm([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)
    assert got == ([3.0, 6.0, 6.0, 5.0, 4.0], [[1], [1, 2], [1, 3], [2], [3]])


@pytest.mark.parametrize("items, utils, min_u, max_len, want", [
    ([], [], 0.0, None, ([], [])),
    ([[], []], [[], []], 0.0, None, ([], [])),
    ([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0, 0, ([], [])),
    ([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0, 1, ([3.0, 5.0, 4.0], [[1], [2], [3]])),
    ([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], math.nan, None, ([], [])),
    # negative utilities: every first-level bound is 0 although [1], [3] and [1, 3] reach 1.0
    ([[1, 2, 3]], [[5.0, -10.0, 5.0]], 1.0, None, ([], [])),
    # repeated ids are counted once per position
    ([[5, 5]], [[1.0, 2.0]], 0.0, None, ([3.0, 3.0], [[5], [5, 5]])),
    # an itemset below min_utility still leads to reported extensions
    ([[1, 2]], [[1.0, 5.0]], 5.5, None, ([6.0], [[1, 2]])),
    # an empty transaction keeps its place but takes no part
    ([[], [4]], [[], [2]], 1.0, None, ([2.0], [[4]])),
])
def test_edge_cases(items, utils, min_u, max_len, want):
    assert hupm(items, utils, min_u, max_len) == want


def test_min_utility_compared_after_narrowing():
    u = 0.1  # 0.1 as float32 is slightly above 0.1 as a double
    got = hupm([[1]], [[u]], u)
    assert got == ([float(np.float32(u))], [[1]])
    assert hupm([[1]], [[u]], float(np.nextafter(np.float32(u), np.float32(1)))) == ([], [])


def test_min_utility_zero_reports_every_occurring_itemset_depth_first():
    got = hupm([[3, 1, 2], [2, 4]], [[1, 1, 1], [1, 1]], 0.0)
    assert got[1] == [[1], [1, 2], [1, 2, 3], [1, 3], [2], [2, 3], [2, 4], [3], [4]]
    assert got[0] == [1.0, 2.0, 3.0, 2.0, 2.0, 2.0, 2.0, 1.0, 1.0]


def test_unsorted_input_same_as_sorted():
    rng = random.Random(3)
    items, utils = [], []
    for _ in range(30):
        row = rng.sample(range(40), rng.randint(0, 30))
        items.append(row)
        utils.append([float(rng.randint(1, 9)) for _ in row])
    pairs = [sorted(zip(i, u)) for i, u in zip(items, utils)]
    sorted_items = [[p[0] for p in row] for row in pairs]
    sorted_utils = [[p[1] for p in row] for row in pairs]
    assert hupm(items, utils, 60.0, 3) == hupm(sorted_items, sorted_utils, 60.0, 3)


@pytest.mark.parametrize("seed", range(12))
def test_matches_brute_force(seed):
    rng = random.Random(seed)
    n_items = rng.randint(1, 9)
    items = [rng.sample(range(n_items), rng.randint(0, n_items)) for _ in range(rng.randint(0, 12))]
    utils = [[rng.randint(0, 20) for _ in row] for row in items]
    min_u = rng.choice([0, 1, 10, 40, 100])
    want = high_utility_itemsets(items, utils, min_u)
    got_u, got_sets = hupm(items, utils, float(min_u))
    assert list(zip(map(tuple, got_sets), got_u)) == want
    if want:
        max_len = rng.randint(1, 3)
        got_u, got_sets = hupm(items, utils, float(min_u), max_len)
        assert list(zip(map(tuple, got_sets), got_u)) == [w for w in want if len(w[0]) <= max_len]


def test_inputs_accept_arrays_tuples_and_numbers():
    want = hupm([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)
    items = (np.array([2, 1], dtype=np.uint32), np.array([1, 3], dtype=np.uint64))
    utils = [np.array([5, 1], dtype=np.int64), (np.float32(2), 4)]
    assert hupm(items, utils, 3, np.uint64(5)) == want
    assert hupm(items_list=items, utils_list=utils, min_utility=3.0, max_len=None) == want


class Unlistable:
    """A sequence by its protocol whose iteration fails."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise TypeError("no iteration here")


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: hupm([[1], [2], [3]], [[1.0], [1.0]], 0.0), ValueError,
     "items_list and utils_list must have the same length"),
    (lambda: hupm([[1], [2, 3]], [[1.0], [1.0], [2.0]], 0.0), ValueError,
     "items_list and utils_list must have the same length"),
    (lambda: hupm([[1], [2, 3]], [[1.0], [1.0]], 0.0), ValueError,
     "Each inner list of items and utils must have the same length"),
    # conversions come before any length check
    (lambda: hupm([[-1]], [[1.0], [2.0]], 0.0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: hupm([[2 ** 32]], [], 0.0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: hupm([[1]], [[1.0], [2.0]], 0.0, -1), OverflowError, None),
    (lambda: hupm("ab", [[1.0]], 0.0), TypeError, "argument 'items_list': Can't extract `str` to `Vec`"),
    # a sequence that cannot be iterated keeps its reason
    (lambda: hupm(Unlistable(), [[1.0]], 0.0), TypeError, "argument 'items_list': no iteration here"),
    (lambda: hupm([[1]], [["1.0"]], 0.0), TypeError, "argument 'utils_list': "),
    (lambda: hupm([[1]], [[1.0]], "x"), TypeError, "argument 'min_utility': "),
    (lambda: hupm([[1]], [[1.0]], 0.0, 1.5), TypeError, "argument 'max_len': "),
    (lambda: hupm([[1]], [[1.0]]), TypeError, "hupm_mine_py() missing 1 required positional argument: 'min_utility'"),
])
def test_errors(call, exc, msg):
    raises_exactly(call, exc, msg)


def test_deep_search_needs_no_call_stack():
    # one transaction repeating an id n times: the search goes n levels deep; run it on a thread
    # with a small stack to show the depth does not live on the call stack
    n = 3000
    out = {}

    def work():
        out["r"] = hupm([[9] * n], [[1.0] * n], float(n))

    threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(0)
    utils, sets = out["r"]
    # the prefix of k items leaves n - k positions, each adding 1 + k
    assert utils == [float((n - k) * (k + 1)) for k in range(n)]
    assert [len(s) for s in sets] == list(range(1, n + 1))


def test_exponential_search_can_be_interrupted():
    # every itemset of up to 30 of the 60 items has a bound of at least 31 while none can reach it
    code = """
import signal, _tolvex
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    _tolvex.hupm_mine_py([list(range(60))], [[1.0] * 60], 31.0, 30)
except KeyboardInterrupt:
    print("interrupted")
"""
    r = run_python(code, timeout=60)
    assert r.stdout.strip() == "interrupted", r.stderr
