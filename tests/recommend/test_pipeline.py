"""Batch pipeline: retrieval against dense NumPy scores, the merge rules checked exactly against the
single-retriever lists, the blocked rerank dot bit for bit, the cut, edge cases and malformed input."""
import numpy as np
import pytest

import _tolvex
from oracles import pipeline_ref as ref

N_USERS = 9


def factors(n, k, seed):
    return np.random.default_rng(seed).normal(size=(n, k)).astype(np.float32)


def exclusion(rows):
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([j for r in rows for j in r], np.int32)
    return indptr, indices


# user 1 excludes with repeats, a negative id and ids beyond every retriever; user 4 excludes all of
# retriever 0's items
EXCL = exclusion([[0], [3, 3, -1, 500, 7], [], [2, 5], list(range(12)), [], [11], [1, 2, 3], []])


@pytest.fixture(scope="module")
def models():
    """Three retrievers with different item counts and widths, and a reranker."""
    return [
        (factors(N_USERS, 4, 1), factors(12, 4, 2), 12, 4),
        (factors(N_USERS, 6, 3), factors(15, 6, 4), 15, 6),
        (factors(N_USERS, 3, 5), factors(10, 3, 6), 10, 3),
    ], (factors(N_USERS, 11, 7), factors(15, 11, 8))


def run(retrievers, top_k, retrieve_k, code, excl=EXCL, n_users=N_USERS, **kw):
    return _tolvex.pipeline_batch_recommend([r[0] for r in retrievers], [r[1] for r in retrievers], n_users,
                                            [r[2] for r in retrievers], [r[3] for r in retrievers], top_k, retrieve_k,
                                            code, *excl, **kw)


def per_user(result, n_users=N_USERS):
    users, items, scores = result
    assert users.dtype == np.int32 and items.dtype == np.int32 and scores.dtype == np.float32
    assert np.all(np.diff(users) >= 0)
    return [list(zip(items[users == u].tolist(), scores[users == u].tolist())) for u in range(n_users)]


def assert_best_first(lists):
    for lst in lists:
        s = [x[1] for x in lst]
        assert s == sorted(s, reverse=True)


@pytest.mark.parametrize("retrieve_k", [1, 4, 11, 100])
def test_single_retriever_matches_dense_scores(models, retrieve_k):
    (u, v, n, k) = models[0][1]
    got = per_user(run([models[0][1]], 1000, retrieve_k, 0))
    want = ref.retrieve(u, v, *EXCL, retrieve_k)
    assert_best_first(got)
    for g, w in zip(got, want):
        assert [i for i, _ in g] == [i for i, _ in w]
        np.testing.assert_allclose([s for _, s in g], [s for _, s in w], rtol=1e-5, atol=1e-6)


def test_factor_matrices_are_read_as_flat_buffers(models):
    u, v, n, k = models[0][0]
    a = run([(u, v, n, k)], 5, 5, 0)
    b = run([(u.reshape(k, N_USERS), v.reshape(2, -1), n, k)], 5, 5, 0)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("code", [0, 1, 2, 3, 255])
@pytest.mark.parametrize("n_ret", [2, 3])
@pytest.mark.parametrize("top_k", [3, 1000])
def test_merge_rules_on_the_retrieved_lists(models, code, n_ret, top_k):
    rets = models[0][:n_ret]
    lists = [per_user(run([r], 1000, 6, 0)) for r in rets]
    got = per_user(run(rets, top_k, 6, code))
    assert_best_first(got)
    for u in range(N_USERS):
        merged = ref.merge([lst[u] for lst in lists], code)
        assert len(got[u]) == min(top_k, len(merged))
        for item, score in got[u]:
            assert np.float32(score) == merged[item]
        dropped = [s for i, s in merged.items() if i not in dict(got[u])]
        if got[u] and dropped:
            assert max(dropped) <= got[u][-1][1]


def test_merge_examples():
    # item 0 proposed by both retrievers with 0.3 and 0.7; item 1 only by the first with 0.45
    u = [np.array([[1.0]], np.float32), np.array([[1.0]], np.float32)]
    v = [np.array([[0.3], [0.45]], np.float32), np.array([[0.7]], np.float32)]
    excl = (np.array([0, 0], np.int64), np.zeros(0, np.int32))
    want = {0: [(0, 0.7), (1, 0.45)], 1: [(0, np.float32(0.3) + np.float32(0.7)), (1, 0.45)],
            2: [(0, (np.float32(0.3) + np.float32(0.7)) / np.float32(2.0)), (1, 0.45)]}
    for code, lst in want.items():
        users, items, scores = _tolvex.pipeline_batch_recommend(u, v, 1, [2, 1], [1, 1], 5, 5, code, *excl)
        assert users.tolist() == [0, 0] and items.tolist() == [i for i, _ in lst]
        np.testing.assert_array_equal(scores, np.array([s for _, s in lst], np.float32))


