"""Neighbourhood recommenders against NumPy/SciPy references.

    PYTHONPATH=build/dev python3 bench/recommend/bench_neighbourhood.py

EASE scoring: `ease_recommend_items` for 300 users (top 10, history excluded) on a random 5000 x 5000
weight matrix and histories of 50 items, against NumPy doing the same per user in two ways: gathering
the history columns (`W[:, hist] @ values`) and the dense product of the user's row with W. The
overlap of the top-10 lists is printed as the quality figure.

Item-kNN on the generated implicit set (bench/gen_implicit.py, first 10,000 users): the item-item
co-occurrence cosine matrix (SciPy) pruned to k = 20 neighbours per item by `itemknn_top_k` against a
vectorised NumPy pruning (lexsort by row and similarity); then `itemknn_recommend_items` for 1000
users (top 10, history excluded) against SciPy (sparse row times W, NumPy top n). Quality: equal kept
similarities per row, and the overlap of the top-10 lists.
"""
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import generate_matrix  # noqa: E402
from bench_evaluation import best_of  # noqa: E402
from benchkit import QUICK, ratio  # noqa: E402


def numpy_top_n(scores, exclude, n):
    s = scores.copy()
    s[exclude] = -np.inf
    top = np.argpartition(-s, n)[:n]
    return top[np.argsort(-s[top], kind="stable")]


def overlap(a, b):
    return np.mean([len(set(x) & set(y)) / max(1, len(x)) for x, y in zip(a, b)])


def row(title, t_ours, t_peer, extra=""):
    print(f"{title:<44}{t_ours:>9.3f}{t_peer:>9.3f}{t_peer / t_ours:>8.1f}x  {extra}", flush=True)
    case, _, peer = title.partition(" vs ")
    ratio(case, t_ours, t_peer, peer)


def bench_ease():
    r, n_users, m, n = 5000, 300, 50, 10
    rng = np.random.default_rng(0)
    w = rng.normal(size=(r, r)).astype(np.float32)
    hist = np.stack([rng.choice(r, m, replace=False) for _ in range(n_users)]).astype(np.int32)
    vals = np.ones((n_users, m), np.float32)
    indptr = np.arange(0, (n_users + 1) * m, m, dtype=np.int64)
    indices, data = hist.ravel(), vals.ravel()

    def ours():
        return [_tolvex.ease_recommend_items(w, indptr, indices, data, u, n, indptr, indices)[0]
                for u in range(n_users)]

    def gather():
        return [numpy_top_n(w[:, hist[u]] @ vals[u], hist[u], n) for u in range(n_users)]

    def dense():
        out = []
        for u in range(n_users):
            x = np.zeros(r, np.float32)
            x[hist[u]] = vals[u]
            out.append(numpy_top_n(w @ x, hist[u], n))
        return out

    t_ours, a = best_of(ours)
    t_g, b = best_of(gather)
    t_d, c = best_of(dense, repeat=1 if QUICK else 3)
    row("EASE 300 users vs NumPy column gather", t_ours, t_g, f"top-10 overlap {overlap(a, b):.3f}")
    row("EASE 300 users vs NumPy dense W @ x", t_ours, t_d, f"top-10 overlap {overlap(a, c):.3f}")


def numpy_prune(sim, k):
    """Top k per row without the diagonal, rows ordered by column id (a vectorised reference)."""
    coo = sim.tocoo()
    keep = coo.row != coo.col
    r, c, d = coo.row[keep], coo.col[keep], coo.data[keep]
    order = np.lexsort((-d, r))
    r, c, d = r[order], c[order], d[order]
    starts = np.searchsorted(r, np.arange(sim.shape[0]))
    rank = np.arange(len(r)) - starts[r]
    keep = rank < k
    out = sp.csr_matrix((d[keep], (r[keep], c[keep])), shape=sim.shape)
    out.sort_indices()
    return out


def bench_item_knn():
    x = generate_matrix()[:3_000 if QUICK else 10_000]
    x.data[:] = 1
    n_items = x.shape[1]
    norm = np.sqrt(np.asarray(x.sum(0)).ravel()) + 1e-6
    xt = (x @ sp.diags(1 / norm)).astype(np.float32).tocsc()
    sim = (xt.T @ xt).tocsr().astype(np.float32)
    sim.sort_indices()
    ip, ix, d = sim.indptr.astype(np.int64), sim.indices.astype(np.int32), sim.data
    k = 20
    t_ours, w = best_of(lambda: _tolvex.itemknn_top_k(ip, ix, d, k))
    t_np, ref = best_of(lambda: numpy_prune(sim, k), repeat=1)
    same = all(np.array_equal(np.sort(w[2][w[0][i]:w[0][i + 1]]), np.sort(ref.data[ref.indptr[i]:ref.indptr[i + 1]]))
               for i in range(n_items))
    row(f"item-kNN prune {sim.nnz / 1e6:.1f}M entries, k={k} vs NumPy", t_ours, t_np, f"same kept similarities: {same}")

    wm = sp.csr_matrix((w[2], w[1], w[0]), shape=(n_items, n_items))
    up, ux, ud = x.indptr.astype(np.int64), x.indices.astype(np.int32), x.data.astype(np.float32)
    users = range(1000)

    def ours():
        return [_tolvex.itemknn_recommend_items(w[0], w[1], w[2], up, ux, ud, u, 10, up, ux, n_items)[0]
                for u in users]

    def scipy_ref():
        out = []
        for u in users:
            s = np.asarray((x[u] @ wm).todense()).ravel()
            s[x.indices[x.indptr[u]:x.indptr[u + 1]]] = -np.inf
            top = numpy_top_n(s, [], 10)
            out.append(top[s[top] > 0])
        return out

    t_ours, a = best_of(ours)
    t_sp, b = best_of(scipy_ref)
    row("item-kNN recommend 1000 users vs SciPy", t_ours, t_sp, f"top-10 overlap {overlap(a, b):.3f}")


def main():
    print(f"{'task':<44}{'ours s':>9}{'peer s':>9}{'ratio':>9}")
    bench_ease()
    bench_item_knn()


if __name__ == "__main__":
    main()
