"""How long PyPy's garbage collector keeps the results of calls that the caller has dropped.

A tuple made in C keeps references to its items, and PyPy's collector keeps alive, through every minor
collection, each object that another C object refers to. So every tuple of arrays a call returned lived
until the next major collection: a thread looping on short calls filled the old generation with them,
and with the nursery that some processors' cache sizes give (240 MiB) the collections stopped every
thread for seconds. Here the items of results dropped at once must be gone after a few minor
collections, for a function and for a method that return tuples. CPython frees them by reference
counting, at once.

Arrays and instances that hold native memory must not pile up either: a loop that drops large results
keeps the process's peak near a few of them."""
import json
import os
import subprocess
import sys

import pytest

from conftest import PYPY

pytestmark = pytest.mark.skipif(not PYPY, reason="CPython frees results by reference counting")

CHILD = r"""
import gc, json, weakref
import numpy as np, _tolvex as t
rng = np.random.default_rng(5)
U = rng.standard_normal((50, 4), dtype=np.float32)
I = rng.standard_normal((60, 4), dtype=np.float32)
E, X = np.zeros(51, np.int64), np.zeros(0, np.int32)
index = t.AnnIndex(U)
Q = U[:1].copy()
CALLS = {
    "function": lambda: t.als_recommend_items(U, I, 3, 10, E, X),
    "method": lambda: index.kneighbors(Q, 3),
}
counts = {"minor": 0, "major": 0}
def count(kind):
    def hook(stats):
        counts[kind] += stats.count
    return hook
gc.hooks.on_gc_minor = count("minor")
gc.hooks.on_gc_collect = count("major")

def left_alive(call, calls=2000):
    # the share of the results' first items still alive after three minor collections and no major one
    for attempt in range(50):
        start = dict(counts)
        refs = []
        for _ in range(calls):
            result = call()
            assert type(result) is tuple
            refs.append(weakref.ref(result[0]))
        del result
        while counts["minor"] < start["minor"] + 3:
            junk = [(i, i) for i in range(1000)]
        if counts["major"] == start["major"]:
            return sum(r() is not None for r in refs) / calls
    return None

print(json.dumps({name: left_alive(call) for name, call in CALLS.items()}))
"""


def test_dropped_results_do_not_outlive_minor_collections():
    # a fixed nursery, larger than the 2,000 calls' objects: the minor collections come where the
    # test makes them, whatever size this processor's cache gives PyPy's own
    env = dict(os.environ, PYPY_GC_NURSERY="64M", TOLVEX_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    alive = json.loads(out.stdout.splitlines()[-1])
    assert None not in alive.values(), f"a major collection came every time: {alive}"
    assert all(share < 0.05 for share in alive.values()), f"share of dropped results still alive: {alive}"


# Loops that drop what each call made: result arrays, and instances of the classes. PyPy's collector
# sees only the objects' own few bytes, not the native memory behind them, and freed them only at
# major collections that came by what it saw: 1.3 GB dropped in such a loop raised the process's peak
# by 1.3 GB, against 70 to 130 MB once the collector is told of that memory.
DROPPING = r"""
import json
import numpy as np, _tolvex as t
rng = np.random.default_rng(3)
X = rng.standard_normal((100_000, 16), dtype=np.float32)  # 6.4 MB
mean, comp = X.mean(0), rng.standard_normal((16, 16), dtype=np.float32)
txn = rng.integers(0, 100_000, 1_000_000).astype(np.int64)
items = rng.integers(0, 100, 1_000_000).astype(np.int32)

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))

def transform():  # a 6.4 MB array
    return t.pca_transform(X, mean, comp)

def index():  # the points' copy and ten trees over them
    return t.AnnIndex(X)

def miner():  # a million pairs
    m = t.FPMiner(100)
    m.add_chunk(txn, items)
    return m

call = {call}
before = peak()
for _ in range({calls}):
    dropped = call()
del dropped
print(json.dumps([before, peak()]))
"""

# calls per case: each loop drops about 1.3 GB in all
DROPPING_CASES = {"transform": 200, "index": 100, "miner": 80}


@pytest.mark.parametrize("call", list(DROPPING_CASES))
def test_a_loop_that_drops_large_results_stays_near_one_result(call):
    env = dict(os.environ, PYPY_GC_NURSERY="4M", TOLVEX_NUM_THREADS="2")
    code = DROPPING.format(call=call, calls=DROPPING_CASES[call])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    before, after = json.loads(out.stdout.splitlines()[-1])
    assert after - before < 500e6, f"{call}: the peak grew by {(after - before) / 1e6:.0f} MB"