def test_nan_scores():
    nan_user = np.array([[np.nan]], np.float32)
    v0, v1 = np.array([[1.0], [2.0]], np.float32), np.array([[3.0]], np.float32)
    excl = (np.array([0, 0], np.int64), np.zeros(0, np.int32))
    # one retriever: the NaN scores are passed through
    _, items, scores = _tolvex.pipeline_batch_recommend([nan_user], [v0], 1, [2], [1], 5, 5, 0, *excl)
    assert sorted(items.tolist()) == [0, 1] and np.isnan(scores).all()
    # two retrievers, maximum: a NaN is ignored, an item seen only with NaN ends at -inf
    _, items, scores = _tolvex.pipeline_batch_recommend([nan_user, np.ones((1, 1), np.float32)], [v0, v1], 1, [2, 1],
                                                        [1, 1], 5, 5, 0, *excl)
    assert items.tolist() == [0, 1] and scores.tolist() == [3.0, -np.inf]
    # sum: NaN stays NaN, and the call still returns
    _, items, scores = _tolvex.pipeline_batch_recommend([nan_user, np.ones((1, 1), np.float32)], [v0, v1], 1, [2, 1],
                                                        [1, 1], 5, 5, 1, *excl)
    assert sorted(items.tolist()) == [0, 1] and np.isnan(scores).all()


@pytest.mark.parametrize("k_rerank,n_rr_items", [(11, 15), (8, 15), (3, 15), (11, 6), (11, 0)])
def test_rerank_replaces_scores_bit_for_bit(models, k_rerank, n_rr_items):
    rets, (ru, ri) = models
    lists = [per_user(run([r], 1000, 5, 0)) for r in rets]
    got = per_user(run(rets, 7, 5, 1, reranker_user_factors=ru, reranker_item_factors=ri,
                       n_reranker_items=n_rr_items, k_rerank=k_rerank))
    flat_u, flat_i = ru.ravel(), ri.ravel()
    for u in range(N_USERS):
        merged = ref.merge([lst[u] for lst in lists], 1)
        new = {i: (ref.rerank_dot(flat_u[u * k_rerank:(u + 1) * k_rerank], flat_i[i * k_rerank:(i + 1) * k_rerank])
                   if i < n_rr_items else np.float32(-np.inf)) for i in merged}
        assert len(got[u]) == min(7, len(new))
        assert [s for _, s in got[u]] == sorted((float(s) for s in new.values()), reverse=True)[:7]
        for item, score in got[u]:
            assert np.float32(score) == new[item]


def test_rerank_skipped_per_user_or_entirely(models):
    rets, (ru, ri) = models
    plain = per_user(run(rets, 6, 5, 2))
    # only users 0..3 have a full row of 11 values in 4.5 rows' worth of buffer
    short = ru.ravel()[:50].reshape(5, 10)
    got = per_user(run(rets, 6, 5, 2, reranker_user_factors=short, reranker_item_factors=ri, n_reranker_items=15,
                       k_rerank=11))
    for u in range(N_USERS):
        if u >= 4:
            assert got[u] == plain[u]
        else:
            assert got[u] != plain[u]
    for kw in [dict(reranker_user_factors=ru, n_reranker_items=15, k_rerank=11),
               dict(reranker_item_factors=ri, n_reranker_items=15, k_rerank=11),
               dict(reranker_user_factors=ru, reranker_item_factors=ri, n_reranker_items=15),
               dict(reranker_user_factors=np.zeros((0, 11), np.float32), reranker_item_factors=ri,
                    n_reranker_items=15, k_rerank=11),
               dict(reranker_user_factors=None, reranker_item_factors=None)]:
        assert per_user(run(rets, 6, 5, 2, **kw)) == plain


def test_edge_cases(models):
    rets = models[0]
    empty = ([], [], [])
    # no retrievers: empty, whatever the other lists hold; the exclusion arrays are not indexed
    users, items, scores = _tolvex.pipeline_batch_recommend([], [np.ones((2, 2), np.float32)], 5, [], [1, 2, 3], 3, 3, 0, np.zeros(0, np.int64),
                                                            np.zeros(0, np.int32))
    assert [a.tolist() for a in (users, items, scores)] == list(empty)
    assert [a.tolist() for a in run(rets, 5, 0, 1)] == list(empty)   # retrieve_k = 0
    assert [a.tolist() for a in run(rets, 0, 5, 1)] == list(empty)   # top_k = 0
    u0 = np.zeros((0, 4), np.float32)
    assert [a.tolist() for a in run([(u0, rets[0][1], 12, 4)], 5, 5, 0, n_users=0)] == list(empty)
    # a retriever without items proposes nothing; user 4 has every item of retriever 0 excluded
    got = per_user(run([(rets[0][0], np.zeros((0, 4), np.float32), 0, 4)], 5, 5, 0))
    assert got == [[]] * N_USERS
    got = per_user(run([rets[0]], 5, 5, 0))
    assert got[4] == [] and all(len(g) == 5 for i, g in enumerate(got) if i != 4)
    # k = 0: every score is 0
    got = run([(np.zeros((N_USERS, 0), np.float32), np.zeros((5, 0), np.float32), 5, 0)], 3, 3, 0)
    assert len(got[0]) > 0 and not got[2].any()
    # surplus list entries are ignored
    a = run(rets[:1], 5, 5, 0)
    b = _tolvex.pipeline_batch_recommend([rets[0][0]], [rets[0][1], rets[1][1]], N_USERS, [12, 99], [4, 99], 5, 5, 0,
                                         *EXCL)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def panics(fn, *args, **kw):
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


