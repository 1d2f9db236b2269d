"""Train/test split and leave-one-out: row indices of held-out interactions."""
import collections

import numpy as np
import pytest

import _tolvex
from rec_checks import panics

F = np.float32


def expected_n_test(n, ratio):
    # float32 product, rounded with halves away from zero, capped at n
    x = F(n) * F(ratio)
    return min(int(np.floor(x + F(0.5))) if x >= 0 else 0, n)


@pytest.mark.parametrize("n, ratio, n_test", [
    (0, 0.5, 0), (1, 0.5, 1), (1, 0.4, 0), (5, 0.5, 3), (10, 0.25, 3), (7, 0.0, 0), (7, 1.0, 7),
    (3, 0.5, 2), (1000, 0.1, 100),
])
def test_split_sizes_and_partition(n, ratio, n_test):
    train, test = _tolvex.train_test_split(list(range(n)), ratio)
    assert isinstance(train, list) and isinstance(test, list)
    assert len(test) == n_test == expected_n_test(n, ratio)
    assert sorted(train + test) == list(range(n))


def test_split_size_follows_float32_rounding():
    for n in range(0, 300, 7):
        for ratio in (0.1, 0.15, 0.3, 1 / 3, 0.7, 0.9999):
            train, test = _tolvex.train_test_split([0] * n, ratio)
            assert len(test) == expected_n_test(n, ratio), (n, ratio)
            assert len(train) == n - len(test)


def test_split_is_a_uniform_shuffle():
    # with 4 rows and ratio 0.25 the single test row is uniform over the rows, and both lists are
    # unsorted orders of the shuffle
    counts = collections.Counter()
    orders = set()
    for _ in range(4000):
        train, test = _tolvex.train_test_split([5, 5, 5, 5], 0.25)
        counts[test[0]] += 1
        orders.add(tuple(train))
    assert set(counts) == {0, 1, 2, 3}
    assert all(800 < c < 1200 for c in counts.values()), counts
    assert len(orders) == 24  # every order of three of the four rows


@pytest.mark.parametrize("ratio", [-0.1, 1.1, float("nan"), float("inf"), -1e-30, 1.0000001])
def test_split_ratio_out_of_range_panics(ratio):
    assert panics(_tolvex.train_test_split, [1, 2], ratio) == "test_ratio must be between 0 and 1."


def test_split_ratio_that_narrows_into_range_is_accepted():
    # -1e-50 narrows to -0.0 and 1 + 1e-9 to 1.0 in float32
    assert _tolvex.train_test_split([1, 2], -1e-50)[1] == []
    assert sorted(_tolvex.train_test_split([1, 2], 1 + 1e-9)[1]) == [0, 1]


@pytest.mark.parametrize("args, exc, text", [
    (("abc", 0.5), TypeError, "argument 'user_ids': Can't extract `str` to `Vec`"),
    (([1], "x"), TypeError, "argument 'test_ratio'"),
    (([1.5], 0.5), TypeError, "argument 'user_ids'"),
    (([2 ** 31], 0.5), OverflowError, ""),
])
def test_split_conversion_errors(args, exc, text):
    with pytest.raises(exc) as ei:
        _tolvex.train_test_split(*args)
    assert text in str(ei.value)


def loo_reference(users, timestamps):
    """user -> chosen test row (latest timestamp, earliest among ties, NaN never wins)."""
    rows = collections.defaultdict(list)
    for r, u in enumerate(users):
        rows[u].append(r)
    out = {}
    for u, rs in rows.items():
        if len(rs) < 2:
            continue
        best = rs[0]
        for r in rs[1:]:
            if F(timestamps[r]) > F(timestamps[best]):
                best = r
        out[u] = best
    return out, rows


