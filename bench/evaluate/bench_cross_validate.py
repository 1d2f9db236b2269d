"""An ALS cross-validation grid against the same work done from Python: `implicit`'s ALS (PyPI, CPU)
trained per configuration and fold plus a NumPy loop computing precision, recall, NDCG and hit rate
at 10 over the distinct test users (training items excluded).

    python bench/evaluate/bench_cross_validate.py

Data: the anonymous-msweb visits (32,711 users, 285 areas, 98,654 visits). Grid: factors 32/64 x
regularization 0.1/1.0 (4 configurations; 2 at quick sizes, factors 32 only), 3 folds, 10 iterations, conjugate gradient with 3 steps.
Both sides use the same seeded folds. Note: implicit weights an interaction by alpha*r where this
module uses 1 + alpha*r, so the quality figures differ slightly by construction. Many msweb users have
all their visits in one test fold and score every item 0: the order among those equal scores is free
and moves NDCG a little (the NumPy loop keeps id order).
"""
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from bench_als import load_msweb  # noqa: E402
from benchkit import QUICK, peer, ratio  # noqa: E402
from oracles.cv_ref import fold_bounds, fold_permutation  # noqa: E402

FACTORS, REGS = [32] if QUICK else [32, 64], [0.1, 1.0]
ALPHA, ITERS, CG, N_FOLDS, K, FOLD_SEED = 2.0, 10, 3, 3, 10, 17


def grid():
    return [(f, r) for f in FACTORS for r in REGS]


def ours(users, items, values, n_users, n_items):
    g = grid()
    c = len(g)
    return _tolvex.cross_validate_als(users, items, values, n_users, n_items, [f for f, _ in g], [r for _, r in g],
                                      [ALPHA] * c, [ITERS] * c, [False] * c, [1] * c, [CG] * c, [False] * c, [42] * c,
                                      N_FOLDS, K, "ndcg", FOLD_SEED, False)


def numpy_metrics(uf, vf, train, test_users, test_items, k):
    """Mean (precision, recall, ndcg, hr) over distinct test users; scores in blocks of 4096 users."""
    order = np.argsort(test_users, kind="stable")
    tu, ti = test_users[order], test_items[order]
    users, starts = np.unique(tu, return_index=True)
    ends = np.append(starts[1:], len(tu))
    disc = 1.0 / np.log2(np.arange(k) + 2.0)
    total = np.zeros(4)
    for b in range(0, len(users), 4096):
        ub = users[b:b + 4096]
        s = uf[ub] @ vf.T
        rows = train[ub]
        s[np.repeat(np.arange(len(ub)), np.diff(rows.indptr)), rows.indices] = -np.inf
        # a stable sort: equal scores (users without training rows score every item 0) in id order
        top = np.argsort(-s, axis=1, kind="stable")[:, :k]
        valid = np.isfinite(np.take_along_axis(s, top, 1))
        for j, u in enumerate(ub):
            rel = set(ti[starts[b + j]:ends[b + j]].tolist())
            pred = top[j][valid[j]]
            hit = np.array([p in rel for p in pred.tolist()], bool)
            h = hit.sum()
            idcg = disc[:min(len(rel), len(pred))].sum()
            total += [h / k, h / len(rel), (disc[:len(pred)][hit].sum() / idcg) if idcg else 0.0, float(h > 0)]
    return total / max(len(users), 1)


def python_grid(users, items, values, n_users, n_items):
    from implicit.cpu.als import AlternatingLeastSquares
    users, items, values = np.asarray(users), np.asarray(items), np.asarray(values, np.float32)
    perm = np.array(fold_permutation(len(users), FOLD_SEED))
    means = []
    for f, r in grid():
        folds = []
        for b, e in fold_bounds(len(users), N_FOLDS):
            test = perm[b:e]
            train_idx = np.concatenate([perm[:b], perm[e:]])
            train = sp.csr_matrix((values[train_idx], (users[train_idx], items[train_idx])),
                                  shape=(n_users, n_items), dtype=np.float32)
            model = AlternatingLeastSquares(factors=f, regularization=r, alpha=ALPHA, iterations=ITERS, use_cg=True,
                                            random_state=42)
            model.cg_steps = CG
            model.fit(train, show_progress=False)
            folds.append(numpy_metrics(model.user_factors, model.item_factors, train, users[test], items[test], K))
        means.append(np.mean(folds, axis=0))
    best = int(np.argmax([m[2] for m in means]))
    return best, float(means[best][2])


def main():
    if peer("implicit") is None or peer("threadpoolctl") is None:
        return
    from threadpoolctl import threadpool_limits
    threadpool_limits(1, "blas")
    m = load_msweb()
    if m is None:
        return
    m = m.tocoo()
    args = (m.row.astype(np.int32).tolist(), m.col.astype(np.int32).tolist(), m.data.astype(np.float32).tolist(),
            m.shape[0], m.shape[1])
    t0 = time.perf_counter()
    best, score = ours(*args)[:2]
    t_ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    p_best, p_score = python_grid(*args)
    t_py = time.perf_counter() - t0
    print(f"msweb, {len(grid())} configurations x {N_FOLDS} folds, k={K}")
    print(f"{'':<28}{'time s':>9}{'best':>6}{'ndcg@10':>10}")
    print(f"{'cross_validate_als':<28}{t_ours:>9.2f}{best:>6}{score:>10.4f}")
    print(f"{'implicit + NumPy metrics':<28}{t_py:>9.2f}{p_best:>6}{p_score:>10.4f}")
    print(f"speedup {t_py / t_ours:.2f}x")
    ratio(f"msweb cross_validate_als {len(grid())} x {N_FOLDS} folds", t_ours, t_py, "implicit + NumPy metrics")


if __name__ == "__main__":
    main()
