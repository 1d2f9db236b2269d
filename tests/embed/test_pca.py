"""pca_fit and pca_transform: every route against a float64 NumPy SVD, route choice, edge cases, errors."""
import numpy as np
import pytest

import _tolvex
from conftest import outputs_on_threads
from oracles.pca import decaying_data, flip_last_max, largest_principal_angle, pca_reference, single_threaded_blas


def is_panic(excinfo):
    return isinstance(excinfo.value, BaseException) and not isinstance(excinfo.value, Exception)


def check_against_reference(x, c, solver, tol=2e-4):
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, c, solver)
    rc, rev, revr, rsv, rmean = pca_reference(x, c)
    assert comp.dtype == np.float32 and comp.shape == rc.shape
    assert all(a.dtype == np.float32 and a.shape == (rc.shape[0],) for a in (ev, evr, sv))
    np.testing.assert_allclose(mean, rmean, rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(sv, rsv, rtol=tol, atol=tol * rsv[0])
    np.testing.assert_allclose(ev, rev, rtol=2 * tol, atol=2 * tol * rev[0])
    np.testing.assert_allclose(evr, revr, rtol=2 * tol, atol=1e-6)
    np.testing.assert_allclose(comp, rc, atol=50 * tol)
    np.testing.assert_allclose(np.linalg.norm(comp, axis=1), 1.0, atol=1e-5)
    return comp, ev, evr, sv, mean


@pytest.mark.parametrize("solver", ["exact", "full", "auto", "anything"])
@pytest.mark.parametrize("shape", [(3000, 40), (300, 40), (40, 300)])
def test_exact_routes_match_numpy_svd(solver, shape):
    x = decaying_data(*shape, seed=shape[0] + shape[1])
    if solver == "auto" and shape[0] < 2 * shape[1] and max(shape) > 500:
        pytest.skip("auto is randomized here")
    check_against_reference(x, 8, solver)


@pytest.mark.parametrize("shape", [(3000, 40), (200, 3000)])
def test_full_route_all_components_orthonormal(shape):
    x = decaying_data(*shape, decay=0.9, seed=1)
    m = min(shape)
    comp, _, evr, sv, _ = _tolvex.pca_fit(x, m, "full")
    assert comp.shape == (m, shape[1])
    np.testing.assert_allclose(comp @ comp.T, np.eye(m), atol=1e-4)
    _, _, revr, rsv, _ = pca_reference(x, m)
    np.testing.assert_allclose(sv, rsv, rtol=1e-3, atol=1e-4 * rsv[0])
    assert abs(evr.sum() - 1.0) < 1e-4


@pytest.mark.parametrize("shape,rank,c", [((2000, 60), 5, 5), ((150, 900), 8, 3), ((700, 700), 12, 2),
                                          ((500, 200), 20, 10)])
def test_randomized_route_exact_on_low_rank_data(shape, rank, c):
    # rank <= l = c + 10: the sketch captures the whole range of the centred data
    x = decaying_data(*shape, rank=rank, decay=0.8, seed=rank)
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, c, "randomized")
    rc, rev, _, rsv, rmean = pca_reference(x, c)
    np.testing.assert_allclose(sv, rsv, rtol=2e-5)
    np.testing.assert_allclose(comp, rc, atol=1e-3)
    # the test matrix is drawn afresh: over 300 draws of the 500 x 200 case the angle had a median of
    # 3e-6 and a tail to 6e-4, from the draws that leave the weakest of the 20 directions near float32
    # rounding after the power step
    assert largest_principal_angle(comp, rc) < 2e-3
    np.testing.assert_allclose(mean, rmean, rtol=1e-6, atol=1e-5)
    # the total covers only the l computed values; on rank <= l data those are all there is
    assert evr.sum() <= 1.0 + 1e-5


