"""SVD: training against a sequential float32 reference of the SGD steps (one pool thread), the seeded
start, the progress table, quality with all threads, malformed input; the three queries against a
NumPy scorer with the fixed-order dot product."""
import re

import numpy as np
import pytest

import _tolvex
from conftest import run_clean, run_python
from oracles import svd_ref as R
from svd_checks import (EMPTY_F, EMPTY_I32, EMPTY_I64, LR, REG, assert_all_is_every_user_in_order,
                        assert_matches_reference, excl, panics, planted, random_model, ratings)

MODEL_KEYS = ["user_factors", "item_factors", "user_biases", "item_biases"]


def fit(r, n_users, n_items, factors=4, iterations=0, seed=7, lr=LR, reg=REG, verbose=False):
    return _tolvex.svd_fit(*r, n_users, n_items, factors, lr, reg, iterations, seed, verbose)


# ---------------------------------------------------------------------------------------------
# Training

ONE = (np.array([0, 1], np.int64), np.array([2], np.int32), np.array([4.0], np.float32))

REFERENCE_CASES = [  # (ratings, n_users, n_items, factors, iterations, seed)
    (ratings(20, 15, 0.35, 1, empty_users=(3, 11)), 20, 15, 10, 3, 7),  # full blocks and a tail of dot8
    (ratings(20, 15, 0.35, 2), 20, 16, 3, 2, 0),  # tail only; seed 0; item 15 never rated
    (ratings(9, 6, 0.5, 3), 9, 6, 0, 2, 5),  # no factors: only the biases learn
    (ratings(9, 6, 0.5, 4), 9, 6, 4, 2, 2 ** 64 - 1),  # item state replaced
    (ratings(9, 6, 0.5, 5), 9, 6, 4, 2, 2 ** 64 - 999),  # epoch-0 shuffle state replaced
    (ONE, 1, 3, 5, 3, 11),  # one rating: no shuffle, one chunk of one sample
]


def test_training_matches_the_sequential_reference_bit_for_bit(tmp_path):
    outs = assert_matches_reference(tmp_path, "svd_fit", R.svd_train, REFERENCE_CASES, MODEL_KEYS)
    # the case with empty rows: those users keep their start and a zero bias
    r, nu, ni, k, it, seed = REFERENCE_CASES[0]
    start = R.initial_model(nu, ni, k, seed)["user_factors"]
    np.testing.assert_array_equal(outs[0][0][0][[3, 11]], start[[3, 11]])
    assert not outs[0][0][2][[3, 11]].any()


@pytest.mark.parametrize("seed", [0, 1, 2 ** 63 + 5, 2 ** 64 - 1])
@pytest.mark.parametrize("factors", [1, 9])
def test_without_iterations_the_seeded_start_is_returned(seed, factors):
    r = ratings(6, 5, 0.5, 1)
    u, v, bu, bi, mu = fit(r, 6, 5, factors, 0, seed)
    want = R.initial_model(6, 5, factors, seed)
    assert u.dtype == v.dtype == bu.dtype == bi.dtype == np.float32
    assert u.shape == (6, factors) and v.shape == (5, factors) and bu.shape == (6,) and bi.shape == (5,)
    np.testing.assert_array_equal(u, want["user_factors"])
    np.testing.assert_array_equal(v, want["item_factors"])
    assert not bu.any() and not bi.any()
    assert isinstance(mu, float) and mu == R.global_mean(r[2])
    scale = 1 / np.sqrt(np.float32(factors))
    assert np.abs(u).max() <= scale and np.abs(v).max() <= scale


def test_zero_factors_and_no_ratings():
    u, v, bu, bi, mu = fit((np.zeros(3, np.int64), EMPTY_I32, EMPTY_F), 2, 4, 0)
    assert u.shape == (2, 0) and v.shape == (4, 0) and mu == 0.0 and bu.shape == (2,)


ZERO_FACTORS = """
import numpy as np, _tolvex
r = (np.array([0, 2, 3], np.int64), np.array([0, 1, 1], np.int32), np.array([4, 3, 5], np.float32))
u, v, bu, bi, mu = _tolvex.svd_fit(*r, 2, 2, 0, 0.05, 0.02, 3, 1, False)
print(u.shape, v.shape, bool(bu.all() and bi.all()))
"""


def test_zero_factors_train_only_the_biases_cleanly():
    # the training copies of rows without factors are copied in and out without touching the empty
    # factor buffers (which have no address)
    assert run_clean(ZERO_FACTORS) == "(2, 0) (2, 0) True\n"


