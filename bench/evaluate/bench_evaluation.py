"""Evaluation helpers on the anonymous-msweb visits.

    PYTHONPATH=build/dev python3 bench/evaluate/bench_evaluation.py

Ranking metrics at k: every user's visited areas scored against one popularity ranking of all areas
(k = 10).
Columns: ours (`precision_at_k`, `recall_at_k`, `ndcg_at_k`, `hit_rate_at_k`, one call per user),
a NumPy per-user implementation of the same four, and scikit-learn's `ndcg_score` on the whole
user x area matrix in one call (NDCG only); the mean NDCG of the three is printed below.

Splitters on the visit list (user id per visit, as Python lists): `train_test_split` (20%) against
scikit-learn's `train_test_split` of the row indices, and `leave_one_out` (latest timestamp per
user, random timestamps) against a NumPy lexsort reference; the held-out counts are compared.
"""
import sys
import time
from pathlib import Path

import numpy as np

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import load_msweb  # noqa: E402
from benchkit import ratio  # noqa: E402

K = 10


def numpy_metrics(actual, predicted, k):
    top = predicted[:k]
    rel = np.unique(actual)
    hit = np.isin(top, rel)
    hits = hit.sum()
    gains = 1.0 / np.log2(np.arange(len(top)) + 2.0)
    dcg = gains[hit].sum()
    idcg = gains[:min(len(rel), len(top))].sum()
    return hits / k, hits / len(rel), dcg / idcg, float(hits > 0)


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    m = load_msweb()
    if m is None:
        return
    n_users, n_items = m.shape
    ranking = np.argsort(-np.asarray(m.sum(axis=0)).ravel(), kind="stable").astype(np.int32)
    rank_list = ranking.tolist()
    rows = [m.indices[m.indptr[u]:m.indptr[u + 1]].astype(np.int32) for u in range(n_users)]
    rows_list = [r.tolist() for r in rows]

    def ours():
        out = np.empty((n_users, 4))
        for u, a in enumerate(rows_list):
            out[u] = (_tolvex.precision_at_k(a, rank_list, K), _tolvex.recall_at_k(a, rank_list, K),
                      _tolvex.ndcg_at_k(a, rank_list, K), _tolvex.hit_rate_at_k(a, rank_list, K))
        return out

    def numpy_ref():
        return np.array([numpy_metrics(a, ranking, K) for a in rows])

    t_ours, r_ours = best_of(ours)
    t_np, r_np = best_of(numpy_ref)
    print(f"{'task':<34}{'ours s':>9}{'peer s':>9}{'ratio':>8}")
    print(f"{'4 metrics, per user vs NumPy':<34}{t_ours:>9.3f}{t_np:>9.3f}{t_np / t_ours:>7.1f}x")
    ratio("msweb 4 metrics per user", t_ours, t_np, "NumPy")
    try:
        from sklearn.metrics import ndcg_score
    except ImportError:
        ndcg_score = None
    if ndcg_score is not None:
        y_true = m.toarray() > 0
        score = np.empty(n_items)
        score[ranking] = np.arange(n_items, 0, -1)
        y_score = np.broadcast_to(score, y_true.shape)
        t_sk, _ = best_of(lambda: ndcg_score(y_true, y_score, k=K), repeat=1)
        # sklearn averages over users; users with no visit count as 0 there and here
        t_nd, nd = best_of(lambda: [_tolvex.ndcg_at_k(a, rank_list, K) for a in rows_list])
        print(f"{'NDCG only, all users vs sklearn':<34}{t_nd:>9.3f}{t_sk:>9.3f}{t_sk / t_nd:>7.1f}x")
        ratio("msweb ndcg_at_k, all users", t_nd, t_sk, "sklearn ndcg_score")
        print(f"mean NDCG@{K}: ours {np.mean(nd):.6f}  numpy {r_np[:, 2].mean():.6f}  "
              f"sklearn {ndcg_score(y_true, y_score, k=K):.6f}")
    print(f"max |ours - numpy| over all users and metrics: {np.abs(r_ours - r_np).max():.2e}")
    splitters(m)


def numpy_leave_one_out(users, ts):
    """Latest timestamp per user (earliest row among ties) for users with two or more rows."""
    order = np.lexsort((np.arange(len(users)), -ts, users))
    first = np.ones(len(order), bool)
    first[1:] = users[order][1:] != users[order][:-1]
    counts = np.bincount(np.unique(users, return_inverse=True)[1])
    test = order[first]
    test = test[counts[np.unique(users[test], return_inverse=True)[1]] >= 2]
    mask = np.ones(len(users), bool)
    mask[test] = False
    return np.flatnonzero(mask), test


def splitters(m):
    users = np.repeat(np.arange(m.shape[0], dtype=np.int32), np.diff(m.indptr))
    # ten copies of the visits make the lists long enough to time
    users = np.concatenate([users + i * m.shape[0] // 3 for i in range(10)])
    user_list = users.tolist()
    ts = np.random.default_rng(0).integers(0, 1000, len(users)).astype(np.float32)
    ts_list = ts.tolist()
    t_ours, (tr, te) = best_of(lambda: _tolvex.train_test_split(user_list, 0.2))
    from sklearn.model_selection import train_test_split
    t_sk, (tr2, te2) = best_of(lambda: train_test_split(np.arange(len(user_list)), test_size=0.2))
    print(f"{'train_test_split, ' + str(len(user_list)) + ' rows':<34}{t_ours:>9.3f}{t_sk:>9.3f}"
          f"{t_sk / t_ours:>7.1f}x   test rows {len(te)} / {len(te2)}")
    ratio("train_test_split", t_ours, t_sk, "sklearn train_test_split")
    t_ours, (tr, te) = best_of(lambda: _tolvex.leave_one_out(user_list, user_list, ts_list))
    # the reference starts from the same Python lists
    t_np, (tr2, te2) = best_of(lambda: numpy_leave_one_out(np.array(user_list, np.int32),
                                                             np.array(ts_list, np.float32)))
    same = sorted(te) == sorted(te2.tolist())
    print(f"{'leave_one_out vs NumPy':<34}{t_ours:>9.3f}{t_np:>9.3f}{t_np / t_ours:>7.1f}x   "
          f"test rows {len(te)} / {len(te2)}, same rows: {same}")
    ratio("leave_one_out", t_ours, t_np, "NumPy lexsort")


if __name__ == "__main__":
    main()
