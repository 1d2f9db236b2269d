"""SVD++: training against a sequential float32 reference (one pool thread), the seeded start, the
evaluation RMSE, quality with all threads, malformed rows; the three queries against a NumPy scorer of
the augmented user vector."""
import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles import svd_ref as R
from svd_checks import (EMPTY_F, EMPTY_I32, LR, REG, assert_all_is_every_user_in_order, assert_matches_reference,
                        excl, panics, planted, random_model, ratings)

MODEL_KEYS = ["user_factors", "item_factors", "y_factors", "user_biases", "item_biases"]


def fit(r, n_users, n_items, factors=4, iterations=0, seed=7, lr=LR, reg=REG, verbose=False):
    return _tolvex.svdpp_fit(*r, n_users, n_items, factors, lr, reg, iterations, seed, verbose)


def with_repeats(r):
    """The rows of r with user 0's first item rated a second time at the end of its row."""
    indptr, indices, data = r
    e = indptr[1]
    indices = np.insert(indices, e, indices[0])
    data = np.insert(data, e, np.float32(2.5))
    indptr = indptr.copy()
    indptr[1:] += 1
    return indptr, indices, data


ZERO = (np.zeros(3, np.int64), EMPTY_I32, EMPTY_F)
SOLO = (np.array([0, 0, 3, 3], np.int64), np.array([1, 0, 1], np.int32), np.array([4, 2, 5], np.float32))

REFERENCE_CASES = [  # (ratings, n_users, n_items, factors, iterations, seed)
    (with_repeats(ratings(16, 12, 0.35, 1, empty_users=(2, 9))), 16, 12, 10, 3, 7),
    (ratings(12, 9, 0.4, 2), 12, 10, 3, 2, 0),  # seed 0; item 9 never rated
    (ratings(8, 6, 0.5, 3), 8, 6, 0, 2, 4),
    (ratings(8, 6, 0.5, 4), 8, 6, 4, 2, 2 ** 64 - 2),  # y state replaced
    (ratings(8, 6, 0.5, 5), 8, 6, 4, 2, 2 ** 64 - 1),  # item state replaced, y state 1
    (SOLO, 3, 2, 5, 3, 11),  # one user in the work list, who rates item 1 twice
    # rows whose y vectors are too many floats for a task's own copies: trained on the shared rows
    (with_repeats(ratings(2, 260, 1.0, 6)), 2, 260, 4100, 1, 5),
    (ZERO, 2, 3, 4, 2, 1),  # no ratings: RMSE 0/0
]


def test_training_matches_the_sequential_reference_bit_for_bit(tmp_path):
    # each printed RMSE is measured on the model as it stands after its epoch
    outs = assert_matches_reference(tmp_path, "svdpp_fit", R.svdpp_train, REFERENCE_CASES, MODEL_KEYS)
    assert [s for _, _, s in outs[-1][1]] == ["0", "0"]  # no ratings: no samples per second either
    r, nu, ni, k, it, seed = REFERENCE_CASES[0]
    start = R.initial_model(nu, ni, k, seed, with_y=True)
    np.testing.assert_array_equal(outs[0][0][0][[2, 9]], start["user_factors"][[2, 9]])
    assert not outs[0][0][3][[2, 9]].any()


@pytest.mark.parametrize("seed", [0, 2 ** 64 - 2, 2 ** 64 - 1])
def test_without_iterations_the_seeded_start_is_returned(seed):
    r = ratings(6, 5, 0.5, 1)
    out = fit(r, 6, 5, 3, 0, seed)
    want = R.initial_model(6, 5, 3, seed, with_y=True)
    assert [a.shape for a in out[:5]] == [(6, 3), (5, 3), (5, 3), (6,), (5,)]
    for key, g in zip(MODEL_KEYS, out):
        np.testing.assert_array_equal(g, want[key], err_msg=key)
    assert out[5] == R.global_mean(r[2])


def test_all_threads_learn_the_planted_model():
    train, (tu, ti, tr) = planted(500, 300, 30000, 5, 1)
    p, q, y, bu, bi, mu = fit(train, 500, 300, 8, 15, 3, lr=0.01)
    indptr, indices, _ = train
    z = np.array([R.user_vector(p[u], y, indices[indptr[u]:indptr[u + 1]]) for u in range(500)])
    pred = mu + bu[tu] + bi[ti] + np.einsum("ij,ij->i", z[tu], q[ti])
    baseline = np.sqrt(np.mean((tr - train[2].mean()) ** 2))
    assert np.sqrt(np.mean((pred - tr) ** 2)) < 0.7 * baseline