def test_malformed_input(models):
    rets, (ru, ri) = models
    u, v = rets[0][0], rets[0][1]
    call = _tolvex.pipeline_batch_recommend
    cases = [
        (([u], [], N_USERS, [12], [4]), EXCL, "index out of bounds: the len is 0 but the index is 0"),
        (([u, u], [v, v], N_USERS, [12], [4, 4]), EXCL, "index out of bounds: the len is 1 but the index is 1"),
        (([u, u], [v, v], N_USERS, [12, 12], [4]), EXCL, "index out of bounds: the len is 1 but the index is 1"),
        (([u], [v], 2 ** 61, [1], [4]), EXCL, "capacity overflow"),
        (([u], [v], 2 ** 32, [2 ** 32], [4]), EXCL, "assertion failed"),
        (([u], [v], N_USERS, [12], [5]), EXCL, "assertion failed"),
        (([u], [v], N_USERS, [11], [4]), EXCL, "assertion failed"),
        (([u], [v], N_USERS, [12], [4]), (EXCL[0][:N_USERS], EXCL[1]),
         f"index out of bounds: the len is {N_USERS} but the index is {N_USERS}"),
        (([u], [v], N_USERS, [12], [4]), (np.array([30] * 10, np.int64), EXCL[1]),
         "range start index 30 out of range for slice of length"),
        (([u], [v], N_USERS, [12], [4]), (np.array(list(range(9)) + [30], np.int64), EXCL[1]),
         "range end index 30 out of range for slice of length"),
        (([u], [v], N_USERS, [12], [4]), (np.array([0, 3, 1] + [5] * 7, np.int64), EXCL[1]),
         "slice index starts at 3 but ends at 1"),
        (([u], [v], N_USERS, [12], [4]), (np.array([-1] * 10, np.int64), EXCL[1]),
         "range start index 18446744073709551615 out of range"),
        (([np.asfortranarray(factors(N_USERS, 4, 1))], [v], N_USERS, [12], [4]), EXCL, "C-contiguous"),
    ]
    for args, excl, msg in cases:
        assert msg in panics(call, *args, 5, 5, 0, *excl), msg
    # a reranked item whose row runs past the item buffer
    assert "range end index 11 out of range for slice of length 10" in panics(
        call, [u], [v], N_USERS, [12], [4], 5, 5, 0, *EXCL, reranker_user_factors=ru,
        reranker_item_factors=np.ones((2, 5), np.float32), n_reranker_items=12, k_rerank=1)
    # ... or starts past it (item 0, whose row would only end past it, is excluded)
    msg = panics(call, [u[:1]], [v], 1, [12], [4], 5, 5, 0, np.array([0, 1], np.int64), np.array([0], np.int32),
                 reranker_user_factors=np.ones((1, 2), np.float32), reranker_item_factors=np.ones((1, 1), np.float32),
                 n_reranker_items=12, k_rerank=2)
    assert msg.startswith("range start index") and msg.endswith("out of range for slice of length 1")
    for strategy in (256, 2 ** 63, 10 ** 20):  # past 64 bits too, not the interpreter's own message
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            call([u], [v], N_USERS, [12], [4], 5, 5, strategy, *EXCL)
    with pytest.raises(OverflowError):
        call([u], [v], N_USERS, [12], [4], 5, 5, -1, *EXCL)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        call([], [], N_USERS, [], [], 5, 5, 0, np.zeros(20, np.int64)[::2], EXCL[1])
    with pytest.raises(TypeError, match="argument 'n_reranker_items'"):
        call([u], [v], N_USERS, [12], [4], 5, 5, 0, *EXCL, n_reranker_items=None)
    with pytest.raises(TypeError, match="argument 'retriever_user_factors_list'"):
        call([u.astype(np.float64)], [v], N_USERS, [12], [4], 5, 5, 0, *EXCL)
    with pytest.raises(TypeError, match="argument 'retriever_item_factors_list'"):
        call([u], "v", N_USERS, [12], [4], 5, 5, 0, *EXCL)
