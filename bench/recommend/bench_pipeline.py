"""The batch recommendation pipeline beside a NumPy reference (dense score matrix per retriever with
BLAS, excluded items set to -inf, argpartition, merge by item with a sort and reduceat, rerank with
einsum, cut with a lexsort).

    python bench/recommend/bench_pipeline.py                # 4,000 users x 20,000 items
    python bench/recommend/bench_pipeline.py 8000 50000     # users, items

Three random retrievers (64, 32 and 48 factors) and a 32-factor reranker; exclusion rows are the
users' interactions from bench/gen_implicit.py. Each configuration (merge rule, with and without
the reranker) prints both times, the ratio and the share of users whose top-k item sets agree.
"""
import sys
from pathlib import Path

import numpy as np

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_prefixspan import timed  # noqa: E402
from benchkit import QUICK, ratio  # noqa: E402
from gen_implicit import generate  # noqa: E402

TOP_K, RETRIEVE_K = 10, 100


def numpy_pipeline(users_f, items_f, indptr, indices, top_k, retrieve_k, code, rerank):
    n_users, n_items = users_f[0].shape[0], items_f[0].shape[0]
    rows = np.repeat(np.arange(n_users), np.diff(indptr))
    cand_i, cand_s = [], []
    for u, v in zip(users_f, items_f):
        s = u @ v.T
        s[rows, indices] = -np.inf
        idx = np.argpartition(-s, retrieve_k - 1, axis=1)[:, :retrieve_k]
        cand_i.append(idx)
        cand_s.append(np.take_along_axis(s, idx, 1))
        del s
    items = np.hstack(cand_i).ravel()
    scores = np.hstack(cand_s).ravel()
    users = np.repeat(np.arange(n_users), len(cand_i) * retrieve_k)
    key = users.astype(np.int64) * n_items + items
    order = np.argsort(key, kind="stable")
    key_sorted = key[order]
    start = np.flatnonzero(np.r_[True, key_sorted[1:] != key_sorted[:-1]])
    sc = scores[order]
    if code == 0:
        merged = np.maximum.reduceat(sc, start)
    else:
        merged = np.add.reduceat(sc, start)
        if code == 2:
            merged = merged / np.diff(np.r_[start, len(sc)]).astype(np.float32)
    mu, mi = key_sorted[start] // n_items, key_sorted[start] % n_items
    if rerank is not None:
        ru, rv = rerank
        merged = np.einsum("ij,ij->i", ru[mu], rv[mi])
    o = np.lexsort((-merged, mu))
    mu, mi, merged = mu[o], mi[o], merged[o]
    first = np.searchsorted(mu, np.arange(n_users))
    keep = np.arange(len(mu)) - first[mu] < top_k
    return mu[keep].astype(np.int32), mi[keep].astype(np.int32), merged[keep].astype(np.float32)


def agreement(a, b, n_users):
    sa, sb = [set() for _ in range(n_users)], [set() for _ in range(n_users)]
    for u, i in zip(a[0].tolist(), a[1].tolist()):
        sa[u].add(i)
    for u, i in zip(b[0].tolist(), b[1].tolist()):
        sb[u].add(i)
    return sum(x == y for x, y in zip(sa, sb)) / n_users


def main():
    n_users = int(sys.argv[1]) if len(sys.argv) > 1 else 1000 if QUICK else 4000
    n_items = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    ip, ix, _ = generate(n_users=n_users, n_items=n_items, n_interactions=n_users * 40, seed=3)
    rng = np.random.default_rng(0)
    widths = [64, 32, 48]
    users_f = [rng.normal(size=(n_users, k)).astype(np.float32) for k in widths]
    items_f = [rng.normal(size=(n_items, k)).astype(np.float32) for k in widths]
    ru = rng.normal(size=(n_users, 32)).astype(np.float32)
    rv = rng.normal(size=(n_items, 32)).astype(np.float32)
    print(f"{n_users} users x {n_items} items, retrievers {widths}, reranker 32, top_k {TOP_K}, "
          f"retrieve_k {RETRIEVE_K}, {len(ix)} excluded")
    print(f"{'merge':<8}{'rerank':>7}{'ours s':>9}{'numpy s':>9}{'ratio':>8}{'same sets':>11}")
    for code, name in ((1, "sum"), (0, "max"), (2, "mean")):
        for rerank in (False, True):
            extra = (ru, rv, n_items, 32) if rerank else ()
            t_ours, got = timed(lambda: _tolvex.pipeline_batch_recommend(
                users_f, items_f, n_users, [n_items] * 3, widths, TOP_K, RETRIEVE_K, code, ip, ix, *extra), 3)
            t_np, want = timed(lambda: numpy_pipeline(users_f, items_f, ip, ix, TOP_K, RETRIEVE_K, code,
                                                        (ru, rv) if rerank else None), 1)
            print(f"{name:<8}{'yes' if rerank else 'no':>7}{t_ours:>9.3f}{t_np:>9.3f}{t_np / t_ours:>7.1f}x"
                  f"{agreement(got, want, n_users):>11.4f}", flush=True)
            ratio(f"merge {name}{' + rerank' if rerank else ''}", t_ours, t_np, "NumPy reference")


if __name__ == "__main__":
    main()
