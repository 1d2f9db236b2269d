"""Ranking metrics at k: precision, recall, NDCG and hit rate of one predicted list."""
import math

import numpy as np
import pytest

import _tolvex
from conftest import import_or_skip
from oracles.ranking import metrics_at_k

F = np.float32
FUNCS = [_tolvex.precision_at_k, _tolvex.recall_at_k, _tolvex.ndcg_at_k, _tolvex.hit_rate_at_k]


def all_four(actual, predicted, k):
    return [f(actual, predicted, k) for f in FUNCS]


L3 = float(F(1.0) / F(math.log2(3.0)))

# actual, predicted, k, (precision, recall, ndcg, hit rate)
CASES = [
    ([1, 2], [1, 2], 0, (0, 0, 0, 0)),
    ([], [1, 2], 5, (0, 0, 0, 0)),
    ([1, 2], [], 5, (0, 0, 0, 0)),
    ([], [], 0, (0, 0, 0, 0)),
    # divided by k, not by the 1 prediction; the ideal list is cut to one position
    ([1, 2], [1], 5, (float(F(1) / F(5)), 0.5, 1.0, 1.0)),
    # repeated actual ids count once in |S|
    ([1, 1, 2], [2, 3], 2, (0.5, 0.5, float(F(1) / (F(1) + F(L3))), 1.0)),
    # a repeated prediction counts at each position (recall and NDCG above 1)
    ([1], [1, 1], 2, (1.0, 2.0, float(F(1) + F(L3)), 1.0)),
    # only the first k positions are looked at
    ([5], [9, 5], 1, (0, 0, 0, 0)),
    ([-3], [-3], 1, (1, 1, 1, 1)),
    ([2 ** 31 - 1, -(2 ** 31)], [-(2 ** 31)], 1, (1, 0.5, 1, 1)),
    # hit at position 2 is worth exactly 0.5 of a hit at position 0
    ([7, 8, 9], [1, 2, 7], 3, (float(F(1) / F(3)), float(F(1) / F(3)), float(F(0.5) / (F(1) + F(L3) + F(0.5))), 1)),
    # huge k: m is the list length, precision divides by k
    ([1], [1], 10 ** 12, (float(F(1) / F(10 ** 12)), 1, 1, 1)),
    ([1, 2, 3], [4, 5, 6], 3, (0, 0, 0, 0)),
]


@pytest.mark.parametrize("actual, predicted, k, want", CASES)
def test_worked_cases(actual, predicted, k, want):
    got = all_four(actual, predicted, k)
    assert got == [float(F(w)) for w in want]
    assert all(type(g) is float for g in got)
    assert got == [float(x) for x in metrics_at_k(actual, predicted, k)]


def test_gain_per_position():
    # one hit among many relevant ids, at position i: DCG is 1/log2(i+2)
    for i, want in [(0, 1.0), (1, 0.6309), (2, 0.5)]:
        pred = [100 + j for j in range(i)] + [1]
        ndcg = _tolvex.ndcg_at_k(list(range(1, 50)), pred, 10)
        idcg = sum(1 / math.log2(j + 2) for j in range(i + 1))
        assert ndcg * idcg == pytest.approx(want, abs=1e-4)


def test_random_lists_match_reference():
    rng = np.random.default_rng(0)
    for _ in range(300):
        actual = rng.integers(-5, 30, rng.integers(0, 12)).tolist()
        predicted = rng.integers(-5, 30, rng.integers(0, 25)).tolist()
        k = int(rng.integers(0, 30))
        got = all_four(actual, predicted, k)
        want = [float(x) for x in metrics_at_k(actual, predicted, k)]
        np.testing.assert_allclose(got, want, rtol=2e-7, err_msg=str((actual, predicted, k)))


def test_ndcg_agrees_with_sklearn_on_full_rankings():
    ndcg_score = import_or_skip("sklearn.metrics").ndcg_score
    rng = np.random.default_rng(1)
    n_items = 40
    for _ in range(50):
        actual = rng.choice(n_items, rng.integers(1, 10), replace=False).tolist()
        predicted = rng.permutation(n_items).tolist()  # distinct, longer than k
        k = int(rng.integers(1, n_items))
        y_true = np.zeros((1, n_items))
        y_true[0, actual] = 1
        y_score = np.zeros((1, n_items))
        y_score[0, predicted] = np.arange(n_items, 0, -1)
        assert _tolvex.ndcg_at_k(actual, predicted, k) == pytest.approx(ndcg_score(y_true, y_score, k=k), rel=1e-6)


def test_sequences_of_any_kind():
    want = all_four([1, 2], [2, 9], 2)
    assert all_four((1, 2), np.array([2, 9], np.int64), np.uint8(2)) == want
    assert all_four(actual=[1, 2], predicted=[2, 9], k=2) == want


@pytest.mark.parametrize("args, exc, text", [
    (("12", [1], 1), TypeError, "argument 'actual': Can't extract `str` to `Vec`"),
    (([1], 5, 1), TypeError, "argument 'predicted'"),
    (([1], [1.5], 1), TypeError, "argument 'predicted'"),
    (([1], [1], 1.0), TypeError, "argument 'k'"),
    (([2 ** 31], [1], 1), OverflowError, ""),
    (([1], [-(2 ** 31) - 1], 1), OverflowError, ""),
    (([1], [1], -1), OverflowError, ""),
    (([1], [1]), TypeError, "missing 1 required positional argument: 'k'"),
])
def test_conversion_errors(args, exc, text):
    for f in FUNCS:
        with pytest.raises(exc) as ei:
            f(*args)
        assert text in str(ei.value)