def test_all_threads_learn_the_planted_model():
    train, (tu, ti, tr) = planted(500, 300, 30000, 5, 1)
    u, v, bu, bi, mu = fit(train, 500, 300, 8, 20, 3, lr=0.01)
    pred = mu + bu[tu] + bi[ti] + np.einsum("ij,ij->i", u[tu], v[ti])
    rmse = np.sqrt(np.mean((pred - tr) ** 2))
    baseline = np.sqrt(np.mean((tr - train[2].mean()) ** 2))
    assert rmse < 0.7 * baseline


def test_scores_of_the_queries_are_the_trained_predictions():
    train, _ = planted(60, 40, 1500, 3, 2)
    u, v, bu, bi, mu = fit(train, 60, 40, 6, 5, 1)
    ids, scores = _tolvex.svd_recommend_items(u.ravel(), v.ravel(), bu, bi, mu, 7, 40, np.zeros(61, np.int64), EMPTY_I32)
    want = R.scores(u[7], v, mu, bu[7], bi)
    np.testing.assert_array_equal(scores, want[ids])
    np.testing.assert_allclose(scores, mu + bu[7] + bi[ids] + v[ids] @ u[7], rtol=1e-5, atol=1e-5)


BAD_ROWS = [  # (indptr, indices, data, n_users, n_items, iterations, message)
    ([0, 1], [0], [1.0], 2, 3, 0, "index out of bounds: the len is 2 but the index is 2"),
    ([], [], [], 1, 3, 0, "index out of bounds: the len is 0 but the index is 0"),
    ([0, 3], [0, 1], [1, 2, 3], 1, 3, 0, "index out of bounds: the len is 2 but the index is 2"),  # past indices
    ([0, 3], [0, 1, 2], [1, 2], 1, 3, 0, "index out of bounds: the len is 2 but the index is 2"),  # past data
    ([0, 2], [0, 5], [1, 2], 1, 3, 0, "index out of bounds: the len is 3 but the index is 5"),
    ([0, 2], [0, -1], [1, 2], 1, 3, 0, f"index out of bounds: the len is 3 but the index is {2 ** 64 - 1}"),
    ([0, 1], [0, 1], [1, 2], 1, 3, 0, "index out of bounds: the len is 1 but the index is 1"),  # fewer rows than n
    ([0, 0], [], [], 1, 3, 1, "chunk_size must not be zero"),
]


@pytest.mark.parametrize("indptr,indices,data,n_users,n_items,iterations,msg", BAD_ROWS)
def test_malformed_ratings_panic(indptr, indices, data, n_users, n_items, iterations, msg):
    r = (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32))
    assert panics(fit, r, n_users, n_items, 2, iterations) == msg


def test_decreasing_offsets_are_empty_rows_and_extra_rows_are_never_sampled():
    # row 1 runs backwards (no ratings); rows 0 and 2 overlap and give four triples for three values, of
    # which the first three are sampled: user 2's second rating (item 2) never is
    r = (np.array([0, 2, 1, 3], np.int64), np.array([0, 1, 2], np.int32), np.array([1, 2, 3], np.float32))
    u, v, bu, bi, mu = fit(r, 3, 3, 2, 4)
    assert bu[1] == 0 and bu[0] != 0 and bu[2] != 0 and bi[2] == 0


def test_huge_sizes_raise_instead_of_crashing():
    r = (np.array([0, 0], np.int64), EMPTY_I32, EMPTY_F)
    for n_items, factors in [(2 ** 62, 4), (10 ** 12, 1), (3, 2 ** 62)]:
        with pytest.raises(BaseException) as ei:
            fit(r, 1, n_items, factors)
        assert isinstance(ei.value, MemoryError) or str(ei.value) == "capacity overflow", repr(ei.value)