def test_randomized_route_over_several_qr_panels():
    # a sketch of l = 110 columns over 20000 rows (several blocked steps of its QR, each over more
    # rows than one task takes), on data of rank 70 < l; l under half of the 300 columns keeps the sketch
    x = decaying_data(20000, 300, rank=70, decay=0.95, seed=11)
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, 100, "randomized")
    rc, _, _, rsv, _ = pca_reference(x, 70)
    # float32 rounding bounds the weakest values' error by the largest value, not their own: over 150
    # fresh test matrices the 70th value (2.9 against 100) was off by up to 1.3e-4 of itself
    np.testing.assert_allclose(sv[:70], rsv, rtol=1e-4, atol=1e-5 * rsv[0])
    assert largest_principal_angle(comp[:70], rc) < 1e-3
    # the 30 components beyond the rank follow directions of rounding noise: still orthonormal
    np.testing.assert_allclose(comp.astype(np.float64) @ comp.T.astype(np.float64), np.eye(100), atol=1e-5)
    assert np.all(sv[70:] < 1e-3 * sv[0])


@single_threaded_blas
def structured_data(n, d, spectrum, seed):
    """Centred-rank data with exactly the given singular values (orthonormal factors on both sides)."""
    rng = np.random.default_rng(seed)
    r = len(spectrum)
    u = rng.standard_normal((n, r))
    u, _ = np.linalg.qr(u - u.mean(axis=0))  # orthonormal and centred
    v, _ = np.linalg.qr(rng.standard_normal((d, r)))
    return ((u * np.asarray(spectrum)) @ v.T + rng.standard_normal(d)).astype(np.float32)


def with_constant_columns(x):
    x[:, ::3] = 2.5
    return x


def scaled(x, scale):
    return (x.astype(np.float64) * scale).astype(np.float32)


# (data, components): repeated and zero singular values, features that are constant (a split
# decomposition), and, with many components (where most of the merges' pairs deflate), values near
# the ends of the float range
HARD_SPECTRA = {
    "repeated": lambda: (structured_data(900, 150, [9.0] * 5 + [4.0] * 40 + [1.0] * 60, seed=1), 70),
    "constant_columns": lambda: (with_constant_columns(decaying_data(600, 130, decay=0.95, seed=2)), 60),
    "rank_deficient": lambda: (structured_data(400, 90, list(np.geomspace(50, 1, 6)), seed=3), 20),
    "wide_repeated": lambda: (structured_data(80, 400, [3.0] * 30 + [1.0] * 30, seed=4), 75),
    "many_repeated": lambda: (structured_data(1200, 400, [9.0] * 120 + [4.0] * 150 + [1.0] * 60, seed=6), 390),
    "many_constant_columns": lambda: (with_constant_columns(decaying_data(900, 390, decay=0.99, seed=7)), 260),
    "many_rank_deficient": lambda: (structured_data(700, 300, list(np.geomspace(50, 1, 40)), seed=8), 300),
    "many_tiny": lambda: (scaled(decaying_data(800, 300, decay=0.98, seed=9), 1e-15), 300),
    "many_huge": lambda: (scaled(decaying_data(800, 300, decay=0.98, seed=9), 1e15), 300),
}


@pytest.mark.parametrize("solver", ["exact", "full"])
@pytest.mark.parametrize("case", list(HARD_SPECTRA))
def test_exact_routes_on_hard_spectra(solver, case):
    # every component must be a unit eigenvector of the scatter matrix, orthogonal to the others
    x, c = HARD_SPECTRA[case]()
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, c, solver)
    _, _, revr, rsv, _ = pca_reference(x, c)
    # the single-precision scatter matrix resolves singular values down to about sqrt(eps) s_0 only
    np.testing.assert_allclose(sv, rsv, rtol=1e-3, atol=(2e-3 if solver == "exact" else 1e-4) * rsv[0])
    comp64 = comp.astype(np.float64)
    np.testing.assert_allclose(comp64 @ comp64.T, np.eye(c), atol=2e-5)
    assert eigen_residual(x, comp, sv) < 1e-4 * rsv[0] ** 2
    if case.startswith("many") and "constant_columns" not in case:
        assert abs(evr.sum() - revr.sum()) < 1e-4


@single_threaded_blas
def gaussian_data(n, d, seed):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32) + np.float32(2.0)


