"""Calls run on the thread that makes them: what that means for interpreter exit, for the process's
memory after many threads have called, for memory limits with many callers at once, and for a small
call while the pool is busy. Every case runs in a child process."""
import json
import os
import resource
import subprocess
import sys

import pytest

from child_source import INSIDE
from conftest import ASAN, NEEDS_ADDRESS_SPACE, run_python

# a stop time is measured: make test runs this file with no other test beside it
pytestmark = pytest.mark.alone

IMPLICIT = """
import numpy as np, _tolvex as t
rng = np.random.default_rng(5)
def implicit(n_users, n_items, per_user):
    rows = np.repeat(np.arange(n_users), per_user)
    m = np.unique(rows.astype(np.int64) * n_items + rng.integers(0, n_items, n_users * per_user))
    u, i = (m // n_items).astype(np.int64), (m % n_items).astype(np.int32)
    return np.searchsorted(u, np.arange(n_users + 1)).astype(np.int64), i
ip, ix = implicit(4000, 2000, 40)
"""

# calls that release the interpreter lock and run for minutes
LONG_CALLS = {
    "bpr": "t.bpr_fit_implicit, args=(ip, ix, 4000, 2000, 8, .05, .01, 10**9, 1, False)",
    "als": "t.als_fit_implicit, args=(ip, ix, np.ones(len(ix), np.float32), 4000, 2000, 32, .1, 1., 10**6, 1, False)",
    "rules": "t.association_rules_inner, args=([[7] * k for k in range(65)], [0.5] * 65, 1, 'support', 1.0, "
             "False, [])",
}
ENDINGS = {"return": ("", 0), "sys.exit": ("sys.exit(3)", 3), "exception": ("raise ValueError('end')", 1)}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_exit_with_a_daemon_thread_inside_a_call(call, ending):
    # the interpreter exits while a daemon thread is inside a call without the lock: exit status as
    # Python gives it, nothing printed by the runtime, and no wait for the call to end
    last, status = ENDINGS[ending]
    code = IMPLICIT + INSIDE + f"""
import sys, threading
th = threading.Thread(target={LONG_CALLS[call]}, daemon=True)
th.start()
wait_inside(th)
{last}
"""
    r = run_python(code, {"TOLVEX_NUM_THREADS": "2"}, timeout=120)
    assert r.returncode == status, r.stderr[-2000:]
    assert "FATAL" not in r.stderr and "terminate" not in r.stderr, r.stderr[-2000:]
    if ending == "exception":
        assert r.stderr.rstrip().endswith("ValueError: end"), r.stderr[-2000:]
    else:
        assert r.stderr == ""


# One arena of the C library's allocator for all threads: it keeps an arena of 64 MB of address space
# for every thread that allocated at once (PyPy's threads do), for the life of the process, whichever
# modules they call.
NO_ARENAS = {"MALLOC_ARENA_MAX": "1"}

VM_SIZE = """
def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
"""