BAD_ROWS = [  # (indptr, indices, data, n_users, n_items, iterations, message)
    ([0, 1], [0], [1.0], 2, 3, 0, "index out of bounds: the len is 2 but the index is 2"),
    ([0, 3], [0, 1], [1, 2, 3], 1, 3, 0, "range end index 3 out of range for slice of length 2"),
    ([4, 5], [0, 1], [1, 2], 1, 3, 0, "range start index 4 out of range for slice of length 2"),
    ([-1, 0], [0, 1], [1, 2], 1, 3, 0, f"range start index {2 ** 64 - 1} out of range for slice of length 2"),
    ([0, 2, 1], [0, 1], [1, 2], 2, 3, 0, "slice index starts at 2 but ends at 1"),
    ([0, 2], [0, 3], [1, 2], 1, 3, 0, "index out of bounds: the len is 3 but the index is 3"),
    ([0, 2], [0, -2], [1, 2], 1, 3, 0, f"index out of bounds: the len is 3 but the index is {2 ** 64 - 2}"),
    ([0, 3], [0, 1, 2], [1, 2], 1, 3, 1, "index out of bounds: the len is 2 but the index is 2"),  # data short
]


@pytest.mark.parametrize("indptr,indices,data,n_users,n_items,iterations,msg", BAD_ROWS)
def test_malformed_ratings_panic(indptr, indices, data, n_users, n_items, iterations, msg):
    r = (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32))
    assert panics(fit, r, n_users, n_items, 2, iterations) == msg


def test_short_data_is_read_only_when_training():
    r = (np.array([0, 3], np.int64), np.array([0, 1, 2], np.int32), np.array([1, 2], np.float32))
    assert fit(r, 1, 3, 2, 0)[5] == 1.5


# ---------------------------------------------------------------------------------------------
# Recommendation

N_USERS, N_ITEMS, K = 6, 30, 9
INTERACT = [[1, 4, 4, 7], [], [0, 2, 29], [5], list(range(0, 30, 3)), [8, 9]]
EXCLUDE = [[1, 4], [], [0, 2, 29, -3, 31], list(range(N_ITEMS)), [], [9, 9]]


@pytest.fixture(scope="module")
def model():
    return random_model(N_USERS, N_ITEMS, K, 9, 3.1, with_y=True)


def args(m, **over):
    d = dict(m, **over)
    return d["uf"], d["itf"], d["yf"], d["ub"], d["ib"], d["mu"]


def z_of(m, u, interact=INTERACT):
    return R.user_vector(m["uf"][u * K:(u + 1) * K], m["yf"].reshape(-1, K), interact[u])


@pytest.mark.parametrize("u,n", [(0, 5), (1, 100), (2, 3), (3, 10), (4, 1), (5, 0), (5, 28)])
def test_recommend_items_matches_the_reference(model, u, n):
    ids, scores = _tolvex.svdpp_recommend_items(*args(model), u, n, *excl(EXCLUDE), *excl(INTERACT))
    s = R.scores(z_of(model, u), model["itf"].reshape(-1, K), model["mu"], model["ub"][u], model["ib"])
    want_ids, want_scores = R.top_n(s, n, EXCLUDE[u])
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)


def test_interacted_items_stay_candidates(model):
    ids, _ = _tolvex.svdpp_recommend_items(*args(model), 4, 100, *excl(EXCLUDE), *excl(INTERACT))
    assert set(INTERACT[4]) <= set(ids.tolist())


@pytest.mark.parametrize("n", [0, 3, 100])
def test_recommend_all_is_every_user_in_order(model, n):
    rows = (*excl(EXCLUDE), *excl(INTERACT))
    assert_all_is_every_user_in_order(lambda: _tolvex.svdpp_recommend_all(*args(model), n, *rows),
                                      lambda u: _tolvex.svdpp_recommend_items(*args(model), u, n, *rows), N_USERS)


@pytest.mark.parametrize("t,n", [(4, 3), (0, 100), (29, 0)])
def test_recommend_users_uses_each_users_augmented_vector(model, t, n):
    ids, scores = _tolvex.svdpp_recommend_users(*args(model), t, n, *excl(INTERACT))
    q = model["itf"][t * K:(t + 1) * K]
    s = np.array([R.dot8(z_of(model, u), q) + np.float32(np.float32(np.float32(model["mu"]) + model["ub"][u])
                  + model["ib"][t]) for u in range(N_USERS)], np.float32)
    want_ids, want_scores = R.top_n(s, n)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)


def test_without_interactions_the_scores_are_the_svd_scores(model):
    no_rows = (np.zeros(N_USERS + 1, np.int64), EMPTY_I32)
    for u in range(N_USERS):
        pp = _tolvex.svdpp_recommend_items(*args(model), u, 12, *excl(EXCLUDE), *no_rows)
        plain = _tolvex.svd_recommend_items(model["uf"], model["itf"], model["ub"], model["ib"], model["mu"], u, 12,
                                            *excl(EXCLUDE))
        np.testing.assert_array_equal(pp[0], plain[0])
        np.testing.assert_array_equal(pp[1], plain[1])
    # no factors: the augmentation is skipped and every score is (mu + b_u) + b_i
    ids, scores = _tolvex.svdpp_recommend_items(EMPTY_F, EMPTY_F, EMPTY_F, model["ub"], model["ib"], 2, 0, 30,
                                                *excl(EXCLUDE), *excl(INTERACT))
    np.testing.assert_array_equal(scores, (np.float32(2) + model["ub"][0]) + model["ib"][ids])


