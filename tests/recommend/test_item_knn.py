"""Item-kNN: pruning a similarity matrix to the k nearest neighbours per item, and scoring a user."""
import collections
import math

import numpy as np
import pytest

import _tolvex
from rec_checks import panics
from oracles.item_knn import prune_row_reference, score_reference
from oracles.ranking import check_top_n

F = np.float32


def csr(rows):
    """rows: lists of (id, value) pairs -> (indptr int64, indices int32, data float32)."""
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return (indptr, np.array([c for r in rows for c, _ in r], np.int32),
            np.array([v for r in rows for _, v in r], F))


def check_pruned(inp, k, out):
    """Every output row: a sub-multiset of the row's non-diagonal entries, min(k, count) of them,
    ascending signed column ids, holding the k highest similarities (compared as float32)."""
    ip, ix, d = inp
    op, ox, od = out
    assert op.dtype == np.int64 and ox.dtype == np.int32 and od.dtype == F
    assert op[0] == 0 and len(op) == len(ip) and len(ox) == len(od) == op[-1]
    for i in range(len(ip) - 1):
        entries, top = prune_row_reference(ix[ip[i]:ip[i + 1]], d[ip[i]:ip[i + 1]], i, k)
        cols, sims = ox[op[i]:op[i + 1]].tolist(), od[op[i]:op[i + 1]]
        assert len(cols) == min(k, len(entries))
        assert cols == sorted(cols)
        got = collections.Counter((c, s.tobytes()) for c, s in zip(cols, sims))
        have = collections.Counter((c, F(s).tobytes()) for c, s in entries)
        assert not got - have, f"row {i}: entries that are not in the input"
        if not any(math.isnan(s) for _, s in entries):
            assert sorted(sims.tolist(), reverse=True) == [float(s) for s in top]


@pytest.mark.parametrize("k", [0, 1, 2, 3, 7, 40, 10 ** 15])
def test_prune_random_rows(k):
    rng = np.random.default_rng(k % 97)
    rows = []
    for i in range(300):
        cnt = int(rng.integers(0, 30))
        cols = rng.integers(-3, 60, cnt)
        cols[rng.random(cnt) < 0.1] = i  # diagonal entries, sometimes several
        sims = rng.choice([-1.0, 0.0, 0.25, 0.5, 1.0], cnt) if i % 3 == 0 else rng.normal(size=cnt)
        rows.append(list(zip(cols.tolist(), sims.astype(F).tolist())))
    inp = csr(rows)
    check_pruned(inp, k, _tolvex.itemknn_top_k(*inp, k))


def test_prune_matches_dense_numpy_reference():
    # a cosine similarity matrix of random interactions, pruned by a dense NumPy argsort
    rng = np.random.default_rng(7)
    x = (rng.random((400, 120)) < 0.1).astype(F)
    norm = np.sqrt((x * x).sum(0)) + F(1e-6)
    sim = ((x.T @ x) / norm[:, None] / norm[None, :]).astype(F)
    sim[sim < 0.05] = 0
    ip = np.zeros(121, np.int64)
    ip[1:] = np.cumsum((sim != 0).sum(1))
    ix = np.nonzero(sim)[1].astype(np.int32)
    d = sim[sim != 0].astype(F)
    k = 10
    op, ox, od = _tolvex.itemknn_top_k(ip, ix, d, k)
    ref = sim.copy()
    np.fill_diagonal(ref, 0)
    for i in range(120):
        nz = np.flatnonzero(ref[i])
        want = np.sort(ref[i, nz])[::-1][:k]
        got = od[op[i]:op[i + 1]]
        np.testing.assert_array_equal(np.sort(got)[::-1], want)
        np.testing.assert_array_equal(ref[i, ox[op[i]:op[i + 1]]], got)


