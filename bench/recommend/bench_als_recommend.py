"""Recommend-only timing on the generated set: all-users top 10 with the training items excluded,
`als_recommend_all` against implicit's batch `recommend` on the same random factors (no training).

    PYTHONPATH=build/dev python3 bench/recommend/bench_als_recommend.py [factors ...]
"""
import sys
import time
from pathlib import Path

import numpy as np

import _tolvex
BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import generate_matrix  # noqa: E402
from benchkit import QUICK, peer, ratio  # noqa: E402


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    import warnings
    warnings.filterwarnings("ignore", message="OpenBLAS is configured")
    if peer("implicit") is None or peer("threadpoolctl") is None:
        return
    # as in bench_als.py: single-threaded BLAS for implicit (on this machine its batch recommend is
    # slower with a threaded BLAS, which competes with its own thread pool)
    from threadpoolctl import threadpool_limits
    threadpool_limits(1, "blas")
    from implicit.cpu.als import AlternatingLeastSquares
    train = generate_matrix()
    n_users, n_items = train.shape
    ip, ix = train.indptr.astype(np.int64), train.indices.astype(np.int32)
    users = np.arange(n_users)
    print(f"{'f':>4}{'ours s':>9}{'implicit s':>11}{'speedup':>9}")
    for f in [int(a) for a in sys.argv[1:]] or [64]:
        rng = np.random.default_rng(f)
        uf = (rng.standard_normal((n_users, f)) * 0.1).astype(np.float32)
        vf = (rng.standard_normal((n_items, f)) * 0.1).astype(np.float32)
        model = AlternatingLeastSquares(factors=f)
        model.user_factors, model.item_factors = uf, vf
        t_ours = best_of(lambda: _tolvex.als_recommend_all(uf, vf, 10, ip, ix))
        t_impl = best_of(lambda: model.recommend(users, train, N=10, filter_already_liked_items=True), 1 if QUICK else 3)
        print(f"{f:>4}{t_ours:>9.3f}{t_impl:>11.3f}{t_impl / t_ours:>8.2f}x", flush=True)
        ratio(f"synthetic f={f} als_recommend_all", t_ours, t_impl, "implicit recommend")


if __name__ == "__main__":
    main()
