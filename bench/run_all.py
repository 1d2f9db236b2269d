"""Runs every benchmark script below this folder (or those named), then prints one table of the ratios.

    python bench/run_all.py                          # quick sizes (the default)
    python bench/run_all.py --full                   # the long sets
    python bench/run_all.py mining/bench_fpgrowth.py # some scripts

Every script runs in its own process; a data set or peer library that is missing is skipped by the
script with one line. The exit status is 0 when every script ran to its end.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent


def main():
    args = sys.argv[1:]
    full = "--full" in args
    names = [a for a in args if a != "--full"] or sorted(str(p.relative_to(here)) for p in here.glob("*/bench_*.py"))
    env = dict(os.environ)
    if not full:
        env["TOLVEX_BENCH_QUICK"] = "1"
    rows, runs = [], []
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "rows.jsonl"
        env["TOLVEX_BENCH_REPORT"] = str(report)
        for name in names:
            print(f"=== {name}", flush=True)
            t0 = time.perf_counter()
            rc = subprocess.call([sys.executable, str(here / name)], env=env)
            runs.append((name, rc, time.perf_counter() - t0))
            if report.exists():
                rows += [json.loads(line) for line in report.read_text().splitlines() if line.strip()]
                report.unlink()
    total = time.perf_counter() - start

    print(f"\n=== summary ({'full' if full else 'quick'} sizes, {total / 60:.1f} min; ratio = peer time / our time,"
          f" above 1: ours is faster)")
    w = max([len(r["script"]) + len(r["case"]) + 4 for r in rows] + [20])
    wp = max([len(r["peer"]) + 2 for r in rows] + [6])
    print(f"{'benchmark':<{w}}{'peer':<{wp}}{'ours s':>10}{'peer s':>10}{'ratio':>9}")
    for r in rows:
        ratio = r["peer_s"] / r["ours_s"] if r["ours_s"] > 0 else float("nan")
        print(f"{r['script'] + ': ' + r['case']:<{w}}{r['peer']:<{wp}}{r['ours_s']:>10.4f}{r['peer_s']:>10.4f}"
              f"{ratio:>8.1f}x")
    failed = [(n, rc) for n, rc, _ in runs if rc != 0]
    print(f"\n{len(runs) - len(failed)} of {len(runs)} scripts ran to their end"
          + ("".join(f"; {n} exited with {rc}" for n, rc in failed)))
    for n, rc, t in runs:
        print(f"  {n:<38}{t:>7.1f} s{'' if rc == 0 else f'  exit {rc}'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
