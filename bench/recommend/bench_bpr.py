"""BPR against the `implicit` package's CPU trainer (implicit.cpu.bpr.BayesianPersonalizedRanking) on
the anonymous-msweb visits and on the generated set of bench/gen_implicit.py (100,000 users x 20,000
items, 5 million interactions).

    python bench/recommend/bench_bpr.py              # both sets
    python bench/recommend/bench_bpr.py msweb 64     # one set, one factor count

Both train on the same 80% split of every user's items (bench_als.split) with the same factors,
learning rate, regularization and epochs, on all threads; precision@10 on the held-out items comes
from one evaluator for both models (top 10 by dot product, training items excluded).
"""
import sys
from pathlib import Path

import numpy as np

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import generate_matrix, load_msweb, precision_at_10, split, timed  # noqa: E402
from benchkit import QUICK, peer, ratio  # noqa: E402

LR, REG = 0.05, 0.01
EPOCHS = {"msweb": 100, "synthetic": 5 if QUICK else 30}


def fit_ours(train, factors, epochs):
    ip, ix = train.indptr.astype(np.int64), train.indices.astype(np.int32)
    return _tolvex.bpr_fit_implicit(ip, ix, train.shape[0], train.shape[1], factors, LR, REG, epochs, 42, False)


def fit_implicit(train, factors, epochs):
    from implicit.cpu.bpr import BayesianPersonalizedRanking
    model = BayesianPersonalizedRanking(factors=factors, learning_rate=LR, regularization=REG, iterations=epochs,
                                        random_state=42)
    model.fit(train, show_progress=False)
    return model


def main():
    if peer("implicit") is None:
        return
    wanted = [a for a in sys.argv[1:] if not a.isdigit()]
    factor_list = [int(a) for a in sys.argv[1:] if a.isdigit()] or ([32] if QUICK else [32, 64, 128])
    sets = [(n, f) for n, f in (("msweb", load_msweb), ("synthetic", generate_matrix)) if not wanted or n in wanted]
    print(f"{'set':<10}{'f':>4}{'epochs':>7}{'ours s':>9}{'implicit s':>11}{'speedup':>9}"
          f"{'ours p@10':>11}{'impl p@10':>11}")
    for name, load in sets:
        m = load()
        if m is None:
            continue
        train, held = split(m)
        epochs = EPOCHS[name]
        for factors in factor_list:
            t_ours, (uf, vf) = timed(lambda: fit_ours(train, factors, epochs))
            t_impl, model = timed(lambda: fit_implicit(train, factors, epochs))
            p_ours = precision_at_10(uf, vf, train, held)
            p_impl = precision_at_10(model.user_factors, model.item_factors, train, held)
            print(f"{name:<10}{factors:>4}{epochs:>7}{t_ours:>9.2f}{t_impl:>11.2f}{t_impl / t_ours:>8.2f}x"
                  f"{p_ours:>11.4f}{p_impl:>11.4f}", flush=True)
            ratio(f"{name} f={factors} bpr_fit_implicit", t_ours, t_impl, "implicit BPR")


if __name__ == "__main__":
    main()
