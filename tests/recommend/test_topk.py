"""Top-n selection, exclusion rows and the ALS recommenders built on them."""
import numpy as np
import pytest

import _tolvex
from oracles.als_ref import top_n


def panics(fn, *args):
    with pytest.raises(BaseException) as ei:
        fn(*args)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


def factors(n_users, n_items, f, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n_users, f)).astype(np.float32), rng.normal(size=(n_items, f)).astype(np.float32)


def csr(rows):
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return indptr, np.array([x for r in rows for x in r], dtype=np.int32)


def scores_of(u, v, uid):
    return (u[uid].astype(np.float64) @ v.T.astype(np.float64))


@pytest.mark.parametrize("n", [0, 1, 2, 5, 17, 21, 60, 300, 1000])
def test_recommend_items_matches_sorted_reference(n):
    u, v = factors(5, 300, 8)
    excl = [[], [3, 7, 299], list(range(0, 300, 2)), [5], []]
    indptr, indices = csr(excl)
    for uid in range(5):
        ids, sc = _tolvex.als_recommend_items(u, v, uid, n, indptr, indices)
        assert ids.dtype == np.int32 and sc.dtype == np.float32
        assert ids.tolist() == top_n(scores_of(u, v, uid), n, excl[uid])
        np.testing.assert_allclose(sc, scores_of(u, v, uid)[ids], rtol=1e-5, atol=1e-5)


def test_recommend_all_equals_per_user_recommend_items():
    u, v = factors(203, 157, 13, seed=2)
    rng = np.random.default_rng(3)
    rows = [sorted(set(rng.integers(0, 157, rng.integers(0, 20)).tolist())) for _ in range(203)]
    rows[7] = list(range(157))  # everything excluded
    indptr, indices = csr(rows)
    for n in (0, 1, 10, 157, 10 ** 12):
        users, items, scores = _tolvex.als_recommend_all(u, v, n, indptr, indices)
        assert users.dtype == np.int32 and items.dtype == np.int32 and scores.dtype == np.float32
        pos = 0
        for uid in range(203):
            ids, sc = _tolvex.als_recommend_items(u, v, uid, n, indptr, indices)
            k = len(ids)
            assert k == min(n, 157 - len(rows[uid]))
            assert (users[pos:pos + k] == uid).all()
            assert items[pos:pos + k].tobytes() == ids.tobytes()
            assert scores[pos:pos + k].tobytes() == sc.tobytes()
            pos += k
        assert pos == len(users) == len(items) == len(scores)


def test_ties_and_signed_zero():
    u = np.array([[1.0]], np.float32)
    v = np.array([[0.5], [0.9], [0.1], [0.9]], np.float32)
    indptr, indices = csr([[]])
    ids, sc = _tolvex.als_recommend_items(u, v, 0, 2, indptr, indices)
    assert sorted(ids.tolist()) == [1, 3]
    ids, sc = _tolvex.als_recommend_items(u, v, 0, 3, indptr, indices)
    assert ids[2] == 0
    z = np.array([[0.0], [-0.0], [1.0]], np.float32)
    ids, _ = _tolvex.als_recommend_items(u, z, 0, 3, indptr, indices)
    assert ids[0] == 2 and sorted(ids[1:].tolist()) == [0, 1]


@pytest.mark.parametrize("n", [1, 5, 30, 100, 2999, 3000])
def test_many_equal_scores_keep_the_contract(n):
    # few distinct values: the partial selection must still put a correct top-n in front
    v = np.random.default_rng(5).integers(0, 4, (3000, 1)).astype(np.float32)
    u = np.ones((1, 1), np.float32)
    indptr, indices = csr([[]])
    ids, sc = _tolvex.als_recommend_items(u, v, 0, n, indptr, indices)
    assert len(set(ids.tolist())) == n
    assert (np.diff(sc) <= 0).all()
    np.testing.assert_array_equal(sc, np.sort(v[:, 0])[::-1][:n])
    np.testing.assert_array_equal(v[ids, 0], sc)