def test_arguments():
    assert _tolvex.svd_fit.__text_signature__ == (
        "(indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose)")
    r = ratings(4, 3, 0.5, 1)
    with pytest.raises(TypeError, match=r"^argument 'verbose': 'int' object is not an instance of 'bool'$"):
        _tolvex.svd_fit(*r, 4, 3, 2, LR, REG, 0, 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'indptr': 'ndarray' object is not an instance of 'ndarray'$"):
        _tolvex.svd_fit(r[0].astype(np.int32), *r[1:], 4, 3, 2, LR, REG, 0, 1, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        _tolvex.svd_fit(r[0], np.repeat(r[1], 2)[::2], r[2], 4, 3, 2, LR, REG, 0, 1, False)
    # ints for the rates, a NumPy bool for verbose
    _tolvex.svd_fit(*r, 4, 3, 2, 1, 0, 1, 1, np.bool_(False))


VERBOSE = """
import sys, io, numpy as np, _tolvex
sys.stdout = io.StringIO()   # the table goes to file descriptor 1, not through sys.stdout
ip = np.array([0, 2, 3], np.int64); ix = np.array([0, 1, 1], np.int32); d = np.array([4, 3, 5], np.float32)
_tolvex.{fn}(ip, ix, d, 2, 2, 3, {lr}, 0.02, {iters}, 1, True)
"""
RULE = "  " + "-" * 48 + "\n"


@pytest.mark.parametrize("fn,title", [("svd_fit", "  SVD (Funk SVD / Biased SGD Matrix Factorization)\n"),
                                      ("svdpp_fit", "  SVD++ (Varle 2008)\n")])
def test_progress_table(fn, title):
    r = run_python(VERBOSE.format(fn=fn, lr=1.0, iters=0))
    assert r.returncode == 0, r.stderr
    head = (title + "  Users: 2, Items: 2, Ratings: 3\n  Factors: 3, lr=1, reg=0.02, \u03bc=4.0000\n"
            "  ITER |     RMSE     | SAMPLES/s  | TIME\n" + RULE)
    assert r.stdout == head + RULE + "  Total time: 0.0s\n"
    r = run_python(VERBOSE.format(fn=fn, lr=0.05, iters=3))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[2] == "  Factors: 3, lr=0.05, reg=0.02, \u03bc=4.0000\n" and len(lines) == 5 + 3 + 2
    for e, line in enumerate(lines[5:8], start=1):
        assert re.fullmatch(rf"  {e:>4} \| [ \d.]{{12}} \| [ \d]{{10}} \| [ \d.]{{6}}s\n", line), line
    assert lines[8] == RULE and re.fullmatch(r"  Total time: \d+\.\ds\n", lines[9])


def test_failed_stdout_write_panics():
    code = ("import os, sys\nos.close(1)\ntry:\n"
            + "\n".join("    " + l for l in VERBOSE.format(fn="svd_fit", lr=0.05, iters=0).splitlines())
            + "\nexcept BaseException as e:\n    sys.stderr.write(type(e).__name__ + ':' + str(e))\n")
    r = run_python(code)
    assert "failed printing to stdout: " in r.stderr, r.stderr


# ---------------------------------------------------------------------------------------------
# Recommendation

N_USERS, N_ITEMS, K = 7, 40, 11


@pytest.fixture(scope="module")
def model():
    return random_model(N_USERS, N_ITEMS, K, 5, 3.3)


def args(m, **over):
    d = dict(m, **over)
    return d["uf"], d["itf"], d["ub"], d["ib"], d["mu"]


def want_items(m, u, n, excluded=()):
    s = R.scores(m["uf"][u * K:(u + 1) * K], m["itf"].reshape(-1, K), m["mu"], m["ub"][u], m["ib"])
    return R.top_n(s, n, excluded)


ROWS = [[], [3, -1, 3, 99, 7, 2 ** 31 - 1], list(range(N_ITEMS)), [0, 39], [5], [], [1, 2, 3, 4]]


@pytest.mark.parametrize("u,n", [(0, 5), (1, 100), (1, 3), (2, 10), (3, 1), (4, 0), (6, 36), (6, 12)])
def test_recommend_items_matches_the_reference(model, u, n):
    ids, scores = _tolvex.svd_recommend_items(*args(model), u, n, *excl(ROWS))
    want_ids, want_scores = want_items(model, u, n, ROWS[u])
    assert ids.dtype == np.int32 and scores.dtype == np.float32
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)


@pytest.mark.parametrize("n", [0, 4, 1000])
def test_recommend_all_is_every_user_in_order(model, n):
    assert_all_is_every_user_in_order(lambda: _tolvex.svd_recommend_all(*args(model), n, *excl(ROWS)),
                                      lambda u: _tolvex.svd_recommend_items(*args(model), u, n, *excl(ROWS)), N_USERS)


@pytest.mark.parametrize("t,n", [(5, 3), (0, 100), (39, 1), (7, 0)])
def test_recommend_users_ranks_every_user(model, t, n):
    ids, scores = _tolvex.svd_recommend_users(*args(model), t, n)
    q = model["itf"][t * K:(t + 1) * K]
    s = np.array([R.dot8(model["uf"][u * K:(u + 1) * K], q) + np.float32(np.float32(np.float32(model["mu"])
                  + model["ub"][u]) + model["ib"][t]) for u in range(N_USERS)], np.float32)
    want_ids, want_scores = R.top_n(s, n)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)


