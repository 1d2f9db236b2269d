"""Neighbourhood recommenders against NumPy/SciPy references.

    PYTHONPATH=build/dev python3 bench/bench_neighbourhood.py

EASE scoring: `ease_recommend_items` for 300 users (top 10, history excluded) on a random 5000 x 5000
weight matrix and histories of 50 items, against NumPy doing the same per user in two ways: gathering
the history columns (`W[:, hist] @ values`) and the dense product of the user's row with W. The
overlap of the top-10 lists is printed as the quality figure.
"""
import time

import numpy as np

import _tolvex


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def numpy_top_n(scores, exclude, n):
    s = scores.copy()
    s[exclude] = -np.inf
    top = np.argpartition(-s, n)[:n]
    return top[np.argsort(-s[top], kind="stable")]


def overlap(a, b):
    return np.mean([len(set(x) & set(y)) / max(1, len(x)) for x, y in zip(a, b)])


def row(title, t_ours, t_peer, extra=""):
    print(f"{title:<44}{t_ours:>9.3f}{t_peer:>9.3f}{t_peer / t_ours:>8.1f}x  {extra}", flush=True)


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
    t_d, c = best_of(dense)
    row("EASE 300 users vs NumPy column gather", t_ours, t_g, f"top-10 overlap {overlap(a, b):.3f}")
    row("EASE 300 users vs NumPy dense W @ x", t_ours, t_d, f"top-10 overlap {overlap(a, c):.3f}")


def main():
    print(f"{'task':<44}{'ours s':>9}{'peer s':>9}{'ratio':>9}")
    bench_ease()


if __name__ == "__main__":
    main()
