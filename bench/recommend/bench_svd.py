"""SVD and SVD++ against scikit-surprise (surprise.SVD, surprise.SVDpp) on generated star ratings, and the
all-users top-10 query against NumPy.

    python bench/recommend/bench_svd.py            # SVD on 100k and 1M ratings, SVD++ on 100k, the queries
    python bench/recommend/bench_svd.py small      # the smallest sets only

Ratings: a biased rank-8 model plus noise, rounded to 1..5 stars, over a Zipf-like item popularity;
80% of the ratings train, 20% test. Both libraries train with the same factors, learning rate,
regularization and epochs (surprise's defaults: lr 0.005, reg 0.02, 20 epochs); the RMSE on the test
ratings uses every model's own parameters, predictions clipped to 1..5 for both (as surprise does).
surprise trains on one thread; ours on all.
"""
import sys
import time
from pathlib import Path

import numpy as np

import _tolvex

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchkit import QUICK, peer, ratio  # noqa: E402

LR, REG = 0.005, 0.02


def generate(n_users, n_items, n_ratings, seed=0, rank=8):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n_users, rank)) / np.sqrt(rank)
    q = rng.normal(size=(n_items, rank))
    bu, bi = rng.normal(size=n_users) * 0.4, rng.normal(size=n_items) * 0.6
    pop = 1.0 / np.arange(1, n_items + 1) ** 0.8
    pop = pop[rng.permutation(n_items)] / pop.sum()
    u = rng.integers(0, n_users, n_ratings)
    i = rng.choice(n_items, n_ratings, p=pop)
    key = np.unique(u * n_items + i)
    u, i = key // n_items, key % n_items
    r = 3.6 + bu[u] + bi[i] + np.einsum("ij,ij->i", p[u], q[i]) + rng.normal(size=len(u)) * 0.5
    r = np.clip(np.rint(r), 1, 5).astype(np.float32)
    test = rng.random(len(u)) < 0.2
    return (u[~test], i[~test], r[~test]), (u[test], i[test], r[test])


def csr(u, i, r, n_users):
    order = np.lexsort((i, u))
    indptr = np.zeros(n_users + 1, np.int64)
    np.add.at(indptr, u + 1, 1)
    return np.cumsum(indptr), i[order].astype(np.int32), r[order]


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def rmse(pred, r):
    return float(np.sqrt(np.mean((np.clip(pred, 1, 5) - r) ** 2)))


def ours(kind, train, test, n_users, n_items, factors, epochs):
    ip, ix, d = csr(*train, n_users)
    fn = _tolvex.svd_fit if kind == "svd" else _tolvex.svdpp_fit
    t, out = timed(lambda: fn(ip, ix, d, n_users, n_items, factors, LR, REG, epochs, 42, False))
    p, q, bu, bi, mu = out[0], out[1], out[-3], out[-2], out[-1]
    if kind == "svdpp":
        y = out[2]
        counts = np.diff(ip)
        sums = np.add.reduceat(y[ix], ip[:-1], axis=0) if len(ix) else np.zeros_like(p)
        sums[counts == 0] = 0
        p = p + sums / np.sqrt(np.maximum(counts, 1))[:, None]
    tu, ti, tr = test
    return t, rmse(mu + bu[tu] + bi[ti] + np.einsum("ij,ij->i", p[tu], q[ti]), tr)


def surprise(kind, train, test, factors, epochs):
    import pandas as pd
    from surprise import SVD, SVDpp, Dataset, Reader
    df = pd.DataFrame({"u": train[0], "i": train[1], "r": train[2]})
    trainset = Dataset.load_from_df(df, Reader(rating_scale=(1, 5))).build_full_trainset()
    cls = SVD if kind == "svd" else SVDpp
    algo = cls(n_factors=factors, n_epochs=epochs, lr_all=LR, reg_all=REG, random_state=42)
    t, _ = timed(lambda: algo.fit(trainset))
    pred = np.array([algo.predict(u, i).est for u, i in zip(test[0], test[1])])
    return t, rmse(pred, test[2])


def bench_fit(sets):
    print(f"{'model':<7}{'ratings':>9}{'f':>4}{'ep':>4}{'ours s':>9}{'surprise s':>12}{'speedup':>9}"
          f"{'ours RMSE':>11}{'surp RMSE':>11}")
    for kind, n_users, n_items, n_ratings, factors, epochs in sets:
        train, test = generate(n_users, n_items, n_ratings)
        t_o, e_o = ours(kind, train, test, n_users, n_items, factors, epochs)
        t_s, e_s = surprise(kind, train, test, factors, epochs)
        print(f"{kind:<7}{len(train[0]):>9}{factors:>4}{epochs:>4}{t_o:>9.2f}{t_s:>12.2f}{t_s / t_o:>8.1f}x"
              f"{e_o:>11.4f}{e_s:>11.4f}", flush=True)
        ratio(f"{kind}_fit {len(train[0])} ratings f={factors}", t_o, t_s, f"surprise {kind.upper().replace('PP', 'pp')}")


def bench_recommend(n_users, n_items, factors, n=10):
    rng = np.random.default_rng(1)
    p = rng.normal(size=(n_users, factors)).astype(np.float32)
    q = rng.normal(size=(n_items, factors)).astype(np.float32)
    bu, bi = rng.normal(size=n_users).astype(np.float32), rng.normal(size=n_items).astype(np.float32)
    seen = rng.integers(0, n_items, size=(n_users, 20)).astype(np.int32)
    ip = np.arange(0, 20 * n_users + 1, 20, dtype=np.int64)
    t_o, (users, items, _) = timed(lambda: _tolvex.svd_recommend_all(p.ravel(), q.ravel(), bu, bi, 3.5, n, ip,
                                                                     seen.ravel()))

    def numpy_top():
        out = []
        for s in range(0, n_users, 2048):
            sc = p[s:s + 2048] @ q.T + bi + bu[s:s + 2048, None] + np.float32(3.5)
            np.put_along_axis(sc, seen[s:s + 2048], -np.inf, axis=1)
            top = np.argpartition(-sc, n, axis=1)[:, :n]
            order = np.argsort(-np.take_along_axis(sc, top, 1), axis=1)
            out.append(np.take_along_axis(top, order, 1))
        return np.concatenate(out)

    t_n, want = timed(numpy_top)
    agree = np.mean(items.reshape(n_users, n) == want)
    print(f"all-users top-{n}: {n_users} users x {n_items} items, f={factors}: ours {t_o:.3f}s, NumPy "
          f"{t_n:.3f}s ({t_n / t_o:.1f}x); same items at the same rank: {agree:.4f}", flush=True)
    ratio(f"svd_recommend_all {n_users} x {n_items}", t_o, t_n, "NumPy")


def main():
    small = "small" in sys.argv[1:] or QUICK
    if peer("surprise", "scikit-surprise") is None:
        return
    sets = [("svd", 943, 1682, 125_000, 100, 20), ("svdpp", 943, 1682, 125_000, 20, 20)]
    if QUICK:  # scikit-surprise's SVD++ takes about a minute on the set above
        sets[1] = ("svdpp", 500, 800, 37_500, 20, 20)
    if not small:
        sets.insert(1, ("svd", 6040, 3706, 1_250_000, 100, 20))
    bench_fit(sets)
    bench_recommend(6040 if small else 50_000, 3706 if small else 20_000, 64)


if __name__ == "__main__":
    main()
