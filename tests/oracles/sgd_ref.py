"""Step-by-step float32 references of the sampling trainers (BPR, FPMC, factorization machines).

Each runs the T chunks of an epoch one after another, which is exactly what the module computes on a
pool of one thread (T = 1). Every arithmetic step is a float32 operation in the documented order;
exp and log come from the C library, as in the module.
"""
import ctypes
import ctypes.util

import numpy as np

from oracles.als_ref import xorshift64

MASK = (1 << 64) - 1
ZERO_STATE = 0x0BAD5EED
F = np.float32

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "logf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def expf(x):
    return F(_libm.expf(float(x)))


def logf(x):
    return F(_libm.logf(float(x)))


def nonzero(state):
    state &= MASK
    return state if state else ZERO_STATE


class Gen:
    """XorShift64 as the trainers use it: a nonzero start, next() returns the advanced state."""

    def __init__(self, state):
        self._g = xorshift64(nonzero(state))

    def next(self):
        return next(self._g)


def uniform(n_rows, factors, state, scale):
    """((m / 16777215) * 2 - 1) * scale in float32, m the low 24 bits of each draw, row-major."""
    g = Gen(state)
    m = np.array([g.next() & 0xFFFFFF for _ in range(n_rows * factors)], dtype=F)
    return (((m / F(16777215.0)) * F(2.0) + F(-1.0)) * F(scale)).astype(F).reshape(n_rows, factors)


def inv_sqrt(factors):
    with np.errstate(divide="ignore"):
        return F(1.0) / np.sqrt(F(factors))


def dot8(a, b):
    """Eight partial sums over full blocks of eight, the tail into the first, fixed final tree."""
    s = np.zeros(8, dtype=F)
    k = len(a)
    full = k - k % 8
    for c in range(0, full, 8):
        s = (s + a[c:c + 8] * b[c:c + 8]).astype(F)
    s0 = s[0]
    for c in range(full, k):
        s0 = F(s0 + F(a[c] * b[c]))
    return F(F(F(F(s0 + s[1]) + s[2]) + s[3]) + F(F(F(s[4] + s[5]) + s[6]) + s[7]))


def fast_sigmoid(x):
    x = F(x)
    return F(F(F(x * F(0.5)) / F(abs(x) + F(1.0))) + F(0.5))


def chunk_state(seed, c, e):
    return (seed + 100 * c + e) & MASK


def bpr(indptr, indices, n_users, n_items, factors, lr, reg, iterations, seed, threads=1):
    """(P, Q) of bpr_fit_implicit on a pool of `threads` threads, chunks run in order."""
    lr, reg = F(lr), F(reg)
    s = inv_sqrt(factors)
    p = uniform(n_users, factors, seed, s)
    q = uniform(n_items, factors, seed + 1, s)
    nnz = int(indptr[-1]) & MASK
    k_samples = nnz // threads
    for e in range(iterations):
        for c in range(threads if k_samples else 0):
            g = Gen(chunk_state(seed, c, e))
            for _ in range(k_samples):
                u = g.next() % n_users
                start, end = int(indptr[u]), int(indptr[u + 1])
                if start == end:
                    continue
                i = int(indices[start + g.next() % (end - start)])
                row = set(int(t) for t in indices[start:end])
                j = g.next() % n_items
                redraws = 0
                while redraws < 10 and j in row:
                    j = g.next() % n_items
                    redraws += 1
                pu, qi, qj = p[u].copy(), q[i].copy(), q[j].copy()
                x = F(dot8(pu, qi) - dot8(pu, qj))
                gr = F(F(1.0) - fast_sigmoid(x))
                a, b = F(gr * lr), F(reg * lr)
                p[u] = (pu + (qi - qj) * a) - b * pu
                q[i] = (qi + a * pu) - b * qi
                q[j] = (qj - a * pu) - b * qj
    return p, q


