"""Reference LightGCN in NumPy float32, operation by operation: seeded start, layer-mean propagation,
the BPR pass with its chunked triple draws, and the Adam loop. Also a dense float64 form of the
propagation for checking the reference itself."""
import numpy as np

from oracles.als_ref import MASK, xorshift64

F32 = np.float32
ZERO_STATE = 0x0BAD5EED


def generator(state):
    state &= MASK
    return xorshift64(state if state else ZERO_STATE)


def initial_embeddings(rows, factors, state):
    gen = generator(state)
    raw = np.array([next(gen) & 0xFFFFFF for _ in range(rows * factors)], dtype=F32)
    with np.errstate(divide="ignore"):
        scale = np.sqrt(F32(1.0) / F32(factors)) * F32(0.1)
    return ((raw / F32(16777215.0) * F32(2.0) + F32(-1.0)) * scale).astype(F32).reshape(rows, factors)


def degrees(indptr, n):
    return np.array([indptr[r + 1] - indptr[r] for r in range(n)], dtype=np.int64).astype(F32)


def norm_weights(deg):
    w = np.zeros(len(deg), F32)
    pos = deg > 0
    w[pos] = F32(1.0) / np.sqrt(deg[pos])
    return w


def propagate(eu, ei, graph, du, di, k_layers):
    """Mean of layers 0..K, each element accumulated edge by edge in row order (float32)."""
    u_indptr, u_indices, i_indptr, i_indices = graph
    wu, wi = norm_weights(du), norm_weights(di)
    acc_u, acc_i = eu.copy(), ei.copy()
    cur_u, cur_i = eu, ei
    for _ in range(k_layers):
        new_u, new_i = np.zeros_like(eu), np.zeros_like(ei)
        for u in range(len(eu)):
            for q in range(u_indptr[u], u_indptr[u + 1]):
                j = u_indices[q]
                new_u[u] = new_u[u] + cur_i[j] * F32(wi[j] * wu[u])
        for i in range(len(ei)):
            for q in range(i_indptr[i], i_indptr[i + 1]):
                v = i_indices[q]
                new_i[i] = new_i[i] + cur_u[v] * F32(wu[v] * wi[i])
        acc_u, acc_i = acc_u + new_u, acc_i + new_i
        cur_u, cur_i = new_u, new_i
    s = F32(1.0) / (F32(k_layers) + F32(1.0))
    return acc_u * s, acc_i * s


def dense_propagation_matrix(u_indptr, u_indices, n_users, n_items, k_layers):
    """float64 (n_users + n_items) square matrix of the layer mean on the stacked rows."""
    n = n_users + n_items
    a = np.zeros((n, n))
    du = np.diff(u_indptr[: n_users + 1]).astype(np.float64)
    di = np.bincount(u_indices, minlength=n_items).astype(np.float64)
    for u in range(n_users):
        for q in range(u_indptr[u], u_indptr[u + 1]):
            j = u_indices[q]
            w = 1.0 / np.sqrt(du[u] * di[j])
            a[u, n_users + j] += w
            a[n_users + j, u] += w
    m, power = np.eye(n), np.eye(n)
    for _ in range(k_layers):
        power = power @ a
        m += power
    return m / (k_layers + 1)


def draw_triples(it, seed, n_users, n_items, n_chunks, u_indptr, u_indices):
    """[(chunk, user, positive, negative)] in chunk and user order."""
    chunk = max(1, -(-n_users // n_chunks))
    out = []
    for c in range(n_chunks):
        gen = generator(seed + it + 997 * c)
        for u in range(c * chunk, min(n_users, (c + 1) * chunk)):
            row = list(u_indices[u_indptr[u]:u_indptr[u + 1]])
            if not row:
                continue
            pos = row[next(gen) % len(row)]
            neg = next(gen) % n_items
            tested = 1
            while neg in row and tested < 10:
                neg = next(gen) % n_items
                tested += 1
            if neg in row:
                neg = next(gen) % n_items
            out.append((c, u, int(pos), int(neg)))
    return out


def bpr_pass(triples, pu, pi):
    """(summed loss, G_u, G_i) of the drawn triples on the propagated rows (float32, per-chunk item sums)."""
    gu = np.zeros_like(pu)
    gi = np.zeros_like(pi)
    chunk_buf, chunk_id, loss, chunk_loss = np.zeros_like(pi), None, F32(0.0), F32(0.0)
    for c, u, pos, neg in triples + [(None, None, None, None)]:
        if c != chunk_id:
            gi, loss = gi + chunk_buf, loss + chunk_loss
            chunk_buf, chunk_loss, chunk_id = np.zeros_like(pi), F32(0.0), c
        if c is None:
            break
        s = F32(np.dot(pu[u], pi[pos]) - np.dot(pu[u], pi[neg]))
        if s >= 0:
            e = np.exp(-s)
            chunk_loss = F32(chunk_loss + np.log(F32(1.0) + e))
            sigma = F32(1.0) / (F32(1.0) + e)
        else:
            e = np.exp(s)
            chunk_loss = F32(chunk_loss - (s - np.log(F32(1.0) + e)))
            sigma = e / (F32(1.0) + e)
        g = F32(sigma - F32(1.0))
        gu[u] = gu[u] + (pi[pos] - pi[neg]) * g
        a = pu[u] * g
        chunk_buf[pos] = chunk_buf[pos] + a
        chunk_buf[neg] = chunk_buf[neg] - a
    return loss, gu, gi


def train(graph, n_users, n_items, factors, k_layers, lr, lam, iterations, seed, n_chunks):
    """(E_u, E_i, [loss / D per iteration]) as the trainer computes them with a pool of n_chunks threads."""
    u_indptr, u_indices, i_indptr, _ = graph
    du, di = degrees(u_indptr, n_users), degrees(i_indptr, n_items)
    eu = initial_embeddings(n_users, factors, seed)
    ei = initial_embeddings(n_items, factors, seed + 1)
    divisor = F32(int(u_indptr[-1]))
    mu, vu, mi, vi = (np.zeros_like(eu), np.zeros_like(eu), np.zeros_like(ei), np.zeros_like(ei))
    losses = []
    lam, lr = F32(lam), F32(lr)
    for it in range(iterations):
        pu, pi = propagate(eu, ei, graph, du, di, k_layers)
        triples = draw_triples(it, seed, n_users, n_items, n_chunks, u_indptr, u_indices)
        loss, gu, gi = bpr_pass(triples, pu, pi)
        hu, hi = propagate(gu, gi, graph, du, di, k_layers)
        t = F32(it + 1)
        b1, b2 = F32(0.9) ** t, F32(0.999) ** t
        step = np.sqrt(F32(1.0) - b2) * lr / (F32(1.0) - b1)
        for p, h, m, v in ((eu, hu, mu, vu), (ei, hi, mi, vi)):
            g = p * lam + h
            m[:] = m * F32(0.9) + g * (F32(1.0) - F32(0.9))
            v[:] = v * F32(0.999) + (g * (F32(1.0) - F32(0.999))) * g
            p[:] = p - (m * step) / (np.sqrt(v) + F32(1e-8))
        with np.errstate(invalid="ignore", divide="ignore"):
            losses.append(float(F32(loss / divisor)))
    return eu, ei, losses
