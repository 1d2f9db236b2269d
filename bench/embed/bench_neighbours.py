"""Neighbour search and embedding side by side with the peer libraries, on the MNIST sample and the
mammoth point clouds of the shared data folder:

- nn_descent_build against pynndescent's NNDescent (graph time; recall@k against exact neighbours);
- AnnIndex against annoy (build time, query time for 1000 held-out queries, recall@10);
- pacmap_fit against the pacmap package (time; trustworthiness and 10-NN preservation).

    PYTHONPATH=build/dev python3 bench/embed/bench_neighbours.py [--quick] [--threads N]

Ratios are peer time / our time (above 1 means we are faster). Peers and data sets missing from the
environment are skipped. Each peer is warmed up once (numba compilation) before it is timed.
"""
import gzip
import importlib
import json
import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np

THREADS = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else None
if THREADS:
    os.environ["TOLVEX_NUM_THREADS"] = str(THREADS)
    os.environ["NUMBA_NUM_THREADS"] = str(THREADS)

import _tolvex  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchkit import QUICK, data_file, ratio  # noqa: E402

warnings.filterwarnings("ignore")


def load_mnist():
    path = data_file("mnist_5k.csv.gz")
    if path is None:
        return None
    with gzip.open(path, "rt") as f:
        x = np.loadtxt(f, delimiter=",", dtype=np.float32)
    return np.ascontiguousarray(x[:, :-1])


def load_mammoth(size):
    path = data_file(f"mammoth_3d_{size}.json")
    return path and np.ascontiguousarray(np.array(json.loads(path.read_text()), np.float32))


def timed(fn, repeats=1):
    best, out = float("inf"), None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def exact_knn(x, queries, k, exclude_self):
    """Exact neighbour ids (float64 distances), in blocks."""
    x64 = x.astype(np.float64)
    sq = (x64 * x64).sum(1)
    out = []
    for b in range(0, len(queries), 1024):
        q = queries[b:b + 1024].astype(np.float64)
        d2 = (q * q).sum(1)[:, None] - 2 * q @ x64.T + sq[None, :]
        if exclude_self is not None:
            d2[np.arange(len(q)), exclude_self[b:b + 1024]] = np.inf
        out.append(np.argsort(d2, axis=1)[:, :k])
    return np.concatenate(out)


def recall(found, exact):
    return np.mean([len(set(f) & set(e)) / len(e) for f, e in zip(found.tolist(), exact.tolist())])


def row(cells, widths):
    print("  ".join(str(c).ljust(w) for c, w in zip(cells, widths)), flush=True)


def try_import(name):
    try:
        return importlib.import_module(name)
    except Exception:
        return None


SETS = [("mnist 5000x784", load_mnist)]
SETS.append(("mammoth 10000x3", lambda: load_mammoth("10k")))
if not QUICK:
    SETS.append(("mammoth 50000x3", lambda: load_mammoth("50k")))
loaded = [(name, x) for name, x in ((name, fn()) for name, fn in SETS) if x is not None]

# ---------------------------------------------------------------------------------------------
print("NN-descent graph, k = 15 (recall on 1000 sampled rows)")
W = [18, 12, 10, 12, 10, 8]
row(["data", "ours s", "recall", "pynndescent", "recall", "ratio"], W)
pynnd = try_import("pynndescent")
if pynnd:
    pynnd.NNDescent(np.random.default_rng(0).random((300, 5), np.float32), n_neighbors=5)
for name, x in loaded:
    k = 15
    rows = np.random.default_rng(1).choice(len(x), 1000, replace=False)
    exact = exact_knn(x, x[rows], k, rows)
    t_ours, (ids, _) = timed(lambda: _tolvex.nn_descent_build(x, k), 2)
    r_ours = recall(ids[rows], exact)
    cells = [name, f"{t_ours:.3f}", f"{r_ours:.4f}"]
    if pynnd:
        pynnd.NNDescent(x[:500], n_neighbors=k + 1)  # compile the paths of this dimension
        t_peer, idx = timed(lambda: pynnd.NNDescent(x, n_neighbors=k + 1).neighbor_graph[0], 2)
        # pynndescent lists the point itself first
        peer = np.array([[j for j in r if j != i][:k] for i, r in zip(rows, idx[rows])])
        cells += [f"{t_peer:.3f}", f"{recall(peer, exact):.4f}", f"{t_peer / t_ours:.2f}"]
        ratio(f"{name} nn_descent_build k=15", t_ours, t_peer, "pynndescent NNDescent")
    row(cells, W)

