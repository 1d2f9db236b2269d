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


class _ArrayHeap:
    """Binary heap with the documented sift rules; not_ahead(x, y) says x does not leave before y.
    Push: up past the parent unless not_ahead(new, parent). Pop: the last entry goes to the root,
    down to the bottom (to the second child unless the first is strictly ahead; a lone child too),
    then up."""

    def __init__(self, not_ahead):
        self.v = []
        self.not_ahead = not_ahead

    def _up(self, i):
        v = self.v
        while i > 0:
            p = (i - 1) // 2
            if self.not_ahead(v[i], v[p]):
                break
            v[i], v[p] = v[p], v[i]
            i = p

    def push(self, e):
        self.v.append(e)
        self._up(len(self.v) - 1)

    def pop(self):
        v = self.v
        top = v[0]
        last = v.pop()
        if v:
            end, pos, child = len(v), 0, 1
            while child + 1 < end:
                if self.not_ahead(v[child], v[child + 1]):
                    child += 1
                v[pos] = v[child]
                pos, child = child, 2 * child + 1
            if child == end - 1:
                v[pos] = v[child]
                pos = child
            v[pos] = last
            self._up(pos)
        return top


def ann_build_reference(x, n_trees=10, leaf_size=30, seed=42):
    """The documented forest build: (nodes, leaf_indices, roots) with nodes as
    ("split", A, B, pivot_distance, left, right) or ("leaf", start, end), all trees flattened."""
    x = np.asarray(x, np.float32)
    n, dim = x.shape
    nodes, leaves, roots = [], [], []
    for t in range(n_trees):
        gen = xorshift64(((seed + t) & MASK) or 1)
        ids = list(range(n))
        tn, tl = [], []
        stack = [(0, n, None, None)]
        while stack:
            lo, hi, parent, side = stack.pop()
            c = hi - lo
            nid = len(tn)
            if parent is not None:
                tn[parent][side] = nid
            split = False
            if c > leaf_size:
                i = next(gen) % c
                j = next(gen) % c
                for _ in range(5):
                    if j != i:
                        break
                    j = next(gen) % c
                a_id, b_id = ids[lo + i], ids[lo + j]
                if dim > 0:
                    q = sqdist_sequential(x[a_id], x[b_id])
                    if q != 0 and c > 1:
                        split = True
                        da = list(sqdist_sequential(x[ids[lo:hi]], x[a_id]))
                        db = list(sqdist_sequential(x[ids[lo:hi]], x[b_id]))
                        s = ids[lo:hi]
                        p, r, tie = 0, c, False
                        while p < r:
                            go_right = False
                            if da[p] < db[p]:
                                pass
                            elif db[p] < da[p]:
                                go_right = True
                            else:  # equal or NaN: alternate, first one left
                                go_right, tie = tie, not tie
                            if go_right:
                                r -= 1
                                for arr in (s, da, db):
                                    arr[p], arr[r] = arr[r], arr[p]
                            else:
                                p += 1
                        ids[lo:hi] = s
                        m = c // 2 if p in (0, c) else p
                        tn.append(["split", a_id, b_id, np.sqrt(np.float32(q)), None, None])
                        stack.append((lo + m, hi, nid, 5))
                        stack.append((lo, lo + m, nid, 4))
            if not split:
                tn.append(["leaf", len(tl), len(tl) + c])
                tl.extend(ids[lo:hi])
        off, loff = len(nodes), len(leaves)
        for nd in tn:
            if nd[0] == "split":
                nodes.append(("split", nd[1], nd[2], nd[3], nd[4] + off, nd[5] + off))
            else:
                nodes.append(("leaf", nd[1] + loff, nd[2] + loff))
        leaves.extend(tl)
        roots.append(off)
    return nodes, leaves, roots


def ann_query_reference(x, forest, queries, n_neighbors, search_k=None):
    """The documented best-first query over a forest from ann_build_reference."""
    x = np.asarray(x, np.float32)
    nodes, leaves, roots = forest
    budget = search_k if search_k is not None else (n_neighbors * len(roots) * 2) & MASK
    nq = len(queries)
    ids = np.zeros((nq, n_neighbors), np.uint32)
    dist = np.zeros((nq, n_neighbors), np.float32)
    for qi, q in enumerate(np.asarray(queries, np.float32)):
        d_all = sqdist_sequential(x, q[None, :]) if len(x) else np.zeros(0, np.float32)
        queue = _ArrayHeap(lambda a, b: a[0] >= b[0])
        for r in roots:
            queue.push((np.float32(0.0), r))
        visited, cand = 0, []
        while queue.v:
            p, node = queue.pop()
            if visited >= budget:
                break
            while True:
                visited += 1
                nd = nodes[node]
                if nd[0] == "leaf":
                    cand.extend(leaves[nd[1]:nd[2]])
                    break
                da, db = d_all[nd[1]], d_all[nd[2]]
                margin = np.float32(abs(np.float32(db - da)) / np.float32(np.float32(2.0) * nd[3]))
                far = p if np.isnan(margin) else max(p, margin)
                if da < db:
                    queue.push((far, nd[5]))
                    node = nd[4]
                else:
                    queue.push((far, nd[4]))
                    node = nd[5]
        best = _ArrayHeap(lambda a, b: a[0] <= b[0])
        for c in sorted(set(cand)):
            s = d_all[c]
            if len(best.v) < n_neighbors:
                best.push((s, c))
            elif s < best.v[0][0]:
                best.push((s, c))
                best.pop()
        m = len(best.v)
        for pos in range(m - 1, -1, -1):
            s, c = best.pop()
            ids[qi, pos] = c
            dist[qi, pos] = np.sqrt(np.float32(s))
        dist[qi, m:] = np.finfo(np.float32).max
    return ids, dist


