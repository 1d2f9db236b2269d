"""Implicit ALS: seeded start, the three row solvers against float64 normal equations, the training
loop (objective, Anderson), the sparse transpose, the progress table and malformed input."""
import re

import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles.als_ref import initial_factors, objective, random_interactions, solve_row, to_csr

REG, ALPHA = 0.1, 2.0


@pytest.fixture(scope="module")
def small():
    return random_interactions(30, 20, 0.2, seed=3)


def fit(m, n_users, n_items, factors=4, iterations=1, seed=7, **kw):
    _, indptr, indices, data = m
    return _tolvex.als_fit_implicit(indptr, indices, data, n_users, n_items, factors, kw.pop("reg", REG),
                                    kw.pop("alpha", ALPHA), iterations, seed, False, **kw)


def panics(fn, *args, **kw):
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


@pytest.mark.parametrize("seed", [0, 1, 12345, 2 ** 63 + 5, 2 ** 64 - 1])
@pytest.mark.parametrize("factors", [1, 3, 8])
def test_initial_factors_follow_the_generator(small, seed, factors):
    u, v = fit(small, 30, 20, factors=factors, iterations=0, seed=seed)
    assert u.dtype == np.float32 and u.shape == (30, factors) and v.shape == (20, factors)
    np.testing.assert_array_equal(u, initial_factors(30, factors, seed))
    np.testing.assert_array_equal(v, initial_factors(20, factors, (seed + 1) % 2 ** 64))
    if seed == 0:
        assert not u.any()
    if seed == 2 ** 64 - 1:
        assert not v.any()


