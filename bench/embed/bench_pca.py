"""PCA side by side with scikit-learn and NumPy: pca_fit (three routes), pca_transform and
VemoIncrementalPCA.partial_fit, with accuracy against a float64 NumPy SVD of the centred data.

    PYTHONPATH=build/dev python3 bench/embed/bench_pca.py [--quick] [--threads N]

--threads N runs both sides on N threads (TOLVEX_NUM_THREADS and the BLAS pool), the fair setting
on a machine shared with other work, where a full BLAS pool spins against the other processes.
--quick (and run_all's quick sizes) implies --threads 1 unless --threads is given: on a busy machine
(load 30 on 8 cores) scikit-learn's full PCA of the MNIST sample took 53 s with 8 BLAS threads and
0.5 s with one.

Accuracy columns: largest relative error of the first c explained variances, and the largest
principal angle (radians) between the fitted components and the reference ones. Ratios are
peer time / our time (above 1 means we are faster).
"""
import gzip
import os
import sys
import tempfile
import time
from pathlib import Path

QUICK_RUN = "--quick" in sys.argv or os.environ.get("TOLVEX_BENCH_QUICK") == "1"
THREADS = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 1 if QUICK_RUN else None
ON = f" on {THREADS} thread{'s' if THREADS > 1 else ''}" if THREADS else ""
if THREADS:
    # set before NumPy loads: SciPy's own BLAS, loaded later by scikit-learn, reads these too
    for var in ("TOLVEX_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(THREADS)

import numpy as np  # noqa: E402

import _tolvex  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchkit import QUICK, data_file, peer, ratio  # noqa: E402


def best_of(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        # a short rest before every timed call, for both sides: OpenBLAS's threads keep spinning for a
        # while after a call returns and would otherwise slow whatever is timed next
        time.sleep(0.3)
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def load_mnist(src):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "mnist_5k.csv"
        path.write_bytes(gzip.decompress(src.read_bytes()))
        x = np.loadtxt(path, delimiter=",", dtype=np.float32)
    return np.ascontiguousarray(x[:, :-1])


def decaying(n, d, seed, decay):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((d, d)))
    s = decay ** np.arange(d)
    x = (rng.standard_normal((n, d)).astype(np.float32) * s.astype(np.float32)) @ q.T.astype(np.float32)
    return (x + rng.standard_normal(d).astype(np.float32)).astype(np.float32)


def wide(n, d, seed, rank=200):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, rank)).astype(np.float32) * (0.97 ** np.arange(rank)).astype(np.float32)
    x = a @ rng.standard_normal((rank, d)).astype(np.float32) + 0.05 * rng.standard_normal((n, d)).astype(np.float32)
    return np.ascontiguousarray(x, dtype=np.float32)


def reference(x, c):
    try:  # one BLAS thread: not timed, and far quicker than a contended pool
        from threadpoolctl import threadpool_limits
        with threadpool_limits(limits=1, user_api="blas"):
            return _reference(x, c)
    except ImportError:
        return _reference(x, c)


def _reference(x, c):
    xd = x.astype(np.float64)
    xd -= xd.mean(axis=0)
    _, s, vt = np.linalg.svd(xd, full_matrices=False)
    return s[:c] ** 2 / (len(x) - 1), vt[:c]


def angle(a, b):
    qa, _ = np.linalg.qr(np.asarray(a, np.float64).T)
    qb, _ = np.linalg.qr(np.asarray(b, np.float64).T)
    cos = np.linalg.svd(qa.T @ qb, compute_uv=False)
    return float(np.arccos(np.clip(cos.min(), -1, 1)))


def accuracy(ev, comp, ref):
    rev, rv = ref
    k = min(len(ev), len(rev))
    return float(np.max(np.abs(np.asarray(ev[:k], np.float64) - rev[:k]) / rev[:k])), angle(comp[:k], rv[:k])


ROWS = []


def row(*cells):
    ROWS.append(cells)
    print(" | ".join(str(c) for c in cells), flush=True)


def fmt_acc(a):
    return f"{a[0]:.1e} / {a[1]:.1e}"


