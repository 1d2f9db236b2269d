"""Loading FIMI transaction files for benchmarks and the demo."""
import gzip
from pathlib import Path

import numpy as np


def read_fimi(path):
    path = Path(path)
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as f:
        return [[int(t) for t in line.split()] for line in f if line.strip()]


def to_csr(rows):
    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.fromiter((i for r in rows for i in r), dtype=np.int32, count=int(indptr[-1]))
    n_cols = int(indices.max()) + 1 if len(indices) else 0
    return indptr.astype(np.int32), indices, n_cols


def to_dense(rows, n_cols):
    x = np.zeros((len(rows), n_cols), dtype=np.uint8)
    for i, r in enumerate(rows):
        x[i, r] = 1
    return x


def generate_baskets(n_rows=20000, n_items=200, seed=0):
    """Market baskets with a few planted product bundles and power-law item popularity."""
    rng = np.random.default_rng(seed)
    pop = 1.0 / np.arange(1, n_items + 1) ** 0.9
    pop /= pop.sum()
    bundles = [rng.choice(n_items, size=rng.integers(2, 5), replace=False) for _ in range(12)]
    rows = []
    for _ in range(n_rows):
        basket = set(rng.choice(n_items, size=rng.integers(1, 9), p=pop).tolist())
        for b in bundles:
            if rng.random() < 0.08:
                basket.update(b.tolist())
        rows.append(sorted(basket))
    return rows
