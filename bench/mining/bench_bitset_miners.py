"""ECLAT and NegFIN beside our FP-growth and pyfim's eclat on the FIMI sets: same itemsets, times, ratios.

    python bench/mining/bench_bitset_miners.py            # all sets
    python bench/mining/bench_bitset_miners.py retail     # some sets

Every result is checked as a set of (itemset, support) against our FP-growth; pyfim's eclat (target
's', all frequent itemsets) is the peer. Each library gets its own input form already in memory;
only the mining call is timed (best of 3). Our functions are timed with all threads and, in a child
process, with TOLVEX_NUM_THREADS=1. Ratios above 1 mean ours is faster.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
import _tolvex  # noqa: E402
from bench_fin_lcm import DENSE_MAX_CELLS, SETS, compare, ms  # noqa: E402
from bench_fpgrowth import QUICK_SETS, best_of, load, table  # noqa: E402
from benchkit import QUICK, data_file, peer, ratio  # noqa: E402
from fimi import to_dense  # noqa: E402

ALGOS = ("eclat", "negfin")
REPEAT = 3


def ours(fname, frac, with_dense=True):
    """Our timings (seconds) and results: FP-growth, ECLAT and NegFIN on CSR, ECLAT and NegFIN on dense."""
    rows, indptr, indices, n_cols, mc = load(fname, frac)
    t, res = {}, {}
    for algo in ("fpgrowth",) + ALGOS:
        t[algo], res[algo] = best_of(lambda: getattr(_tolvex, algo + "_from_csr")(indptr, indices, n_cols, mc), REPEAT)
    if with_dense and len(rows) * n_cols <= DENSE_MAX_CELLS:
        x = to_dense(rows, n_cols)
        for algo in ALGOS:
            t[algo + "_dense"], dres = best_of(lambda: getattr(_tolvex, algo + "_from_dense")(x, mc), REPEAT)
            assert all(np.array_equal(a, b) for a, b in zip(dres, res[algo])), f"{algo}: dense and CSR differ"
    return t, res


def main():
    wanted = sys.argv[1:]
    if "--ours" in wanted:  # child process: our CSR timings only
        spec = next(s for s in SETS if s[0] == wanted[1])
        print(json.dumps(ours(spec[1], spec[2], with_dense=False)[0]))
        return
    fim = peer("fim", "pyfim")
    print(f"{'set':<11}{'minsup':>8}{'itemsets':>10} |{'fpgrowth':>9}{'eclat':>9}{'dense':>9}{'1 thr':>9}"
          f"{'negfin':>9}{'dense':>9}{'1 thr':>9}{'pyfim':>9} |{'fp/ecl':>7}{'fp/neg':>7}{'fim/ecl':>8}"
          f"{'fim/neg':>8}  (times in ms) agreement")
    for name, fname, frac in SETS:
        if wanted and name not in wanted or QUICK and name not in QUICK_SETS or data_file(fname) is None:
            continue
        rows, indptr, indices, n_cols, mc = load(fname, frac)
        t, res = ours(fname, frac)
        want = table(res["fpgrowth"])
        notes = [f"{algo} {compare(want, table(res[algo]))}" for algo in ALGOS]
        child = subprocess.run([sys.executable, __file__, "--ours", name], capture_output=True, text=True,
                               env=dict(os.environ, TOLVEX_NUM_THREADS="1"))
        single = json.loads(child.stdout) if child.returncode == 0 else {}
        t_fim = float("nan")
        if fim is not None:
            t_fim, fr = best_of(lambda: fim.eclat(rows, target="s", supp=-mc, zmin=1, report="a"), REPEAT)
            notes.append("pyfim " + compare(want, {frozenset(s): c for s, c in fr}))
        nan = float("nan")
        print(f"{name:<11}{frac:>8.2%}{len(want):>10} |{ms(t['fpgrowth'])} {ms(t['eclat'])} "
              f"{ms(t.get('eclat_dense', nan))} {ms(single.get('eclat', nan))} {ms(t['negfin'])} "
              f"{ms(t.get('negfin_dense', nan))} {ms(single.get('negfin', nan))} {ms(t_fim)} |"
              f"{t['fpgrowth'] / t['eclat']:>7.2f}{t['fpgrowth'] / t['negfin']:>7.2f}"
              f"{t_fim / t['eclat']:>8.1f}{t_fim / t['negfin']:>8.1f}  {'; '.join(notes)}", flush=True)
        if fim is not None:
            ratio(f"{name} eclat_from_csr", t["eclat"], t_fim, "pyfim eclat")
            ratio(f"{name} negfin_from_csr", t["negfin"], t_fim, "pyfim eclat")


if __name__ == "__main__":
    main()