def check_groups(users, train, test, rows):
    """Each group's rows appear together: training rows in increasing order, one test row per user
    with two or more rows, groups in the same order in both lists."""
    assert sorted(train + test) == list(range(len(users)))
    assert len(test) == sum(len(rs) >= 2 for rs in rows.values())
    group_order = []
    for r in train:
        if not group_order or group_order[-1] != users[r]:
            group_order.append(users[r])
    assert len(group_order) == len(rows)  # each user's training rows are contiguous
    for u in group_order:
        t = [r for r in train if users[r] == u]
        assert t == sorted(t)
    multi = [u for u in group_order if len(rows[u]) >= 2]
    assert [users[r] for r in test] == multi


def test_loo_worked_example():
    train, test = _tolvex.leave_one_out([7, 7, 8], [1, 2, 3], [5.0, 9.0, 1.0])
    assert sorted(train) == [0, 2] and test == [1]


@pytest.mark.parametrize("users, ts, want", [
    ([1, 1, 1], [3.0, 3.0, 1.0], {1: 0}),                    # ties keep the earliest
    ([1, 2, 1, 2], [1.0, 2.0, 4.0, 4.0], {1: 2, 2: 3}),
    ([4, 4, 4], [float("nan"), 9.0, 10.0], {4: 0}),          # NaN first: nothing beats it
    ([4, 4, 4], [1.0, float("nan"), 0.5], {4: 0}),           # a NaN never wins
    ([-1, -1, 2 ** 31 - 1], [0.0, -1.0, 5.0], {-1: 0}),
    ([-(2 ** 31), 0, -(2 ** 31), 0], [1.0, 2.0, 3.0, 1.0], {-(2 ** 31): 2, 0: 1}),  # the smallest id too
    ([3, 3], [16777216.0, 16777217.0], {3: 0}),              # equal once narrowed to float32
])
def test_loo_latest_timestamp(users, ts, want):
    train, test = _tolvex.leave_one_out(users, list(range(len(users))), ts)
    ref, rows = loo_reference(users, ts)
    assert ref == want
    assert {users[r]: r for r in test} == want
    check_groups(users, train, test, rows)


def test_loo_random_data_matches_reference():
    rng = np.random.default_rng(4)
    for _ in range(20):
        n = int(rng.integers(0, 300))
        users = rng.integers(-20, 40, n).tolist()
        ts = rng.integers(0, 10, n).astype(float).tolist()  # many ties
        train, test = _tolvex.leave_one_out(users, [0] * n, ts)
        ref, rows = loo_reference(users, ts)
        assert {users[r]: r for r in test} == ref
        check_groups(users, train, test, rows)


def test_loo_without_timestamps_draws_each_row():
    users = [9, 3, 9, 9, 5]
    seen = collections.Counter()
    for _ in range(600):
        train, test = _tolvex.leave_one_out(users, users, None)
        _, rows = loo_reference(users, [0.0] * 5)
        check_groups(users, train, test, rows)
        assert len(test) == 1
        seen[test[0]] += 1
    assert set(seen) == {0, 2, 3} and min(seen.values()) > 120


@pytest.mark.parametrize("args, text", [
    (([1, 2], [1]), "User and item arrays must have the same length."),
    (([1, 2], [1], [1.0, 2.0]), "User and item arrays must have the same length."),
    (([1, 2], [1, 2], [1.0]), "Timestamps array must have the same length as user and item arrays."),
    (([], [], [1.0]), "Timestamps array must have the same length as user and item arrays."),
])
def test_loo_length_panics(args, text):
    assert panics(_tolvex.leave_one_out, *args) == text


def test_loo_conversions_come_before_length_checks():
    with pytest.raises(TypeError, match="argument 'timestamps'"):
        _tolvex.leave_one_out([1, 2], [1], ["late"])
    with pytest.raises(OverflowError):
        _tolvex.leave_one_out([1], [2 ** 40], None)
    assert _tolvex.leave_one_out([], []) == ([], [])
    assert _tolvex.leave_one_out(user_ids=(1, 1), item_ids=np.array([3, 4]), timestamps=None)[1] in ([0], [1])
