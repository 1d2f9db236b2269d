"""The process's first calls, made by many threads at once, and the steady state of calls whose
arguments or results are nested lists.

- Eight threads behind a barrier each make the first call of the process. On PyPy the entry points
  that build or read lists through Python helpers made those helpers on the first call, inside a
  one-time initialisation that ran interpreter code: PyPy handed its lock to another thread there,
  which then waited for the initialisation while it held the lock, and the process hung for good.
  Each case runs in fresh processes, with PyPy's nursery small (a minor collection, where PyPy hands
  its lock over, every few hundred allocations) and the switch rate of both interpreters at its
  fastest; the hang showed in most such processes.
- A long loop of one call with nested-list arguments or results: the process's resident memory after
  the loop stays within a small bound of before. PyPy kept some memory for good for each memoryview
  made over C memory and for each buffer a C caller asked an array for: 1-4 KB a call.

The children run on the interpreter that runs the tests."""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ASAN, PYPY

PROCESSES = 24  # fresh processes per case (before the fix, the rarest case hung in 3 of 16)
THREADS = 8  # calling threads per process
TIMEOUT = 120  # seconds before a child is taken to hang (one returns within a second or two)

SETUP = """
import json, sys, threading
import numpy as np, _tolvex as t
rng = np.random.default_rng(3)
E, P = rng.random((50, 8), dtype=np.float32), np.zeros((50, 8), np.float32)
U, I = rng.standard_normal((50, 4), dtype=np.float32), rng.standard_normal((60, 4), dtype=np.float32)
ip, ix = np.array([0, 3, 5, 7], np.uint64), np.array([1, 2, 3, 1, 3, 2, 3], np.uint32)

def hupm(j):
    return t.hupm_mine_py([[2, 1], [1, 3 + j]], [[5.0, 1.0], [2.0, 4.0]], 3.0)

def rules(j):
    return t.association_rules_inner([[1], [2 + j], [1, 2 + j]], [0.5, 0.4, 0.2], 10, "confidence", 0.3, False,
                                     ["confidence", "lift"])

def sasrec(j):
    return t.sasrec_encode(E, P, [[1, 2], [4 + j]], 50).tolist()

def prefixspan(j):
    return t.prefixspan_mine_py(ip, ix, 2)

ids = list(range(5000))
def split(j):  # a random shuffle: its sizes and its rows
    train, test = t.train_test_split(ids[:4000 + j], 0.5)
    return [len(train), len(test), sorted(train + test)]

id_array = np.arange(500)
def split_array(j):  # lists from an array, long enough to cross as buffers
    return t.train_test_split(id_array, 0.2)

def als(j):
    return [a.tolist() for a in t.als_recommend_items(U, I, j, 10, np.zeros(51, np.int64), np.zeros(0, np.int32))]

panic_types = set()  # the one exception type of failed checks, whichever thread meets it first
def panic(j):
    try:
        t.prefixspan_mine_py(np.array([0, 5], np.uint64), ix[:2], 1)
    except BaseException as e:
        panic_types.add(type(e))
        return type(e).__name__
"""

# which function each thread calls: a case name, or "mix" for one of each in turn
CHILD = """
import sys
sys.setswitchinterval(1e-6)
if hasattr(sys, "setcheckinterval"):  # PyPy: a switch after every bytecode
    sys.setcheckinterval(1)
""" + SETUP + """
calls = {calls}
barrier = threading.Barrier({threads})
results = [None] * {threads}
def run(j):
    barrier.wait()
    try:
        results[j] = json.dumps(calls[j % len(calls)](j))
    except BaseException as e:
        results[j] = "failed: " + repr(e)
threads = [threading.Thread(target=run, args=(j,)) for j in range({threads})]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(json.dumps(results))
print(len(panic_types))
"""

CASES = {
    "nested-list-arguments": "[hupm]",
    "nested-list-arguments-and-results": "[rules]",
    "nested-list-argument-array-result": "[sasrec]",
    "nested-list-results": "[prefixspan]",
    "list-argument-list-results": "[split]",
    "tuple-results": "[als]",
    "panic": "[panic]",
    "mix": "[hupm, rules, sasrec, prefixspan, split, als, panic]",
}


def run_child(code, env, timeout=TIMEOUT):
    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                           env=env)
    except subprocess.TimeoutExpired:
        return None
    return r


def expected(calls):
    """What each thread's call gives when one thread makes them all, in a process of its own."""
    code = SETUP + f"""
calls = {calls}
print(json.dumps([json.dumps(calls[j % len(calls)](j)) for j in range({THREADS})]))
"""
    r = run_child(code, None)
    assert r is not None and r.returncode == 0, r and r.stderr[-2000:]
    return json.loads(r.stdout)


@pytest.mark.parametrize("case", list(CASES))
def test_first_calls_from_many_threads_at_once_all_return(case):
    env = dict(os.environ, TOLVEX_NUM_THREADS="2", PYPY_GC_NURSERY="256K")
    want = expected(CASES[case])
    code = CHILD.format(calls=CASES[case], threads=THREADS)
    with ThreadPoolExecutor(4) as ex:
        runs = list(ex.map(lambda _: run_child(code, env), range(PROCESSES)))
    hung = sum(r is None for r in runs)
    assert hung == 0, f"{hung} of {PROCESSES} processes hung"
    for r in runs:
        assert r.returncode == 0, r.stderr[-2000:]
        results, panic_types = r.stdout.splitlines()
        assert json.loads(results) == want
        assert int(panic_types) <= 1


STEADY = SETUP + """
import gc
def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS"))
f = {call}
for j in range({warm}):
    f(j % 3)
gc.collect()
before = rss()
for j in range({calls}):
    f(j % 3)
gc.collect()
print(json.dumps([before, rss()]))
"""

# Calls of the steady loop, and the growth it may make: 200,000 calls grew the process by 330 MB to
# 1 GB before (sasrec_encode, whose one list argument cost two buffers of arrays, 12-18 MB); a flat
# state moves by a few megabytes at most (the allocators' and the JIT's own pages). PyPy's nursery is
# given a small size, whose pages the warm-up has touched in full: the default, up to hundreds of MiB,
# would still be growing into fresh pages during the loop.
WARM = 100_000
CALLS = 200_000
GROWTH = 12 << 20


@pytest.mark.skipif(ASAN, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("call", ["hupm", "rules", "sasrec", "prefixspan", "split_array"])
def test_a_steady_loop_of_list_calls_keeps_memory_flat(call):
    code = STEADY.format(call=call, warm=WARM, calls=CALLS)
    r = run_child(code, dict(os.environ, PYPY_GC_NURSERY="4M"), timeout=900)
    assert r is not None and r.returncode == 0, r and r.stderr[-2000:]
    before, after = json.loads(r.stdout)
    assert after - before < GROWTH, (f"{call}: {(after - before) / CALLS:.0f} bytes a call "
                                     f"({before / 1e6:.0f} MB -> {after / 1e6:.0f} MB over {CALLS} calls)")