def bench_dataset(name, x, c, batch, solvers, repeats):
    from sklearn.decomposition import PCA, IncrementalPCA
    n, d = x.shape
    t = time.perf_counter()
    ref = reference(x, c)
    print(f"-- {name}: {n} x {d}, n_components={c} (float64 reference SVD {time.perf_counter() - t:.1f} s)", flush=True)
    fitted = None
    for ours, theirs in solvers:
        t_o, r_o = best_of(lambda: _tolvex.pca_fit(x, c, ours), repeats)
        t_s, r_s = best_of(lambda: PCA(n_components=c, svd_solver=theirs, random_state=0).fit(x), repeats)
        acc_o = accuracy(r_o[1], r_o[0], ref)
        acc_s = accuracy(r_s.explained_variance_, r_s.components_, ref)
        row(name, f"pca_fit {ours} vs PCA({theirs})", f"{t_o:.3f}", f"{t_s:.3f}", f"{t_s / t_o:.2f}x",
            fmt_acc(acc_o), fmt_acc(acc_s))
        ratio(f"{name} pca_fit {ours}{ON}", t_o, t_s, f"sklearn PCA({theirs})")
        if ours == "full":
            fitted = r_o
    comp, mean = fitted[0], fitted[4]
    t_o, y = best_of(lambda: _tolvex.pca_transform(x, mean, comp), max(repeats, 3))
    t_s, y_ref = best_of(lambda: (x - mean) @ comp.T, max(repeats, 3))
    err = float(np.abs(y - y_ref).max() / np.abs(y_ref).max())
    row(name, "pca_transform vs NumPy", f"{t_o:.3f}", f"{t_s:.3f}", f"{t_s / t_o:.2f}x", f"max rel diff {err:.1e}", "")
    ratio(f"{name} pca_transform{ON}", t_o, t_s, "NumPy")

    batches = [x[b:b + batch] for b in range(0, n, batch)]
    if len(batches) > 1 and len(batches[-1]) < c:
        batches = batches[:-1]
    ours_m = _tolvex.VemoIncrementalPCA(c, d)
    theirs_m = IncrementalPCA(n_components=c)
    t_ours, t_theirs = [], []
    for bx in batches:
        time.sleep(0.3)
        t = time.perf_counter()
        ours_m.partial_fit(bx)
        t_ours.append(time.perf_counter() - t)
        time.sleep(0.3)
        t = time.perf_counter()
        theirs_m.partial_fit(bx)
        t_theirs.append(time.perf_counter() - t)
    seen = ours_m.n_samples_seen
    ev_o = ours_m.singular_values.astype(np.float64) ** 2 / (seen - 1)
    ev_s = theirs_m.singular_values_.astype(np.float64) ** 2 / (seen - 1)
    acc_o = accuracy(ev_o, ours_m.components, ref)
    acc_s = accuracy(ev_s, theirs_m.components_, ref)
    mo, ms = float(np.mean(t_ours)), float(np.mean(t_theirs))
    agree = angle(ours_m.components[:c], theirs_m.components_[:c])
    row(name, f"partial_fit x{len(batches)} (batch {batch}), per batch", f"{mo:.3f}", f"{ms:.3f}", f"{ms / mo:.2f}x",
        fmt_acc(acc_o), fmt_acc(acc_s) + f"  (ours vs sklearn angle {agree:.1e})")
    ratio(f"{name} partial_fit per batch{ON}", mo, ms, "sklearn IncrementalPCA")


def main():
    try:
        from threadpoolctl import threadpool_info
        blas = [(i.get("internal_api"), i.get("architecture"), i.get("num_threads")) for i in threadpool_info()]
        print("NumPy BLAS:", blas)
    except ImportError:
        pass
    print("_tolvex threads:", os.environ.get("TOLVEX_NUM_THREADS", "default"))
    print("columns: data | operation | ours s | peer s | peer/ours | ours ev rel err / angle | peer ev rel err / angle")
    if peer("sklearn", "scikit-learn") is None:
        return
    all3 = [("full", "full"), ("randomized", "randomized"), ("exact", "covariance_eigh")]
    mnist = data_file("mnist_5k.csv.gz")
    if mnist is not None:
        bench_dataset("mnist 5k", load_mnist(mnist), 50, 1000, all3, 3 if QUICK else 5)
    n = 30_000 if QUICK else 200_000
    bench_dataset(f"decaying {n}x256", decaying(n, 256, 1, 0.97), 50, 10_000, all3, 2)
    d = 3_000 if QUICK else 20_000
    # the covariance routes would decompose a 20,000 x 20,000 matrix here: left out for both
    bench_dataset(f"wide 2000x{d}", wide(2_000, d, 2), 50, 500, [("full", "full"), ("randomized", "randomized")], 1)


if __name__ == "__main__":
    if THREADS:
        from threadpoolctl import threadpool_limits
        with threadpool_limits(limits=THREADS):
            main()
    else:
        main()
