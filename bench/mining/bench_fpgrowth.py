"""FP-growth against mlxtend and pyfim on the FIMI sets: same itemsets, times and ratios.

    python bench/mining/bench_fpgrowth.py            # all sets
    python bench/mining/bench_fpgrowth.py mushroom   # some sets

Each library gets its own input form already in memory; only the mining call is timed. Our functions
are timed with all threads and, in a child process, with TOLVEX_NUM_THREADS=1.
"""
import json
import os
import subprocess
import sys
from pathlib import Path
import time
import warnings

import numpy as np

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
import _tolvex  # noqa: E402
from benchkit import QUICK, data_dir, data_file, peer, ratio  # noqa: E402
from fimi import read_fimi, to_csr, to_dense  # noqa: E402

SETS = [("mushroom", "mushroom.dat", 0.10), ("chess", "chess.dat", 0.65), ("connect", "connect.dat.gz", 0.90),
        ("retail", "retail.dat", 0.0005), ("T10I4D100K", "T10I4D100K.dat", 0.0005),
        ("T10I4D100K.2", "T10I4D100K.dat", 0.002)]
QUICK_SETS = ("mushroom", "chess")
DENSE_MAX_CELLS = 400_000_000  # the dense form of retail would be 1.45 GB: time CSR only there


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        if best > 5:
            break
    return best, out


def table(res):
    sup, off, items = res
    return {frozenset(items[off[i]:off[i + 1]].tolist()): int(sup[i]) for i in range(len(sup))}


def load(fname, frac):
    rows = read_fimi(data_dir() / fname)
    indptr, indices, n_cols = to_csr(rows)
    min_count = int(np.ceil(frac * len(rows)))
    return rows, indptr, indices, n_cols, min_count


def ours(name, fname, frac):
    rows, indptr, indices, n_cols, min_count = load(fname, frac)
    out = {}
    t, res = best_of(lambda: _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, min_count), 3)
    out["csr"] = t
    out["n"] = len(res[0])
    if len(rows) * n_cols <= DENSE_MAX_CELLS:
        x = to_dense(rows, n_cols)
        t, res_d = best_of(lambda: _tolvex.fpgrowth_from_dense(x, min_count), 3)
        out["dense"] = t
    return out, res


def main():
    wanted = sys.argv[1:]
    if "--ours" in wanted:  # child process: our timings only
        name = wanted[1]
        spec = next(s for s in SETS if s[0] == name)
        print(json.dumps(ours(*spec)[0]))
        return
    if peer("pandas") is None or peer("mlxtend") is None:
        return
    import pandas as pd
    from mlxtend.frequent_patterns import fpgrowth as mlx_fpgrowth
    fim = peer("fim", "pyfim")
    warnings.simplefilter("ignore")
    print(f"{'set':<11}{'minsup':>8}{'itemsets':>10}{'ours csr':>10}{'ours dense':>11}{'1 thread':>10}"
          f"{'mlxtend':>10}{'pyfim':>9}{'vs mlxtend':>11}{'vs pyfim':>9}  itemsets")
    for name, fname, frac in SETS:
        if wanted and name not in wanted or QUICK and name not in QUICK_SETS or data_file(fname) is None:
            continue
        rows, indptr, indices, n_cols, min_count = load(fname, frac)
        mine, res = ours(name, fname, frac)
        want = table(res)
        child = subprocess.run([sys.executable, __file__, "--ours", name], capture_output=True, text=True,
                               env=dict(os.environ, TOLVEX_NUM_THREADS="1"))
        single = json.loads(child.stdout)["csr"] if child.returncode == 0 else float("nan")
        # mlxtend: a one-hot DataFrame (sparse for wide sets)
        present = np.unique(indices)
        if len(rows) * len(present) <= DENSE_MAX_CELLS:
            df = pd.DataFrame(to_dense(rows, n_cols)[:, present].astype(bool), columns=present)
        else:
            from scipy import sparse
            m = sparse.csr_matrix((np.ones(len(indices), dtype=bool), indices, indptr), shape=(len(rows), n_cols))
            df = pd.DataFrame.sparse.from_spmatrix(m[:, present], columns=present)
        # half a transaction below the threshold: mlxtend compares float fractions, which drops ties
        t_mlx, fi = best_of(lambda: mlx_fpgrowth(df, min_support=(min_count - 0.5) / len(rows), use_colnames=True), 1)
        got_mlx = {frozenset(int(i) for i in s): int(round(sup * len(rows))) for s, sup in
                   zip(fi["itemsets"], fi["support"])}
        same = "mlxtend " + ("same" if got_mlx == want else f"DIFFERS ({len(got_mlx)} sets)")
        t_fim = float("nan")
        if fim is not None:
            t_fim, fr = best_of(lambda: fim.fpgrowth(rows, target="s", supp=-min_count, zmin=1, report="a"), 3)
            got_fim = {frozenset(s): c for s, c in fr}
            if got_fim == want:
                same += ", pyfim same"
            else:
                lacks = [sorted(k) for k in want if k not in got_fim]
                other = sum(1 for k in got_fim if want.get(k) != got_fim[k])
                same += f", pyfim lacks {len(lacks)} {lacks[:3]}, {other} other differences"
        t = mine["csr"]
        print(f"{name:<11}{frac:>8.2%}{mine['n']:>10}{t * 1e3:>8.1f}ms{mine.get('dense', float('nan')) * 1e3:>9.1f}ms"
              f"{single * 1e3:>8.1f}ms{t_mlx:>9.2f}s{t_fim * 1e3:>7.0f}ms{t_mlx / t:>10.0f}x{t_fim / t:>8.1f}x  {same}",
              flush=True)
        ratio(f"{name} fpgrowth_from_csr", t, t_mlx, "mlxtend fpgrowth")
        if fim is not None:
            ratio(f"{name} fpgrowth_from_csr", t, t_fim, "pyfim fpgrowth")


if __name__ == "__main__":
    main()
