"""LightGCN beside a NumPy/SciPy reference of the same model (sparse normalised adjacency, vectorised
BPR sampling and gradients, Adam), on the anonymous-msweb visits and on a generated set.

    python bench/recommend/bench_lightgcn.py              # both sets
    python bench/recommend/bench_lightgcn.py msweb        # one set

For each set 20% of every user's interactions are held out (bench_als.split). Both sides train the
same factors, layers, learning rate, L2 and epoch count; precision@10 on the held-out items comes
from one evaluator on the propagated embeddings (top 10 by dot product, training items excluded).
Rows: time of a whole run and per epoch, and the time of one propagation (reference: measured; ours:
from the epoch time with K layers minus the epoch time without layers, halved, as an epoch runs two).
"""
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import load_msweb, precision_at_10, split  # noqa: E402
from bench_prefixspan import timed  # noqa: E402
from benchkit import QUICK, ratio  # noqa: E402
from gen_implicit import generate  # noqa: E402

F32 = np.float32
FACTORS, LAYERS, LR, LAM = 64, 3, 0.01, 1e-4


class Reference:
    """LightGCN in NumPy/SciPy, float32: the same propagation, loss, gradients and Adam."""

    def __init__(self, train, k_layers):
        self.a = train.tocsr().astype(F32)
        self.a.data[:] = 1.0
        du = np.asarray(self.a.sum(axis=1)).ravel()
        di = np.asarray(self.a.sum(axis=0)).ravel()
        wu = np.where(du > 0, 1.0 / np.sqrt(np.maximum(du, 1)), 0).astype(F32)
        wi = np.where(di > 0, 1.0 / np.sqrt(np.maximum(di, 1)), 0).astype(F32)
        self.norm = sp.diags(wu) @ self.a @ sp.diags(wi)
        self.norm = self.norm.tocsr().astype(F32)
        self.norm_t = self.norm.T.tocsr()
        self.k = k_layers

    def propagate(self, xu, xi):
        acc_u, acc_i, cu, ci = xu.copy(), xi.copy(), xu, xi
        for _ in range(self.k):
            cu, ci = self.norm @ ci, self.norm_t @ cu
            acc_u += cu
            acc_i += ci
        s = F32(1.0 / (self.k + 1))
        return acc_u * s, acc_i * s

    def train(self, factors, lr, lam, epochs, seed):
        rng = np.random.default_rng(seed)
        n_users, n_items = self.a.shape
        scale = F32(np.sqrt(1.0 / factors) * 0.1)
        eu = (rng.uniform(-1, 1, (n_users, factors)) * scale).astype(F32)
        ei = (rng.uniform(-1, 1, (n_items, factors)) * scale).astype(F32)
        m = [np.zeros_like(eu), np.zeros_like(ei)]
        v = [np.zeros_like(eu), np.zeros_like(ei)]
        deg = np.diff(self.a.indptr)
        users = np.flatnonzero(deg > 0)
        for it in range(epochs):
            pu, pi = self.propagate(eu, ei)
            pos = self.a.indices[self.a.indptr[users] + rng.integers(0, deg[users])]
            neg = rng.integers(0, n_items, len(users))
            for _ in range(10):  # redraw negatives the user holds
                held = np.asarray(self.a[users, neg]).ravel() != 0
                if not held.any():
                    break
                neg[held] = rng.integers(0, n_items, held.sum())
            diff = pi[pos] - pi[neg]
            s = np.einsum("ij,ij->i", pu[users], diff)
            g = (-1.0 / (1.0 + np.exp(s))).astype(F32)  # sigmoid(s) - 1
            gu = np.zeros_like(eu)
            gu[users] = diff * g[:, None]
            to_items = sp.csr_matrix((np.concatenate([g, -g]), (np.concatenate([pos, neg]), np.tile(users, 2))),
                                     shape=(n_items, n_users), dtype=F32)
            gi = to_items @ pu
            hu, hi = self.propagate(gu, gi)
            t = it + 1
            step = F32(np.sqrt(1 - 0.999 ** t) * lr / (1 - 0.9 ** t))
            for k, (p, h) in enumerate(((eu, hu), (ei, hi))):
                gr = p * F32(lam) + h
                m[k] = m[k] * F32(0.9) + gr * F32(0.1)
                v[k] = v[k] * F32(0.999) + gr * gr * F32(0.001)
                p -= m[k] * step / (np.sqrt(v[k]) + F32(1e-8))
        return eu, ei


