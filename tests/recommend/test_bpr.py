"""BPR: the seeded start, every update against a float32 step-by-step reference on one thread,
the progress table, malformed input, and ranking quality beside a peer library."""
import re

import numpy as np
import pytest

import _tolvex
from conftest import import_or_skip
from oracles import sgd_ref
from sgd_checks import call_with_threads, panics

LR, REG = 0.05, 0.01
MAX = 2 ** 64 - 1


def csr(rows):
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return indptr, np.array([i for r in rows for i in r], np.int32)


# user 1 has no items; user 3 holds every item, so its negative is the tenth redraw (sometimes the
# positive itself)
ROWS = [[0, 2, 5], [], [1, 3], [0, 1, 2, 3, 4, 5], [4], [2, 5]]
IP, IX = csr(ROWS)


def fit(indptr, indices, n_users, n_items, factors=4, iterations=1, seed=7, verbose=False):
    return _tolvex.bpr_fit_implicit(indptr, indices, n_users, n_items, factors, LR, REG, iterations, seed, verbose)


@pytest.mark.parametrize("seed", [0, 1, 0x0BAD5EED, 12345, MAX])
@pytest.mark.parametrize("factors", [1, 5, 16])
def test_initial_factors(seed, factors):
    p, q = fit(IP, IX, 6, 6, factors, iterations=0, seed=seed)
    assert p.dtype == q.dtype == np.float32 and p.shape == (6, factors) and q.shape == (6, factors)
    assert p.flags.c_contiguous and p.flags.writeable
    s = sgd_ref.inv_sqrt(factors)
    np.testing.assert_array_equal(p, sgd_ref.uniform(6, factors, seed, s))
    np.testing.assert_array_equal(q, sgd_ref.uniform(6, factors, seed + 1, s))
    assert np.abs(p).max() <= s and np.abs(q).max() <= s
    if seed == MAX:  # the item state wraps to 0 and is replaced like seed 0
        np.testing.assert_array_equal(q, fit(IP, IX, 6, 6, factors, iterations=0, seed=0x0BAD5EED)[0])


def test_seed_zero_starts_like_the_replacement_state():
    a = fit(IP, IX, 6, 6, 3, iterations=0, seed=0)[0]
    np.testing.assert_array_equal(a, fit(IP, IX, 6, 6, 3, iterations=0, seed=0x0BAD5EED)[0])


def test_zero_factors_and_no_users():
    p, q = fit(IP, IX, 6, 6, 0, iterations=3)
    assert p.shape == (6, 0) and q.shape == (6, 0)
    p, q = fit(np.zeros(1, np.int64), IX[:0], 0, 4, 2, iterations=3)
    assert p.shape == (0, 2) and q.shape == (4, 2)


@pytest.mark.parametrize("factors,iterations,seed", [(4, 5, 7), (11, 3, 0), (16, 2, MAX), (0, 2, 3)])
def test_training_matches_reference_on_one_thread(factors, iterations, seed):
    # rows of 6 users over 6 items, repeated so each epoch draws a few dozen samples
    ip, ix = csr(ROWS * 4)
    (p, q), _ = call_with_threads(1, "bpr_fit_implicit", ip, ix, 24, 6, factors, LR, REG, iterations, seed, False)
    rp, rq = sgd_ref.bpr(ip, ix, 24, 6, factors, LR, REG, iterations, seed)
    np.testing.assert_array_equal(p, rp)
    np.testing.assert_array_equal(q, rq)
    if factors and iterations:
        assert not np.array_equal(q, sgd_ref.uniform(6, factors, seed + 1, sgd_ref.inv_sqrt(factors)))


def test_fewer_interactions_than_threads_change_nothing():
    ip, ix = csr([[0, 1], [2]])  # 3 interactions, 4 chunks of 0 samples
    (p, q), _ = call_with_threads(4, "bpr_fit_implicit", ip, ix, 2, 3, 4, LR, REG, 5, 9, False)
    np.testing.assert_array_equal(p, fit(ip, ix, 2, 3, 4, iterations=0, seed=9)[0])
    np.testing.assert_array_equal(q, fit(ip, ix, 2, 3, 4, iterations=0, seed=9)[1])


