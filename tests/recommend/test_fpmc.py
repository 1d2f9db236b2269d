"""FPMC: the four seeded starting matrices, every update against a float32 step-by-step reference on
one thread, the progress table, malformed input, and next-item ranking on planted transitions."""
import re

import numpy as np
import pytest

import _tolvex
from oracles import sgd_ref
from conftest import run_python
from sgd_checks import call_with_threads, panics

LR, REG = 0.05, 0.01
MAX = 2 ** 64 - 1


def csr(rows):
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return indptr, np.array([i for r in rows for i in r], np.int32)


# a user without items, one with a single item, one whose row holds every item (its negative is the
# tenth redraw, sometimes the next item itself), a repeated item
ROWS = [[0, 2, 5, 2], [], [3], [1, 3], [0, 1, 2, 3, 4, 5], [4, 0, 4]]
IP, IX = csr(ROWS)  # transitions: 3 + 0 + 0 + 1 + 5 + 2 = 11


def fit(ip=IP, ix=IX, n_users=6, n_items=6, factors=3, iterations=1, seed=7, verbose=False):
    return _tolvex.fpmc_fit(ip, ix, n_users, n_items, factors, LR, REG, iterations, seed, verbose)


@pytest.mark.parametrize("seed", [0, 1, MAX - 2, MAX])
@pytest.mark.parametrize("factors", [0, 2, 9])
def test_initial_matrices(seed, factors):
    res = fit(factors=factors, iterations=0, seed=seed)
    assert [a.shape for a in res] == [(6, factors)] * 4
    for k, a in enumerate(res):
        assert a.dtype == np.float32 and a.flags.c_contiguous
        np.testing.assert_array_equal(a, sgd_ref.uniform(6, factors, seed + k, 0.01))
        assert np.abs(a).max(initial=0) <= np.float32(0.01)
    if seed == MAX - 2:  # seed + 3 wraps to 0: the replacement state
        np.testing.assert_array_equal(res[3], fit(factors=factors, iterations=0, seed=0x0BAD5EED)[0])


@pytest.mark.parametrize("factors,iterations,seed", [(3, 4, 7), (10, 3, 0), (8, 2, MAX), (0, 2, 5)])
def test_training_matches_reference_on_one_thread(factors, iterations, seed):
    ip, ix = csr(ROWS * 3)
    got, _ = call_with_threads(1, "fpmc_fit", ip, ix, 18, 6, factors, LR, REG, iterations, seed, False)
    want = sgd_ref.fpmc(ip, ix, 18, 6, factors, LR, REG, iterations, seed)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    if factors:
        assert not np.array_equal(got[1], sgd_ref.uniform(6, factors, seed + 1, 0.01))


def test_no_transitions_still_draws_and_changes_nothing():
    ip, ix = csr([[0], [], [2]])
    got, text = call_with_threads(3, "fpmc_fit", ip, ix, 3, 4, 2, LR, REG, 2, 9, True)
    for g, w in zip(got, fit(ip, ix, 3, 4, 2, iterations=0, seed=9)):
        np.testing.assert_array_equal(g, w)
    rows = [line for line in text.split("\n") if re.match(r"  +\d+ \|", line)]
    assert [r.split("|")[1].strip() for r in rows] == ["0", "0"]


HEADER = [
    "  FPMC (Factorized Personalized Markov Chains)",
    "  Users: 6, Items: 6, Transitions: 11",
    "  Factors: 3, lr=0.05, reg=0.01",
    "  ITER |  SAMPLES/s | TIME",
    "  " + "-" * 38,
]


@pytest.mark.parametrize("iterations", [0, 2])
def test_progress_table(iterations):
    _, text = call_with_threads(1, "fpmc_fit", IP, IX, 6, 6, 3, LR, REG, iterations, 1, True)
    lines = text.split("\n")
    assert lines[:5] == HEADER
    for n, row in enumerate(lines[5:5 + iterations], 1):
        assert re.fullmatch(r"  {:>4} \| [ \d]{{10}} \| [ \d]{{2}}\d\.\d\ds".format(n), row), row
    assert lines[5 + iterations] == HEADER[4]
    assert re.fullmatch(r"  Total time: \d+\.\ds", lines[6 + iterations]) and lines[7 + iterations:] == [""]


@pytest.mark.parametrize("ip,ix,n_users,n_items,message", [
    (IP[:4], IX, 6, 6, "index out of bounds: the len is 4 but the index is 4"),
    (np.array([0, 40], np.int64), IX, 1, 6, "range end index 40 out of range for slice of length 16"),
    (np.array([50, 60], np.int64), IX, 1, 6, "range start index 50 out of range for slice of length 16"),
    (np.array([3, 1], np.int64), IX, 1, 6, "slice index starts at 3 but ends at 1"),
    (np.array([-1, 1], np.int64), IX, 1, 6, f"range start index {MAX} out of range for slice of length 16"),
    (IP, IX, 0, 6, "attempt to calculate the remainder with a divisor of zero"),
    (IP, IX, 6, 0, "attempt to calculate the remainder with a divisor of zero"),
    (*csr([[0, 7]] * 4), 4, 6, "index out of bounds: the len is 6 but the index is 7"),
    (*csr([[-3, 1]] * 4), 4, 6, f"index out of bounds: the len is 6 but the index is {MAX - 2}"),
])
def test_malformed_input_panics(ip, ix, n_users, n_items, message):
    got = panics(fit, ip, ix, n_users, n_items, 3, 1)
    assert got == message


def test_bad_rows_fail_before_the_header_is_printed():
    r = run_python(
        "import numpy as np, _tolvex\n"
        "try:\n"
        "    _tolvex.fpmc_fit(np.array([0, 2], np.int64), np.array([0], np.int32), 1, 3, 2, 0.1, 0.1, 1, 1, True)\n"
        "except BaseException as e:\n"
        "    print('raised', e)\n")
    assert r.stdout == "raised range end index 2 out of range for slice of length 1\n"


def test_layout_and_types():
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fit(np.zeros(14, np.int64)[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fit(IP, np.zeros(40, np.int32)[::2])
    with pytest.raises(TypeError, match="argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"):
        fit(IP.astype(np.int32))
    with pytest.raises(TypeError, match="argument 'verbose': 'NoneType' object is not an instance of 'bool'"):
        fit(verbose=None)
    assert fit(np.zeros(1, np.int64), np.zeros((0, 2), np.int32)[:, 0], 0, 3, iterations=0)[1].shape == (3, 3)


def test_learns_planted_transitions():
    # every user walks the same cycle 0 -> 1 -> ... -> 29 -> 0 from a random start, with a random
    # detour now and then: the next item follows from the previous one
    rng = np.random.default_rng(2)
    n_items, rows = 30, []
    for _ in range(300):
        x, seq = int(rng.integers(n_items)), []
        for _ in range(12):
            seq.append(x)
            x = (x + 1) % n_items if rng.random() < 0.9 else int(rng.integers(n_items))
        rows.append(seq)
    ip, ix = csr(rows)
    vui, viu, vil, vli = _tolvex.fpmc_fit(ip, ix, 300, n_items, 16, 0.05, 0.001, 30, 3, False)
    hits = 0
    for u, seq in enumerate(rows):
        last = seq[-1]
        scores = vui[u] @ viu.T + vil @ vli[last]
        hits += int(np.argmax(scores) == (last + 1) % n_items)
    assert hits / len(rows) > 0.8  # chance: 1 / 30