def test_threads_that_called_leave_no_address_space_behind():
    # 64 threads call at once, then end: the process maps what it mapped after the same 64 threads
    # did NumPy work instead (the stacks the C library keeps for reuse, and the like), within a few
    # megabytes per thread, after each of three waves of callers
    code = IMPLICIT + VM_SIZE + """
import gc, json, threading
X = rng.standard_normal((2000, 64)).astype(np.float32)
def numpy_work():
    (X @ X.T).sum()
def module_work():
    t.als_fit_implicit(ip, ix, np.ones(len(ix), np.float32), 4000, 2000, 16, .1, 1., 2, 1, False)
    t.pca_fit(X, 8, "full")
    # PyPy: the results die now, while the thread that made them runs (freed after it ended, a
    # result keeps that thread's allocator segment reserved until another thread takes it over)
    gc.collect()
def wave(work):
    go = threading.Barrier(64)
    def run():
        go.wait()
        work()
    ths = [threading.Thread(target=run) for _ in range(64)]
    for th in ths: th.start()
    for th in ths: th.join()
    for _ in range(3):
        gc.collect()  # PyPy frees the results' buffers when its collector has run more than once
module_work()  # the pool and the main thread's heap exist before the first reading
wave(numpy_work)
base = vm_size()
after = []
for _ in range(3):
    wave(module_work)
    after.append(vm_size())
print(json.dumps([base, after]))
"""
    r = run_python(code, {**NO_ARENAS, "TOLVEX_NUM_THREADS": "4"}, timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    base, after = json.loads(r.stdout)
    mb = 1 << 20
    assert max(after) - base < 64 * 6 * mb, (base // mb, [a // mb for a in after])


def limited(limit):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return set_limit


@pytest.mark.skipif(ASAN, reason=NEEDS_ADDRESS_SPACE)
@pytest.mark.parametrize("gb", [6, 4])
def test_concurrent_callers_under_an_address_space_limit_get_results_or_memory_error(gb):
    # 32 threads at once each ask for a sixteenth of the limit (twice what it allows in all): every
    # call returns its result or raises MemoryError; then, with the threads gone, a call of a sixth of
    # the limit gets its memory
    limit = gb << 30
    code = IMPLICIT + f"""
import gc, json, threading
n_items = {limit} // 16 // 16  # item factors of 4 floats: a sixteenth of the limit
one = (np.array([0, 1], np.int64), np.zeros(1, np.int32))
outcomes = []
go = threading.Barrier(32)
def run():
    go.wait()
    try:
        r = t.bpr_fit_implicit(*one, 1, n_items, 4, .05, .01, 0, 1, False)
        outcomes.append("result" if r[1].shape == (n_items, 4) else "wrong")
    except MemoryError:
        outcomes.append("MemoryError")
    except BaseException as e:
        outcomes.append(type(e).__name__)
ths = [threading.Thread(target=run) for _ in range(32)]
for th in ths: th.start()
for th in ths: th.join()
for _ in range(3):
    gc.collect()  # PyPy frees the results' buffers when its collector has run more than once
big = t.bpr_fit_implicit(*one, 1, {limit} // 6 // 16, 4, .05, .01, 0, 1, False)
print(json.dumps([sorted(set(outcomes)), len(outcomes), big[1].nbytes]))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                       preexec_fn=limited(limit), env={**os.environ, **NO_ARENAS, "TOLVEX_NUM_THREADS": "4"})
    assert r.returncode == 0, r.stderr[-3000:]
    kinds, n, big = json.loads(r.stdout)
    assert n == 32 and set(kinds) <= {"result", "MemoryError"}, kinds
    assert big == limit // 6 // 16 * 16


def test_a_small_call_runs_while_another_call_holds_every_pool_thread():
    # a daemon thread's rule generation keeps both pool threads busy with pieces that never end; a
    # small parallel call from the main thread runs its pieces itself instead of waiting for them, and
    # the interpreter exits with the daemon thread still inside its call
    code = IMPLICIT + INSIDE + """
import threading
X = rng.standard_normal((3000, 16)).astype(np.float32)
ix = t.AnnIndex(X, n_trees=8)
ref = ix.kneighbors(X[:300], 5)[0]
th = threading.Thread(target=t.association_rules_inner,
                      args=([[7] * k for k in range(65)], [0.5] * 65, 1, "support", 1.0, False, []), daemon=True)
th.start()
wait_inside(th)
ok = all(np.array_equal(ix.kneighbors(X[:300], 5)[0], ref) for _ in range(3))
print("same" if ok else "differs", flush=True)
"""
    r = run_python(code, {"TOLVEX_NUM_THREADS": "2"}, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "same"


EARLY_SIGNAL_CALLS = {
    "bpr": "t.bpr_fit_implicit(ip, ix, 4000, 2000, 64, .05, .01, 10**7, 1, False)",
    "rules": "t.association_rules_inner([[7] * k for k in range(65)], [0.5] * 65, 1, 'support', 1.0, False, [])",
}


@pytest.mark.parametrize("call", list(EARLY_SIGNAL_CALLS))
def test_a_signal_before_the_first_check_of_the_process_stops_the_call(call):
    # the first long call of the process gets a signal whose handler raises KeyboardInterrupt a few
    # milliseconds in, before any check of the signal handlers ran (on PyPy the first check used to
    # set itself up then, and lose the handler's exception); a timer sends it, as the rules call keeps
    # the interpreter lock
    code = IMPLICIT + f"""
import signal, time
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.01)
t0 = time.perf_counter()
try:
    {EARLY_SIGNAL_CALLS[call]}
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {{time.perf_counter() - t0:.2f}}")
"""
    r = run_python(code, {"TOLVEX_NUM_THREADS": "1"}, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    word, took = r.stdout.split()
    assert word == "interrupted" and float(took) < 2.5, r.stdout