def test_zero_factors_without_iterations_and_empty_matrix():
    u, v = _tolvex.als_fit_implicit(np.array([0], np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 0, 5,
                                    0, REG, ALPHA, 0, 1, False)
    assert u.shape == (0, 0) and v.shape == (5, 0)
    u, v = _tolvex.als_fit_implicit(np.array([0], np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 0, 5,
                                    3, REG, ALPHA, 2, 1, False)
    assert u.shape == (0, 3) and v.shape == (5, 3) and not v.any()


SOLVERS = [
    ("cg", dict(cg_iters=16), 2e-4),
    ("cholesky", dict(use_cholesky=True), 2e-4),
    ("eals", dict(use_eals=True, eals_iters=300), 2e-3),
]


@pytest.mark.parametrize("name,kw,tol", SOLVERS)
def test_recalculate_user_solves_the_normal_equations(name, kw, tol):
    rng = np.random.default_rng(1)
    items = rng.normal(size=(40, 6)).astype(np.float32) * 0.5
    ids = np.array([3, 17, 0, 39, 22, 8, 8], dtype=np.int32)
    vals = np.array([1, 4, 2, 0.5, 3, 1, 2], dtype=np.float32)
    got = _tolvex.als_recalculate_user(items, ids, vals, REG, ALPHA, **kw)
    want = solve_row(items, ids, vals, REG, ALPHA)
    assert got.dtype == np.float32 and got.shape == (6,)
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol)


@pytest.mark.parametrize("kw", [dict(), dict(use_cholesky=True), dict(use_eals=True), dict(use_eals=True, use_cholesky=True)])
def test_recalculate_user_without_interactions_is_zero(kw):
    items = np.ones((4, 3), np.float32)
    got = _tolvex.als_recalculate_user(items, np.zeros(0, np.int32), np.zeros(0, np.float32), REG, ALPHA, **kw)
    assert got.tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("name,kw,tol", SOLVERS[:2])
def test_first_iteration_matches_float64_half_steps(small, name, kw, tol):
    # one iteration: users solved against the initial item factors, then items against those users
    dense, indptr, indices, data = small
    u, v = fit(small, 30, 20, factors=5, iterations=1, seed=11, **kw)
    v0 = initial_factors(20, 5, 12)
    for uid in range(30):
        s, e = indptr[uid], indptr[uid + 1]
        want = solve_row(v0, indices[s:e], data[s:e], REG, ALPHA) if e > s else np.zeros(5)
        np.testing.assert_allclose(u[uid], want, rtol=tol, atol=tol)
    for iid in range(20):
        users = np.flatnonzero(dense[:, iid])
        want = solve_row(u, users, dense[users, iid], REG, ALPHA) if len(users) else np.zeros(5)
        np.testing.assert_allclose(v[iid], want, rtol=tol, atol=tol)


@pytest.mark.parametrize("kw", [dict(cg_iters=10), dict(use_cholesky=True), dict(use_eals=True, eals_iters=2)])
def test_objective_decreases(small, kw):
    dense = small[0]
    values = [objective(*fit(small, 30, 20, factors=4, iterations=it, seed=5, **kw), dense, REG, ALPHA)
              for it in range(1, 7)]
    assert all(b <= a * (1 + 1e-5) for a, b in zip(values, values[1:])), values
    assert values[-1] < values[0]


def test_eals_converges_to_the_exact_half_step(small):
    dense, indptr, indices, data = small
    u_chol, _ = fit(small, 30, 20, factors=4, iterations=1, use_cholesky=True)
    u_eals, _ = fit(small, 30, 20, factors=4, iterations=1, use_eals=True, eals_iters=400)
    np.testing.assert_allclose(u_eals, u_chol, rtol=2e-3, atol=2e-3)


def test_eals_without_sweeps_keeps_rows_and_zeroes_empty_ones():
    dense = random_interactions(30, 20, 0.2, seed=3)[0]
    dense[[4, 17]] = 0
    m = to_csr(dense)
    u, _ = fit(m, 30, 20, factors=3, iterations=1, seed=9, use_eals=True, eals_iters=0)
    u0 = initial_factors(30, 3, 9)
    empty = ~dense.any(axis=1)
    assert empty.any() and not empty.all()
    assert not u[empty].any()
    np.testing.assert_array_equal(u[~empty], u0[~empty])


@pytest.mark.parametrize("kw", [dict(), dict(use_cholesky=True), dict(use_eals=True)])
def test_seed_max_ends_all_zero(small, kw):
    u, v = fit(small, 30, 20, factors=3, iterations=2, seed=2 ** 64 - 1, **kw)
    assert not u.any() and not v.any()


def test_seed_zero_trains_normally(small):
    u, v = fit(small, 30, 20, factors=3, iterations=2, seed=0, use_cholesky=True)
    assert np.abs(u).sum() > 0 and np.isfinite(u).all()


@pytest.mark.parametrize("reg", [0.0, -3.0, float("nan")])
def test_small_or_nan_regularization_acts_as_floor(small, reg):
    want = fit(small, 30, 20, iterations=2, reg=1e-6)
    got = fit(small, 30, 20, iterations=2, reg=reg)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_cg_without_steps_gives_zero_rows(small):
    u, v = fit(small, 30, 20, iterations=1, cg_iters=0)
    assert not u.any() and not v.any()


def test_anderson_m1_is_the_plain_update_and_larger_m_converges(small):
    dense = small[0]
    plain = fit(small, 30, 20, iterations=4, use_cholesky=True)
    m1 = fit(small, 30, 20, iterations=4, use_cholesky=True, anderson_m=1)
    for a, b in zip(plain, m1):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-5)
    # the first iteration of any m is the plain update
    first = fit(small, 30, 20, iterations=1, use_cholesky=True, anderson_m=4)
    np.testing.assert_allclose(first[0], fit(small, 30, 20, iterations=1, use_cholesky=True)[0], atol=1e-6)
    obj_plain = objective(*fit(small, 30, 20, iterations=12, use_cholesky=True), dense, REG, ALPHA)
    acc = fit(small, 30, 20, iterations=12, use_cholesky=True, anderson_m=3)
    assert all(np.isfinite(a).all() for a in acc)
    obj_acc = objective(*acc, dense, REG, ALPHA)
    assert obj_acc <= obj_plain * 1.05


def test_transpose_feeds_item_rows_like_a_stable_sort():
    # duplicate (user, item) entries stay separate entries; every item row is the column of the input
    indptr = np.array([0, 3, 5, 8], np.int64)
    indices = np.array([2, 0, 2, 1, 2, 0, 0, 3], np.int32)
    data = np.array([1, 2, 3, 4, 5, 6, 7, 8], np.float32)
    u, v = _tolvex.als_fit_implicit(indptr, indices, data, 3, 4, 3, REG, ALPHA, 1, 3, False, use_cholesky=True)
    order = np.argsort(indices, kind="stable")
    user_of = np.repeat(np.arange(3), np.diff(indptr))
    for item in range(4):
        pos = order[indices[order] == item]
        want = solve_row(u, user_of[pos], data[pos], REG, ALPHA)
        np.testing.assert_allclose(v[item], want, rtol=2e-4, atol=2e-4)


