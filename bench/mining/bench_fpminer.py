"""Streaming FPMiner against mlxtend's one-hot DataFrame route: time and peak memory, one process per route.

    python bench/mining/bench_fpminer.py                   # retail and the kosarak prefix
    python bench/mining/bench_fpminer.py retail            # some sets
    python bench/mining/bench_fpminer.py --data DIR        # folder of the .dat files (default: the data folder)

Every route runs in a fresh interpreter that first parses the FIMI file into Python lists (not timed);
then, timed:
  FPMiner     (transaction id, item id) pairs fed with add_chunk in chunks of 100,000 pairs, then
              mine_fpgrowth (all threads, and again with TOLVEX_NUM_THREADS=1);
  mlxtend     TransactionEncoder -> DataFrame (dense bool, as its documentation shows; and the sparse
              form) -> mlxtend.frequent_patterns.fpgrowth at the same minimum count.
Peak memory is the child's peak resident set (getrusage ru_maxrss); "extra" is that peak minus the
resident set measured just before the timed part. The itemsets of every route are compared.
"""
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from benchkit import QUICK, data_dir, peer, ratio  # noqa: E402
from fimi import read_fimi  # noqa: E402

SETS = [("retail", "retail.dat", 0.001), ("kosarak70k", "kosarak_first69999.dat", 0.003)]
CHUNK = 100_000
ROUTES = ["fpminer", "fpminer-1thread", "mlxtend-dense", "mlxtend-sparse"]
QUICK_SETS, QUICK_ROUTES = ("retail",), ("fpminer", "mlxtend-sparse")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def peak_mb():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def digest(table):
    """Order-free fingerprint of {frozenset(items): support}."""
    lines = sorted(f"{sorted(s)}:{c}" for s, c in table.items())
    return len(lines), hashlib.sha256("\n".join(lines).encode()).hexdigest()[:12]


def run_route(route, path, frac):
    import numpy as np
    rows = read_fimi(path)
    n = len(rows)
    min_count = int(np.ceil(frac * n))
    support = (min_count - 0.5) / n  # ceil(support * n) == min_count for both libraries
    if route.startswith("fpminer"):
        import _tolvex
        lens = np.fromiter((len(r) for r in rows), dtype=np.int64, count=n)
        txn = np.repeat(np.arange(n, dtype=np.int64), lens)
        items = np.fromiter((i for r in rows for i in r), dtype=np.int32, count=int(lens.sum()))
        n_items = int(items.max()) + 1
        base = rss_mb()
        t0 = time.perf_counter()
        m = _tolvex.FPMiner(n_items)
        for s in range(0, len(txn), CHUNK):
            m.add_chunk(txn[s:s + CHUNK], items[s:s + CHUNK])
        t_add = time.perf_counter() - t0
        n_mined, sup, off, its = m.mine_fpgrowth(support, None)
        t = time.perf_counter() - t0
        table = {frozenset(its[off[i]:off[i + 1]]): sup[i] for i in range(len(sup))}
        extra = {"add_chunk_s": t_add}
    else:
        import warnings

        import pandas as pd
        from mlxtend.frequent_patterns import fpgrowth
        from mlxtend.preprocessing import TransactionEncoder
        warnings.simplefilter("ignore")
        base = rss_mb()
        t0 = time.perf_counter()
        te = TransactionEncoder()
        if route == "mlxtend-dense":
            df = pd.DataFrame(te.fit(rows).transform(rows), columns=te.columns_)
        else:
            # mlxtend's sparse route wants string column names unless the integer names start at 0
            df = pd.DataFrame.sparse.from_spmatrix(te.fit(rows).transform(rows, sparse=True),
                                                   columns=[str(c) for c in te.columns_])
        t_df = time.perf_counter() - t0
        fi = fpgrowth(df, min_support=support, use_colnames=True)
        t = time.perf_counter() - t0
        table = {frozenset(int(i) for i in s): int(round(x * n)) for s, x in zip(fi["itemsets"], fi["support"])}
        extra = {"dataframe_s": t_df}
    count, fp = digest(table)
    return dict(extra, time_s=t, peak_mb=peak_mb(), extra_mb=peak_mb() - base, itemsets=count, digest=fp,
                min_count=min_count)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--route":  # child process
        _, route, path, frac = args
        print(json.dumps(run_route(route, path, float(frac))))
        return
    data = data_dir()
    if "--data" in args:
        i = args.index("--data")
        data = Path(args[i + 1])
        del args[i:i + 2]
    have_mlxtend = peer("pandas") is not None and peer("mlxtend") is not None
    print(f"{'set':<11}{'minsup':>8}{'route':>17}{'itemsets':>10}{'time':>9}{'peak RSS':>10}{'extra':>9}"
          f"{'time ratio':>12}{'extra ratio':>12}  same result")
    for name, fname, frac in SETS:
        if args and name not in args or QUICK and name not in QUICK_SETS:
            continue
        if not (data / fname).is_file():
            print(f"skipped: data set {fname} not found in {data} (set TOLVEX_DATA or --data to the folder that holds it)")
            continue
        res = {}
        for route in ROUTES:
            if QUICK and route not in QUICK_ROUTES or route.startswith("mlxtend") and not have_mlxtend:
                continue
            env = dict(os.environ)
            if route == "fpminer-1thread":
                env["TOLVEX_NUM_THREADS"] = "1"
            p = subprocess.run([sys.executable, __file__, "--route", route, str(data / fname), str(frac)],
                               capture_output=True, text=True, env=env)
            if p.returncode != 0:
                print(f"{name:<11}{route:>25}  failed: {p.stderr.strip().splitlines()[-1:]}")
                continue
            res[route] = json.loads(p.stdout)
        ref = res.get("fpminer")
        for route, r in res.items():
            tr = r["time_s"] / ref["time_s"] if ref else float("nan")
            mr = r["extra_mb"] / ref["extra_mb"] if ref and ref["extra_mb"] > 0 else float("nan")
            same = "-" if route == "fpminer" or not ref else ("same" if r["digest"] == ref["digest"] else "DIFFERS")
            print(f"{name:<11}{frac:>8.2%}{route:>17}{r['itemsets']:>10}{r['time_s']:>8.2f}s{r['peak_mb']:>8.0f}MB"
                  f"{r['extra_mb']:>7.0f}MB{tr:>11.1f}x{mr:>11.1f}x  {same}", flush=True)
            if ref and route.startswith("mlxtend"):
                ratio(f"{name} FPMiner add_chunk + mine", ref["time_s"], r["time_s"], route.replace("-", " "))


if __name__ == "__main__":
    main()
