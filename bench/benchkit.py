"""What every benchmark script shares: where the data sets are, quick or full size, missing peers, and the
rows that bench/run_all.py gathers into its summary table.

- Data: the folder named by TOLVEX_DATA, else `shared/data` beside the checkout. A missing file is
  reported in one line (which file, where it was looked for) and the case that needs it is skipped.
- Size: quick when the script is given --quick or TOLVEX_BENCH_QUICK=1 (run_all's default), full otherwise.
- Summary: `ratio(case, ours_s, peer_s, peer)` prints nothing; when TOLVEX_BENCH_REPORT names a file
  (run_all sets it), it appends the row there as one JSON line.
"""
import importlib
import json
import os
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
if "--quick" in sys.argv:
    sys.argv.remove("--quick")
    os.environ["TOLVEX_BENCH_QUICK"] = "1"
QUICK = os.environ.get("TOLVEX_BENCH_QUICK") == "1"


def data_dir():
    return Path(os.environ.get("TOLVEX_DATA") or CHECKOUT.parent / "shared" / "data")


def data_file(name):
    """The path of a data set, or None after one line saying which file is missing and where it was sought."""
    path = data_dir() / name
    if path.is_file():
        return path
    print(f"skipped: data set {name} not found in {data_dir()} (set TOLVEX_DATA to the folder that holds it)",
          flush=True)
    return None


def peer(module, package=None):
    """The peer library's module, or None after one line saying it is not installed."""
    try:
        return importlib.import_module(module)
    except ImportError:
        print(f"skipped: peer {package or module} is not installed (pip install {package or module})", flush=True)
        return None


def ratio(case, ours_s, peer_s, peer_name):
    """Records one comparison (peer time / our time) for run_all's summary table."""
    out = os.environ.get("TOLVEX_BENCH_REPORT")
    if not out:
        return
    row = {"script": Path(sys.argv[0]).stem.removeprefix("bench_"), "case": case, "ours_s": float(ours_s),
           "peer_s": float(peer_s), "peer": peer_name}
    with open(out, "a") as f:
        f.write(json.dumps(row) + "\n")