@pytest.mark.parametrize("shape,c,solver", [
    ((1500, 700), 700, "exact"),       # the covariance route, all components (a tree of four levels)
    ((1500, 700), 690, "full"),        # nearly all: the largest 690 of the last merge
    ((500, 800), 500, "full"),         # wide: the Gram matrix of the rows
    ((900, 520), 100, "exact"),        # a fifth of the components
    ((1200, 500), 495, "randomized"),  # a sketch of all 500 directions: its projection, 500 x 500
    ((1200, 500), 300, "randomized"),  # a sketch of 310 of 500 directions: the data's own 310 leading
    ((500, 1200), 240, "randomized"),  # wide, 250 of 500
])
def test_many_components_match_float64_svd(shape, c, solver):
    # Gaussian data: a spectrum without gaps, where the eigensolver finds all its vectors together
    x = gaussian_data(*shape, seed=shape[0] + c)
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, c, solver)
    rc, rev, revr, rsv, rmean = pca_reference(x, c)
    assert comp.shape == (c, shape[1])
    np.testing.assert_allclose(sv, rsv, rtol=1e-5, atol=1e-6 * rsv[0])
    np.testing.assert_allclose(ev, rev, rtol=2e-5, atol=2e-6 * rev[0])
    if solver != "randomized":
        np.testing.assert_allclose(evr, revr, rtol=2e-5, atol=1e-7)
    else:  # the total covers the l = c + 10 leading values only
        l = min(c + 10, *shape)
        rl = pca_reference(x, l)[1]
        np.testing.assert_allclose(evr, rev / rl.sum(), rtol=2e-5, atol=1e-7)
    comp64 = comp.astype(np.float64)
    np.testing.assert_allclose(comp64 @ comp64.T, np.eye(c), atol=2e-6)
    assert eigen_residual(x, comp, sv) < 1e-5 * rsv[0] ** 2
    # the components themselves, with the sign rule, where neighbouring values are apart
    gaps = np.diff(rsv[: min(c, 60)])
    ok = np.nonzero(np.minimum(np.abs(np.r_[np.inf, gaps]), np.abs(np.r_[gaps, np.inf])) > 1e-2 * rsv[0])[0]
    np.testing.assert_allclose(comp[ok], rc[ok], atol=2e-3)
    np.testing.assert_array_equal(comp, flip_last_max(comp).astype(np.float32))


@pytest.mark.parametrize("solver", ["exact", "full"])
@pytest.mark.parametrize("scale", [1e-15, 1e15])
def test_exact_routes_do_not_depend_on_the_scale(solver, scale):
    # tiny and huge values: the decomposition's pivots and tolerances must follow the matrix's scale
    x = decaying_data(400, 30, decay=0.8, seed=5)
    comp, _, evr, sv, _ = _tolvex.pca_fit(x, 5, solver)
    comp_s, _, evr_s, sv_s, _ = _tolvex.pca_fit((x.astype(np.float64) * scale).astype(np.float32), 5, solver)
    np.testing.assert_allclose(sv_s / scale, sv, rtol=1e-5)
    np.testing.assert_allclose(evr_s, evr, rtol=1e-5)
    assert largest_principal_angle(comp_s, comp) < 1e-4


@single_threaded_blas
def eigen_residual(x, comp, sv):
    xc = x.astype(np.float64) - x.astype(np.float64).mean(axis=0)
    return np.abs(xc.T @ (xc @ comp.T.astype(np.float64)) - comp.T * sv.astype(np.float64) ** 2).max()


def test_randomized_route_draws_fresh_test_matrices():
    x = np.random.default_rng(0).standard_normal((400, 100)).astype(np.float32)
    a = _tolvex.pca_fit(x, 3, "randomized")[3]
    b = _tolvex.pca_fit(x, 3, "randomized")[3]
    assert not np.array_equal(a, b)


def route_of(shape, c, solver):
    x = np.zeros(shape, np.float32)
    x[1, 1] = np.nan
    with pytest.raises(BaseException) as ei:
        _tolvex.pca_fit(x, c, solver)
    assert is_panic(ei)
    msg = str(ei.value)
    for prefix, route in [("SVD failed on covariance matrix: ", "covariance"), ("SVD failed on Y^T Y: ", "randomized"),
                          ("SVD failed (data may contain NaNs or Infs).: ", "full")]:
        if msg.startswith(prefix):
            return route
    raise AssertionError(msg)


