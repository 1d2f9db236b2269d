"""References for implicit-feedback ALS: the seeded initial factors, float64 normal equations, the
training objective, and a top-n reference."""
import numpy as np

MASK = (1 << 64) - 1


def xorshift64(state):
    """Yields the successive states of the 64-bit xorshift generator (13, 7, 17)."""
    x = state
    while True:
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        yield x


def initial_factors(n_rows, factors, seed):
    """The starting matrix: (x mod 65536) / 65535 * (1 / sqrt(factors)) in float32, row-major."""
    gen = xorshift64(seed & MASK)
    raw = np.array([next(gen) % 65536 for _ in range(n_rows * factors)], dtype=np.float32)
    scale = np.float32(1.0) / np.sqrt(np.float32(factors)) if factors else np.float32(np.inf)
    return (raw / np.float32(65535.0) * scale).astype(np.float32).reshape(n_rows, factors)


def solve_row(other, ids, values, regularization, alpha):
    """float64 solution of (Y^T Y + l I + sum a r y y^T) x = sum (a r + 1) y."""
    y = np.asarray(other, dtype=np.float64)
    lam = regularization if regularization > 1e-6 else 1e-6
    f = y.shape[1]
    a = y.T @ y + lam * np.eye(f)
    b = np.zeros(f)
    for j, r in zip(ids, values):
        w = alpha * float(r)
        a += w * np.outer(y[j], y[j])
        b += (w + 1.0) * y[j]
    return np.linalg.solve(a, b)


def objective(u, v, dense, regularization, alpha):
    """sum over all cells of c (p - u.v)^2 + l (|U|^2 + |V|^2), p = 1 on stored cells, c = 1 + a r."""
    u = u.astype(np.float64)
    v = v.astype(np.float64)
    pred = u @ v.T
    observed = dense != 0
    c = 1.0 + alpha * dense
    p = observed.astype(np.float64)
    return float((c * (p - pred) ** 2).sum() + regularization * ((u ** 2).sum() + (v ** 2).sum()))


def random_interactions(n_users, n_items, density, seed):
    """A random implicit matrix in CSR form (int64 offsets, int32 ids, float32 positive values)."""
    rng = np.random.default_rng(seed)
    dense = (rng.random((n_users, n_items)) < density) * rng.integers(1, 5, (n_users, n_items))
    return to_csr(dense.astype(np.float32))


def to_csr(dense):
    """(dense, indptr int64, indices int32, data float32) of a dense float32 matrix."""
    n_users = dense.shape[0]
    indptr = np.zeros(n_users + 1, dtype=np.int64)
    indices, data = [], []
    for uid in range(n_users):
        cols = np.flatnonzero(dense[uid])
        indices.extend(cols)
        data.extend(dense[uid, cols])
        indptr[uid + 1] = len(indices)
    return dense, indptr, np.array(indices, dtype=np.int32), np.array(data, dtype=np.float32)


def top_n(scores, n, exclude=()):
    """Reference ranking: ids by score descending (ids ascending among equal scores)."""
    excl = {int(e) for e in exclude}
    cand = [i for i in range(len(scores)) if i not in excl]
    cand.sort(key=lambda i: (-float(scores[i]), i))
    return cand[:n]
