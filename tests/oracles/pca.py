"""Float64 NumPy references for PCA: the thin SVD of the centred data, the two sign rules, principal angles."""
import functools

import numpy as np

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    threadpool_limits = None


def single_threaded_blas(fn):
    """Runs fn with one BLAS thread: small references are much faster than with a contended pool."""
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if threadpool_limits is None:
            return fn(*args, **kwargs)
        with threadpool_limits(limits=1, user_api="blas"):
            return fn(*args, **kwargs)
    return wrapper


def flip_last_max(v):
    """Rows oriented so that the entry of largest magnitude (the last one on ties) is positive."""
    v = np.array(v, dtype=np.float64, copy=True)
    for row in v:
        a = np.abs(row)
        i = len(a) - 1 - int(np.argmax(a[::-1]))
        if row[i] < 0:
            row *= -1
    return v


def flip_first_max(v):
    """Rows oriented so that the first entry of largest magnitude is positive."""
    v = np.array(v, dtype=np.float64, copy=True)
    for row in v:
        i = int(np.argmax(np.abs(row)))
        if row[i] < 0:
            row *= -1
    return v


@single_threaded_blas
def pca_reference(x, n_components):
    """(components with the fit's sign rule, explained variance, ratio, singular values, mean) in float64."""
    x = np.asarray(x, dtype=np.float64)
    n, d = x.shape
    mean = x.mean(axis=0)
    _, s, vt = np.linalg.svd(x - mean, full_matrices=False)
    c = min(n_components, n, d)
    denom = n - 1 if n >= 2 else 1
    var = s ** 2 / denom
    total = var.sum()
    ratio = var / total if total > 0 else np.zeros_like(var)
    return flip_last_max(vt[:c]), var[:c], ratio[:c], s[:c], mean


@single_threaded_blas
def largest_principal_angle(a, b):
    """Largest principal angle (radians) between the row spaces of a and b."""
    qa, _ = np.linalg.qr(np.asarray(a, dtype=np.float64).T)
    qb, _ = np.linalg.qr(np.asarray(b, dtype=np.float64).T)
    cos = np.linalg.svd(qa.T @ qb, compute_uv=False)
    return float(np.arccos(np.clip(cos.min(), -1.0, 1.0)))


@single_threaded_blas
def decaying_data(n, d, rank=None, decay=0.7, seed=0, offset=3.0):
    """Float32 rows with singular values decaying geometrically (well separated), shifted by a mean."""
    rng = np.random.default_rng(seed)
    r = min(n, d) if rank is None else rank
    u, _ = np.linalg.qr(rng.standard_normal((n, r)))
    v, _ = np.linalg.qr(rng.standard_normal((d, r)))
    s = 100.0 * decay ** np.arange(r)
    x = (u * s) @ v.T + offset * rng.standard_normal(d)
    return x.astype(np.float32)


@single_threaded_blas
def sklearn_incremental_pca(x, n_components, batch_size):
    """scikit-learn's IncrementalPCA fitted by partial_fit on consecutive batches of x."""
    from sklearn.decomposition import IncrementalPCA
    ref = IncrementalPCA(n_components=n_components)
    for b in range(0, len(x), batch_size):
        ref.partial_fit(x[b:b + batch_size])
    return ref
