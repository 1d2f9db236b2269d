"""Factorization machines: the seeded start, every update and the printed loss against a float32
step-by-step reference on one thread, prediction against the same reference and a float64 NumPy
formula, malformed input, and learning a planted pairwise rule."""
import re

import numpy as np
import pytest

import _tolvex
from oracles import sgd_ref
from sgd_checks import call_with_threads, panics

MAX = 2 ** 64 - 1


def csr(rows):
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return indptr, np.array([i for r in rows for i in r], np.int32)


# an empty row, a feature listed twice, a label that is neither 0 nor 1
ROWS = [[0, 2], [1], [], [3, 3, 1], [0, 1, 2, 3, 4], [4, 0]]
Y = np.array([1, 0, 1, 0, 0.5, 1], np.float32)
IP, IX = csr(ROWS)


def fit(ip=IP, ix=IX, y=Y, n_samples=6, n_features=5, factors=3, lr=0.1, reg=0.01, iterations=1, seed=7,
        verbose=False):
    return _tolvex.fm_fit(ip, ix, y, n_samples, n_features, factors, lr, reg, iterations, seed, verbose)


@pytest.mark.parametrize("seed", [0, 1, 0x0BAD5EED, MAX])
@pytest.mark.parametrize("factors", [0, 1, 9])
def test_initial_model(seed, factors):
    w0, w, v = fit(factors=factors, iterations=0, seed=seed)
    assert type(w0) is float and w0 == 0.0
    assert w.dtype == np.float32 and w.shape == (5,) and not w.any()
    assert v.dtype == np.float32 and v.shape == (5, factors)
    np.testing.assert_array_equal(v, sgd_ref.uniform(5, factors, seed, 0.01))
    assert np.abs(v).max(initial=0) <= np.float32(0.01)
    if seed == 0:
        np.testing.assert_array_equal(v, fit(factors=factors, iterations=0, seed=0x0BAD5EED)[2])


def loss_rows(text):
    return [float(line.split("|")[1]) for line in text.split("\n") if re.match(r"  +\d+ \|", line)]


@pytest.mark.parametrize("factors,lr,reg,iterations,seed", [
    (3, 0.1, 0.01, 4, 7),
    (9, 0.05, 0.0, 3, 0),
    (0, 0.2, 0.1, 3, MAX),
    (0, 200.0, 0.0, 3, 5),  # saturates the sigmoid: the clamp decides the loss
])
def test_training_matches_reference_on_one_thread(factors, lr, reg, iterations, seed):
    ip, ix = csr(ROWS * 3)
    y = np.tile(Y, 3)
    (w0, w, v), text = call_with_threads(1, "fm_fit", ip, ix, y, 18, 5, factors, lr, reg, iterations, seed, True)
    rw0, rw, rv, losses = sgd_ref.fm(ip, ix, y, 18, 5, factors, lr, reg, iterations, seed)
    assert w0 == float(rw0)
    np.testing.assert_array_equal(w, rw)
    np.testing.assert_array_equal(v, rv)
    assert loss_rows(text) == [float(f"{x:.4f}") for x in losses]
    if lr == 200.0:  # p reaches exactly 0 or 1: only the clamp keeps the loss finite
        assert np.isfinite(losses).all() and max(losses) > 1.0


def test_samples_per_epoch_follow_the_pool_size():
    # 10 samples on 4 threads: 4 chunks of 3 draws, the loss divided by 12; with a zero learning rate
    # the model stays put, so the chunks' order does not matter
    ip, ix = csr([[i % 5, (i + 2) % 5] for i in range(10)])
    y = (np.arange(10) % 2).astype(np.float32)
    (_, w, _), text = call_with_threads(4, "fm_fit", ip, ix, y, 10, 5, 4, 0.0, 0.0, 2, 3, True)
    *_, losses = sgd_ref.fm(ip, ix, y, 10, 5, 4, 0.0, 0.0, 2, 3, threads=4)
    assert loss_rows(text) == [float(f"{x:.4f}") for x in losses]
    assert not w.any()


