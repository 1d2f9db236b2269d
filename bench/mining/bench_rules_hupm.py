"""Association rules against mlxtend, and high-utility itemset mining, on the shared data sets.

Rules: the itemsets come from _tolvex.fpgrowth (support as a fraction of the transactions); both
libraries get the same itemsets and supports, and must give the same rules with the same twelve
metric values. Only the calls themselves are timed (building mlxtend's DataFrame and our lists is
not). On mushroom the itemsets are limited to 5 items: with all of them (380 million candidate rules
at 10%, 4 billion at 5%) mlxtend would run for hours.

HUPM: hupm_mine_py on the SPMF utility sets, min_utility a fraction of the total utility.

Run: PYTHONPATH=build/dev python3 bench/mining/bench_rules_hupm.py
"""
import math
import sys
import warnings
import time
from pathlib import Path

import numpy as np

import _tolvex

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchkit import QUICK, data_file, ratio  # noqa: E402

METRICS = ["antecedent support", "consequent support", "support", "confidence", "lift", "representativity",
           "leverage", "conviction", "zhangs_metric", "jaccard", "certainty", "kulczynski"]


def read_fimi(name):
    path = data_file(name)
    return path and [[int(v) for v in line.split()] for line in open(path) if line.strip()]


def dense(rows):
    x = np.zeros((len(rows), max(max(r) for r in rows) + 1), dtype=np.uint8)
    for i, r in enumerate(rows):
        x[i, r] = 1
    return x


def csr(rows):
    indptr = np.zeros(len(rows) + 1, dtype=np.int32)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.fromiter((v for r in rows for v in r), dtype=np.int32, count=int(indptr[-1]))
    return indptr, indices, int(indices.max()) + 1


def best_time(f, repeat):
    best, out = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        r = f()
        dt = time.perf_counter() - t
        best = min(best, dt)
        out = r  # keep the result alive until the timing is taken
    return best, out


def rules_case(label, table, n_rows, metric, threshold, repeat_ours, repeat_ml):
    import pandas as pd
    from mlxtend.frequent_patterns import association_rules

    sup, off, items = table
    sets = [items[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
    frac = (sup / n_rows).tolist()
    candidates = int(sum(2 ** len(s) - 2 for s in sets if len(s) > 1))

    ours_t, ours = best_time(
        lambda: _tolvex.association_rules_inner(sets, frac, n_rows, metric, threshold, False, METRICS), repeat_ours)
    df = pd.DataFrame({"support": frac, "itemsets": [frozenset(s) for s in sets]})
    ml_t, ml = best_time(
        lambda: association_rules(df, num_itemsets=n_rows, metric=metric, min_threshold=threshold), repeat_ml)

    ante, cons, cols = ours
    got = {(frozenset(a), frozenset(c)): i for i, (a, c) in enumerate(zip(ante, cons))}
    want = {(a, c): i for i, (a, c) in enumerate(zip(ml["antecedents"], ml["consequents"]))}
    same_rules = len(got) == len(ante) and got.keys() == want.keys()
    same_values = False
    if same_rules:
        order = np.fromiter((got[k] for k in want), dtype=np.int64, count=len(want))
        ours_m = np.array(cols, dtype=np.float64)[:, order] if len(order) else np.zeros((12, 0))
        ml_m = ml[METRICS].to_numpy(dtype=np.float64).T
        same_values = bool(np.allclose(ours_m, ml_m, rtol=1e-9, atol=1e-12, equal_nan=True))
    print(f"{label:<22} {len(sets):>9} {candidates:>10} {len(ante):>9} {ours_t:>9.4f} {ml_t:>9.3f} "
          f"{ml_t / ours_t:>7.1f}x  {'yes' if same_rules and same_values else 'NO'}", flush=True)
    ratio(label, ours_t, ml_t, "mlxtend association_rules")
    return same_rules and same_values


def read_utility(name):
    path = data_file(name)
    if path is None:
        return None
    items, utils = [], []
    for line in open(path):
        line = line.strip()
        if line:
            a, _, b = line.split(":")
            items.append([int(v) for v in a.split()])
            utils.append([float(v) for v in b.split()])
    return items, utils


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # mlxtend's 0/0 in certainty
    ok = True
    try:
        import mlxtend  # noqa: F401
        import pandas  # noqa: F401
        have_ml = True
    except ImportError:
        have_ml = False
        print("mlxtend/pandas not installed: rules comparison skipped (pip install mlxtend pandas)")

    if have_ml:
        print("association_rules_inner vs mlxtend.association_rules (metric confidence >= 0.8, all 12 metrics)")
        print(f"{'input':<22} {'itemsets':>9} {'candidates':>10} {'rules':>9} {'ours s':>9} {'mlxtend s':>9} "
              f"{'ratio':>8}  same")
        mush = read_fimi("mushroom.dat")
        if mush:
            x = dense(mush)
            for ms in (0.10,) if QUICK else (0.10, 0.05):
                table = _tolvex.fpgrowth_from_dense(x, math.ceil(ms * len(mush)), 5)
                ok &= rules_case(f"mushroom {ms:.0%} (<=5)", table, len(mush), "confidence", 0.8, 3, 1)
        retail = read_fimi("retail.dat")
        if retail:
            indptr, indices, n_cols = csr(retail)
            table = _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, math.ceil(0.0005 * len(retail)))
            ok &= rules_case("retail 0.05%", table, len(retail), "confidence", 0.8, 20, 5)
            ok &= rules_case("retail 0.05% (conf .3)", table, len(retail), "confidence", 0.3, 20, 5)
        t10 = None if QUICK else read_fimi("T10I4D100K.dat")
        if t10:
            indptr, indices, n_cols = csr(t10)
            table = _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, math.ceil(0.001 * len(t10)))
            ok &= rules_case("T10I4D100K 0.1%", table, len(t10), "confidence", 0.8, 10, 2)

    print()
    print("hupm_mine_py (min_utility as a fraction of the total utility)")
    print(f"{'input':<12} {'txns':>6} {'min_utility':>12} {'max_len':>7} {'itemsets':>9} {'seconds':>8}")
    for name, fraction, max_len in [("foodmart", 0.0005, None), ("foodmart", 0.0002, None),
                                    ("ecommerce", 0.002, None), ("chess", 0.15, 3), ("chess", 0.30, None)]:
        if QUICK and name == "chess" and max_len is None:
            continue
        data = read_utility(f"{name}_utility.txt")
        if data is None:
            continue
        items, utils = data
        min_u = fraction * sum(sum(u) for u in utils)
        t, (found, _) = best_time(lambda: _tolvex.hupm_mine_py(items, utils, min_u, max_len), 1)
        print(f"{name:<12} {len(items):>6} {min_u:>12.0f} {str(max_len):>7} {len(found):>9} {t:>8.3f}", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
