"""EASE scoring: weighted sums of item-item weights over the user's history, top n."""
import numpy as np
import pytest

import _tolvex
from oracles.ranking import check_top_n
from rec_checks import panics

F = np.float32


def csr(rows, values=None):
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    idx = np.array([x for r in rows for x in r], np.int32)
    if values is None:
        return indptr, idx
    return indptr, idx, np.array([x for v in values for x in v], np.float32)


def ref_scores(w, ids, vals):
    """float32 sum in history order: score_i = sum_k vals[k] * w[i, ids[k]]."""
    acc = np.zeros(w.shape[0], F)
    for j, v in zip(ids, vals):
        acc = acc + F(v) * w[:, j]
    return acc


def recommend(w, hist, vals, excl, uid, n):
    """Calls ease_recommend_items with per-user history and exclusion rows."""
    ip, ix, d = csr(hist, vals)
    ep, ex = csr(excl)
    return _tolvex.ease_recommend_items(w, ip, ix, d, uid, n, ep, ex)


@pytest.mark.parametrize("r, m_max", [(40, 12), (2000, 100)])
def test_matches_float32_reference(r, m_max):
    rng = np.random.default_rng(r)
    w = rng.normal(size=(r, r)).astype(F)
    n_users = 6
    hist = [rng.integers(0, r, rng.integers(0, m_max)).tolist() for _ in range(n_users)]  # repeats allowed
    vals = [rng.normal(size=len(h)).astype(F).tolist() for h in hist]
    excl = [[], hist[1], rng.integers(-5, r + 5, 30).tolist(), list(range(r)), [0, 0, 1], [-1, r]]
    for uid in range(n_users):
        ref = ref_scores(w, hist[uid], vals[uid])
        cand = [i for i in range(r) if i not in set(excl[uid])]
        for n in (0, 1, 5, 20, 21, r - 1, r, 10 ** 9):
            ids, sc = recommend(w, hist, vals, excl, uid, n)
            check_top_n(ids, sc, dict(enumerate(ref)), cand, n)


def test_history_items_negative_values_and_empty_history():
    w = np.array([[2, 1, 0], [1, 2, 0], [0, 5, 1]], F)
    # item 1 is in the history and not excluded: it scores w[1, 1] = 2 from itself
    ids, sc = recommend(w, [[1]], [[1.0]], [[]], 0, 3)
    assert ids.tolist() == [2, 1, 0] and sc.tolist() == [5, 2, 1]
    # a negative value lowers the items it supports
    ids, sc = recommend(w, [[1]], [[-1.0]], [[]], 0, 3)
    assert ids.tolist() == [0, 1, 2] and sc.tolist() == [-1, -2, -5]
    # empty history: every candidate scores 0
    ids, sc = recommend(w, [[]], [[]], [[2]], 0, 5)
    assert sorted(ids.tolist()) == [0, 1] and sc.tolist() == [0, 0]


def test_nan_scores_rank_last():
    w = np.array([[1, np.nan], [2, 0], [np.nan, 3]], F)
    w = np.hstack([w, np.zeros((3, 1), F)])
    ids, sc = recommend(w, [[0]], [[1.0]], [[]], 0, 3)
    assert ids.tolist() == [1, 0, 2] and np.isnan(sc[2])


def test_empty_results():
    w = np.eye(3, dtype=F)
    assert [a.size for a in recommend(w, [[0]], [[1.0]], [[]], 0, 0)] == [0, 0]
    assert [a.size for a in recommend(w, [[0]], [[1.0]], [[2, 1, 0]], 0, 5)] == [0, 0]
    # no candidates, so the history ids are never read
    assert [a.size for a in recommend(w, [[7]], [[1.0]], [[2, 1, 0]], 0, 5)] == [0, 0]
    z = np.zeros((0, 0), F)
    ids, sc = recommend(z, [[]], [[]], [[]], 0, 5)
    assert ids.dtype == np.int32 and sc.dtype == np.float32 and ids.size == 0


W3 = np.eye(3, dtype=F)
GOOD = dict(weights=W3, user_indptr=np.array([0, 1], np.int64), user_indices=np.array([0], np.int32),
            user_data=np.array([1.0], F), user_id=0, n=2, exclude_indptr=np.array([0, 0], np.int64),
            exclude_indices=np.zeros(0, np.int32))


def call(**changes):
    kw = dict(GOOD)
    kw.update(changes)
    return _tolvex.ease_recommend_items(*kw.values())


@pytest.mark.parametrize("changes, message", [
    # the exclusion row is looked at first
    (dict(user_id=1), "index out of bounds: the len is 2 but the index is 2"),
    (dict(user_id=5), "index out of bounds: the len is 2 but the index is 5"),
    (dict(exclude_indptr=np.array([0], np.int64)), "index out of bounds: the len is 1 but the index is 1"),
    (dict(exclude_indptr=np.array([2, 1], np.int64), exclude_indices=np.zeros(3, np.int32)),
     "slice index starts at 2 but ends at 1"),
    (dict(exclude_indptr=np.array([0, 4], np.int64)), "range end index 4 out of range for slice of length 0"),
    (dict(exclude_indptr=np.array([-1, 0], np.int64)),
     "range start index 18446744073709551615 out of range for slice of length 0"),
    # a user with a history row but no exclusion row
    (dict(user_indptr=np.array([0, 1, 1], np.int64), user_id=1), "index out of bounds: the len is 2 but the index is 2"),
    (dict(exclude_indptr=np.array([0, 0, 0], np.int64), user_id=1),
     "index out of bounds: the len is 2 but the index is 2"),
    (dict(user_indptr=np.array([0, 2], np.int64)), "range end index 2 out of range for slice of length 1"),
    (dict(user_data=np.zeros(0, F)), "range end index 1 out of range for slice of length 0"),
    (dict(user_indices=np.array([3], np.int32)), "index out of bounds: the len is 3 but the index is 3"),
    (dict(user_indices=np.array([-1], np.int32)),
     "index out of bounds: the len is 3 but the index is 18446744073709551615"),
])
def test_invariant_panics(changes, message):
    assert panics(call, **changes) == message


@pytest.mark.parametrize("changes, exc, text", [
    (dict(weights=np.ones((3, 4), F)), ValueError, "weights must be a square matrix, got 3 x 4"),
    (dict(weights=np.ones((4, 3), F)), ValueError, "weights must be a square matrix, got 4 x 3"),
    (dict(weights=np.asfortranarray(np.ones((3, 3), F) + np.arange(3, dtype=F))), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(user_indices=np.arange(4, dtype=np.int32)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(weights=np.ones((3, 3), np.float64)), TypeError, "argument 'weights'"),
    (dict(user_indptr=np.zeros(2, np.int32)), TypeError, "argument 'user_indptr'"),
    (dict(n=-1), OverflowError, ""),
])
def test_refused_arguments(changes, exc, text):
    with pytest.raises(exc) as ei:
        call(**changes)
    assert text in str(ei.value)
