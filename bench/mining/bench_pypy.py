"""The calls that return large Python lists, on CPython and on PyPy side by side: association rules,
utility mining, PrefixSpan and FPMiner's lists. Each case runs in a fresh process of each interpreter;
only the call is timed, best of three (PyPy's first call also warms its JIT up, so the first call's
time is shown too).

    python bench/mining/bench_pypy.py                       # PyPy of .venv-pypy3 (make build PYTHON=pypy3)
    python bench/mining/bench_pypy.py --pypy /path/to/pypy  # another PyPy with the module installed
    python bench/mining/bench_pypy.py --pypy-path build/pypy --pypy /tmp/venv/bin/python

--pypy-path puts a build folder of the module first on PyPy's path (PYTHONPATH); CPython uses the
module this process imports. The ratio is PyPy's time over CPython's.
"""
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import benchkit  # noqa: E402

METRICS = ["antecedent support", "consequent support", "support", "confidence", "lift", "representativity",
           "leverage", "conviction", "zhangs_metric", "jaccard", "certainty", "kulczynski"]

# name -> (data file, quick, what the case runs)
CASES = {
    "rules mushroom 5% <=5": ("mushroom.dat", True, ("rules", 0.05, 5)),
    "rules mushroom 5% <=6": ("mushroom.dat", False, ("rules", 0.05, 6)),
    "hupm foodmart 0.02%": ("foodmart_utility.txt", True, ("hupm", 0.0002)),
    "hupm ecommerce 0.2%": ("ecommerce_utility.txt", False, ("hupm", 0.002)),
    "prefixspan SIGN 20%": ("SIGN_sequences.txt", True, ("prefixspan", 0.20)),
    "prefixspan FIFA 10%": ("FIFA_sequences.txt", False, ("prefixspan", 0.10)),
    "FPMiner retail 0.02%": ("retail.dat", True, ("fpminer", 0.0002)),
}


def read_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def prepare(path, spec):
    """The call of a case, with its inputs made (not timed)."""
    import numpy as np

    import _tolvex
    kind = spec[0]
    if kind == "rules":
        rows = [[int(v) for v in line.split()] for line in read_lines(path)]
        x = np.zeros((len(rows), max(max(r) for r in rows) + 1), dtype=np.uint8)
        for i, r in enumerate(rows):
            x[i, r] = 1
        sup, off, items = _tolvex.fpgrowth_from_dense(x, math.ceil(spec[1] * len(rows)), spec[2])
        sets = [items[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
        frac = (sup / len(rows)).tolist()
        return lambda: _tolvex.association_rules_inner(sets, frac, len(rows), "confidence", 0.8, False, METRICS), 0
    if kind == "hupm":
        items, utils = [], []
        for line in read_lines(path):
            a, _, b = line.split(":")
            items.append([int(v) for v in a.split()])
            utils.append([float(v) for v in b.split()])
        min_u = spec[1] * sum(sum(u) for u in utils)
        return lambda: _tolvex.hupm_mine_py(items, utils, min_u), 1
    if kind == "prefixspan":
        seqs = [[int(t) for t in line.split()] for line in read_lines(path)]
        ip = np.zeros(len(seqs) + 1, dtype=np.uint64)
        ip[1:] = np.cumsum([len(s) for s in seqs])
        ix = np.fromiter((v for s in seqs for v in s), dtype=np.uint32, count=int(ip[-1]))
        return lambda: _tolvex.prefixspan_mine_py(ip, ix, math.ceil(spec[1] * len(seqs))), 1
    rows = [[int(v) for v in line.split()] for line in read_lines(path)]
    lens = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
    txn = np.repeat(np.arange(len(rows), dtype=np.int64), lens)
    items = np.fromiter((i for r in rows for i in r), dtype=np.int32, count=int(lens.sum()))
    miner = _tolvex.FPMiner(int(items.max()) + 1)
    miner.add_chunk(txn, items)
    return lambda: miner.mine_fpgrowth(spec[1], None), 1


def run_case(name):
    """Child process: times one case and prints {first, best, results} as JSON."""
    file, _, spec = CASES[name]
    call, result_part = prepare(benchkit.data_dir() / file, spec)
    times, count = [], 0
    for _ in range(3):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
        count = len(out[result_part])
        del out
    print(json.dumps({"first": times[0], "best": min(times), "results": count}))


def child(python, name, pythonpath):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    p = subprocess.run([python, __file__, "--case", name], capture_output=True, text=True, env=env)
    if p.returncode != 0:
        tail = p.stderr.strip().splitlines()[-1:] or ["no output"]
        print(f"{name}: failed under {python}: {tail[0]}", flush=True)
        return None
    return json.loads(p.stdout)


def option(args, name, default=None):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def main():
    args = sys.argv[1:]
    if args[:1] == ["--case"]:
        run_case(args[1])
        return 0
    pypy = option(args, "--pypy", os.environ.get("TOLVEX_PYPY_PYTHON") or str(benchkit.CHECKOUT / ".venv-pypy3/bin/python"))
    pypy_path = option(args, "--pypy-path")
    if pypy_path:
        pypy_path = str(Path(pypy_path).resolve())
    if not Path(pypy).is_file():
        print(f"skipped: no PyPy at {pypy} (make build PYTHON=pypy3 makes one, or give --pypy)", flush=True)
        return 0
    print(f"{'case':<24}{'results':>10}{'CPython s':>11}{'PyPy s':>9}{'PyPy 1st s':>12}{'PyPy/CPython':>14}",
          flush=True)
    ok = True
    for name, (file, quick, _) in CASES.items():
        if (benchkit.QUICK and not quick) or (args and not any(a in name for a in args)):
            continue
        if benchkit.data_file(file) is None:
            continue
        cp = child(sys.executable, name, os.environ.get("PYTHONPATH"))
        pp = child(pypy, name, pypy_path)
        if cp is None or pp is None:
            ok = False
            continue
        if cp["results"] != pp["results"]:
            print(f"{name}: CPython found {cp['results']} results, PyPy {pp['results']}", flush=True)
            ok = False
        print(f"{name:<24}{cp['results']:>10}{cp['best']:>11.3f}{pp['best']:>9.3f}{pp['first']:>12.3f}"
              f"{pp['best'] / cp['best']:>13.2f}x", flush=True)
        benchkit.ratio(name, cp["best"], pp["best"], "PyPy")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