def test_factor_count_comes_from_the_user_biases(model):
    ub = model["ub"][:3]
    uf = np.arange(10, dtype=np.float32) / 10  # k = 3; the tenth value is never read
    itf = model["itf"][:N_ITEMS * 3]
    ids, scores = _tolvex.svd_recommend_items(uf, itf, ub, model["ib"], 0.5, 2, 50, *excl([[], [], []]))
    s = R.scores(uf[6:9], itf.reshape(-1, 3), 0.5, ub[2], model["ib"])
    np.testing.assert_array_equal(scores, s[ids])
    assert len(ids) == N_ITEMS
    # fewer factor values than users: k = 0 and every score is (mu + b_u) + b_i
    ids, scores = _tolvex.svd_recommend_items(uf[:2], EMPTY_F, ub, model["ib"], 3, 1, 5, *excl([[], [], []]))
    want = np.float32(np.float32(3) + ub[1]) + model["ib"]
    np.testing.assert_array_equal(scores, want[ids])
    assert ids.tolist() == np.argsort(-want, kind="stable")[:5].tolist()


def test_global_mean_is_rounded_once_to_single_precision(model):
    _, s1 = _tolvex.svd_recommend_users(*args(model, mu=0.1), 3, 7)
    _, s2 = _tolvex.svd_recommend_users(*args(model, mu=float(np.float32(0.1))), 3, 7)
    np.testing.assert_array_equal(s1, s2)
    ids, scores = _tolvex.svd_recommend_items(*args(model, mu=3), 0, 3, *excl(ROWS))
    np.testing.assert_array_equal(scores, want_items(dict(model, mu=3.0), 0, 3)[1])


def test_excluded_items_rows_are_never_read(model):
    short = model["itf"][:(N_ITEMS - 2) * K + 4]  # the last two rows do not fit
    ids, _ = _tolvex.svd_recommend_items(*args(model, itf=short), 0, 50, *excl([[38, 39]]))
    assert sorted(ids.tolist()) == list(range(38))
    msg = panics(_tolvex.svd_recommend_items, *args(model, itf=short), 0, 0, *excl([[39]]))
    assert msg == f"range end index {39 * K} out of range for slice of length {len(short)}"


def test_failures_in_order(model):
    ex = excl(ROWS)
    div = "attempt to divide by zero"
    assert panics(_tolvex.svd_recommend_items, *args(model, ub=EMPTY_F), 0, 1, EMPTY_I64, EMPTY_I32) == div
    assert panics(_tolvex.svd_recommend_users, *args(model, ub=EMPTY_F), 0, 1) == div
    assert panics(_tolvex.svd_recommend_all, *args(model, ub=EMPTY_F), 1, EMPTY_I64, EMPTY_I32) == div
    # user_id + 1 beyond exclude_indptr, before the user row is looked at
    assert panics(_tolvex.svd_recommend_items, *args(model), 7, 1, *ex) == "index out of bounds: the len is 8 but the index is 8"
    ex9 = (np.zeros(10, np.int64), EMPTY_I32)
    assert panics(_tolvex.svd_recommend_items, *args(model), 7, 1, *ex9) == \
        f"range end index {8 * K} out of range for slice of length {7 * K}"
    longer = np.ones(7 * 3 + 6, np.float32)  # k = 3, and row 7 still fits
    assert panics(_tolvex.svd_recommend_items, *args(model, uf=longer), 7, 1, *ex9) == \
        "index out of bounds: the len is 7 but the index is 7"
    assert panics(_tolvex.svd_recommend_items, *args(model), 1, 1, np.array([0, 2, 1], np.int64), ex[1]) == \
        "slice index starts at 2 but ends at 1"
    assert panics(_tolvex.svd_recommend_items, *args(model), 0, 1, np.array([0, 99], np.int64), ex[1]) == \
        f"range end index 99 out of range for slice of length {len(ex[1])}"
    assert panics(_tolvex.svd_recommend_items, *args(model), 0, 1, np.array([-1, 0], np.int64), ex[1]) == \
        f"range start index {2 ** 64 - 1} out of range for slice of length {len(ex[1])}"
    # users direction: the item row, then the item id
    assert panics(_tolvex.svd_recommend_users, *args(model), 40, 1) == \
        f"range end index {41 * K} out of range for slice of length {40 * K}"
    assert panics(_tolvex.svd_recommend_users, *args(model, ib=model["ib"][:39]), 39, 1) == \
        "index out of bounds: the len is 39 but the index is 39"
    # all users need n_users + 1 offsets, even when the last users exclude nothing
    assert panics(_tolvex.svd_recommend_all, *args(model), 3, *excl(ROWS[:6])) == \
        "index out of bounds: the len is 7 but the index is 7"
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        _tolvex.svd_recommend_items(np.repeat(model["uf"], 2)[::2], *args(model)[1:], 0, 1, *ex)
