"""nn_descent_build: bit-for-bit against a step-by-step Python reference (random starts, heap rules,
joins, stopping rule, tie order), recall against brute-force neighbours, errors and thread-count
independence."""
import numpy as np
import pytest

import _tolvex
from conftest import outputs_on_threads
from oracles.als_ref import MASK, xorshift64
from oracles.neighbours import MISSING, brute_knn, nn_descent_reference, pairwise_blocked, recall

build = _tolvex.nn_descent_build


def panics(fn, *args, **kw):
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


def gaussian(n, d, seed):
    return np.random.default_rng(seed).normal(size=(n, d)).astype(np.float32)


def grid(n, d, seed, levels=3):
    """Small integer coordinates: many equal distances, so the tie order is exercised."""
    return np.random.default_rng(seed).integers(0, levels, size=(n, d)).astype(np.float32)


CASES = [
    # data, k, max_iters, delta, seed
    (gaussian(60, 3, 1), 4, 12, 0.001, 42),
    (gaussian(80, 19, 2), 5, 12, 0.001, 7),  # eight-row kernel plus a tail of three coordinates
    (gaussian(50, 16, 3), 6, 12, 0.0, 2 ** 64 - 1),  # delta 0: only an idle iteration stops early
    (gaussian(40, 8, 4), 3, 0, 0.001, 5),  # no iteration: the sorted random starts
    (gaussian(70, 5, 5), 4, 2, 0.001, 0),  # seed 0 (point 0's state 0 is replaced)
    (grid(60, 4, 6), 5, 12, 0.001, 11),  # many ties: heap-array order decides
    (grid(45, 9, 7, levels=2), 7, 12, 0.5, 3),  # large delta: threshold stops after one iteration
    (np.repeat(gaussian(15, 10, 8), 3, axis=0), 4, 12, 0.001, 9),  # every row three times
    (np.zeros((12, 0), np.float32), 3, 12, 0.001, 1),  # no columns: every distance 0
]


@pytest.mark.parametrize("x,k,iters,delta,seed", CASES)
def test_matches_reference_bit_for_bit(x, k, iters, delta, seed):
    ids, ds = build(x, k, max_iters=iters, delta=delta, seed=seed)
    assert ids.dtype == np.uint32 and ds.dtype == np.float32 and ids.shape == ds.shape == (len(x), k)
    ref_ids, ref_ds = nn_descent_reference(x, k, iters, delta, seed)
    np.testing.assert_array_equal(ds, ref_ds)
    np.testing.assert_array_equal(ids, ref_ids)
    # every listed distance is the distance to the listed neighbour, rows ascending, no self, no repeat
    full = pairwise_blocked(x)
    for i in range(len(x)):
        row = ids[i][ids[i] != MISSING]
        assert i not in row and len(set(row.tolist())) == len(row)
        np.testing.assert_array_equal(ds[i, :len(row)], full[i, row])
        assert np.all(np.diff(ds[i]) >= 0)


def test_duplicate_rows_are_neighbours_at_distance_zero():
    x = np.repeat(gaussian(30, 6, 10), 2, axis=0)
    ids, ds = build(x, 3)
    for i in range(len(x)):
        assert ids[i, 0] == i ^ 1 and ds[i, 0] == 0.0


@pytest.mark.parametrize("n,d,k", [(2000, 12, 10), (1500, 40, 15)])
def test_recall_against_brute_force(n, d, k):
    rng = np.random.default_rng(n)
    centres = rng.normal(scale=4, size=(20, d))
    x = (centres[rng.integers(0, 20, n)] + rng.normal(size=(n, d))).astype(np.float32)
    ids, ds = build(x, k)
    exact, _ = brute_knn(x, k)
    assert recall(ids, exact) > 0.97
    assert np.all(ids != MISSING)


def test_two_points_and_a_start_without_neighbour():
    # find a seed for which point 0's ten draws all land on itself (state mod 2 == 0 ten times)
    seed = next(s for s in range(1, 100000)
                if all(v % 2 == 0 for v, _ in zip(xorshift64(s), range(10))))
    x = np.array([[0.0, 1.0], [3.0, 5.0]], np.float32)
    ids, ds = build(x, 1, seed=seed)
    assert ids[0, 0] == MISSING and ds[0, 0] == np.inf
    assert ids[1, 0] == 0 and ds[1, 0] == 25.0
    # a seed where both find each other
    ids, ds = build(x, 1, seed=2)
    assert ids.tolist() == [[1], [0]] and ds.tolist() == [[25.0], [25.0]]


@pytest.mark.parametrize("x,k,exc,msg", [
    (np.zeros((1, 3), np.float32), 1, ValueError, "Need at least 2 data points."),
    (np.zeros((0, 3), np.float32), 0, ValueError, "Need at least 2 data points."),
    (np.zeros((5, 3), np.float32), 0, ValueError, "k must be in [1, 5), got 0"),
    (np.zeros((5, 3), np.float32), 5, ValueError, "k must be in [1, 5), got 5"),
    (np.asfortranarray(np.ones((5, 3), np.float32)), 2, ValueError, "Input array must be C-contiguous."),
    (np.ones((5, 6), np.float32)[:, ::2], 2, ValueError, "Input array must be C-contiguous."),
    (np.ones((5, 3), np.float64), 2, TypeError, "argument 'data': 'ndarray' object is not an instance of"),
    (np.ones(5, np.float32), 2, TypeError, "argument 'data'"),
])
def test_errors(x, k, exc, msg):
    with pytest.raises(exc) as ei:
        build(x, k)
    assert str(ei.value).startswith(msg)


def test_argument_conversion_order_and_types():
    x = gaussian(10, 2, 0)
    with pytest.raises(OverflowError):
        build(x, -1)
    with pytest.raises(TypeError, match="argument 'delta'"):
        build(x, 2, 12, "a", -1)  # delta fails before seed is looked at
    ids, _ = build(x, 2, delta=np.float64(0.5), seed=np.uint64(3))
    assert ids.shape == (10, 2)
    # the column-major test comes after the k test
    with pytest.raises(ValueError, match="k must be"):
        build(np.asfortranarray(np.ones((5, 3), np.float32)), 9)


def test_nan_distance_panics_and_infinite_data_does_not_crash():
    x = gaussian(20, 4, 1)
    x[3, 2] = np.nan
    assert "NaN" in panics(build, x, 3)
    y = gaussian(20, 4, 2)
    y[5, 0] = np.inf  # distances to row 5 are inf (comparable); inf - inf never meets inf here
    ids, ds = build(y, 3)
    assert np.isinf(ds[5]).all() and (ids[5] != MISSING).all()


def test_does_not_depend_on_thread_count():
    code = """
import sys; sys.path.insert(0, 'tests')
import numpy as np, _tolvex
x = np.random.default_rng(3).normal(size=(6000, 24)).astype(np.float32)
for a in _tolvex.nn_descent_build(x, 12, seed=5):
    sys.stdout.write(a.tobytes().hex())
"""
    outs = outputs_on_threads(code)
    assert outs[0] == outs[1]