@pytest.mark.parametrize("shape,c,solver,route", [
    ((4097, 2048), 5, "auto", "covariance"),
    ((4096, 2048), 5, "auto", "randomized"),
    ((6000, 2049), 5, "auto", "randomized"),
    ((500, 400), 5, "auto", "full"),
    ((501, 400), 5, "auto", "randomized"),
    ((501, 400), 400, "auto", "full"),
    ((30, 4), 2, "auto", "covariance"),
    ((8, 4), 2, "auto", "full"),
    ((5, 50), 2, "exact", "covariance"),
    ((50, 5), 2, "randomized", "randomized"),
    ((50, 5), 2, "", "full"),
    ((60, 5), 2, "AUTO", "full"),
    ((60, 5), 2, "Exact", "full"),
    ((60, 5), 2, "auto ", "full"),
])
def test_route_choice(shape, c, solver, route):
    assert route_of(shape, c, solver) == route


def test_exact_route_when_fewer_samples_than_features():
    x = decaying_data(12, 40, seed=3)
    comp, ev, evr, sv, _ = _tolvex.pca_fit(x, 20, "exact")
    _, rev, revr, rsv, _ = pca_reference(x, 12)
    assert comp.shape == (12, 40)
    np.testing.assert_allclose(sv[:11], rsv[:11], rtol=1e-3)
    np.testing.assert_allclose(evr[:11], revr[:11], rtol=1e-3, atol=1e-6)


@pytest.mark.parametrize("solver", ["exact", "full", "randomized"])
def test_edge_cases(solver):
    # n = 1: everything zero, ratios zero since the total is not positive
    comp, ev, evr, sv, mean = _tolvex.pca_fit(np.array([[1.0, -2.0, 3.0]], np.float32), 5, solver)
    assert comp.shape == (1, 3) and sv.tolist() == [0.0] and ev.tolist() == [0.0] and evr.tolist() == [0.0]
    assert mean.tolist() == [1.0, -2.0, 3.0]
    assert abs(np.linalg.norm(comp) - 1.0) < 1e-6
    # constant data
    comp, ev, evr, sv, mean = _tolvex.pca_fit(np.full((20, 4), 7.5, np.float32), 3, solver)
    assert np.all(sv == 0) and np.all(evr == 0) and np.all(mean == 7.5)
    np.testing.assert_allclose(np.linalg.norm(comp, axis=1), 1.0, atol=1e-6)
    # one feature: a single non-negative component
    x = np.array([[1.0], [4.0], [-2.0], [0.5]], np.float32)
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, 3, solver)
    assert comp.shape == (1, 1) and comp[0, 0] > 0 and abs(comp[0, 0] - 1) < 1e-6
    np.testing.assert_allclose(ev, [np.var(x, ddof=1)], rtol=1e-5)
    np.testing.assert_allclose(evr, [1.0], rtol=1e-6)
    # n_components 0 and too large
    x = decaying_data(30, 6, seed=4)
    comp, ev, evr, sv, mean = _tolvex.pca_fit(x, 0, solver)
    assert comp.shape == (0, 6) and ev.shape == evr.shape == sv.shape == (0,) and mean.shape == (6,)
    comp = _tolvex.pca_fit(x, 10 ** 18, solver)[0]
    assert comp.shape == (6, 6)


def test_sign_rule_last_index_wins_ties():
    # The axis is (-1, 1) / sqrt(2): both entries have the same magnitude, so the later one decides.
    x = np.array([[1, -1], [-1, 1], [2, -2], [-2, 2], [3, -3]], np.float32)
    axis = [[-np.sqrt(0.5), np.sqrt(0.5)]]
    for solver in ("exact", "full"):  # deterministic: the two magnitudes come out exactly equal
        comp = _tolvex.pca_fit(x, 1, solver)[0]
        assert abs(comp[0, 0]) == abs(comp[0, 1])
        np.testing.assert_allclose(comp, axis, rtol=1e-6)
    # The unseeded sketch leaves rounding noise between the two magnitudes, so which entry is the
    # largest varies from run to run: check the axis and that the sign follows the actual values.
    for _ in range(8):
        comp = _tolvex.pca_fit(x, 1, "randomized")[0]
        np.testing.assert_allclose(np.abs(comp), np.abs(axis), rtol=1e-6)
        np.testing.assert_array_equal(comp, flip_last_max(comp).astype(np.float32))