def saturating_u64(t):
    t = np.float32(t)
    if not t > 0:
        return 0
    return MASK if t >= np.float32(2.0 ** 64) else int(t)


def pacmap_pairs_reference(x, graph_ids, graph_d2, mn_ratio=0.5, fp_ratio=2.0, seed=42):
    """The three pair lists of the documented samplers, given the neighbour graph (rows of ids and
    squared distances). Mid-near window distances use the blocked float32 order."""
    x = np.asarray(x, np.float32)
    n, k = graph_ids.shape
    nb = [(i, int(j)) for i in range(n) for j in graph_ids[i] if j != MISSING]
    n_mn = saturating_u64(np.float32(mn_ratio) * np.float32(k)) or 1
    n_fp = saturating_u64(np.float32(fp_ratio) * np.float32(k)) or 1
    dist = pairwise_blocked(x)
    mn, fp = [], []
    for i in range(n):
        gen = xorshift64((((seed + 1) & MASK) + i * 0x9E3779B1) & MASK or 0xCAFEBABEDEADBEEF)
        low = graph_d2[i, k - 1]
        low = low if low > np.float32(1e-10) else np.float32(1e-10)
        lo, hi = np.float32(2.0) * low, np.float32(20.0) * low
        got = []
        for _ in range(30 * n_mn):
            if len(got) == n_mn:
                break
            t = next(gen) % n
            if t != i and lo <= dist[i, t] <= hi:
                got.append((i, t))
        while len(got) < n_mn:
            t = next(gen) % n
            if t != i:
                got.append((i, t))
        mn += got
    for i in range(n):
        gen = xorshift64((((seed + 2) & MASK) + i * 0x5851F42D4C957F2D + 1) & MASK or 0xCAFEBABEDEADBEEF)
        for _ in range(n_fp):
            t = next(gen) % n
            if t != i:
                fp.append((i, t))
    return nb, mn, fp


def pacmap_random_init(n, b):
    gen = xorshift64(42)
    raw = np.array([next(gen) & 0xFFFFFF for _ in range(n * b)], np.float32)
    return ((raw / np.float32(16777215.0) - np.float32(0.5)) * np.float32(0.0002)).astype(np.float32).reshape(n, b)


def pacmap_pca_init(x, b):
    """Centred data projected on its b leading principal axes (float64), each column scaled to a
    root mean square of 1e-4; signs are those of NumPy's SVD."""
    xc = np.asarray(x, np.float64) - np.asarray(x, np.float64).mean(0)
    _, _, vt = np.linalg.svd(xc, full_matrices=False)
    y = xc @ vt[:b].T
    return y * (1e-4 / np.sqrt((y ** 2).mean(0)))


def _powf():
    import ctypes
    import ctypes.util
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.powf.restype = ctypes.c_float
    libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
    return lambda a, b: np.float32(libm.powf(a, b))


def pacmap_optimise_reference(y0, pairs, num_iters, lr=1.0):
    """The documented Adam iterations from the initial embedding y0 (n x n_components float32) over
    the pair lists (nb, mn, fp), in float32 with the documented evaluation order."""
    powf = _powf()
    f = np.float32
    y = np.array(y0, np.float32)
    n, nc = y.shape
    nb, mn, fp = pairs
    allp = np.array(nb + mn + fp, np.int64).reshape(-1, 2)
    kinds = np.array([0] * len(nb) + [1] * len(mn) + [2] * len(fp))
    t1 = saturating_u64(f(0.22) * f(num_iters))
    t2 = saturating_u64(f(num_iters) * f(0.5))
    a_nb = f(1) / f(len(nb)) if nb else f(np.inf)
    a_mn = f(1) / f(len(mn))
    c_fp = f(-0.0) if not fp else (f(1) / f(len(fp))) * f(-2)
    m = np.zeros_like(y)
    v = np.zeros_like(y)
    idx = allp.reshape(-1)  # i0, j0, i1, j1, ...: each element's additions in pair order
    for it in range(num_iters):
        if it < t1:
            r = f(it) / f(t1)
            w_mn, w_nb = r * f(3) + (f(1) - r) * f(1000), f(2)
        elif it < t2:
            w_mn, w_nb = f(3), f(3)
        else:
            w_mn, w_nb = f(3), f(1)
        diff = (y[allp[:, 0]] - y[allp[:, 1]]).astype(np.float32)
        d2 = np.zeros(len(allp), np.float32)
        for c in range(nc):
            d2 = (d2 + diff[:, c] * diff[:, c]).astype(np.float32)
        coef = np.empty(len(allp), np.float32)
        s = kinds == 0
        coef[s] = (w_nb * a_nb * f(20)) / ((d2[s] + f(10)) * (d2[s] + f(10)))
        s = kinds == 1
        coef[s] = (w_mn * a_mn * f(20000)) / ((d2[s] + f(10000)) * (d2[s] + f(10000)))
        s = kinds == 2
        coef[s] = c_fp / ((d2[s] + f(1)) * (d2[s] + f(1)))
        g = (diff * coef[:, None]).astype(np.float32)
        vals = np.stack([g, -g], axis=1).reshape(-1, nc)
        grad = np.zeros_like(y)
        np.add.at(grad, idx, vals)
        t = f(it + 1)
        b1, b2 = powf(0.9, t), powf(0.999, t)
        step = np.sqrt(f(1) - b2) * f(lr) / (f(1) - b1)
        m = grad * (f(1) - f(0.9)) + m * f(0.9)
        v = (grad * (f(1) - f(0.999))) * grad + v * f(0.999)
        y = y - (m * step) / (np.sqrt(v) + f(1e-7))
    return y
