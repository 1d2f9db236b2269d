"""The process's first calls, made by many threads at once, and the steady state of calls whose
arguments or results are nested lists.

- Eight threads behind a barrier each make the first call of the process. On PyPy the entry points
  that build or read lists through Python helpers made those helpers on the first call, inside a
  one-time initialisation that ran interpreter code: PyPy handed its lock to another thread there,
  which then waited for the initialisation while it held the lock, and the process hung for good.
  Each case runs in fresh processes, with PyPy's nursery small (a minor collection, where PyPy hands
  its lock over, every few hundred allocations) and the switch rate of both interpreters at its
  fastest; the hang showed in most such processes.
- A long loop of one call with nested-list arguments or results: the process's resident memory stays
  flat from one round of calls to the next. PyPy kept some memory for good for each memoryview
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

def sasrec_array(j):
    return t.sasrec_encode(E, P, [[1, 2], [4 + j]], 50)

def sasrec(j):
    return sasrec_array(j).tolist()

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
sizes = [rss()]
for r in range({rounds}):
    for j in range({calls}):
        f(j % 3)
    gc.collect()
    sizes.append(rss())
print(json.dumps(sizes))
"""

# The steady loop: a warm-up, then rounds of calls, the resident size taken after each. A leak grows
# the process in every round; a flat state grows in a round or two at most, once, by a few megabytes
# (the allocators' and the interpreter's own pages: PyPy's process took 8 MB in one step, somewhere
# between its 100,000th and 300,000th call, with the JIT on or off), so the median round is held to a
# bound a leak crosses. The leaks of before grew 60 B (sasrec_encode, whose one list argument cost two
# buffers of arrays) to 5 KB a call; the bound is 20 B.
# PyPy's nursery is given a small size, whose pages the warm-up has touched in full: the default, up to
# hundreds of MiB, would still be growing into fresh pages during the loop.
# sasrec_encode's array is kept as it comes: on PyPy, NumPy's own tolist() grows the process by 13-20 MB
# over its first 800,000 calls (np.zeros((2, 8)).tolist() alone does it), then stays flat.
WARM = 100_000
ROUNDS = 5
CALLS = 50_000  # a round
ROUND_GROWTH = 20 * CALLS


@pytest.mark.skipif(ASAN, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("call", ["hupm", "rules", "sasrec_array", "prefixspan", "split_array"])
def test_a_steady_loop_of_list_calls_keeps_memory_flat(call):
    code = STEADY.format(call=call, warm=WARM, rounds=ROUNDS, calls=CALLS)
    r = run_child(code, dict(os.environ, PYPY_GC_NURSERY="4M"), timeout=900)
    assert r is not None and r.returncode == 0, r and r.stderr[-2000:]
    sizes = json.loads(r.stdout)
    growth = sorted(b - a for a, b in zip(sizes, sizes[1:]))
    median = growth[len(growth) // 2]
    assert median < ROUND_GROWTH, (f"{call}: {median / CALLS:.0f} bytes a call in the median round "
                                   f"(MB after each round: {[round(x / 1e6) for x in sizes]})")