@pytest.mark.parametrize("rows, k, want", [
    ([[(3, 0.5), (1, 0.9), (2, 0.1)]], 5, [[(1, 0.9), (2, 0.1), (3, 0.5)]]),
    ([[], [(1, 1.0), (4, 0.2), (0, 0.7), (7, 0.9)]], 2, [[], [(0, 0.7), (7, 0.9)]]),
    ([[(0, 1.0), (0, 2.0)], [(1, 3.0)]], 4, [[], []]),                        # diagonal only
    ([[(5, -0.5), (-2, -0.1), (3, -0.9)]], 2, [[(-2, -0.1), (5, -0.5)]]),     # negative ids sort first
    ([[(2, 0.3), (2, 0.3), (1, 0.1)]], 2, [[(2, 0.3), (2, 0.3)]]),           # repeated ids stay separate
    ([[(1, 0.5), (2, 0.7)]], 0, [[]]),
    ([], 3, []),
])
def test_prune_worked_cases(rows, k, want):
    op, ox, od = _tolvex.itemknn_top_k(*csr(rows), k)
    got = [list(zip(ox[op[i]:op[i + 1]].tolist(), od[op[i]:op[i + 1]].tolist())) for i in range(len(op) - 1)]
    assert got == [[(c, float(F(s))) for c, s in r] for r in want]


def test_prune_nan_similarities():
    rows = [[(1, float("nan")), (2, 0.5), (3, float("nan")), (4, -1.0)], [(0, float("nan"))]]
    op, ox, od = _tolvex.itemknn_top_k(*csr(rows), 2)
    assert op.tolist() == [0, 2, 3]
    check_pruned(csr(rows), 2, (op, ox, od))
    op, ox, od = _tolvex.itemknn_top_k(*csr(rows), 9)
    assert ox.tolist() == [1, 2, 3, 4, 0] and np.isnan(od[[0, 2, 4]]).all()


GOOD_SIM = dict(indptr=np.array([0, 2, 3], np.int64), indices=np.array([1, 0, 0], np.int32),
                data=np.array([0.5, 0.2, 0.9], F), k=1)


def prune(**changes):
    kw = dict(GOOD_SIM)
    kw.update(changes)
    return _tolvex.itemknn_top_k(**kw)


@pytest.mark.parametrize("changes, message", [
    (dict(indptr=np.zeros(0, np.int64)), "capacity overflow"),
    (dict(indptr=np.array([0, 4, 3], np.int64)), "range end index 4 out of range for slice of length 3"),
    (dict(data=np.ones(2, F)), "range end index 3 out of range for slice of length 2"),  # names len(data)
    (dict(indptr=np.array([0, 2, 1], np.int64)), "slice index starts at 2 but ends at 1"),
    (dict(indptr=np.array([5, 6, 3], np.int64)), "range start index 5 out of range for slice of length 3"),
    (dict(indptr=np.array([0, -1, 3], np.int64)),
     "range end index 18446744073709551615 out of range for slice of length 3"),
    # the first bad row in row order is reported
    (dict(indptr=np.array([0, 2, 1, 9], np.int64)), "slice index starts at 2 but ends at 1"),
])
def test_prune_offset_panics(changes, message):
    assert panics(prune, **changes) == message