@pytest.mark.parametrize("indptr,n_users,message", [
    # the trailing id would be trained as an interaction of user 0 with value 0
    ([0, 1, 2], 2, "indptr ends at 2 but indices holds 3 entries"),
    # the third row would not be trained at all
    ([0, 1, 2, 3], 2, "indptr holds 4 offsets but n_users = 2 rows need 3"),
])
def test_ids_or_rows_the_users_do_not_cover_are_refused(indptr, n_users, message):
    indptr = np.array(indptr, np.int64)
    indices = np.array([0, 2, 1], np.int32)
    data = np.array([1, 1, 5], np.float32)
    with pytest.raises(ValueError, match=re.escape(message)):
        _tolvex.als_fit_implicit(indptr, indices, data, n_users, 3, 2, REG, ALPHA, 1, 3, False)


EMPTY_I = np.zeros(0, np.int32)
EMPTY_F = np.zeros(0, np.float32)


@pytest.mark.parametrize("indptr,indices,data,n_users,n_items,iters,msg", [
    ([0, 2], [0, 5], [1, 1], 1, 5, 1, "index out of bounds: the len is 5 but the index is 5"),
    ([0, 2], [0, -1], [1, 1], 1, 5, 1, "index out of bounds: the len is 5 but the index is 18446744073709551615"),
    ([0, 2], [0, 1], [1, 1], 2, 5, 0, "index out of bounds: the len is 2 but the index is 2"),
    ([0, 3], [0, 1], [1, 1, 1], 1, 5, 0, "index out of bounds: the len is 2 but the index is 2"),
    ([0, 2], [0, 1], [1], 1, 5, 0, "index out of bounds: the len is 1 but the index is 1"),
    ([0, 2, 1, 2], [0, 1], [1, 1], 3, 5, 1, "index out of bounds: the len is 2 but the index is 2"),
    ([0, 2, 0, 0], [0, 1], [1, 1], 3, 5, 1, "slice index starts at 2 but ends at 0"),
    ([-1, 2], [0, 1], [1, 1], 1, 5, 1, "range start index 18446744073709551615 out of range for slice of length 2"),
])
def test_malformed_input_raises_panic(indptr, indices, data, n_users, n_items, iters, msg):
    args = (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32), n_users, n_items,
            2, REG, ALPHA, iters, 1, False)
    for kw in (dict(), dict(use_cholesky=True), dict(use_eals=True)):
        assert panics(_tolvex.als_fit_implicit, *args, **kw) == msg


def test_zero_factors_with_iterations_panics(small):
    panics(fit, small, 30, 20, factors=0, iterations=1)
    panics(fit, small, 30, 20, factors=0, iterations=1, use_eals=True)


def test_recalculate_user_errors():
    items = np.ones((4, 3), np.float32)
    assert panics(_tolvex.als_recalculate_user, items, np.array([4], np.int32), np.ones(1, np.float32), REG,
                  ALPHA) == "index out of bounds: the len is 4 but the index is 4"
    assert panics(_tolvex.als_recalculate_user, items, np.array([1, 2], np.int32), np.ones(1, np.float32), REG,
                  ALPHA) == "range end index 2 out of range for slice of length 1"
    panics(_tolvex.als_recalculate_user, np.ones((4, 0), np.float32), EMPTY_I, EMPTY_F, REG, ALPHA)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.als_recalculate_user(np.asfortranarray(np.ones((4, 3), np.float32)), EMPTY_I, EMPTY_F, REG, ALPHA)


def test_nan_values_do_not_crash(small):
    dense, indptr, indices, data = small
    bad = data.copy()
    bad[::3] = np.nan
    for kw in (dict(), dict(use_cholesky=True), dict(use_eals=True), dict(anderson_m=2)):
        u, v = _tolvex.als_fit_implicit(indptr, indices, bad, 30, 20, 3, REG, ALPHA, 2, 1, False, **kw)
        assert u.shape == (30, 3)


def test_signature_and_argument_errors():
    assert _tolvex.als_fit_implicit.__text_signature__ == (
        "(indptr, indices, data, n_users, n_items, factors, regularization, alpha, iterations, seed, "
        "verbose, cg_iters=10, use_cholesky=False, anderson_m=0, use_eals=False, eals_iters=1)")
    with pytest.raises(TypeError, match="argument 'verbose'"):
        _tolvex.als_fit_implicit(np.array([0], np.int64), EMPTY_I, EMPTY_F, 0, 0, 2, REG, ALPHA, 0, 1, 1)
    with pytest.raises(OverflowError):
        _tolvex.als_fit_implicit(np.array([0], np.int64), EMPTY_I, EMPTY_F, 0, 0, 2, REG, ALPHA, -1, 1, False)


