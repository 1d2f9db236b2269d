"""Kernel sets of the portable build: the choice at import (TOLVEX_ISA), and results that do not
depend on the set wherever the summation order is fixed."""
import json
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT, run_python

SETS = ["baseline", "avx2", "avx512"]


def _available():
    """The sets this machine can run, lowest first, as the kernel-set script finds them (empty for a
    build for one -march)."""
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "kernel_sets.py"), "--all"], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


AVAILABLE = _available()
pytestmark = pytest.mark.skipif(not AVAILABLE, reason="a build for one -march has a single kernel set")


def kernel_set_under(value):
    return run_python("import _tolvex", {"TOLVEX_ISA": value})


@pytest.fixture(scope="module")
def available():
    return AVAILABLE


@pytest.mark.parametrize("value, message", [
    ("avx9", "TOLVEX_ISA must be one of baseline, avx2, avx512 (or unset), not 'avx9'"),
    ("AVX2", "not 'AVX2'"),
    (" avx2", "not ' avx2'"),
])
def test_unknown_settings_fail_the_import(value, message):
    r = kernel_set_under(value)
    assert r.returncode != 0
    assert "ImportError" in r.stderr and message in r.stderr


def test_sets_above_the_machine_are_refused(available):
    above = SETS[len(available):]
    if not above:
        pytest.skip("this machine runs every kernel set")
    for s in above:
        r = kernel_set_under(s)
        assert r.returncode != 0
        assert f"TOLVEX_ISA={s} asks for kernels this machine cannot run" in r.stderr


# Every dispatched family on shapes with vector tails (37 columns, bitsets of 9 and 12 blocks),
# printed as the exact bytes of the results.
DIGESTS = r"""
import hashlib, json
import numpy as np, _tolvex

def h(*arrs):
    m = hashlib.sha256()
    for a in arrs:
        m.update(np.ascontiguousarray(a).tobytes())
    return m.hexdigest()

rng = np.random.default_rng(7)
x = rng.normal(size=(2500, 37)).astype(np.float32)
x[::97, 5] *= 1e4
out = {}
out["nn_descent"] = h(*_tolvex.nn_descent_build(x, 10, seed=3))
ix = _tolvex.AnnIndex(x, n_trees=8, leaf_size=16, seed=5)
out["ann"] = h(*ix.kneighbors(x[:400] + 0.01, 10), *ix.kneighbors(x[400:420], 7, 50))
out["pacmap"] = h(_tolvex.pacmap_fit(x[:1200], num_iters=30, seed=4))
for rows in (1100, 1500):
    d = (rng.random((rows, 40)) < 0.25).astype(np.uint8)
    out[f"eclat_{rows}"] = h(*_tolvex.eclat_from_dense(d, rows // 40))
    out[f"lcm_{rows}"] = h(*_tolvex.lcm_from_dense(d, rows // 40))
n_u, n_i, f = 300, 250, 19
dense = rng.random((n_u, n_i)) < 0.05
indptr = np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int64)
ind = np.nonzero(dense)[1].astype(np.int32)
uf = rng.normal(size=(n_u, f)).astype(np.float32)
itf = rng.normal(size=(n_i, f)).astype(np.float32)
out["als_recommend_all"] = h(*_tolvex.als_recommend_all(uf, itf, 10, indptr, ind))
out["als_recommend_users"] = h(*_tolvex.als_recommend_users(uf, itf, 3, 20))
dat = (rng.random(len(ind)) * 3).astype(np.float32)
close = {"pca_transform": _tolvex.pca_transform(x, x.mean(0), x[:5].copy()).ravel().tolist()}
for solver in ("covariance_eigh", "full"):
    comp, ev, _, sv, mean = _tolvex.pca_fit(x, 5, solver)
    close["pca_" + solver] = np.concatenate([comp.ravel(), ev / ev[0], sv / sv[0], mean]).tolist()
for name, kw in (("cg", {}), ("cholesky", {"use_cholesky": True}), ("eals", {"use_eals": True})):
    u, v = _tolvex.als_fit_implicit(indptr, ind, dat, n_u, n_i, 16, 0.05, 2.0, 3, 11, False, **kw)
    close["als_" + name] = np.concatenate([u.ravel(), v.ravel()]).tolist()
print(json.dumps({"exact": out, "close": close}))
"""


@pytest.fixture(scope="module")
def runs(available):
    """The digests under each set this machine runs, and under TOLVEX_ISA empty (the set chosen by
    the module itself)."""
    out = {}
    for s in available + [""]:
        r = run_python(DIGESTS, {"TOLVEX_ISA": s})
        assert r.returncode == 0, r.stderr
        out[s] = json.loads(r.stdout)
    return out


def test_each_supported_set_can_be_forced(available, runs):
    assert available[0] == "baseline" and available == SETS[:len(available)]
    # the results that Eigen rounds tell the sets apart: each forced set runs kernels of its own, and
    # the module's own choice is the best set
    for i, s in enumerate(available):
        for t in available[i + 1:]:
            assert runs[s]["close"] != runs[t]["close"], f"{s} and {t} give the same bits"
    assert runs[""] == runs[available[-1]]


def test_results_do_not_depend_on_the_kernel_set(available, runs):
    first = runs[available[0]]
    for s in available[1:]:
        for name, digest in first["exact"].items():
            assert runs[s]["exact"][name] == digest, f"{name}: {available[0]} and {s} differ"
        # the dense matrix product and decompositions (ALS's Gram matrices, PCA) round as each set's
        # Eigen does
        for name, values in first["close"].items():
            np.testing.assert_allclose(runs[s]["close"][name], values, rtol=1e-5, atol=2e-3, err_msg=name)
