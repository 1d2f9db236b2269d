"""Recommend web site areas to visitors, end to end: load, split, train ALS, recommend, evaluate, and pick
settings by cross-validation.

    python examples/recommend.py [--factors 32] [--top 10] [--folds 3]

Data: the anonymous-msweb visits (anonymous-msweb.data.gz in the data folder: TOLVEX_DATA, else shared/data
beside the checkout): 32,711 users and the areas of microsoft.com each one visited. Without that file, a
generated set of visits is used instead.
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path[:0] = [str(BENCH), str(BENCH / "recommend")]
import _tolvex  # noqa: E402
from benchkit import data_file  # noqa: E402
from gen_implicit import generate  # noqa: E402
from msweb import read_msweb  # noqa: E402

# Short visit lists want strong regularization: with 0.1 the model ranks below plain popularity here.
REGULARIZATION, ALPHA = 50.0, 2.0


def load_generated():
    indptr, indices, _ = generate(n_users=8000, n_items=300, n_interactions=40_000, seed=7)
    users = np.repeat(np.arange(len(indptr) - 1, dtype=np.int32), np.diff(indptr))
    return users, indices, [f"item {i}" for i in range(300)]


def csr(users, items, n_users, n_items):
    """Users x items matrix of ones with sorted rows (repeated visits count once)."""
    m = sp.csr_matrix((np.ones(len(users), np.float32), (users, items)), shape=(n_users, n_items))
    m.sum_duplicates()
    m.data[:] = 1.0
    m.sort_indices()
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--factors", type=int, default=32)
    ap.add_argument("--top", type=int, default=10, help="length of every recommendation list (k of the metrics)")
    ap.add_argument("--folds", type=int, default=3, help="folds of the cross-validation grid")
    args = ap.parse_args()
    k = args.top

    # 1. load
    path = data_file("anonymous-msweb.data.gz")
    if path is not None:
        users, items, titles = read_msweb(path)
        source, what = "anonymous-msweb visits", "areas"
    else:
        print("using generated visits instead")
        users, items, titles = load_generated()
        source, what = "generated visits", "items"
    n_users, n_items = int(users.max()) + 1, len(titles)
    print(f"{source}: {n_users} users, {n_items} {what}, {len(users)} visits")

    # 2. split: a fifth of the visits held out, shuffled by the module
    train_rows, test_rows = _tolvex.train_test_split(users.tolist(), 0.2)
    train = csr(users[train_rows], items[train_rows], n_users, n_items)
    test = csr(users[test_rows], items[test_rows], n_users, n_items)
    print(f"split: {train.nnz} training visits, {test.nnz} test visits")

    # 3. train implicit-feedback ALS on the training visits
    ip = train.indptr.astype(np.int64)
    t0 = time.perf_counter()
    user_f, item_f = _tolvex.als_fit_implicit(ip, train.indices, train.data, n_users, n_items, args.factors,
                                              REGULARIZATION, ALPHA, 15, 42, False)
    print(f"ALS, {args.factors} factors, regularization {REGULARIZATION}, alpha {ALPHA}, 15 iterations: "
          f"{time.perf_counter() - t0:.2f} s")

    # 4. recommend: top k for every user, the areas already visited in training left out
    rec_users, rec_items, rec_scores = _tolvex.als_recommend_all(user_f, item_f, k, ip, train.indices)
    starts = np.searchsorted(rec_users, np.arange(n_users + 1))
    shown = [u for u in np.argsort(-np.diff(train.indptr), kind="stable")[:3]]
    for u in shown:
        visited = [titles[i] for i in train.indices[train.indptr[u]:train.indptr[u + 1]][:5]]
        recs = [titles[i] for i in rec_items[starts[u]:starts[u + 1]][:5]]
        print(f"\nuser {u} visited {', '.join(visited)}, ...\n  recommended: {', '.join(recs)}")

    # 5. evaluate against the held-out visits, beside recommending the most visited ones to everyone
    popular = np.argsort(-np.diff(train.tocsc().indptr), kind="stable").astype(np.int32)
    sums = {"ALS": np.zeros(4), "most visited": np.zeros(4)}
    evaluated = 0
    for u in np.flatnonzero(np.diff(test.indptr)):
        actual = test.indices[test.indptr[u]:test.indptr[u + 1]].tolist()
        seen = set(train.indices[train.indptr[u]:train.indptr[u + 1]].tolist())
        lists = {"ALS": rec_items[starts[u]:starts[u + 1]].tolist(),
                 "most visited": [i for i in popular.tolist() if i not in seen][:k]}
        for name, predicted in lists.items():
            sums[name] += [_tolvex.precision_at_k(actual, predicted, k), _tolvex.recall_at_k(actual, predicted, k),
                           _tolvex.ndcg_at_k(actual, predicted, k), _tolvex.hit_rate_at_k(actual, predicted, k)]
        evaluated += 1
    print(f"\nranking quality at {k} over {evaluated} test users:")
    print(f"  {'':<14}{'precision':>10}{'recall':>10}{'NDCG':>10}{'hit rate':>10}")
    for name, s in sums.items():
        p, r, n, h = s / max(evaluated, 1)
        print(f"  {name:<14}{p:>10.4f}{r:>10.4f}{n:>10.4f}{h:>10.4f}")

    # 6. cross-validation of a small grid on all visits (a progress bar on a terminal's standard error)
    grid = [(f, reg) for f in (16, 32) for reg in (10.0, 50.0)]
    c = len(grid)
    print(f"\ncross-validating {c} settings x {args.folds} folds by NDCG@{k}:", flush=True)
    best, score, means, stds, _ = _tolvex.cross_validate_als(
        users.tolist(), items.tolist(), [1.0] * len(users), n_users, n_items,
        [f for f, _ in grid], [reg for _, reg in grid], [ALPHA] * c, [15] * c, [False] * c, [1] * c, [3] * c,
        [False] * c, [42] * c, args.folds, k, "ndcg", 1, True)
    print(f"  {'factors':>8}{'reg':>6}{'precision':>11}{'recall':>9}{'NDCG':>9}{'(std)':>8}{'hit rate':>10}")
    for i, (f, reg) in enumerate(grid):
        p, r, n, h = means[i]
        print(f"  {f:>8}{reg:>6.0f}{p:>11.4f}{r:>9.4f}{n:>9.4f}{stds[i][2]:>8.4f}{h:>10.4f}"
              f"{'  <- best' if i == best else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
