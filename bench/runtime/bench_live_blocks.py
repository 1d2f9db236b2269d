"""The memory watch's record of live large blocks: a reading's time and a free's time with 100, 1,000
and 3,000 live blocks, for the record of this checkout and, with --against REV, of another revision
side by side (its header taken from git). live_blocks_bench.cpp says what the blocks are.

    python bench/runtime/bench_live_blocks.py
    python bench/runtime/bench_live_blocks.py --against 908c72d --readings 51

Each reading asks the kernel about the blocks not yet found wholly resident, as the module does; the
time of a reading is the median over --readings, that of a free the mean over --frees (a block
removed and one added at its start). The machine may be shared: compare rows that agree.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def compile_against(src, out):
    env = dict(os.environ)
    found = subprocess.run(["bash", str(ROOT / "scripts" / "find_cxx.sh")], capture_output=True, text=True)
    for word in found.stdout.split():
        name, _, value = word.partition("=")
        if name == "CXX":
            env["CXX"] = value
    cxx = env.get("CXX") or shutil.which("c++") or shutil.which("g++")
    subprocess.run([*cxx.split(), "-std=c++20", "-O2", f"-I{src}", str(HERE / "live_blocks_bench.cpp"), "-o",
                    str(out)], check=True, env=env)


def run(binary, readings, frees):
    r = subprocess.run([str(binary), str(readings), str(frees)], capture_output=True, text=True, check=True)
    return [json.loads(line) for line in r.stdout.splitlines()]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--against", help="a git revision whose record is timed beside this checkout's")
    ap.add_argument("--readings", type=int, default=21)
    ap.add_argument("--frees", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        builds = {"new": ROOT / "src"}
        if args.against:
            old = tmp / "old" / "runtime"
            old.mkdir(parents=True)
            header = subprocess.run(["git", "-C", str(ROOT), "show", f"{args.against}:src/runtime/memory_watch.hpp"],
                                    capture_output=True, text=True, check=True).stdout
            (old / "memory_watch.hpp").write_text(header)
            builds = {"old": tmp / "old", **builds}
        rows = {}
        for name, src in builds.items():
            compile_against(src, tmp / f"bench-{name}")
            rows[name] = run(tmp / f"bench-{name}", args.readings, args.frees)
    print(f"{'blocks':>20} " + " ".join(f"{n + ' reading ms':>16} {n + ' free us':>12}" for n in rows))
    for i, row in enumerate(next(iter(rows.values()))):
        cells = " ".join(f"{rows[n][i]['reading_us'] / 1000:16.3f} {rows[n][i]['free_us']:12.3f}" for n in rows)
        print(f"{row['kind'] + ' ' + str(row['blocks']):>20} {cells}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
