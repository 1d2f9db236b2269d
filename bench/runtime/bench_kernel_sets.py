"""Kernel sets side by side: every workload timed in a build for -march=native, in the portable build
(the kernel set it chooses by itself) and in the portable build forced to the baseline set
(TOLVEX_ISA=baseline), in one run. Each configuration runs in its own interpreter; the rounds
alternate the configurations, and each cell is the best time over all rounds.

    cmake -S . -B build/bench-native -G Ninja -DTOLVEX_MARCH=native && ninja -C build/bench-native -j4
    cmake -S . -B build/dev -G Ninja && ninja -C build/dev -j4          # portable (the default)
    python bench/runtime/bench_kernel_sets.py --native build/bench-native --portable build/dev
    python bench/runtime/bench_kernel_sets.py ... --only als_fit pacmap --rounds 5

Columns: native s | portable s (set) | baseline s | portable/native | baseline/native.
The FIMI sets come from the data folder (TOLVEX_DATA, else shared/data beside the checkout; mining rows
are skipped without it).
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
BENCH = HERE.parent
sys.path.insert(0, str(BENCH))
from benchkit import data_dir  # noqa: E402

# name -> (setup, statement). Setup builds the data (seeded) and is not timed.
SETUP_FIMI = """
sys.path[:0] = [{mining!r}, {bench!r}]
from benchkit import data_dir
from fimi import read_fimi, to_csr
rows = read_fimi(data_dir() / {file!r})
indptr, indices, n_cols = to_csr(rows)
mc = max(1, int({frac} * len(rows)))
"""
SETUP_ALS = """
sys.path.insert(0, {recommend!r})
from gen_implicit import generate
ip, ix, d = generate(n_users=50_000, n_items=10_000, n_interactions=1_500_000, seed=1)
n_users, n_items = len(ip) - 1, 10_000
rng = np.random.default_rng(2)
uf = rng.normal(size=(n_users, 64)).astype(np.float32)
vf = rng.normal(size=(n_items, 64)).astype(np.float32)
"""
SETUP_PCA = """
rng = np.random.default_rng(3)
scale = (0.97 ** np.arange(256)).astype(np.float32)
tall = (rng.normal(size=(100_000, 256)).astype(np.float32) * scale)
wide = rng.normal(size=(2_000, 1_500)).astype(np.float32)
"""
SETUP_POINTS = """
rng = np.random.default_rng(4)
centres = rng.normal(size=(40, 48)).astype(np.float32) * 4
pts = (centres[rng.integers(0, 40, 30_000)] + rng.normal(size=(30_000, 48)).astype(np.float32))
queries = pts[:10_000] + 0.05
index = _tolvex.AnnIndex(pts, n_trees=16, leaf_size=24, seed=5)
"""

WORKLOADS = {}
for _file, _frac in (("chess.dat", 0.5), ("connect.dat.gz", 0.8), ("connect.dat.gz", 0.9), ("mushroom.dat", 0.05),
                     ("T10I4D100K.dat", 0.0002), ("retail.dat", 0.0002)):
    for _algo in ("fpgrowth", "eclat"):
        WORKLOADS[f"{_algo} {_file.split('.')[0]} {_frac}"] = (
            SETUP_FIMI.format(mining=str(BENCH / "mining"), bench=str(BENCH), file=_file, frac=_frac),
            f"_tolvex.{_algo}_from_csr(indptr, indices, n_cols, mc)")
WORKLOADS.update({
    "als_fit cg": (SETUP_ALS.format(recommend=str(BENCH / "recommend")),
                   "_tolvex.als_fit_implicit(ip, ix, d, n_users, n_items, 64, 0.05, 10.0, 3, 7, False)"),
    "als_fit cholesky": (SETUP_ALS.format(recommend=str(BENCH / "recommend")),
                         "_tolvex.als_fit_implicit(ip, ix, d, n_users, n_items, 64, 0.05, 10.0, 3, 7, False,"
                         " use_cholesky=True)"),
    "als_recommend_all": (SETUP_ALS.format(recommend=str(BENCH / "recommend")),
                          "_tolvex.als_recommend_all(uf, vf, 10, ip, ix)"),
    "pca exact 100000x256": (SETUP_PCA, "_tolvex.pca_fit(tall, 50, 'exact')"),
    "pca full 100000x256": (SETUP_PCA, "_tolvex.pca_fit(tall, 50, 'full')"),
    "pca full 2000x1500": (SETUP_PCA, "_tolvex.pca_fit(wide, 50, 'full')"),
    "nn_descent 30000x48": (SETUP_POINTS, "_tolvex.nn_descent_build(pts, 15, seed=3)"),
    "AnnIndex queries 10000": (SETUP_POINTS, "index.kneighbors(queries, 10)"),
    "pacmap 10000x48": (SETUP_POINTS, "_tolvex.pacmap_fit(pts[:10_000], seed=4)"),
})

WORKER = """
import sys, time, json
import numpy as np
import _tolvex
{setup}
best = float('inf')
for _ in range({runs} + 1):            # the first run warms up
    t0 = time.perf_counter()
    {stmt}
    best = min(best, time.perf_counter() - t0) if _ else best
