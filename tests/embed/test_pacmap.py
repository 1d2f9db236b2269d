"""pacmap_fit: bit-for-bit against a Python reference of the pair samplers, the random start and the
Adam iterations; the PCA start against NumPy's SVD; embedding quality on clustered data; errors and
thread-count independence."""
import numpy as np
import pytest

import _tolvex
from conftest import import_or_skip, outputs_on_threads
from oracles.neighbours import (pacmap_optimise_reference, pacmap_pairs_reference, pacmap_pca_init,
                                pacmap_random_init)

fit = _tolvex.pacmap_fit


def panics(fn, *args, **kw):
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


def blobs(n, d, centres, seed, scale=6.0):
    rng = np.random.default_rng(seed)
    c = rng.normal(scale=scale, size=(centres, d))
    label = rng.integers(0, centres, n)
    return (c[label] + rng.normal(size=(n, d))).astype(np.float32), label


def reference_pairs(x, n_neighbors, mn_ratio, fp_ratio, seed):
    k = min(len(x) - 1, n_neighbors)
    ids, d2 = _tolvex.nn_descent_build(x, k, 12, 0.001, seed)  # the graph itself is tested on its own
    return pacmap_pairs_reference(x, ids, d2, mn_ratio, fp_ratio, seed)


@pytest.mark.parametrize("n,nc,kw", [
    (40, 2, dict(num_iters=450)),
    (30, 3, dict(n_neighbors=50, num_iters=60, seed=2 ** 64 - 1)),  # k = n - 1; wrapped sampler state
    (35, 2, dict(mn_ratio=0.0, fp_ratio=0.0, num_iters=40, lr=0.5, seed=0)),  # one pair of each per point
    (25, 1, dict(n_neighbors=4, mn_ratio=1.5, fp_ratio=3.3, num_iters=25, seed=9)),
])
def test_wide_data_matches_reference_bit_for_bit(n, nc, kw):
    # more than 500 columns: the start is the fixed-state random one, so the whole run is reproducible
    x, _ = blobs(n, 501, 3, seed=n)
    ours = fit(x, nc, **kw)
    assert ours.dtype == np.float32 and ours.shape == (n, nc)
    args = dict(n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, seed=42, lr=1.0)
    args.update(kw)
    pairs = reference_pairs(x, args["n_neighbors"], args["mn_ratio"], args["fp_ratio"], args["seed"])
    ref = pacmap_optimise_reference(pacmap_random_init(n, nc), pairs, args["num_iters"], args["lr"])
    np.testing.assert_array_equal(ours, ref)


def test_wide_start_ignores_seed():
    x, _ = blobs(20, 600, 2, seed=1)
    a, b = fit(x, 2, num_iters=0, seed=1), fit(x, 2, num_iters=0, seed=7)
    np.testing.assert_array_equal(a, pacmap_random_init(20, 2))
    np.testing.assert_array_equal(a, b)
    assert np.abs(a).max() <= 1e-4
    assert not np.array_equal(fit(x, 2, num_iters=5, seed=1), fit(x, 2, num_iters=5, seed=7))


@pytest.mark.parametrize("n,d,nc", [(200, 6, 2), (150, 40, 3), (60, 500, 2), (5, 3, 3)])
def test_pca_start_matches_numpy(n, d, nc):
    x, _ = blobs(n, d, 4, seed=d)
    y0 = fit(x, nc, num_iters=0)
    ref = pacmap_pca_init(x, nc)
    signs = np.sign((y0 * ref).sum(0))
    np.testing.assert_allclose(y0, ref * signs, rtol=0, atol=2e-3 * 1e-4 * np.sqrt(n))
    np.testing.assert_allclose(np.sqrt((y0.astype(np.float64) ** 2).mean(0)), 1e-4, rtol=1e-5)


def test_iterations_from_the_pca_start_match_reference():
    x, _ = blobs(50, 12, 3, seed=5)
    y0 = fit(x, 2, num_iters=0, seed=3)
    pairs = reference_pairs(x, 10, 0.5, 2.0, 3)
    np.testing.assert_array_equal(fit(x, 2, num_iters=120, seed=3), pacmap_optimise_reference(y0, pairs, 120))


def test_embedding_keeps_clusters_and_neighbours():
    sk = import_or_skip("sklearn.manifold")
    x, label = blobs(800, 30, 6, seed=11, scale=4.0)
    y = fit(x)
    assert sk.trustworthiness(x, y, n_neighbors=10) > 0.9
    # every point's nearest embedded neighbour comes from its own cluster
    d = ((y[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    assert (label[d.argmin(1)] == label).mean() > 0.97


@pytest.mark.parametrize("x,kw,exc,msg", [
    (np.zeros((2, 3), np.float32), dict(n_components=0), ValueError, "PaCMAP requires at least 3 data points."),
    (np.zeros((5, 3), np.float32), dict(n_components=0), ValueError, "n_components must be >= 1."),
    (np.asfortranarray(np.ones((5, 3), np.float32)), {}, ValueError, "Input array must be C-contiguous."),
    (np.ones((5, 3), np.float64), {}, TypeError, "argument 'data'"),
    (np.ones((5, 3), np.float32), dict(mn_ratio="a"), TypeError, "argument 'mn_ratio'"),
    (np.ones((5, 3), np.float32), dict(seed=-1), OverflowError, ""),
])
def test_errors(x, kw, exc, msg):
    with pytest.raises(exc) as ei:
        fit(x, **kw)
    assert str(ei.value).startswith(msg)


def test_documented_panics_and_unshapeable_result():
    x, _ = blobs(6, 4, 2, seed=3)
    assert panics(fit, np.zeros((4, 0), np.float32)) == "chunk size must be non-zero"
    assert panics(fit, x, n_neighbors=0) == (
        f"index out of bounds: the len is 0 but the index is {2 ** 64 - 1}")
    # more components than columns: the start has 4 columns, the optimiser reads past it
    msg = panics(fit, x, n_components=5, num_iters=3)
    assert msg.startswith("index out of bounds: the len is 24 but the index is ")
    with pytest.raises(RuntimeError):
        fit(x, n_components=5, num_iters=0)
    # a request for more pairs than can exist fails at once
    assert "capacity overflow" in panics(fit, x, mn_ratio=1e30)
    with pytest.raises(MemoryError):
        fit(x, fp_ratio=1e14)
    # NaN in the data: the neighbour graph cannot order its distances
    x[2, 1] = np.nan
    assert "NaN" in panics(fit, x)


def test_n_neighbors_capped_and_deterministic():
    x, _ = blobs(12, 5, 2, seed=4)
    a = fit(x, n_neighbors=100, num_iters=30)
    np.testing.assert_array_equal(a, fit(x, n_neighbors=11, num_iters=30))
    np.testing.assert_array_equal(a, fit(x, n_neighbors=100, num_iters=30))


def test_does_not_depend_on_thread_count():
    code = """
import sys
import numpy as np, _tolvex
rng = np.random.default_rng(2)
x = (rng.normal(scale=5, size=(8, 20))[rng.integers(0, 8, 6000)] + rng.normal(size=(6000, 20))).astype(np.float32)
sys.stdout.write(_tolvex.pacmap_fit(x, num_iters=60, seed=4).tobytes().hex())
"""
    outs = outputs_on_threads(code)
    assert outs[0] == outs[1]