@pytest.mark.parametrize("n", [1, 3, 25, 200, 400])
def test_nan_scores_rank_last_without_crashing(n):
    u, v = factors(1, 400, 4, seed=9)
    v[::3, 1] = np.nan
    indptr, indices = csr([[]])
    ids, sc = _tolvex.als_recommend_items(u, v, 0, n, indptr, indices)
    assert len(set(ids.tolist())) == len(ids) == n
    finite = sc[~np.isnan(sc)]
    assert (np.diff(finite) <= 0).all()
    nan_at = np.flatnonzero(np.isnan(sc))
    if len(nan_at):
        assert nan_at[0] == len(finite)  # NaN below every number
    good = np.flatnonzero(~np.isnan(scores_of(u, v, 0)))
    want = sorted(scores_of(u, v, 0)[good].tolist(), reverse=True)[:len(finite)]
    np.testing.assert_allclose(finite, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("n", [1, 5, 60])
def test_leading_nan_run_then_numbers_and_exclusions(n):
    # the first buffer-full of candidates is all NaN, so the running n-th best is NaN; every later
    # number must still get in, and an excluded number beating the running best must stay out
    v = np.full((400, 1), np.nan, np.float32)
    v[300:, 0] = np.arange(100, dtype=np.float32)
    u = np.ones((1, 1), np.float32)
    indptr, indices = csr([[399, 397, 397]])
    ids, sc = _tolvex.als_recommend_items(u, v, 0, n, indptr, indices)
    want = [i for i in range(399, 299, -1) if i not in (399, 397)][:n]
    assert ids.tolist() == want
    users, items, all_sc = _tolvex.als_recommend_all(u, v, n, indptr, indices)
    assert items.tobytes() == ids.tobytes() and all_sc.tobytes() == sc.tobytes()


def test_exclusion_ids_outside_the_range_and_repeated():
    u, v = factors(1, 10, 3)
    indptr, indices = csr([[-1, 10, 2 ** 31 - 1, 4, 4, 9]])
    ids, _ = _tolvex.als_recommend_items(u, v, 0, 100, indptr, indices)
    assert sorted(ids.tolist()) == [0, 1, 2, 3, 5, 6, 7, 8]


EMPTY = np.zeros(0, np.int32)


@pytest.mark.parametrize("indptr,indices,user,msg", [
    ([0, 1], [0], 1, "index out of bounds: the len is 2 but the index is 2"),
    ([0], [], 0, "index out of bounds: the len is 1 but the index is 1"),
    ([0, 1, 2], [0, 1], 5, "index out of bounds: the len is 3 but the index is 5"),
    ([0, 1, 2], [0, 1], 2, "index out of bounds: the len is 3 but the index is 3"),
    ([5, 6], [0], 0, "range start index 5 out of range for slice of length 1"),
    ([0, 6], [0], 0, "range end index 6 out of range for slice of length 1"),
    ([1, 0], [0], 0, "slice index starts at 1 but ends at 0"),
    ([-1, 0], [0], 0, "range start index 18446744073709551615 out of range for slice of length 1"),
])
def test_exclusion_row_checks_in_order(indptr, indices, user, msg):
    u, v = factors(1, 4, 2)
    ip, ix = np.array(indptr, np.int64), np.array(indices, np.int32)
    assert panics(_tolvex.als_recommend_items, u, v, user, 3, ip, ix) == msg
    if user == 0:
        assert panics(_tolvex.als_recommend_all, u, v, 3, ip, ix) == msg


def test_user_row_and_width_checks():
    u, v = factors(2, 4, 3)
    ip, ix = csr([[], [], [], []])
    # exclusion offsets are checked before the factor row
    assert panics(_tolvex.als_recommend_items, u, v, 3, 1, ip, ix) == "range start index 9 out of range for slice of length 6"
    wide = np.ones((4, 5), np.float32)
    assert panics(_tolvex.als_recommend_items, u, wide, 0, 1, ip, ix) == "assertion failed: size == Some(len)"
    assert panics(_tolvex.als_recommend_all, u, wide, 1, ip, ix) == "assertion failed: size == Some(len)"
    # n = 0 still checks every user
    assert panics(_tolvex.als_recommend_all, u, v, 0, ip[:2], ix) == "index out of bounds: the len is 2 but the index is 2"
    # an item matrix without rows gives nothing whatever the widths
    ids, sc = _tolvex.als_recommend_items(u, np.zeros((0, 7), np.float32), 0, 5, ip, ix)
    assert len(ids) == 0 and len(sc) == 0
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.als_recommend_items(np.asfortranarray(u), v, 0, 1, ip, ix)
    assert all(len(a) == 0 for a in _tolvex.als_recommend_all(np.zeros((0, 3), np.float32), v, 5, ip[:0], EMPTY))


def test_recommend_users():
    u, v = factors(50, 6, 4, seed=4)
    for n in (0, 1, 7, 50, 80):
        ids, sc = _tolvex.als_recommend_users(u, v, 2, n)
        ref = (u.astype(np.float64) @ v[2].astype(np.float64))
        assert ids.tolist() == top_n(ref, n)
        np.testing.assert_allclose(sc, ref[ids], rtol=1e-5, atol=1e-5)
    assert panics(_tolvex.als_recommend_users, u, v, 6, 3) == "range end index 28 out of range for slice of length 24"
    # an item matrix of another width would be read across its rows: refused once the item row lies
    # inside it, as als_recommend_items refuses it
    wide = np.arange(30, dtype=np.float32).reshape(6, 5)
    assert panics(_tolvex.als_recommend_users, u, wide, 1, 50) == "assertion failed: size == Some(len)"
    assert panics(_tolvex.als_recommend_users, u, wide[:, :3].copy(), 1, 50) == "assertion failed: size == Some(len)"
    assert panics(_tolvex.als_recommend_users, u, wide, 7, 1) == "range end index 32 out of range for slice of length 30"
    # an item id whose row start fits 64 bits but whose end does not: the row starts past the end
    t = (2 ** 64 - 1) // 4
    assert panics(_tolvex.als_recommend_users, u, v, t, 1) == \
        f"range start index {t * 4} out of range for slice of length 24"


def test_single_user_and_block_scores_are_bit_identical_across_entry_points():
    u, v = factors(37, 1000, 64, seed=6)
    ip, ix = csr([[]] * 37)
    users, items, scores = _tolvex.als_recommend_all(u, v, 1000, ip, ix)
    for uid in (0, 5, 36):
        ids, sc = _tolvex.als_recommend_items(u, v, uid, 1000, ip, ix)
        blk = users == uid
        got = dict(zip(items[blk].tolist(), scores[blk].tolist()))
        assert got == dict(zip(ids.tolist(), sc.tolist()))
