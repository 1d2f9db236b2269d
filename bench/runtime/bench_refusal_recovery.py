"""A caller that catches MemoryError, drops what it holds and asks again: how soon its calls return, in a
memory cgroup of its own (each case runs in a child there; this process must be able to make cgroups).

  cycles   one thread, a 1 GiB cgroup: keep 64 MiB results of pca_transform until MemoryError, drop
           them, ask again; per cycle, the refusals after the drop before a call returns (at most 1000)
  mix      16 threads, a 3 GiB cgroup holding about 0.95 GB beside them: calls whose results take
           1-64 MiB (pca_transform, which keeps the interpreter lock, and ALS's factors, which release
           it), each thread keeping its last two (mix-heavy: four); MemoryErrors against results, and
           the cgroup's peak
  refused  one thread, a 1 GiB cgroup filled with kept results: the time of a call that is refused
           for good (64 MiB asked with the results still held), and of one far beyond the cgroup

Usage: python bench/runtime/bench_refusal_recovery.py [cycles|mix|mix-heavy|refused ...]
"""
import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from conftest import in_cgroup, memory_cgroup  # noqa: E402

CHILD = r'''
import gc, json, random, sys, threading, time
import numpy as np
import _tolvex as t

case = sys.argv[1]
comps, mean = np.ones((1024, 0), np.float32), np.zeros(0, np.float32)

def data(mib):  # rows without features whose result takes `mib` MiB (1024 zeros a row)
    return np.ones((mib * 256, 0), np.float32)

def call(x):
    return t.pca_transform(x, mean, comps)

def fill_until_refused(x):  # the results of call(x), kept until one is refused
    keep = []
    while True:
        try:
            keep.append(call(x))
        except MemoryError:
            return keep

if case == "cycles":
    x = data(64)
    cycles = []
    for c in range(5):
        keep = fill_until_refused(x)
        held = len(keep)
        keep.clear()
        refusals = 0
        while refusals < 1000:
            try:
                call(x)
                break
            except MemoryError:
                refusals += 1
        cycles.append({"held": held, "refused_after_drop": refusals})
    print(json.dumps(cycles))
elif case.startswith("mix"):
    base = np.ones(int(0.9e9), np.uint8)  # the program's own data, touched
    xs = {m: data(m) for m in (1, 4, 16, 64)}
    # ALS's factors with no iteration (256 bytes a user, the interpreter lock released): `m` MiB
    ips = {m: np.zeros(m * 4096 + 1, np.int64) for m in (1, 4, 16, 64)}
    no_ix, no_dv = np.zeros(0, np.int32), np.zeros(0, np.float32)

    def als(m):
        return t.als_fit_implicit(ips[m], no_ix, no_dv, m * 4096, 100, 64, 0.1, 1.0, 0, 0, False)[0]
    kept = 4 if case == "mix-heavy" else 2
    errors, results, lock = [0], [0], threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        keep = []
        e = r = 0
        for _ in range(40):
            m = rng.choice((1, 4, 16, 64))
            try:
                keep.append(call(xs[m]) if rng.random() < 0.5 else als(m))
                r += 1
                if len(keep) > kept:
                    keep.pop(0)
            except MemoryError:
                e += 1
                keep.clear()
        with lock:
            errors[0] += e
            results[0] += r
    start = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    print(json.dumps({"memory_errors": errors[0], "results": results[0],
                      "seconds": round(time.perf_counter() - start, 2)}))
elif case == "refused":
    x = data(64)
    keep = fill_until_refused(x)
    out = {}
    for name, arg in (("held", x), ("absurd", data(4096))):
        times = []
        for _ in range(200):
            s = time.perf_counter()
            try:
                call(arg)
                times.append(None)
            except MemoryError:
                times.append(time.perf_counter() - s)
        got = sorted(v for v in times if v is not None)
        out[name] = {"refused": len(got), "median_us": round(got[len(got) // 2] * 1e6, 1) if got else None,
                     "mean_us": round(sum(got) / len(got) * 1e6, 1) if got else None,
                     "max_us": round(got[-1] * 1e6, 1) if got else None}
    print(json.dumps(out))
'''

LIMITS = {"cycles": 1 << 30, "mix": 3 << 30, "mix-heavy": 3 << 30, "refused": 1 << 30}


def peak_and_kills(cgroup):
    peak = None
    for name in ("memory.peak", "memory.max_usage_in_bytes"):
        if (cgroup / name).exists():
            peak = int((cgroup / name).read_text())
    kills = 0
    for name in ("memory.events", "memory.oom_control"):
        if (cgroup / name).exists():
            for line in (cgroup / name).read_text().splitlines():
                key, _, value = line.partition(" ")
                if key == "oom_kill":
                    kills = int(value)
    return peak, kills


def run(case):
    cgroup = memory_cgroup(LIMITS[case])
    try:
        r = subprocess.run(in_cgroup(cgroup, [sys.executable, "-c", CHILD, case]), capture_output=True, text=True,
                           timeout=1800)
        peak, kills = peak_and_kills(cgroup)
    finally:
        cgroup.rmdir()
    print(json.dumps({"case": case, "python": sys.implementation.name, "rc": r.returncode,
                      "out": json.loads(r.stdout) if r.returncode == 0 else r.stderr[-2000:],
                      "peak_gb": peak and round(peak / 1e9, 2), "oom_kills": kills}), flush=True)


if __name__ == "__main__":
    for case in sys.argv[1:] or ["cycles", "mix", "mix-heavy", "refused"]:
        run(case)