def test_progress_table():
    _, text = call_with_threads(1, "fm_fit", IP, IX, Y, 6, 5, 3, 0.05, 1.0, 2, 1, True)
    lines = text.split("\n")
    assert lines[:5] == [
        "  FM (Factorization Machines - Binary Classification)",
        "  Samples: 6, Features: 5",
        "  Factors: 3, lr=0.05, reg=1",
        "  ITER |    LOSS    |  SAMPLES/s | TIME",
        "  " + "-" * 45,
    ]
    for n, row in enumerate(lines[5:7], 1):
        assert re.fullmatch(r"  {:>4} \| [ \d]{{4}}\d\.\d{{4}} \| [ \d]{{10}} \| [ \d]{{2}}\d\.\d\ds".format(n), row), row
    assert lines[7] == lines[4] and re.fullmatch(r"  Total time: \d+\.\ds", lines[8]) and lines[9:] == [""]
    _, text = call_with_threads(1, "fm_fit", IP, IX, Y, 6, 5, 3, 0.05, 1.0, 0, 1, True)
    assert len(text.split("\n")) == 8


def numpy_probabilities(ip, ix, w0, w, v):
    """float64 formula: w0 + sum w_j + sum over pairs t < t' of <v_t, v_t'>, through the sigmoid."""
    out = []
    for r in range(len(ip) - 1):
        feats = ix[ip[r]:ip[r + 1]]
        vs = v[feats].astype(np.float64)
        pair = sum(vs[a] @ vs[b] for a in range(len(feats)) for b in range(a + 1, len(feats)))
        s = w0 + w[feats].astype(np.float64).sum() + pair
        out.append(1.0 / (1.0 + np.exp(-s)))
    return np.array(out)


def test_predict_matches_training_score_and_numpy():
    w0, w, v = fit(factors=4, lr=0.5, iterations=20)
    w, v = w * 40, v * 40  # larger values make the interaction term count
    got = _tolvex.fm_predict(IP, IX, w0, w, v, 4, 6)
    assert got.dtype == np.float32 and got.shape == (6,)
    want = [sgd_ref.sigmoid(sgd_ref.fm_score([int(j) for j in IX[IP[r]:IP[r + 1]]], np.float32(w0), w, v)[0])
            for r in range(6)]
    np.testing.assert_array_equal(got, np.array(want, np.float32))
    np.testing.assert_allclose(got, numpy_probabilities(IP, IX, w0, w, v), rtol=1e-5, atol=1e-6)
    # the empty row scores w0 (float32 arithmetic over a correctly rounded expf: NumPy's own float32 exp
    # may be an ulp off, and which way depends on its version and the processor)
    assert got[2] == sgd_ref.sigmoid(np.float32(w0))
    # fewer rows than indptr describes, and factors read from a flat buffer of another shape
    np.testing.assert_array_equal(_tolvex.fm_predict(IP, IX, w0, w, v.reshape(2, 10), 4, 3), got[:3])
    # factors 0: the linear part alone
    np.testing.assert_array_equal(_tolvex.fm_predict(IP, IX, w0, w, v[:0], 0, 6),
                                  _tolvex.fm_predict(IP, IX, w0, w, np.zeros((5, 4), np.float32), 4, 6))


def test_predict_with_many_factors_sums_in_blocks():
    rng = np.random.default_rng(4)
    ip, ix = csr([[0, 1, 2], [3], [4, 0, 4]])
    w = rng.normal(size=5).astype(np.float32)
    v = (rng.normal(size=(5, 600)) * 0.05).astype(np.float32)
    got = _tolvex.fm_predict(ip, ix, 0.25, w, v, 600, 3)
    want = [sgd_ref.sigmoid(sgd_ref.fm_score([int(j) for j in ix[ip[r]:ip[r + 1]]], np.float32(0.25), w, v)[0])
            for r in range(3)]
    np.testing.assert_array_equal(got, np.array(want, np.float32))


def test_predict_nothing_reads_nothing():
    empty = np.zeros(0, np.float32)
    out = _tolvex.fm_predict(np.zeros(0, np.int64), np.zeros(0, np.int32), 0.0, empty, empty.reshape(0, 0), 3, 0)
    assert out.dtype == np.float32 and out.shape == (0,)


def test_predict_of_rows_without_features_ignores_the_factor_count():
    # an empty row adds no factor sums however many factors there are: any count gives the bias
    ip = np.array([0, 0, 0, 2], np.int64)
    ix = np.array([0, 1], np.int32)
    w, v = np.zeros(2, np.float32), np.zeros((2, 3), np.float32)
    for factors in (2 ** 62, 2 ** 64 - 1):
        out = _tolvex.fm_predict(ip, ix, 0.5, w, v, factors, 2)
        np.testing.assert_array_equal(out, np.full(2, sgd_ref.sigmoid(np.float32(0.5)), np.float32))
    # a row with a feature reads v and fails at once
    assert panics(_tolvex.fm_predict, ip, ix, 0.5, w, v, 2 ** 62, 3) == \
        "index out of bounds: the len is 6 but the index is 6"