HEADER = [
    "  BPR (Bayesian Personalized Ranking)",
    "  Users: 6, Items: 6, Interactions: 14",
    "  Factors: 4, lr=0.05, reg=0.01",
    "  ITER |  SAMPLES/s | TIME",
    "  " + "-" * 38,
]


@pytest.mark.parametrize("iterations", [0, 2])
def test_progress_table(iterations):
    _, text = call_with_threads(1, "bpr_fit_implicit", IP, IX, 6, 6, 4, LR, REG, iterations, 1, True)
    lines = text.split("\n")
    assert lines[:5] == HEADER
    rows = lines[5:5 + iterations]
    for n, row in enumerate(rows, 1):
        assert re.fullmatch(r"  {:>4} \| [ \d]{{10}} \| [ \d]{{2}}\d\.\d\ds".format(n), row), row
    assert lines[5 + iterations] == HEADER[4]
    assert re.fullmatch(r"  Total time: \d+\.\ds", lines[6 + iterations])
    assert lines[7 + iterations:] == [""]


@pytest.mark.parametrize("lr, shown", [
    (1.0, "1"), (0.05, "0.05"), (16777215.0, "16777215"),
    # from 2^24 on, the shortest digits that read back, not the float's exact value (123456792, ...)
    (123456792.0, "123456790"), (1e20, "100000000000000000000"), (3e-39, "0.000000000000000000000000000000000000003"),
])
def test_float_rates_print_in_shortest_form(lr, shown):
    _, text = call_with_threads(1, "bpr_fit_implicit", IP, IX, 6, 6, 2, lr, 0.1, 0, 1, True)
    assert f"  Factors: 2, lr={shown}, reg=0.1\n" in text


BIG = 10 ** 6  # an indptr whose last entry asks for many samples: every chunk draws
PAD = [0] * (BIG - 3)  # ids that no drawn row covers, so that the last offset names existing entries


OOB = r"index out of bounds: the len is 3 but the index is \d+"


@pytest.mark.parametrize("indptr,indices,n_users,n_items,message", [
    ([], [0], 3, 3, re.escape("called `Option::unwrap()` on a `None` value")),
    ([0, BIG], [0, 1, 2], 0, 3, "attempt to calculate the remainder with a divisor of zero"),
    ([0, 2, BIG], [0, 1, 2] + PAD, 1, 0, "attempt to calculate the remainder with a divisor of zero"),
    ([0, 3, BIG], [5, 5, 5] + PAD, 1, 3, "index out of bounds: the len is 3 but the index is 5"),
    ([0, 3, BIG], [-1, -1, -1] + PAD, 1, 3, f"index out of bounds: the len is 3 but the index is {MAX}"),
    ([0, 0, BIG], [0, 1, 2], 5, 3, "index out of bounds: the len is 3 but the index is 5"),  # rows past indptr
    ([0, BIG, BIG], [0, 1, 2], 1, 3, "range end index 1000000 out of range for slice of length 3"),
    ([2, 1, BIG], [0, 1, 2] + PAD, 1, 3, r"index out of bounds: the len is 1000000 but the index is \d+"),  # end below start: the drawn position wraps
])
def test_malformed_input_panics(indptr, indices, n_users, n_items, message):
    ip, ix = np.array(indptr, np.int64), np.array(indices, np.int32)
    got = panics(fit, ip, ix, n_users, n_items, 4, 1)
    assert re.fullmatch(message, got), got
    # the interpreter goes on
    assert fit(IP, IX, 6, 6, 2, iterations=1)[0].shape == (6, 2)


