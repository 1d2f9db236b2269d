"""AnnIndex: queries bit-for-bit against a Python reference of the documented forest build and
best-first search (draws, tie alternation, pre-order numbering, heap order, budget), recall against
brute force, the class object, errors and thread-count independence."""
import numpy as np
import pytest

import _tolvex
from conftest import outputs_on_threads
from oracles.neighbours import ann_build_reference, ann_query_reference, brute_knn, recall

AnnIndex = _tolvex.AnnIndex
FMAX = np.finfo(np.float32).max


def panics(fn, *args, **kw):
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


def gaussian(n, d, seed):
    return np.random.default_rng(seed).normal(size=(n, d)).astype(np.float32)


def grid(n, d, seed, levels=3):
    return np.random.default_rng(seed).integers(0, levels, size=(n, d)).astype(np.float32)


def with_nans(x, seed, share=0.01):
    x = x.copy()
    x[np.random.default_rng(seed).random(x.shape) < share] = np.nan
    return x


CASES = [
    # data, queries, (n_trees, leaf_size, seed), n_neighbors, search_k
    (gaussian(200, 5, 1), gaussian(12, 5, 2), (4, 8, 42), 6, None),
    (gaussian(150, 11, 3), gaussian(10, 11, 4), (3, 5, 7), 5, 9),  # tight budget
    (gaussian(120, 16, 5), gaussian(8, 16, 6), (2, 1, 2 ** 64 - 1), 4, 40),  # wrapped tree seed
    (grid(90, 3, 7), grid(15, 3, 8), (5, 4, 3), 7, None),  # ties: alternation and smaller ids win
    (grid(60, 2, 9, levels=2), grid(6, 2, 10, levels=2), (3, 0, 11), 9, 25),  # leaf_size 0, coincident points
    (gaussian(40, 4, 11), gaussian(5, 4, 12), (6, 50, 13), 5, 1),  # single-leaf trees: exact with budget 1
    (gaussian(30, 3, 13), gaussian(4, 3, 14), (2, 4, 0), 40, None),  # more neighbours than points
    (np.zeros((25, 0), np.float32), np.zeros((3, 0), np.float32), (2, 4, 5), 3, None),  # no columns
    (np.ones((50, 4), np.float32), gaussian(3, 4, 15), (2, 3, 5), 4, None),  # all points identical
    (np.zeros((0, 3), np.float32), gaussian(2, 3, 16), (3, 4, 5), 2, None),  # no points
    (gaussian(20, 3, 17), gaussian(3, 3, 18), (0, 4, 5), 2, None),  # no trees
    (gaussian(100, 6, 19), gaussian(4, 6, 20), (3, 10, 5), 5, 0),  # budget 0
    # wide rows: pivot distances shared between levels and walks, candidate sums that stop early
    (grid(400, 24, 21, levels=2), grid(6, 24, 22, levels=2), (4, 6, 23), 5, None),
    (with_nans(gaussian(300, 20, 27), 27), with_nans(gaussian(5, 20, 28), 28), (3, 8, 29), 6, 60),
    (gaussian(2500, 9, 24), gaussian(4, 9, 25), (2, 10, 26), 3, 4),  # few candidates among many points
    # a budget that reaches every leaf of 30 trees: a row's 90000 candidates sorted with stop checks
    (gaussian(3000, 4, 30), gaussian(2, 4, 31), (30, 4, 32), 5, 10 ** 9),
]


@pytest.mark.parametrize("x,q,build,k,search_k", CASES)
def test_matches_reference_bit_for_bit(x, q, build, k, search_k):
    ix = AnnIndex(x, *build)
    ids, dist = ix.kneighbors(q, k, search_k)
    assert ids.dtype == np.uint32 and dist.dtype == np.float32 and ids.shape == dist.shape == (len(q), k)
    ref_ids, ref_dist = ann_query_reference(x, ann_build_reference(x, *build), q, k, search_k)
    np.testing.assert_array_equal(dist, ref_dist)
    np.testing.assert_array_equal(ids, ref_ids)
    # one row per call takes the path meant for small batches over many points
    rows = [ix.kneighbors(q[i:i + 1], k, search_k) for i in range(len(q))]
    if rows:
        np.testing.assert_array_equal(np.concatenate([r[1] for r in rows]), ref_dist)
        np.testing.assert_array_equal(np.concatenate([r[0] for r in rows]), ref_ids)


def test_reference_forest_invariants():
    # the reference itself: every tree's leaves hold every point once, children follow pre-order
    x = grid(80, 3, 1)
    nodes, leaves, roots = ann_build_reference(x, 4, 3, 9)
    assert len(leaves) == 4 * 80
    for t, root in enumerate(roots):
        end = roots[t + 1] if t + 1 < len(roots) else len(nodes)
        got = []
        for nd in nodes[root:end]:
            if nd[0] == "leaf":
                got += leaves[nd[1]:nd[2]]
            else:
                assert root < nd[4] < nd[5] < end
        assert sorted(got) == list(range(80))


@pytest.mark.parametrize("n,d,k", [(3000, 10, 10), (2000, 32, 5)])
def test_recall_against_brute_force(n, d, k):
    rng = np.random.default_rng(d)
    centres = rng.normal(scale=3, size=(15, d))
    x = (centres[rng.integers(0, 15, n)] + rng.normal(size=(n, d))).astype(np.float32)
    q = (centres[rng.integers(0, 15, 200)] + rng.normal(size=(200, d))).astype(np.float32)
    ix = AnnIndex(x, n_trees=20)
    ids, dist = ix.kneighbors(q, k, search_k=k * 20 * 10)
    exact, d2 = brute_knn(x, k, queries=q)
    assert recall(ids, exact) > 0.9
    # reported distances are the true Euclidean distances of the reported points
    true = np.sqrt(((q[:, None, :].astype(np.float64) - x[ids].astype(np.float64)) ** 2).sum(-1))
    np.testing.assert_allclose(dist, true, rtol=1e-5, atol=1e-5)
    assert np.all(np.diff(dist, axis=1) >= 0)