W5, V5 = np.zeros(5, np.float32), np.zeros((5, 3), np.float32)


@pytest.mark.parametrize("ip,ix,w,v,factors,n,message", [
    (IP, IX, W5[:4], V5, 3, 6, "index out of bounds: the len is 4 but the index is 4"),
    (IP, IX, W5, V5[:4], 3, 6, "index out of bounds: the len is 12 but the index is 12"),
    (IP, IX, W5, V5, 4, 6, "index out of bounds: the len is 15 but the index is 15"),
    (IP, IX, W5, V5, 2 ** 62, 6, "index out of bounds: the len is 15 but the index is 15"),
    (IP[1:], IX, W5, V5, 2 ** 62, 1, "index out of bounds: the len is 15 but the index is 4611686018427387904"),
    (IP, np.array([0, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], np.int32), W5, V5, 3, 1,
     f"index out of bounds: the len is 5 but the index is {MAX}"),
    (IP, IX, W5, V5, 3, 7, "index out of bounds: the len is 7 but the index is 7"),
    (np.zeros(0, np.int64), IX, W5, V5, 3, 1, "index out of bounds: the len is 0 but the index is 0"),
    (np.array([0, 40], np.int64), IX, W5, V5, 3, 1, "range end index 40 out of range for slice of length 13"),
    (np.array([3, 1], np.int64), IX, W5, V5, 3, 1, "slice index starts at 3 but ends at 1"),
    (np.array([-1, 1], np.int64), IX, W5, V5, 3, 1,
     f"range start index {MAX} out of range for slice of length 13"),
])
def test_predict_malformed_input_panics(ip, ix, w, v, factors, n, message):
    assert panics(_tolvex.fm_predict, ip, ix, 0.0, w, v, factors, n) == message


BIG = 10 ** 6


@pytest.mark.parametrize("ip,ix,y,n_samples,n_features,message", [
    (IP, IX, Y, 0, 5, "attempt to calculate the remainder with a divisor of zero"),
    (IP, IX, Y[:0], 6, 5, "index out of bounds: the len is 0 but the index is \\d"),
    (IP[:1], IX, np.zeros(BIG, np.float32), BIG, 5, "index out of bounds: the len is 1 but the index is \\d+"),
    (np.array([0, BIG], np.int64), IX, Y, 1, 5, "range end index 1000000 out of range for slice of length 13"),
    (IP, np.full(13, 7, np.int32), Y, 6, 5, "index out of bounds: the len is 5 but the index is 7"),
    (IP, np.full(13, -2, np.int32), Y, 6, 5, f"index out of bounds: the len is 5 but the index is {MAX - 1}"),
])
def test_fit_malformed_input_panics(ip, ix, y, n_samples, n_features, message):
    # rows 1 and 2 of IP have 0/1 features; a draw of the empty row 2 cannot fail, so the
    # sample counts are large enough that failing rows are drawn
    got = panics(fit, ip, ix, y, n_samples, n_features, 3, 0.1, 0.01, 1, 7)
    assert re.fullmatch(message, got), got


def test_layout_is_checked_in_order():
    strided = np.zeros(12, np.float32)[::2]
    for args in [(IP, IX, strided, 6, 5), (np.zeros(14, np.int64)[::2], IX, strided, 6, 5)]:
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            fit(*args)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        _tolvex.fm_predict(IP, IX, 0.0, W5, np.asfortranarray(np.zeros((5, 3), np.float32)), 3, 6)
    with pytest.raises(TypeError, match="argument 'y': 'ndarray' object is not an instance of 'ndarray'"):
        fit(y=Y.astype(np.float64))
    with pytest.raises(TypeError, match="argument 'verbose': 'int' object is not an instance of 'bool'"):
        fit(verbose=0)
    assert fit(y=np.zeros((0, 3), np.float32)[:, 1], iterations=0)[1].shape == (5,)


def test_learns_a_pairwise_rule():
    # label 1 exactly when features a and b of a row fall in the same half: only the factors can tell
    rng = np.random.default_rng(0)
    rows = [list(rng.choice(20, 2, replace=False)) for _ in range(3000)]
    y = np.array([float((a < 10) == (b < 10)) for a, b in rows], np.float32)
    ip, ix = csr(rows)
    w0, w, v = _tolvex.fm_fit(ip, ix, y, 3000, 20, 4, 0.1, 0.001, 30, 3, False)
    p = _tolvex.fm_predict(ip, ix, w0, w, v, 4, 3000).astype(np.float64)
    loss = -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
    assert loss < 0.3 and np.mean((p > 0.5) == (y > 0.5)) > 0.95