def fpmc(indptr, indices, n_users, n_items, factors, lr, reg, iterations, seed, threads=1):
    """(VUI, VIU, VIL, VLI) of fpmc_fit on a pool of `threads` threads, chunks run in order."""
    lr, reg = F(lr), F(reg)
    vui = uniform(n_users, factors, seed, 0.01)
    viu = uniform(n_items, factors, seed + 1, 0.01)
    vil = uniform(n_items, factors, seed + 2, 0.01)
    vli = uniform(n_items, factors, seed + 3, 0.01)
    rows = [[int(t) for t in indices[indptr[u]:indptr[u + 1]]] for u in range(n_users)]
    transitions = sum(max(len(r) - 1, 0) for r in rows)
    k_samples = transitions // threads + 1
    for e in range(iterations):
        for c in range(threads):
            g = Gen(chunk_state(seed, c, e))
            for _ in range(k_samples):
                u = g.next() % n_users
                row = rows[u]
                if len(row) < 2:
                    continue
                t = g.next() % (len(row) - 1)
                l, i = row[t], row[t + 1]
                j = g.next() % n_items
                redraws = 0
                while redraws < 10 and j in row:
                    j = g.next() % n_items
                    redraws += 1
                x = F(F(dot8(vui[u], viu[i]) + dot8(vil[i], vli[l])) - F(dot8(vui[u], viu[j]) + dot8(vil[j], vli[l])))
                gr = F(F(1.0) - fast_sigmoid(x))
                if factors == 0:
                    continue
                a, b, p, cn, cj, w = viu[i].copy(), viu[j].copy(), vui[u].copy(), vil[i].copy(), vil[j].copy(), vli[l].copy()
                vui[u] += ((a - b) * gr - reg * p) * lr
                viu[i] += (gr * p - reg * a) * lr
                viu[j] += (-p * gr - reg * b) * lr
                vli[l] += ((cn - cj) * gr - reg * w) * lr
                vil[i] += (gr * w - reg * cn) * lr
                vil[j] += (-w * gr - reg * cj) * lr
    return vui, viu, vil, vli


def fm_score(row, w0, w, v):
    """(s, S): the score of one row in the documented order, and the per-factor sums S."""
    f = v.shape[1]
    lin = F(w0)
    s_k = np.zeros(f, dtype=F)
    q_k = np.zeros(f, dtype=F)
    for j in row:
        s_k = (s_k + v[j]).astype(F)
        q_k = (v[j] * v[j] + q_k).astype(F)
        lin = F(lin + w[j])
    inter = F(0.0)
    for k in range(f):
        inter = F(inter + F(F(s_k[k] * s_k[k]) - q_k[k]))
    return F(lin + F(inter * F(0.5))), s_k


def sigmoid(s):
    return F(F(1.0) / F(expf(-s) + F(1.0)))


def fm(indptr, indices, y, n_samples, n_features, factors, lr, reg, iterations, seed, threads=1):
    """(w0, w, V, mean losses per epoch) of fm_fit on a pool of `threads` threads, chunks in order."""
    lr, reg = F(lr), F(reg)
    w0 = F(0.0)
    w = np.zeros(n_features, dtype=F)
    v = uniform(n_features, factors, seed, 0.01)
    k_samples = n_samples // threads + 1
    losses = []
    for e in range(iterations):
        total = F(0.0)
        for c in range(threads):
            g = Gen(chunk_state(seed, c, e))
            loss = F(0.0)
            for _ in range(k_samples):
                r = g.next() % n_samples
                label = F(y[r])
                row = [int(t) for t in indices[indptr[r]:indptr[r + 1]]]
                s, s_k = fm_score(row, w0, w, v)
                p = sigmoid(s)
                pc = min(max(p, F(1e-7)), F(0.9999999))
                loss = F(loss - F(F(F(F(1.0) - label) * logf(F(F(1.0) - pc))) + F(logf(pc) * label)))
                gr = F(p - label)
                w0 = F(w0 - F(lr * gr))
                for j in row:
                    w[j] = F(w[j] - F(F(F(reg * w[j]) + gr) * lr))
                    v[j] = (v[j] - (reg * v[j] + (s_k - v[j]) * gr) * lr).astype(F)
            total = F(total + loss)
        losses.append(F(total / F(threads * k_samples)))
    return w0, w, v, losses