print(json.dumps({{"t": best}}))
"""


def build_env(build, isa=None):
    env = dict(os.environ, PYTHONPATH=str(Path(build).resolve()))
    env.pop("TOLVEX_ISA", None)
    if isa:
        env["TOLVEX_ISA"] = isa
    return env


def chosen_set(build):
    """The set a portable build chooses by itself, found as scripts/kernel_sets.py finds it."""
    r = subprocess.run([sys.executable, str(BENCH.parent / "scripts" / "kernel_sets.py"), "--best"],
                       capture_output=True, text=True, env=build_env(build))
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    return r.stdout.strip() or "march"


def run(build, isa, setup, stmt, runs):
    code = WORKER.format(setup=setup, stmt=stmt, runs=runs)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=build_env(build, isa))
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def two_builds(doc, first, second):
    """The arguments of a script that times workloads in two build folders (--first and --second), or
    None after saying it is skipped when either is missing."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name, what in (first, second):
        ap.add_argument(f"--{name}", help=f"build folder of the {what}")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=1, help="timed runs per round (after one warm-up)")
    ap.add_argument("--only", nargs="*", help="workloads whose name starts with one of these")
    a = ap.parse_args()
    if not (getattr(a, first[0]) and getattr(a, second[0])):
        # run_all runs every script bare; this one compares two builds the caller makes first
        print(f"skipped: needs --{first[0]} and --{second[0]} build folders (see this script's docstring)")
        return None
    return a


def main():
    a = two_builds(__doc__, ("native", "-march=native build"), ("portable", "portable build"))
    if a is None:
        return
    configs = [("native", a.native, None), ("portable", a.portable, None), ("baseline", a.portable, "baseline")]
    portable_set = chosen_set(a.portable)
    data = data_dir()
    print(f"threads: {os.environ.get('TOLVEX_NUM_THREADS', 'default')}; rounds {a.rounds} x {a.runs} timed runs;"
          " the machine may be shared, so single cells are noisy")
    print(f"{'workload':<24}{'native s':>10}{'portable s':>12} {'(set)':<10}{'baseline s':>11}"
          f"{'port/nat':>10}{'base/nat':>10}")
    for name, (setup, stmt) in WORKLOADS.items():
        if a.only and not any(name.startswith(o) for o in a.only):
            continue
        if "read_fimi" in setup and not data.is_dir():
            print(f"{name:<24}skipped: no data folder {data} (set TOLVEX_DATA)")
            continue
        best = {c[0]: float("inf") for c in configs}
        for _ in range(a.rounds):
            for label, build, isa in configs:
                r = run(build, isa, setup, stmt, a.runs)
                best[label] = min(best[label], r["t"])
        n, p, b = best["native"], best["portable"], best["baseline"]
        print(f"{name:<24}{n:>10.3f}{p:>12.3f} ({portable_set:<8}){b:>11.3f}{p / n:>10.2f}{b / n:>10.2f}",
              flush=True)


if __name__ == "__main__":
    main()
