"""VemoIncrementalPCA: against scikit-learn's IncrementalPCA on the same batches, its sign rule, its
errors, the model left untouched by failed updates, copies from the getters and the borrow rules."""
import numpy as np
import pytest

import _tolvex
from conftest import import_or_skip, run_python
from oracles.pca import decaying_data, flip_first_max, largest_principal_angle, sklearn_incremental_pca

IPCA = _tolvex.VemoIncrementalPCA


def state(m):
    return (m.mean.tolist(), m.components.tolist(), m.singular_values.tolist(), m.n_samples_seen)


def fit_batches(nc, x, size):
    m = IPCA(nc, x.shape[1])
    for b in range(0, len(x), size):
        m.partial_fit(x[b:b + size])
    return m


@pytest.mark.parametrize("shape,nc,size", [((3000, 30), 5, 500), ((1200, 80), 10, 100), ((400, 300), 4, 60),
                                           ((700, 20), 20, 233)])
def test_matches_sklearn_incremental_pca(shape, nc, size):
    import_or_skip("sklearn.decomposition")
    x = decaying_data(*shape, decay=0.75, seed=shape[1])
    ours = fit_batches(nc, x, size)
    ref = sklearn_incremental_pca(x, nc, size)
    assert ours.n_samples_seen == ref.n_samples_seen_ == shape[0]
    np.testing.assert_allclose(ours.mean, ref.mean_, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(ours.singular_values, ref.singular_values_, rtol=2e-4, atol=1e-4)
    # well separated leading components: compare subspaces and, row by row, up to sign
    k = min(nc, 8)
    assert largest_principal_angle(ours.components[:k], ref.components_[:k]) < 1e-3
    np.testing.assert_allclose(np.abs(ours.components[:k]), np.abs(ref.components_[:k]), atol=1e-3)


def test_two_batches_give_the_pooled_mean_and_count():
    x = decaying_data(900, 12, seed=9)
    m = IPCA(3, 12)
    m.partial_fit(x[:250])
    m.partial_fit(x[250:])
    assert m.n_samples_seen == 900
    np.testing.assert_allclose(m.mean, x.astype(np.float64).mean(0), rtol=1e-5, atol=1e-5)


def test_sign_rule_first_largest_entry_positive():
    m = fit_batches(6, decaying_data(800, 25, seed=3), 200)
    comp = m.components
    np.testing.assert_array_equal(comp, flip_first_max(comp).astype(np.float32))
    # ties with opposite signs: the earlier index decides
    t = IPCA(1, 2)
    t.partial_fit(np.array([[1, -1], [-1, 1], [2, -2], [-2, 2]], np.float32))
    np.testing.assert_allclose(t.components, [[np.sqrt(0.5), -np.sqrt(0.5)]], rtol=1e-6)


def test_fresh_instance_and_shapes():
    m = IPCA(3, 5)
    assert (m.n_components, m.n_features, m.n_samples_seen) == (3, 5, 0)
    assert m.components.shape == (3, 5) and m.components.dtype == np.float32 and not m.components.any()
    assert m.singular_values.tolist() == [0.0] * 3 and m.mean.tolist() == [0.0] * 5
    z = IPCA(0, 0)
    assert z.components.shape == (0, 0) and z.mean.shape == (0,) and z.singular_values.shape == (0,)


def test_first_batch_smaller_than_n_components():
    x = decaying_data(3, 6, seed=1)
    m = IPCA(5, 6)
    m.partial_fit(x)
    comp, sv = m.components, m.singular_values
    assert np.all(comp[3:] == 0) and np.all(sv[3:] == 0)
    # the centred batch has rank 2: two real components, the third a unit vector orthogonal to them
    np.testing.assert_allclose(comp[:3] @ comp[:3].T, np.eye(3), atol=1e-5)
    assert sv[2] < 1e-4 * sv[0]


def test_n_components_zero_still_tracks_mean_and_count():
    m = IPCA(0, 4)
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    m.partial_fit(x)
    m.partial_fit(x + 3)
    assert m.components.shape == (0, 4) and m.singular_values.shape == (0,)
    assert m.n_samples_seen == 6 and m.mean.tolist() == (x.mean(0) + 1.5).tolist()


def test_all_zero_component_row_and_constant_batches():
    m = IPCA(2, 3)
    m.partial_fit(np.full((4, 3), 2.0, np.float32))
    m.partial_fit(np.full((2, 3), 2.0, np.float32))
    assert m.mean.tolist() == [2.0] * 3 and m.n_samples_seen == 6
    assert m.singular_values.tolist() == [0.0, 0.0]
    np.testing.assert_allclose(np.linalg.norm(m.components, axis=1), 1.0, atol=1e-6)


def test_failed_or_empty_updates_leave_the_model_unchanged():
    x = decaying_data(300, 8, seed=2)
    m = fit_batches(3, x, 100)
    before = state(m)
    m.partial_fit(np.zeros((0, 8), np.float32))  # empty batch: nothing changes, no NaN mean
    assert state(m) == before
    bad = x[:10].copy()
    bad[4, 4] = np.nan
    with pytest.raises(ValueError, match="^SVD failed to converge$"):
        m.partial_fit(bad)
    assert state(m) == before
    bad[4, 4] = np.inf
    with pytest.raises(ValueError, match="^SVD failed to converge$"):
        m.partial_fit(bad)
    with pytest.raises(ValueError, match=r"^Feature dimension mismatch\.$"):
        m.partial_fit(np.ones((3, 7), np.float32))
    assert state(m) == before
    # a fresh model refuses a NaN first batch without taking its mean
    f = IPCA(2, 8)
    with pytest.raises(ValueError, match="SVD failed"):
        f.partial_fit(bad)
    assert f.n_samples_seen == 0 and not f.mean.any()
    m.partial_fit(x[:50])
    assert m.n_samples_seen == 350


def test_argument_and_layout_errors():
    m = IPCA(2, 4)
    with pytest.raises(BaseException, match="C-contiguous") as ei:
        m.partial_fit(np.asfortranarray(np.ones((5, 4), np.float32)))
    assert not isinstance(ei.value, Exception)
    with pytest.raises(TypeError, match="argument 'data'"):
        m.partial_fit(np.ones((5, 4)))
    with pytest.raises(TypeError, match="argument 'data'"):
        m.partial_fit(np.ones(4, np.float32))
    z = IPCA(2, 0)
    with pytest.raises(BaseException, match="^chunk_size must not be zero$"):
        z.partial_fit(np.ones((3, 0), np.float32))
    assert m.n_samples_seen == 0 and z.n_samples_seen == 0
    with pytest.raises(OverflowError):
        IPCA(-1, 3)
    with pytest.raises(TypeError, match="argument 'n_features'"):
        IPCA(1, "3")
    with pytest.raises(MemoryError):
        IPCA(10 ** 7, 10 ** 7)
    with pytest.raises(BaseException, match="capacity overflow"):
        IPCA(2 ** 40, 2 ** 40)


def test_getters_return_independent_copies():
    m = fit_batches(2, decaying_data(100, 5, seed=4), 50)
    mean, comp, sv = m.mean, m.components, m.singular_values
    mean[:] = 99
    comp[:] = 99
    sv[:] = 99
    assert not np.any(m.mean == 99) and not np.any(m.components == 99) and not np.any(m.singular_values == 99)
    assert m.mean is not m.mean and comp.flags.c_contiguous and comp.flags.writeable


def test_class_object_and_receiver_checks():
    assert IPCA.__module__ == "builtins" and IPCA.__text_signature__ == "(n_components, n_features)"
    m = IPCA(1, 2)
    with pytest.raises(AttributeError):
        m.mean = np.zeros(2, np.float32)
    with pytest.raises(AttributeError):
        m.n_components = 3
    with pytest.raises(TypeError):
        type("Sub", (IPCA,), {})
    # a wrong receiver is caught by the interpreter's descriptor, in its own words: CPython's name
    # "'list' object", PyPy's "received a 'list'" and "'?' object expected, got 'int' instead"
    with pytest.raises(TypeError, match="'list'"):
        IPCA.partial_fit([], np.ones((1, 2), np.float32))
    for prop in ("mean", "components", "singular_values", "n_samples_seen", "n_components", "n_features"):
        with pytest.raises(TypeError, match="'int'"):
            getattr(IPCA, prop).__get__(5)


BORROW_CODE = """
import threading, numpy as np, _tolvex
m = _tolvex.VemoIncrementalPCA(20, 400)
x = np.random.default_rng(0).standard_normal((6000, 400)).astype(np.float32)
m.partial_fit(x[:100])
seen, done = set(), threading.Event()
def fitter():
    fits = 0
    while fits < 6:
        try:
            m.partial_fit(x)
            fits += 1
        except RuntimeError as e:  # the main thread's small update held the instance
            assert str(e) == "Already borrowed"
    done.set()
t = threading.Thread(target=fitter)
t.start()
while not done.is_set():
    for op in (lambda: m.mean, lambda: m.n_samples_seen, lambda: m.partial_fit(x[:2])):
        try:
            op()
        except RuntimeError as e:
            seen.add(str(e))
t.join()
print(sorted(seen), m.n_samples_seen)
"""


def test_borrow_errors_while_partial_fit_runs():
    # partial_fit holds the instance exclusively and lets other threads run while it computes
    r = run_python(BORROW_CODE)
    assert r.returncode == 0, r.stderr
    errors, _, count = r.stdout.strip().rpartition(" ")
    assert errors == "['Already borrowed', 'Already mutably borrowed']"
    extra = int(count) - (100 + 6 * 6000)  # small batches that got through between the large ones
    assert extra >= 0 and extra % 2 == 0
