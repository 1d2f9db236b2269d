"""FIN and LCM beside our FP-growth and pyfim on the FIMI sets: same itemsets, times and ratios.

    python bench/mining/bench_fin_lcm.py            # all sets
    python bench/mining/bench_fin_lcm.py chess      # some sets

FIN (all frequent itemsets) is checked against our FP-growth and pyfim's fpgrowth; LCM (closed
itemsets) against pyfim's closed mode (target='c' of its fpgrowth and eclat, the faster one is the
peer). Each library gets its own input form already in memory; only the mining call is timed (best
of 3). Our functions are timed with all threads and, in a child process, with TOLVEX_NUM_THREADS=1.
pyfim leaves out the itemsets whose support equals the number of transactions (mushroom's item 85
is in every transaction): those show as "extra" on our side.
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
from benchkit import QUICK, data_file, peer, ratio  # noqa: E402
from bench_fpgrowth import QUICK_SETS, best_of, load, table  # noqa: E402
from fimi import to_dense  # noqa: E402

SETS = [("mushroom", "mushroom.dat", 0.10), ("chess", "chess.dat", 0.65), ("connect", "connect.dat.gz", 0.90),
        ("retail", "retail.dat", 0.0005), ("T10I4D100K", "T10I4D100K.dat", 0.0005)]
DENSE_MAX_CELLS = 400_000_000  # the dense form of retail would be 1.45 GB: time CSR only there
REPEAT = 3


def ours(fname, frac, with_dense=True):
    """Our timings (seconds) and results: FIN, LCM and FP-growth on CSR, FIN and LCM on dense."""
    rows, indptr, indices, n_cols, mc = load(fname, frac)
    t, res = {}, {}
    for algo in ("fin", "lcm", "fpgrowth"):
        t[algo], res[algo] = best_of(lambda: getattr(_tolvex, algo + "_from_csr")(indptr, indices, n_cols, mc), REPEAT)
    if with_dense and len(rows) * n_cols <= DENSE_MAX_CELLS:
        x = to_dense(rows, n_cols)
        for algo in ("fin", "lcm"):
            t[algo + "_dense"], dres = best_of(lambda: getattr(_tolvex, algo + "_from_dense")(x, mc), REPEAT)
            assert all(np.array_equal(a, b) for a, b in zip(dres, res[algo])), f"{algo}: dense and CSR differ"
    return t, res


def compare(want, got):
    if got == want:
        return "same"
    lacks = [sorted(k) for k in want if k not in got]
    extra = [sorted(k) for k in got if k not in want]
    other = sum(1 for k in got if k in want and want[k] != got[k])
    return f"DIFFERS: lacks {len(lacks)} {lacks[:2]}, extra {len(extra)} {extra[:2]}, {other} supports"


def ms(t):
    return f"{t * 1e3:8.1f}" if t == t else "       -"


def main():
    wanted = sys.argv[1:]
    if "--ours" in wanted:  # child process: our CSR timings only
        spec = next(s for s in SETS if s[0] == wanted[1])
        print(json.dumps(ours(*spec[1:], with_dense=False)[0]))
        return
    fim = peer("fim", "pyfim")
    print("times in ms; ratios = peer time / our CSR time (above 1: we are faster)")
    print(f"{'set':<11}{'minsup':>8}{'sets':>8}{'FIN csr':>9}{'dense':>9}{'1 thr':>9}{'FPG':>9}"
          f"{'pyfim':>9}{'ratio':>7} |{'closed':>7}{'LCM csr':>9}{'dense':>9}{'1 thr':>9}{'pyfim c':>9}{'ratio':>7}")
    notes = []
    for name, fname, frac in SETS:
        if wanted and name not in wanted or QUICK and name not in QUICK_SETS or data_file(fname) is None:
            continue
        rows, _, _, _, mc = load(fname, frac)
        t, res = ours(fname, frac)
        child = subprocess.run([sys.executable, __file__, "--ours", name], capture_output=True, text=True,
                               env=dict(os.environ, TOLVEX_NUM_THREADS="1"))
        single = json.loads(child.stdout) if child.returncode == 0 else {}
        fin, lcm = table(res["fin"]), table(res["lcm"])
        notes.append(f"{name}: FIN vs our FP-growth {compare(table(res['fpgrowth']), fin)}")
        t_fim = t_fim_c = float("nan")
        if fim is not None:
            t_fim, fr = best_of(lambda: fim.fpgrowth(rows, target="s", supp=-mc, zmin=1, report="a"), REPEAT)
            notes.append(f"{name}: FIN vs pyfim fpgrowth {compare({frozenset(s): c for s, c in fr}, fin)}")
            for algo in (fim.fpgrowth, fim.eclat):
                tc, cr = best_of(lambda: algo(rows, target="c", supp=-mc, zmin=1, report="a"), REPEAT)
                t_fim_c = min(t_fim_c, tc) if t_fim_c == t_fim_c else tc
                notes.append(f"{name}: LCM vs pyfim {algo.__name__} closed "
                             f"{compare({frozenset(s): c for s, c in cr}, lcm)}")
        print(f"{name:<11}{frac:>8.2%}{len(fin):>8}{ms(t['fin'])} {ms(t.get('fin_dense', float('nan')))} "
              f"{ms(single.get('fin', float('nan')))} {ms(t['fpgrowth'])} {ms(t_fim)}{t_fim / t['fin']:>6.1f}x |"
              f"{len(lcm):>7}{ms(t['lcm'])} {ms(t.get('lcm_dense', float('nan')))} "
              f"{ms(single.get('lcm', float('nan')))} {ms(t_fim_c)}{t_fim_c / t['lcm']:>6.1f}x", flush=True)
        if fim is not None:
            ratio(f"{name} fin_from_csr", t["fin"], t_fim, "pyfim fpgrowth")
            ratio(f"{name} lcm_from_csr", t["lcm"], t_fim_c, "pyfim closed (faster of two)")
    print("\n".join(notes))


if __name__ == "__main__":
    main()
