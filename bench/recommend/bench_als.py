"""Implicit ALS against the `implicit` package (PyPI, CPU solvers) on the anonymous-msweb visits and
on a generated set of 100,000 users x 20,000 items with 5 million interactions (bench/gen_implicit.py).

    python bench/recommend/bench_als.py              # both sets
    python bench/recommend/bench_als.py msweb        # one set
    python bench/recommend/bench_als.py synthetic 64 # one set, one factor count

For each set 20% of every user's interactions (at least one, for users with two or more) are held
out. Both libraries train on the rest with the same factors, regularization, alpha and 15 iterations,
with all threads, conjugate gradient (3 steps each) and Cholesky; precision@10 on the held-out items is
computed by one evaluator from each model's factors (top 10 by dot product, training items excluded).
Then all-users top-10 with the training items excluded: `als_recommend_all` against implicit's batch
`recommend` on its own factors. Note: implicit weights an interaction by alpha*r where this module uses
1 + alpha*r.
"""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from benchkit import QUICK, data_file, peer, ratio  # noqa: E402
from gen_implicit import generate  # noqa: E402
from msweb import read_msweb  # noqa: E402

REG, ALPHA, ITERS, CG_STEPS = 50.0, 2.0, 15, 3


def load_msweb():
    """The users x areas visit matrix, or None (after one line) when the data set is missing."""
    path = data_file("anonymous-msweb.data.gz")
    if path is None:
        return None
    users, cols, _ = read_msweb(path)
    m = sp.csr_matrix((np.ones(len(users), np.float32), (users, cols)))
    m.sum_duplicates()
    return m


def split(m, frac=0.2, seed=1):
    """Holds out frac of every user's entries (at least one for users with two or more)."""
    rng = np.random.default_rng(seed)
    m = m.tocsr()
    counts = np.diff(m.indptr)
    users = np.repeat(np.arange(m.shape[0]), counts)
    r = rng.random(len(users))
    order = np.lexsort((r, users))
    rank = np.empty(len(users), np.int64)
    rank[order] = np.arange(len(users)) - np.repeat(m.indptr[:-1], counts)
    n_test = np.where(counts >= 2, np.maximum(1, np.round(frac * counts)), 0).astype(np.int64)
    test = rank < n_test[users]
    coo = m.tocoo()
    train = sp.csr_matrix((coo.data[~test], (coo.row[~test], coo.col[~test])), shape=m.shape, dtype=np.float32)
    held = sp.csr_matrix((coo.data[test], (coo.row[test], coo.col[test])), shape=m.shape, dtype=np.float32)
    train.sort_indices()
    return train, held


def precision_at_10(user_f, item_f, train, held):
    """One evaluator for every model: top 10 by dot product with the training items excluded."""
    ip, ix = train.indptr.astype(np.int64), train.indices.astype(np.int32)
    users, items, _ = _tolvex.als_recommend_all(np.ascontiguousarray(user_f, np.float32),
                                                np.ascontiguousarray(item_f, np.float32), 10, ip, ix)
    hit = np.asarray(held[users.copy(), items.copy()]).ravel() != 0
    hits = np.bincount(users, weights=hit, minlength=train.shape[0])
    evaluated = np.diff(held.indptr) > 0
    return float((hits[evaluated] / 10.0).mean())


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def fit_ours(train, factors, cholesky):
    ip, ix, d = train.indptr.astype(np.int64), train.indices.astype(np.int32), train.data.astype(np.float32)
    return _tolvex.als_fit_implicit(ip, ix, d, train.shape[0], train.shape[1], factors, REG, ALPHA, ITERS, 42, False,
                                    cg_iters=CG_STEPS, use_cholesky=cholesky)


def fit_implicit(train, factors, cholesky):
    from implicit.cpu.als import AlternatingLeastSquares
    model = AlternatingLeastSquares(factors=factors, regularization=REG, alpha=ALPHA, iterations=ITERS,
                                    use_cg=not cholesky, random_state=42)
    model.cg_steps = CG_STEPS
    model.fit(train, show_progress=False)
    return model


def main():
    if peer("implicit") is None or peer("threadpoolctl") is None:
        return
    # implicit asks for a single-threaded BLAS (it parallelises over rows itself)
    from threadpoolctl import threadpool_limits
    threadpool_limits(1, "blas")
    wanted = [a for a in sys.argv[1:] if not a.isdigit()]
    factor_list = [int(a) for a in sys.argv[1:] if a.isdigit()] or ([64] if QUICK else [64, 128])
    sets = []
    if not wanted or "msweb" in wanted:
        sets.append(("msweb", load_msweb))
    if not wanted or "synthetic" in wanted:
        sets.append(("synthetic", generate_matrix))
    print(f"{'set':<10}{'f':>4} {'solver':<9}{'ours s':>9}{'implicit s':>11}{'speedup':>9}"
          f"{'ours p@10':>11}{'impl p@10':>11}{'rel':>8}")
    for name, load in sets:
        m = load()
        if m is None:
            continue
        train, held = split(m)
        for factors in factor_list:
            # quick sizes: Cholesky (20 s and more for each library) on the small set only
            for cholesky in (False,) if QUICK and name == "synthetic" else (False, True):
                t_ours, (uf, vf) = timed(lambda: fit_ours(train, factors, cholesky))
                t_impl, model = timed(lambda: fit_implicit(train, factors, cholesky))
                p_ours = precision_at_10(uf, vf, train, held)
                p_impl = precision_at_10(model.user_factors, model.item_factors, train, held)
                solver = "cholesky" if cholesky else f"cg({CG_STEPS})"
                print(f"{name:<10}{factors:>4} {solver:<9}{t_ours:>9.2f}{t_impl:>11.2f}{t_impl / t_ours:>8.2f}x"
                      f"{p_ours:>11.4f}{p_impl:>11.4f}{(p_ours / p_impl - 1) * 100 if p_impl else 0:>7.1f}%",
                      flush=True)
                ratio(f"{name} f={factors} als_fit_implicit {solver}", t_ours, t_impl, "implicit ALS")
                # quick sizes: the generated set's all-users query is bench_als_recommend's row
                if not cholesky and not (QUICK and name == "synthetic"):
                    ip, ix = train.indptr.astype(np.int64), train.indices.astype(np.int32)
                    t_rec_ours, _ = timed(lambda: _tolvex.als_recommend_all(uf, vf, 10, ip, ix))
                    all_users = np.arange(train.shape[0])
                    t_rec_impl, _ = timed(lambda: model.recommend(all_users, train, N=10,
                                                                  filter_already_liked_items=True))
                    print(f"{name + ' recommend all top 10':<28}{factors:>4}{t_rec_ours:>9.3f}{t_rec_impl:>11.3f}"
                          f"{t_rec_impl / t_rec_ours:>8.2f}x", flush=True)
                    ratio(f"{name} f={factors} als_recommend_all", t_rec_ours, t_rec_impl, "implicit recommend")


def generate_matrix():
    """The generated set, cached in the temp folder (generation takes some seconds)."""
    cache = Path(tempfile.gettempdir()) / "tolvex_bench_implicit_100k_20k_5m_seed0.npz"
    if cache.exists():
        z = np.load(cache)
        ip, ix, d = z["indptr"], z["indices"], z["data"]
    else:
        ip, ix, d = generate()
        np.savez(cache, indptr=ip, indices=ix, data=d)
    return sp.csr_matrix((d, ix, ip), shape=(len(ip) - 1, 20_000))


if __name__ == "__main__":
    main()