@pytest.mark.parametrize("changes, exc, text", [
    (dict(indices=np.arange(6, dtype=np.int32)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(data=np.ones(6, F)[::2], indices=np.arange(6, dtype=np.int32)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(indptr=np.array([0, 2, 3], np.int32)), TypeError, "argument 'indptr'"),
    (dict(data=np.ones(3, np.float64)), TypeError, "argument 'data'"),
    (dict(k=-1), OverflowError, ""),
])
def test_prune_refused_arguments(changes, exc, text):
    with pytest.raises(exc) as ei:
        prune(**changes)
    assert text in str(ei.value)


def test_prune_ignores_nothing_when_arrays_are_empty_views():
    # empty arrays pass every layout test, strided or not
    op, ox, od = prune(indptr=np.zeros(3, np.int64), indices=np.zeros(0, np.int32)[::2], data=np.zeros(0, F)[::2])
    assert op.tolist() == [0, 0, 0] and ox.size == od.size == 0


# ------------------------------------------------------------------------------------------------
# Scoring


def recommend(w, hist, excl, uid, n, n_items):
    wp, wx, wd = w
    up, ux, ud = hist
    ep, ex, _ = excl
    return _tolvex.itemknn_recommend_items(wp, wx, wd, up, ux, ud, uid, n, ep, ex, n_items)


def check_recommend(w, hist, excl, uid, n, n_items):
    ids, sc = recommend(w, hist, excl, uid, n, n_items)
    up, ux, ud = hist
    s, e = up[uid], up[uid + 1]
    ref = score_reference(*w, ux[s:e].tolist(), ud[s:e].tolist(), n_items)
    ex = set(excl[1][excl[0][uid]:excl[0][uid + 1]].tolist())
    cand = [c for c, v in ref.items() if v > 0 and c not in ex]
    check_top_n(ids, sc, ref, cand, n)


def random_w(rng, n_items, k, spread=None):
    rows = []
    for _ in range(n_items):
        cnt = int(rng.integers(0, k + 1))
        cols = rng.integers(0, spread or n_items, cnt)
        rows.append(list(zip(cols.tolist(), rng.normal(0.3, 1.0, cnt).astype(F).tolist())))
    return csr(rows)


@pytest.mark.parametrize("n_items, spread", [(60, None), (400, None), (10 ** 7, None), (2 ** 61 - 1, 50)])
def test_scores_match_reference(n_items, spread):
    # the 10**7 case spreads few products over a wide id range; the last has a huge item count but
    # only small ids
    rng = np.random.default_rng(n_items % 1000)
    w_rows = min(n_items, 400)
    w = random_w(rng, w_rows, 12, spread or (min(n_items, 400) if n_items < 10 ** 6 else n_items))
    hist = csr([list(zip(rng.integers(0, w_rows, rng.integers(0, 25)).tolist(),
                         rng.normal(1.0, 1.0, 25).astype(F).tolist())) for _ in range(8)])
    excl = csr([[(int(c), 0) for c in rng.integers(-2, 80, rng.integers(0, 20))] for _ in range(8)])
    for uid in range(8):
        for n in (0, 1, 3, 20, 21, 10 ** 9):
            check_recommend(w, hist, excl, uid, n, n_items)


def test_worked_example():
    w = csr([[(1, 0.5), (2, 0.25)], [(0, 1.0), (2, 0.75)], []])
    hist = csr([[(0, 2.0), (1, 1.0)]])
    ids, sc = recommend(w, hist, csr([[(1, 0)]]), 0, 5, 3)
    assert ids.tolist() == [2, 0] and sc.tolist() == [1.25, 1.0]
    # without the exclusion the history items 0 and 1 are returned too (tied, in either order)
    ids, sc = recommend(w, hist, csr([[]]), 0, 5, 3)
    assert ids[0] == 2 and sorted(ids[1:].tolist()) == [0, 1] and sc.tolist() == [1.25, 1.0, 1.0]


@pytest.mark.parametrize("hist, excl, n", [
    ([], [], 5),                                   # empty user row
    ([(0, 2.0)], [], 0),                           # n = 0
    ([(0, 2.0)], [(1, 0), (2, 0)], 5),             # every scored item excluded
    ([(0, -1.0)], [], 5),                          # negative value: nothing positive
    ([(0, 1.0), (0, -1.0)], [], 5),                # contributions cancel to exactly 0
    ([(2, 5.0)], [], 5),                           # history item whose W row is empty
])
def test_empty_results(hist, excl, n):
    w = csr([[(1, 0.5), (2, 0.25)], [(0, 1.0)], []])
    ids, sc = recommend(w, csr([hist]), csr([excl]), 0, n, 3)
    assert ids.dtype == np.int32 and sc.dtype == F and ids.size == sc.size == 0


W3 = csr([[(1, 0.5)], [(0, 1.0)], []])
GOOD = dict(w_indptr=W3[0], w_indices=W3[1], w_data=W3[2], user_indptr=np.array([0, 1], np.int64),
            user_indices=np.array([0], np.int32), user_data=np.array([1.0], F), user_id=0, n=3,
            exclude_indptr=np.array([0, 0], np.int64), exclude_indices=np.zeros(0, np.int32), n_items=3)


def call(**changes):
    kw = dict(GOOD)
    kw.update(changes)
    return _tolvex.itemknn_recommend_items(**kw)


@pytest.mark.parametrize("changes, message", [
    (dict(user_id=1), "index out of bounds: the len is 2 but the index is 2"),
    (dict(user_id=7), "index out of bounds: the len is 2 but the index is 7"),
    # a valid user row but no exclusion row: the exclusion matrix is checked first
    (dict(user_indptr=np.array([0, 1, 1], np.int64), user_id=1), "index out of bounds: the len is 2 but the index is 2"),
    (dict(exclude_indptr=np.array([0, 0, 0], np.int64), user_id=1), "index out of bounds: the len is 2 but the index is 2"),
    (dict(exclude_indptr=np.array([0, 3], np.int64)), "range end index 3 out of range for slice of length 0"),
    (dict(user_indptr=np.array([0, 2], np.int64)), "range end index 2 out of range for slice of length 1"),
    (dict(user_data=np.zeros(0, F)), "range end index 1 out of range for slice of length 0"),
    (dict(user_indptr=np.array([1, 0], np.int64)), "slice index starts at 1 but ends at 0"),
    (dict(user_indices=np.array([3], np.int32)), "index out of bounds: the len is 4 but the index is 4"),
    (dict(user_indices=np.array([4], np.int32)), "index out of bounds: the len is 4 but the index is 4"),
    (dict(user_indices=np.array([9], np.int32)), "index out of bounds: the len is 4 but the index is 9"),
    (dict(user_indices=np.array([-1], np.int32)), "index out of bounds: the len is 4 but the index is 18446744073709551615"),
    (dict(w_indptr=np.array([0, 5, 2, 2], np.int64)), "range end index 5 out of range for slice of length 2"),
    (dict(w_data=np.ones(0, F)), "range end index 1 out of range for slice of length 0"),
    # a neighbour id equal to n_items fails even with a zero value or weight
    (dict(n_items=1), "index out of bounds: the len is 1 but the index is 1"),
    (dict(n_items=1, user_data=np.zeros(1, F)), "index out of bounds: the len is 1 but the index is 1"),
    (dict(w_indices=np.array([-3, 0], np.int32)), "index out of bounds: the len is 3 but the index is 18446744073709551613"),
    (dict(n_items=2 ** 61), "capacity overflow"),
    (dict(n_items=2 ** 64 - 1), "capacity overflow"),
])
def test_invariant_panics(changes, message):
    assert panics(call, **changes) == message


def test_exclusion_ids_out_of_range_are_ignored():
    ids, sc = call(exclude_indptr=np.array([0, 3], np.int64), exclude_indices=np.array([-1, 3, 2 ** 31 - 1], np.int32))
    assert ids.tolist() == [1] and sc.tolist() == [0.5]


@pytest.mark.parametrize("changes, exc, text", [
    (dict(w_data=np.ones(4, F)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(exclude_indices=np.arange(4, dtype=np.int32)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(user_data=np.ones(1, np.float64)), TypeError, "argument 'user_data'"),
    (dict(n_items=-1), OverflowError, ""),
    (dict(n_items=1.5), TypeError, "argument 'n_items'"),
])
def test_refused_arguments(changes, exc, text):
    with pytest.raises(exc) as ei:
        call(**changes)
    assert text in str(ei.value)


def test_pruned_matrix_feeds_the_recommender():
    # prune a similarity matrix, then score with it: agrees with a dense NumPy float64 reference
    rng = np.random.default_rng(11)
    n_items = 150
    x = (rng.random((300, n_items)) < 0.08).astype(F)
    sim = (x.T @ x).astype(F)
    ip = np.arange(0, n_items * n_items + 1, n_items, dtype=np.int64)
    ix = np.tile(np.arange(n_items, dtype=np.int32), n_items)
    w = _tolvex.itemknn_top_k(ip, ix, sim.ravel(), 15)
    dense = np.zeros((n_items, n_items))
    for j in range(n_items):
        dense[j, w[1][w[0][j]:w[0][j + 1]]] = w[2][w[0][j]:w[0][j + 1]]
    hist_ids = np.flatnonzero(x[0]).astype(np.int32)
    hist = (np.array([0, len(hist_ids)], np.int64), hist_ids, np.ones(len(hist_ids), F))
    excl = (np.array([0, len(hist_ids)], np.int64), hist_ids, None)
    ids, sc = recommend(w, hist, excl, 0, 10, n_items)
    ref = dense[hist_ids].sum(0)
    ref[hist_ids] = 0
    np.testing.assert_allclose(sc, ref[ids], rtol=1e-6)
    assert sc[-1] >= np.sort(ref)[::-1][9] - 1e-4
