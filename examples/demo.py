"""Mine frequent itemsets from a market-basket data set.

    python examples/demo.py [file.dat] [--min-support 0.01] [--top 15]

Without a file, a generated set of 20,000 baskets is used. A FIMI .dat file (one basket per line, item ids
separated by spaces) can be given instead: a path, or the name of a file in the data folder (TOLVEX_DATA,
else shared/data beside the checkout), for example retail.dat.
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path[:0] = [str(BENCH), str(BENCH / "mining")]
import _tolvex  # noqa: E402
from benchkit import data_file  # noqa: E402
from fimi import generate_baskets, read_fimi, to_csr  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("path", nargs="?", help="FIMI .dat file (default: generated baskets)")
    ap.add_argument("--min-support", type=float, default=0.01, help="minimum support as a fraction of baskets")
    ap.add_argument("--max-len", type=int, default=None)
    ap.add_argument("--top", type=int, default=15, help="how many itemsets to print")
    args = ap.parse_args()

    if args.path:
        path = Path(args.path)
        if not path.is_file():
            path = data_file(args.path)
            if path is None:
                return 1
        rows = read_fimi(path)
        source = args.path
    else:
        rows = generate_baskets()
        source = "generated baskets"
    indptr, indices, n_cols = to_csr(rows)
    min_count = max(1, int(np.ceil(args.min_support * len(rows))))

    t0 = time.perf_counter()
    supports, offsets, items = _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, min_count, args.max_len)
    elapsed = time.perf_counter() - t0

    print(f"{source}: {len(rows)} baskets, {n_cols} item ids, min support {args.min_support} ({min_count} baskets)")
    print(f"FP-growth found {len(supports)} frequent itemsets in {elapsed * 1000:.1f} ms")
    if len(supports) == 0:
        return 0
    sizes = np.diff(offsets)
    multi = np.flatnonzero(sizes >= 2)
    shown = multi[np.argsort(-supports[multi], kind="stable")][: args.top]
    if len(shown) == 0:
        shown = np.argsort(-supports, kind="stable")[: args.top]
    print(f"\nTop {len(shown)} itemsets with two or more items, by support:")
    for i in shown:
        itemset = items[offsets[i]:offsets[i + 1]].tolist()
        print(f"  {int(supports[i]):>7}  {supports[i] / len(rows):6.2%}  {sorted(itemset)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