# ---------------------------------------------------------------------------------------------
print("\nAnnIndex vs annoy, 10 trees, 1000 held-out queries, 10 neighbours")
W = [18, 9, 9, 8, 10, 10, 8, 8, 8]
row(["data", "build", "query", "recall", "annoy b", "annoy q", "recall", "build x", "query x"], W)
annoy = try_import("annoy")
for name, x in loaded:
    rng = np.random.default_rng(2)
    held = rng.choice(len(x), 1000, replace=False)
    keep = np.setdiff1d(np.arange(len(x)), held)
    base, queries = np.ascontiguousarray(x[keep]), np.ascontiguousarray(x[held])
    exact = exact_knn(base, queries, 10, None)
    for label, search_k in (("default", None), ("x10 budget", 10 * 10 * 10 * 2)):
        t_b, ix = timed(lambda: _tolvex.AnnIndex(base, n_trees=10), 2)
        t_q, (ids, _) = timed(lambda: ix.kneighbors(queries, 10, search_k), 2)
        cells = [f"{name} {label}"[:18], f"{t_b:.3f}", f"{t_q:.3f}", f"{recall(ids, exact):.3f}"]
        if annoy:
            def build():
                a = annoy.AnnoyIndex(base.shape[1], "euclidean")
                for i, v in enumerate(base):
                    a.add_item(i, v)
                a.build(10, n_jobs=-1)
                return a
            t_pb, a = timed(build, 1)
            sk = -1 if search_k is None else search_k
            t_pq, res = timed(lambda: np.array([a.get_nns_by_vector(v, 10, search_k=sk) for v in queries]), 2)
            cells += [f"{t_pb:.3f}", f"{t_pq:.3f}", f"{recall(res, exact):.3f}", f"{t_pb / t_b:.2f}",
                      f"{t_pq / t_q:.2f}"]
            if search_k is None:
                ratio(f"{name} AnnIndex build", t_b, t_pb, "annoy build")
            ratio(f"{name} kneighbors, {label} search", t_q, t_pq, "annoy query")
        row(cells, W)
print("  (annoy's search_k counts candidate points, ours counts tree nodes; both left at their defaults"
      " or set to the same number)")

# ---------------------------------------------------------------------------------------------
print("\nPaCMAP, 2 components, 450 iterations (quality on 2000 sampled rows)")
W = [18, 9, 8, 8, 10, 8, 8, 8]
row(["data", "ours s", "trust", "knn10", "pacmap s", "trust", "knn10", "ratio"], W)
pm = try_import("pacmap")
manifold = try_import("sklearn.manifold")


def quality(x, y):
    rows = np.random.default_rng(3).choice(len(x), min(2000, len(x)), replace=False)
    xs, ys = x[rows], y[rows].astype(np.float32)
    hi = exact_knn(xs, xs, 10, np.arange(len(xs)))
    lo = exact_knn(ys, ys, 10, np.arange(len(ys)))
    trust = manifold.trustworthiness(xs, ys, n_neighbors=10) if manifold else float("nan")
    return trust, recall(lo, hi)


if pm:
    pm.PaCMAP(n_components=2).fit_transform(np.random.default_rng(0).random((400, 5), np.float32))
for name, x in loaded:
    if QUICK and len(x) > 10000:
        continue
    t_ours, y = timed(lambda: _tolvex.pacmap_fit(x), 1)
    tq, kq = quality(x, y)
    cells = [name, f"{t_ours:.2f}", f"{tq:.3f}", f"{kq:.3f}"]
    if pm:
        t_peer, yp = timed(lambda: pm.PaCMAP(n_components=2, n_neighbors=10).fit_transform(x), 1)
        tp, kp = quality(x, yp)
        cells += [f"{t_peer:.2f}", f"{tp:.3f}", f"{kp:.3f}", f"{t_peer / t_ours:.2f}"]
        ratio(f"{name} pacmap_fit", t_ours, t_peer, "pacmap PaCMAP")
    row(cells, W)