def test_query_equal_to_a_point_and_the_index_owns_its_copy():
    x = gaussian(300, 8, 3)
    ix = AnnIndex(x, n_trees=5, leaf_size=10)
    before = ix.kneighbors(x[:20], 3)
    assert np.all(before[0][:, 0] == np.arange(20)) and np.all(before[1][:, 0] == 0.0)
    x[:] = 0.0  # the caller's array changes, the index does not
    after = ix.kneighbors(gaussian(300, 8, 3)[:20], 3)
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


def test_unfilled_slots_and_empty_queries():
    ix = AnnIndex(gaussian(5, 2, 0), n_trees=2)
    ids, dist = ix.kneighbors(gaussian(2, 2, 1), 8)
    assert np.all(ids[:, 5:] == 0) and np.all(dist[:, 5:] == FMAX) and np.all(dist[:, :5] < 10)
    ids, dist = ix.kneighbors(np.zeros((0, 2), np.float32), 4)
    assert ids.shape == dist.shape == (0, 4)


def test_class_object():
    assert AnnIndex.__doc__ in ("", None) and AnnIndex.__module__ == "builtins"
    assert AnnIndex.__text_signature__ == "(data, n_trees=10, leaf_size=30, seed=42)"
    with pytest.raises(TypeError):
        type("Sub", (AnnIndex,), {})
    with pytest.raises(TypeError):  # the interpreter's descriptor check or the class's own
        AnnIndex.kneighbors([], np.zeros((1, 2), np.float32), 1)
    ix = AnnIndex(gaussian(10, 2, 0))
    with pytest.raises(AttributeError):
        ix.extra = 1


@pytest.mark.parametrize("call,exc,msg", [
    (lambda ix: ix.kneighbors(np.zeros((2, 4), np.float32), 3), ValueError, "Queries features mismatch"),
    (lambda ix: ix.kneighbors(np.zeros((0, 4), np.float32), 3), ValueError, "Queries features mismatch"),
    (lambda ix: ix.kneighbors(np.zeros((3, 3), np.float64), 3), TypeError, "argument 'queries'"),
    (lambda ix: ix.kneighbors(np.zeros((3, 3), np.float32), -1), OverflowError, ""),
    (lambda ix: ix.kneighbors(np.zeros((3, 3), np.float32), 2, "x"), TypeError, "argument 'search_k'"),
    (lambda ix: ix.kneighbors(np.zeros((3, 3), np.float32), 2, 3, 4), TypeError, "AnnIndex.kneighbors()"),
    (lambda ix: AnnIndex(np.zeros((3, 3), np.float32), -1), OverflowError, ""),
    (lambda ix: AnnIndex(np.zeros(3, np.float32)), TypeError, "argument 'data'"),
    (lambda ix: AnnIndex(np.zeros((3, 1), np.float32), n_trees=2 ** 32), OverflowError, "AnnIndex"),
    (lambda ix: AnnIndex(np.zeros((3, 1), np.float32), n_trees=2 ** 31), OverflowError, "AnnIndex"),
])
def test_errors(call, exc, msg):
    ix = AnnIndex(gaussian(20, 3, 0))
    with pytest.raises(exc) as ei:
        call(ix)
    assert str(ei.value).startswith(msg)


@pytest.mark.parametrize("call,msg", [
    (lambda ix: ix.kneighbors(np.zeros((2, 3), np.float32), 0), "chunk_size must not be zero"),
    (lambda ix: ix.kneighbors(np.zeros((0, 3), np.float32), 0), "chunk_size must not be zero"),
    (lambda ix: ix.kneighbors(np.asfortranarray(np.ones((4, 3), np.float32)), 2), "layout"),
    (lambda ix: AnnIndex(np.asfortranarray(np.ones((4, 3), np.float32))), "layout"),
    (lambda ix: AnnIndex(np.ones((4, 6), np.float32)[:, ::2]), "layout"),
])
def test_panics(call, msg):
    ix = AnnIndex(gaussian(20, 3, 0))
    assert msg in panics(call, ix)
    # an empty array passes every layout test
    AnnIndex(np.asfortranarray(np.ones((0, 3), np.float32)))


def test_non_finite_points_do_not_hang_or_crash():
    x = gaussian(40, 3, 2)
    x[5] = np.nan
    x[6, 1] = np.inf
    for leaf_size in (0, 1, 4):
        ix = AnnIndex(x, n_trees=3, leaf_size=leaf_size)
        ids, dist = ix.kneighbors(np.concatenate([x[:3], x[5:7]]), 4, 1000)
        assert ids.shape == (5, 4)


def test_does_not_depend_on_thread_count():
    code = """
import sys
import numpy as np, _tolvex
x = np.random.default_rng(3).normal(size=(20000, 12)).astype(np.float32)
ix = _tolvex.AnnIndex(x, n_trees=16, leaf_size=20, seed=9)
for a in ix.kneighbors(x[:3000] + 0.01, 10):
    sys.stdout.write(a.tobytes().hex())
"""
    outs = outputs_on_threads(code)
    assert outs[0] == outs[1]