@pytest.mark.parametrize("last", [-1, 10 ** 9, 2 ** 62])
@pytest.mark.parametrize("rows", [[0, 2], [0, 0, 0]])  # rows with interactions, or only empty ones
def test_a_last_offset_beyond_the_ids_is_refused_before_sampling(rows, last):
    # the last offset is the number of samples per epoch: past the ids it would sample for an
    # unbounded time over the few interactions there are
    ip = np.array(rows + [last], np.int64)
    got = panics(fit, ip, np.array([0, 1], np.int32), len(rows) - 1, 3, 4, 3)
    assert got == f"range end index {last % 2 ** 64} out of range for slice of length 2"
    # no samples, no refusal: the initial model
    u, q = fit(ip, np.array([0, 1], np.int32), len(rows) - 1, 3, 4, iterations=0)
    assert u.shape == (len(rows) - 1, 4)


def test_too_few_offsets_for_the_users_are_refused_before_the_model_is_allocated():
    # 3e7 users at 32 factors would be 3.8 GB of factors before the first draw fails
    ip, ix = np.array([0, 32, 64], np.int64), np.zeros(64, np.int32)  # enough samples for every chunk
    got = panics(fit, ip, ix, 3 * 10 ** 7, 3, 32, 1)
    assert got == "index out of bounds: the len is 3 but the index is 30000000"


def test_layout_and_types_are_checked_before_training():
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        fit(np.zeros(8, np.int64)[::2], IX, 3, 6)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        fit(IP, np.arange(20, dtype=np.int32)[::2], 6, 6)
    with pytest.raises(TypeError, match="argument 'indices': 'ndarray' object is not an instance of 'ndarray'"):
        fit(IP, IX.astype(np.int64), 6, 6)
    with pytest.raises(TypeError, match="argument 'verbose': 'int' object is not an instance of 'bool'"):
        fit(IP, IX, 6, 6, verbose=1)
    with pytest.raises(OverflowError):
        fit(IP, IX, -1, 6)
    # an empty array passes whatever its flags
    assert fit(IP, np.zeros((0, 2), np.int32)[:, 0], 6, 6, iterations=0)[0].shape == (6, 4)
    assert fit(IP, IX, 6, 6, verbose=np.bool_(False))[0].shape == (6, 4)


def planted(n_users=600, n_items=300, rank=4, per_user=20, seed=0):
    """Implicit rows drawn from a planted low-rank taste; one held-out item per user."""
    rng = np.random.default_rng(seed)
    pu = rng.normal(size=(n_users, rank))
    qi = rng.normal(size=(n_items, rank))
    score = pu @ qi.T + rng.gumbel(size=(n_users, n_items))
    top = np.argsort(-score, axis=1)[:, :per_user + 1]
    held = top[:, 0]
    train = [np.sort(t[1:]) for t in top]
    ip, ix = csr([t.tolist() for t in train])
    return ip, ix, held


def hit_rate(p, q, ip, ix, held, k=10):
    scores = p.astype(np.float64) @ q.T.astype(np.float64)
    for u in range(len(held)):
        scores[u, ix[ip[u]:ip[u + 1]]] = -np.inf
    top = np.argsort(-scores, axis=1)[:, :k]
    return float(np.mean([held[u] in top[u] for u in range(len(held))]))


def test_ranking_quality_and_peer_library():
    ip, ix, held = planted()
    p, q = _tolvex.bpr_fit_implicit(ip, ix, 600, 300, 16, 0.05, 0.001, 40, 1, False)
    ours = hit_rate(p, q, ip, ix, held)
    assert ours > 0.25  # random ranking: 10 / 280
    bpr = import_or_skip("implicit.cpu.bpr")
    sp = import_or_skip("scipy.sparse")
    m = sp.csr_matrix((np.ones(len(ix), np.float32), ix, ip), shape=(600, 300))
    model = bpr.BayesianPersonalizedRanking(factors=16, learning_rate=0.05, regularization=0.001, iterations=40,
                                            random_state=1)
    model.fit(m, show_progress=False)
    theirs = hit_rate(model.user_factors, model.item_factors, ip, ix, held)
    assert ours > 0.8 * theirs, (ours, theirs)