def test_components_follow_the_sign_rule():
    comp = _tolvex.pca_fit(decaying_data(500, 30, seed=8), 10, "exact")[0]
    np.testing.assert_array_equal(comp, flip_last_max(comp).astype(np.float32))


@pytest.mark.parametrize("solver", ["exact", "full", "randomized"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_data_panics_with_the_route_message(solver, bad):
    x = decaying_data(50, 6, seed=5)
    x[3, 2] = bad
    with pytest.raises(BaseException, match="SVD failed") as ei:
        _tolvex.pca_fit(x, 2, solver)
    assert is_panic(ei)


def test_fit_argument_errors():
    with pytest.raises(ValueError, match=r"^Input data must have at least one sample and one feature\.$"):
        _tolvex.pca_fit(np.zeros((0, 3), np.float32), 1, "auto")
    with pytest.raises(ValueError, match="at least one sample"):
        _tolvex.pca_fit(np.zeros((3, 0), np.float32)[:, ::1], 1, "auto")
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        _tolvex.pca_fit(np.asfortranarray(np.ones((4, 3), np.float32)), 1, "auto")
    with pytest.raises(ValueError, match="C-contiguous"):
        _tolvex.pca_fit(np.ones((4, 6), np.float32)[:, ::2], 1, "auto")
    with pytest.raises(TypeError, match="argument 'data'"):
        _tolvex.pca_fit(np.ones((4, 3)), 1, "auto")
    with pytest.raises(TypeError, match="argument 'svd_solver'"):
        _tolvex.pca_fit(np.ones((4, 3), np.float32), 1, None)
    with pytest.raises(OverflowError):
        _tolvex.pca_fit(np.ones((4, 3), np.float32), -1, "auto")


def test_scatter_matrix_too_large_for_memory_raises_memory_error():
    with pytest.raises(MemoryError, match="scatter matrix"):
        _tolvex.pca_fit(np.ones((2, 400_000), np.float32), 1, "exact")


def test_fit_does_not_depend_on_thread_count():
    # 70 features: one short panel; 600: the reduction splits its columns over many parts, with a
    # narrower last panel
    code = """
import sys; sys.path.insert(0, 'tests')
import numpy as np, _tolvex
from oracles.pca import decaying_data
for n, d in ((5000, 70), (1500, 600)):
    x = decaying_data(n, d, seed=2)
    for s in ('exact', 'full'):
        for a in _tolvex.pca_fit(x, 5, s):
            sys.stdout.write(a.tobytes().hex())
"""
    outs = outputs_on_threads(code, ("1", "3", "8"))
    assert outs[0] == outs[1] == outs[2]


def test_fit_with_many_components_does_not_depend_on_thread_count():
    # all and half of the components: the eigensolver's merges and the blocked back-transformation
    code = """
import sys; sys.path.insert(0, 'tests')
import numpy as np, _tolvex
x = np.random.default_rng(3).standard_normal((1400, 500)).astype(np.float32)
for c in (500, 250):
    for s in ('exact', 'full'):
        for a in _tolvex.pca_fit(x, c, s):
            sys.stdout.write(a.tobytes().hex())
"""
    outs = outputs_on_threads(code, ("1", "3", "8"))
    assert outs[0] == outs[1] == outs[2]


# ---------------------------------------------------------------------------------------------
# pca_transform

def test_transform_matches_numpy_and_centres_fitted_data():
    x = decaying_data(1000, 50, seed=6)
    comp, _, _, _, mean = _tolvex.pca_fit(x, 7, "full")
    y = _tolvex.pca_transform(x, mean, comp)
    assert y.dtype == np.float32 and y.shape == (1000, 7) and y.flags.c_contiguous and y.flags.writeable
    ref = (x.astype(np.float64) - mean) @ comp.T.astype(np.float64)
    np.testing.assert_allclose(y, ref, atol=1e-3 * np.abs(ref).max())
    assert np.abs(y.mean(axis=0)).max() < 1e-3 * np.abs(ref).max()
    # any matching arrays; a longer mean is read only up to d
    rng = np.random.default_rng(1)
    xx, cc = rng.standard_normal((33, 9)).astype(np.float32), rng.standard_normal((4, 9)).astype(np.float32)
    mm = rng.standard_normal(12).astype(np.float32)
    np.testing.assert_allclose(_tolvex.pca_transform(xx, mm, cc), (xx - mm[:9]) @ cc.T, rtol=1e-4, atol=1e-4)


def test_transform_shapes_at_the_edges():
    c = np.ones((3, 4), np.float32)
    assert _tolvex.pca_transform(np.zeros((0, 4), np.float32), np.zeros(4, np.float32), c).shape == (0, 3)
    y = _tolvex.pca_transform(np.ones((5, 0), np.float32), np.zeros(0, np.float32), np.ones((2, 0), np.float32))
    assert y.shape == (5, 2) and np.all(y == 0)


def test_transform_error_order():
    x = np.ones((4, 3), np.float32)
    mu = np.zeros(3, np.float32)
    c = np.ones((2, 3), np.float32)
    fx = np.asfortranarray(np.ones((4, 5), np.float32))
    fc = np.asfortranarray(np.ones((2, 4), np.float32))
    # the width test comes before every layout test
    with pytest.raises(ValueError, match=r"^Components have 4 features but data has 5\.$"):
        _tolvex.pca_transform(fx, np.zeros(10, np.float32)[::2], fc)
    with pytest.raises(ValueError, match=r"^Data array must be C-contiguous\.$"):
        _tolvex.pca_transform(np.asfortranarray(x), mu[::-1], np.asfortranarray(c))
    with pytest.raises(ValueError, match=r"^Mean array must be C-contiguous\.$"):
        _tolvex.pca_transform(x, np.zeros(6, np.float32)[::2], np.asfortranarray(c))
    with pytest.raises(ValueError, match=r"^Components array must be C-contiguous\.$"):
        _tolvex.pca_transform(x, mu, np.asfortranarray(c))
    # empty arrays pass the layout tests; then no components, then a short mean
    for data in (x, np.zeros((0, 3), np.float32)):
        with pytest.raises(BaseException, match="^chunk_size must not be zero$") as ei:
            _tolvex.pca_transform(data, np.zeros(0, np.float32), np.zeros((0, 3), np.float32))
        assert is_panic(ei)
    with pytest.raises(BaseException, match="^index out of bounds: the len is 0 but the index is 0$") as ei:
        _tolvex.pca_transform(x, np.zeros(0, np.float32), c)
    assert is_panic(ei)
    with pytest.raises(BaseException, match="^index out of bounds: the len is 2 but the index is 2$"):
        _tolvex.pca_transform(x, np.zeros(2, np.float32), c)
    with pytest.raises(TypeError, match="argument 'mean'"):
        _tolvex.pca_transform(x, np.zeros(3), c)
    with pytest.raises(TypeError, match="argument 'components'"):
        _tolvex.pca_transform(x, mu, c.ravel())


def test_docstrings_and_signatures():
    assert _tolvex.pca_fit.__text_signature__ == "(data, n_components, svd_solver)"
    assert _tolvex.pca_fit.__doc__ == (
        "Fit PCA on the input data matrix.\n\n1. Computes per-feature means and centers the data (parallel).\n"
        "2. Selects SVD solver: covariance trick, randomized SVD, or full SVD.\n"
        "3. Returns the top `n_components` principal components plus diagnostics.")
    assert _tolvex.pca_transform.__text_signature__ == "(data, mean, components)"
    assert _tolvex.pca_transform.__doc__ == ("Transform data using pre-computed PCA components and mean.\n\n"
                                            "Returns the projected data: (X - mean) @ components.T")
