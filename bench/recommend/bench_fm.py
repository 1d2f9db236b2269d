"""Factorization machines: fit and predict times and the logistic loss reached, beside scikit-learn's
LogisticRegression on the same one-hot rows (a linear model: it cannot see pairwise effects).

    python bench/recommend/bench_fm.py              # 200,000 rows of 8 active features out of 1,000
    python bench/recommend/bench_fm.py 1000000      # another row count

The labels come from a planted factorization machine (bias, weights and rank-4 pairwise factors) with
Bernoulli noise; 20% of the rows are held out. The loss is computed by one NumPy evaluator for both
models from their predicted probabilities; the Bayes loss of the planted model is printed as a floor.
"""
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import timed  # noqa: E402
from benchkit import QUICK, peer, ratio  # noqa: E402

N_FEATURES, ACTIVE, RANK = 1_000, 8, 4


def generate(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    ix = np.sort(np.stack([rng.choice(N_FEATURES, ACTIVE, replace=False) for _ in range(n_rows)]), axis=1)
    ip = np.arange(0, (n_rows + 1) * ACTIVE, ACTIVE, dtype=np.int64)
    w = rng.normal(0, 0.3, N_FEATURES)
    v = rng.normal(0, 0.6, (N_FEATURES, RANK))
    s_v = v[ix].sum(axis=1)
    inter = 0.5 * ((s_v ** 2).sum(axis=1) - (v[ix] ** 2).sum(axis=(1, 2)))
    p = 1.0 / (1.0 + np.exp(-(w[ix].sum(axis=1) + inter)))
    y = (rng.random(n_rows) < p).astype(np.float32)
    return ip, ix.ravel().astype(np.int32), y, p


def logloss(y, p):
    p = np.clip(p.astype(np.float64), 1e-7, 1 - 1e-7)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000 if QUICK else 200_000
    ip, ix, y, p_true = generate(n_rows)
    n_train = n_rows * 4 // 5
    tr_ip, tr_ix, tr_y = ip[:n_train + 1], ix[:n_train * ACTIVE], y[:n_train]
    te_ip, te_ix, te_y = ip[n_train:] - ip[n_train], ix[n_train * ACTIVE:], y[n_train:]
    n_test = n_rows - n_train
    print(f"rows {n_rows} (test {n_test}), features {N_FEATURES}, {ACTIVE} active per row;"
          f" Bayes test loss {logloss(te_y, p_true[n_train:]):.4f}")
    print(f"{'model':<26}{'fit s':>8}{'predict s':>11}{'test loss':>11}{'train loss':>12}")
    fits = {}
    for factors, epochs in ((4, 10), (16, 10)):
        t_fit, (w0, w, v) = timed(lambda: _tolvex.fm_fit(tr_ip, tr_ix, tr_y, n_train, N_FEATURES, factors, 0.02,
                                                         0.01, epochs, 42, False))
        t_pred, p_te = timed(lambda: _tolvex.fm_predict(te_ip, te_ix, w0, w, v, factors, n_test))
        p_tr = _tolvex.fm_predict(tr_ip, tr_ix, w0, w, v, factors, n_train)
        fits[factors] = (t_fit, t_pred)
        print(f"{f'fm_fit f={factors} x{epochs}':<26}{t_fit:>8.2f}{t_pred:>11.3f}{logloss(te_y, p_te):>11.4f}"
              f"{logloss(tr_y, p_tr):>12.4f}", flush=True)
    if peer("sklearn", "scikit-learn") is None:
        return
    from sklearn.linear_model import LogisticRegression
    x_tr = sp.csr_matrix((np.ones(len(tr_ix)), tr_ix, tr_ip), shape=(n_train, N_FEATURES))
    x_te = sp.csr_matrix((np.ones(len(te_ix)), te_ix, te_ip), shape=(n_test, N_FEATURES))
    t_fit, lr = timed(lambda: LogisticRegression(C=10.0, max_iter=200).fit(x_tr, tr_y))
    t_pred, p_te = timed(lambda: lr.predict_proba(x_te)[:, 1])
    print(f"{'sklearn LogisticRegression':<26}{t_fit:>8.2f}{t_pred:>11.3f}{logloss(te_y, p_te):>11.4f}"
          f"{logloss(tr_y, lr.predict_proba(x_tr)[:, 1]):>12.4f}")
    ratio(f"{n_rows} rows fm_fit f=4 (a richer model)", fits[4][0], t_fit, "sklearn LogisticRegression fit")
    ratio(f"{n_rows} rows fm_predict f=4", fits[4][1], t_pred, "sklearn predict_proba")


if __name__ == "__main__":
    main()