VERBOSE = """
import sys, io, numpy as np, _tolvex
sys.stdout = io.StringIO()   # the table must not go through sys.stdout
ip = np.array([0, 2, 3], np.int64); ix = np.array([0, 1, 1], np.int32); d = np.ones(3, np.float32)
_tolvex.als_fit_implicit(ip, ix, d, 2, 2, 3, 0.1, 1.0, {iters}, 1, True, **{kw})
"""


def test_verbose_table_without_iterations_goes_to_fd1():
    r = run_python(VERBOSE.format(iters=0, kw={}))
    assert r.returncode == 0, r.stderr
    rule = "  " + "-" * 48 + "\n"
    assert r.stdout == ("  Solver: CG(iters=10)  factors=3\n  ITER | USER FACTORS | ITEM FACTORS | TOTAL TIME \n"
                        + rule + rule + "  Done in 0.0s\n")


@pytest.mark.parametrize("kw,solver,marker", [
    ({"use_cholesky": True, "anderson_m": 2}, "Cholesky", " AA"),
    ({"use_eals": True, "use_cholesky": True, "eals_iters": 3}, "eALS(iters=3)", "   "),
    ({"cg_iters": 4}, "CG(iters=4)", "   "),
])
def test_verbose_rows(kw, solver, marker):
    r = run_python(VERBOSE.format(iters=3, kw=kw))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == f"  Solver: {solver}  factors=3\n"
    assert len(lines) == 3 + 3 + 2
    for i, line in enumerate(lines[3:6], start=1):
        pattern = rf"  {i:>4}{re.escape(marker)} \| [ \d.]{{10}}s \| [ \d.]{{10}}s \| [ \d.]{{9}}s \n"
        assert re.fullmatch(pattern, line), line
    assert re.fullmatch(r"  Done in \d+\.\ds\n", lines[-1])


def test_failed_stdout_write_panics():
    code = VERBOSE.format(iters=0, kw={}) + ""
    code = "import os\nos.close(1)\n" + code.replace("sys.stdout = io.StringIO()", "")
    code = ("import os, sys, io\nos.close(1)\ntry:\n" + "\n".join("    " + l for l in VERBOSE.format(iters=0, kw={})
            .replace("sys.stdout = io.StringIO()   # the table must not go through sys.stdout", "pass").splitlines())
            + "\nexcept BaseException as e:\n    sys.stderr.write(type(e).__name__ + ':' + str(e))\n")
    r = run_python(code)
    assert "failed printing to stdout: " in r.stderr, r.stderr


def test_tall_gram_matrix_splits_the_long_dimension_correctly():
    # more than 8192 item rows takes the split product path of the Gram matrix
    rng = np.random.default_rng(8)
    items = (rng.normal(size=(20000, 5)) * 0.1).astype(np.float32)
    ids = np.array([1, 19999, 777], np.int32)
    vals = np.array([1, 2, 3], np.float32)
    for kw in (dict(use_cholesky=True), dict(cg_iters=10)):
        got = _tolvex.als_recalculate_user(items, ids, vals, REG, ALPHA, **kw)
        np.testing.assert_allclose(got, solve_row(items, ids, vals, REG, ALPHA), rtol=1e-3, atol=1e-4)


def test_failed_cholesky_on_nan_pivot_returns_the_right_hand_side():
    items = np.array([[0.5, 1.0], [np.nan, 0.0], [0.25, -2.0]], np.float32)
    got = _tolvex.als_recalculate_user(items, np.array([2], np.int32), np.array([3.0], np.float32), REG, ALPHA,
                                       use_cholesky=True)
    np.testing.assert_array_equal(got, np.float32(ALPHA * 3.0 + 1.0) * items[2])


def test_huge_counts_raise_instead_of_crashing():
    ip, ix, d = np.array([0, 1], np.int64), np.array([0], np.int32), np.ones(1, np.float32)
    with pytest.raises(BaseException) as ei:
        _tolvex.als_fit_implicit(ip, ix, d, 1, 2 ** 62, 2, REG, ALPHA, 1, 1, False)
    assert isinstance(ei.value, MemoryError) or not isinstance(ei.value, Exception)
    ip8 = np.array([0] + [1] * 8, np.int64)
    assert panics(_tolvex.als_fit_implicit, ip8, ix, d, 8, 2, 2 ** 62, REG, ALPHA, 1, 1, False) == "capacity overflow"