def test_y_rows_of_items_nobody_interacted_with_are_never_read(model):
    rows = [[0, 1], [2], [], [1], [0], [2, 2]]
    short = model["yf"][:3 * K]
    ids, _ = _tolvex.svdpp_recommend_items(*args(model, yf=short), 0, 5, *excl(EXCLUDE), *excl(rows))
    assert len(ids) == 5
    _tolvex.svdpp_recommend_users(*args(model, yf=short), 3, 5, *excl(rows))
    _tolvex.svdpp_recommend_all(*args(model, yf=short), 5, *excl(EXCLUDE), *excl(rows))


def test_failures_in_order(model):
    ex, it = excl(EXCLUDE), excl(INTERACT)
    div = "attempt to divide by zero"
    assert panics(_tolvex.svdpp_recommend_items, *args(model, ub=EMPTY_F), 0, 1, *ex, *it) == div
    assert panics(_tolvex.svdpp_recommend_users, *args(model, ub=EMPTY_F), 0, 1, *it) == div
    assert panics(_tolvex.svdpp_recommend_all, *args(model, ub=EMPTY_F), 1, *ex, *it) == div
    # exclusion offsets, then interaction offsets, then the interaction row
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 6, 1, *ex, *it) == \
        "index out of bounds: the len is 7 but the index is 7"
    long_ex = (np.zeros(9, np.int64), EMPTY_I32)
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 6, 1, *long_ex, *it) == \
        "index out of bounds: the len is 7 but the index is 7"
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 0, 1, *ex, np.array([0, 99], np.int64), it[1]) == \
        f"range end index 99 out of range for slice of length {len(it[1])}"
    long_it = (np.zeros(9, np.int64), EMPTY_I32)
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 6, 1, *long_ex, *long_it) == \
        f"range end index {7 * K} out of range for slice of length {6 * K}"
    # a negative id in N(u) lands past the end of y_factors; in the exclusion row it is ignored
    neg = excl([[2, -1]] + INTERACT[1:])
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 0, 1, *ex, *neg) == \
        f"index out of bounds: the len is {N_ITEMS * K} but the index is {2 ** 64 - K}"
    short_y = model["yf"][:7 * K + 2]
    assert panics(_tolvex.svdpp_recommend_items, *args(model, yf=short_y), 0, 1, *ex, *it) == \
        f"index out of bounds: the len is {7 * K + 2} but the index is {7 * K + 2}"
    # the y check comes before the exclusion row's range
    assert panics(_tolvex.svdpp_recommend_items, *args(model, yf=short_y), 0, 1, np.array([5, 0], np.int64),
                  ex[1], *it) == f"index out of bounds: the len is {7 * K + 2} but the index is {7 * K + 2}"
    assert panics(_tolvex.svdpp_recommend_items, *args(model), 0, 1, np.array([5, 0], np.int64), ex[1], *it) == \
        "slice index starts at 5 but ends at 0"
    # users: item row, item id, then every user's interaction row
    assert panics(_tolvex.svdpp_recommend_users, *args(model), 30, 1, *it) == \
        f"range end index {31 * K} out of range for slice of length {30 * K}"
    assert panics(_tolvex.svdpp_recommend_users, *args(model), 3, 1, it[0][:6], it[1]) == \
        "index out of bounds: the len is 6 but the index is 6"
    assert panics(_tolvex.svdpp_recommend_all, *args(model), 1, *ex, it[0][:6], it[1]) == \
        "index out of bounds: the len is 6 but the index is 6"


CHANGING_ROWS = """
import threading, numpy as np, _tolvex
rng = np.random.default_rng(0)
indptr = np.arange(0, 40001, 40, dtype=np.int64)
indices = rng.integers(0, 200, 40000).astype(np.int32)
data = np.ones(40000, np.float32)
good, stop = indices.copy(), False
def flip():
    while not stop:
        indices[:] = -7
        indptr[500] = 10 ** 9
        indices[:] = good
        indptr[500] = 20000
t = threading.Thread(target=flip)
t.start()
for fn in (_tolvex.svdpp_fit, _tolvex.svd_fit) * 3:
    try:
        fn(indptr, indices, data, 1000, 200, 8, 0.01, 0.02, 2, 1, False)
    except BaseException as e:
        assert not isinstance(e, Exception) or isinstance(e, MemoryError), repr(e)
stop = True
t.join()
print("ok")
"""


def test_rows_changed_by_another_thread_while_training_never_crash():
    r = run_python(CHANGING_ROWS)
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr[-2000:]