def ours(train, k_layers, epochs, seed=42):
    t = train.T.tocsr()
    t.sort_indices()
    return _tolvex.lightgcn_fit(train.indptr.astype(np.int64), train.indices.astype(np.int32),
                                t.indptr.astype(np.int64), t.indices.astype(np.int32), train.shape[0], train.shape[1],
                                FACTORS, k_layers, LR, LAM, epochs, seed, False)


def bench(name, m, epochs):
    train, held = split(m)
    train.sort_indices()
    ref = Reference(train, LAYERS)
    t_ours, (eu, ei) = timed(lambda: ours(train, LAYERS, epochs), 1)
    t_ref, (ru, ri) = timed(lambda: ref.train(FACTORS, LR, LAM, epochs, 42), 1)
    p_ours = precision_at_10(*ref.propagate(eu, ei), train, held)
    p_ref = precision_at_10(*ref.propagate(ru, ri), train, held)
    # one propagation: the reference measured directly, ours from epochs with and without layers
    t_prop_ref, _ = timed(lambda: ref.propagate(eu, ei), 3)
    few = 5
    t_k, _ = timed(lambda: ours(train, LAYERS, few + 1), 2)
    t_k1, _ = timed(lambda: ours(train, LAYERS, 1), 2)
    t_0, _ = timed(lambda: ours(train, 0, few + 1), 2)
    t_01, _ = timed(lambda: ours(train, 0, 1), 2)
    epoch_k, epoch_0 = (t_k - t_k1) / few, (t_0 - t_01) / few
    t_prop_ours = max(epoch_k - epoch_0, 1e-9) / 2
    print(f"{name:<10}{train.shape[0]:>8}{train.shape[1]:>7}{train.nnz:>9}{epochs:>7}"
          f"{t_ours:>9.2f}{t_ref:>9.2f}{t_ref / t_ours:>8.1f}x"
          f"{epoch_k * 1e3:>10.1f}{t_ref / epochs * 1e3:>10.1f}{t_ref / epochs / epoch_k:>8.1f}x"
          f"{t_prop_ours * 1e3:>9.2f}{t_prop_ref * 1e3:>9.2f}{t_prop_ref / t_prop_ours:>8.1f}x"
          f"{p_ours:>10.4f}{p_ref:>10.4f}", flush=True)
    ratio(f"{name} lightgcn_fit {epochs} epochs", t_ours, t_ref, "NumPy/SciPy reference")


def main():
    wanted = sys.argv[1:]
    print(f"factors {FACTORS}, layers {LAYERS}, lr {LR}, L2 {LAM}; times in s (run) and ms (epoch, propagation)")
    print(f"{'set':<10}{'users':>8}{'items':>7}{'nnz':>9}{'epochs':>7}{'ours':>9}{'ref':>9}{'ratio':>9}"
          f"{'ep ours':>10}{'ep ref':>10}{'ratio':>9}{'prop us':>9}{'prop ref':>9}{'ratio':>9}"
          f"{'p@10 us':>10}{'p@10 ref':>10}")
    if not wanted or "msweb" in wanted:
        m = load_msweb()
        if m is not None:
            bench("msweb", m, 50 if QUICK else 200)
    if not wanted or "synthetic" in wanted:
        ip, ix, d = generate(n_users=30_000, n_items=8_000, n_interactions=600_000, seed=1)
        bench("synthetic", sp.csr_matrix((d, ix, ip), shape=(len(ip) - 1, 8_000)), 10 if QUICK else 40)


if __name__ == "__main__":
    main()
