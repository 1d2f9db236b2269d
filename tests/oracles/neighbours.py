"""References for the neighbour-search family: float32 squared distances in both fixed summation
orders, brute-force k nearest neighbours, and a plain Python NN-descent that follows the documented
steps one by one (heap rules, list building, local join, apply order) for small inputs."""
import numpy as np

from oracles.als_ref import MASK, xorshift64

MISSING = 0xFFFFFFFF


def _sq_diffs(a, b):
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    t = (a - b).astype(np.float32)
    return (t * t).astype(np.float32)


def sqdist_blocked(a, b):
    """Squared distances between broadcast rows of a and b (last axis = coordinates), in float32:
    blocks of eight added left to right into a block sum, block sums added to a running total, then
    the remaining coordinates one at a time."""
    sq = _sq_diffs(a, b)
    d = sq.shape[-1]
    total = np.zeros(sq.shape[:-1], np.float32)
    full = d - d % 8
    for k in range(0, full, 8):
        block = sq[..., k]
        for l in range(1, 8):
            block = (block + sq[..., k + l]).astype(np.float32)
        total = (total + block).astype(np.float32)
    for k in range(full, d):
        total = (total + sq[..., k]).astype(np.float32)
    return total


def sqdist_sequential(a, b):
    """Squared distances with every term added in coordinate order, in float32."""
    sq = _sq_diffs(a, b)
    total = np.zeros(sq.shape[:-1], np.float32)
    for k in range(sq.shape[-1]):
        total = (total + sq[..., k]).astype(np.float32)
    return total


def pairwise_blocked(x):
    x = np.asarray(x, np.float32)
    return sqdist_blocked(x[:, None, :], x[None, :, :])


def brute_knn(x, k, queries=None):
    """Exact k nearest rows of x (float64 distances) for every query (default: every row of x, itself
    excluded). Returns (ids, squared distances)."""
    x = np.asarray(x, np.float64)
    q = x if queries is None else np.asarray(queries, np.float64)
    d2 = (q * q).sum(1)[:, None] - 2 * q @ x.T + (x * x).sum(1)[None, :]
    np.maximum(d2, 0, out=d2)
    if queries is None:
        np.fill_diagonal(d2, np.inf)
    ids = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return ids, np.take_along_axis(d2, ids, 1)


def recall(found, exact):
    """Mean fraction of the exact neighbour ids that were found, per row."""
    hits = [len(set(f.tolist()) & set(e.tolist())) for f, e in zip(found, exact)]
    return sum(hits) / exact.size


class _Heap:
    """Bounded max-heap of [dist, id, is_new] entries with the documented sift rules."""

    def __init__(self, k):
        self.k = k
        self.e = []

    def push(self, c, s):
        e, k = self.e, self.k
        if k == 0:
            return False
        if len(e) == k and s >= e[0][0]:
            return False
        if any(x[1] == c for x in e):
            return False
        if len(e) == k:
            e[0] = [s, c, 1]
            i = 0
            while True:
                l, r, pick = 2 * i + 1, 2 * i + 2, i
                if l < len(e) and e[l][0] > e[pick][0]:
                    pick = l
                if r < len(e) and e[r][0] > e[pick][0]:
                    pick = r
                if pick == i:
                    break
                e[i], e[pick] = e[pick], e[i]
                i = pick
        else:
            e.append([s, c, 1])
            i = len(e) - 1
            while i > 0 and e[i][0] > e[(i - 1) // 2][0]:
                p = (i - 1) // 2
                e[i], e[p] = e[p], e[i]
                i = p
        return True


def nn_descent_reference(x, k, max_iters=12, delta=0.001, seed=42):
    """The documented NN-descent, step by step, without any shortcut. Returns (ids, distances)."""
    x = np.asarray(x, np.float32)
    n = len(x)
    dist = pairwise_blocked(x)
    heaps = []
    for a in range(n):
        s0 = (a * 0x5851F42D4C957F2D + seed) & MASK
        gen = xorshift64(s0 or 0xDEADBEEFCAFE1234)
        h = _Heap(k)
        for _ in range(10 * k):
            if len(h.e) == k:
                break
            o = next(gen) % n
            if o != a:
                h.push(o, dist[a, o])
        heaps.append(h)
    t = np.float32(np.float32(delta) * np.float32(n)) * np.float32(k)
    threshold = 0 if not t > 0 else int(t)
    for _ in range(max_iters):
        nf, of, nr, orv = ([[] for _ in range(n)] for _ in range(4))
        for a in range(n):
            for ent in heaps[a].e:
                v = ent[1]
                if ent[2]:
                    ent[2] = 0
                    nf[a].append(v)
                    nr[v].append(a)
                else:
                    of[a].append(v)
                    orv[v].append(a)
        updates = []
        for a in range(n):
            xs = sorted(set(nf[a] + nr[a]))
            ys = sorted(set(xs + of[a] + orv[a]))
            for u in xs:
                if u == a:
                    continue
                for v in ys:
                    if u < v and v != a:
                        s = dist[u, v]
                        updates.append((u, s, v))
                        updates.append((v, s, u))
        c = sum(heaps[tg].push(cand, s) for tg, s, cand in updates)
        if c <= threshold:
            break
    ids = np.full((n, k), MISSING, np.uint32)
    ds = np.full((n, k), np.inf, np.float32)
    for a in range(n):
        pairs = sorted(((e[0], e[1]) for e in heaps[a].e), key=lambda p: p[0])  # stable
        for j, (s, v) in enumerate(pairs):
            ids[a, j] = v
            ds[a, j] = s
    return ids, ds
