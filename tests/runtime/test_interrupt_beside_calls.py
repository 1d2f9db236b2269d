"""Ctrl-C and the interpreter lock while other threads of the process call the module. Each case runs
in a child on TOLVEX_NUM_THREADS=2, where two daemon threads loop on module calls (or on plain Python
code) for the whole case:

- the main thread makes a long call, which a timer thread stops with SIGINT a moment into it, again and
  again: every stop must come within the bound, counted from the timer's os.kill, and the daemon
  threads' calls go on undisturbed. On PyPy the signal was missed for minutes in about one stop in a
  hundred beside long calls;
- a plain Python thread that sleeps 10 ms again and again must mostly get the lock back within a short
  time of waking up, beside threads looping on short calls. On PyPy they kept it for seconds at a time
  (and so delayed stops too). The same beside a thread that the threading module does not know: a
  worker started with _thread.start_new_thread, or the main thread looping beside a sleeper that
  native code started (PyPy's looping thread took them for no thread at all, and kept the lock).

The children run on the interpreter that runs the tests."""
import json
import os
import subprocess
import sys
import time

import pytest

from test_interrupt import BOUND, SETUP_TIMEOUT, STOP_TIMEOUT, child_stderr, end_child, read_line

# stop times are measured: make test runs this file with no other test beside it
pytestmark = pytest.mark.alone

STOPS = 50  # stops of the long call per case
# KeyboardInterrupts that PyPy may raise a second time for one SIGINT, per case (none in 300 stops on
# a quiet machine): one for every stop, a handler run twice, crosses it.
MAX_REPEATS = STOPS // 10
WAITS = 200  # sleeps of the plain thread
# Nine sleeps in ten must end within this many seconds past their wake-up (the thread's wait for the
# lock); the rest may meet a pause of PyPy's garbage collector, even with a small nursery (SMALL_NURSERY).
WAIT_BOUND = 0.25

CHILD = """
import json, os, signal, sys, threading, time
import numpy as np, _tolvex as t
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(5)
x = rng.random((2000, 1000)) < 0.02
rows, cols = np.nonzero(x)
D = (np.searchsorted(rows, np.arange(2001)).astype(np.int64), cols.astype(np.int32),
     np.ones(len(cols), np.float32), 2000, 1000)
U, I = rng.standard_normal((50, 4), dtype=np.float32), rng.standard_normal((60, 4), dtype=np.float32)
E, X = np.zeros(51, np.int64), np.zeros(0, np.int32)

def beside_long():
    t.als_fit_implicit(*D, 32, 0.1, 1.0, 30, 3, False)

def beside_short():
    for k in range(100):
        t.als_recommend_items(U, I, k % 50, 10, E, X)

def beside_python():
    x = 0
    for k in range(10000):
        x = (x * 31 + k) % 1000003

done = [0, 0]
errors = []
def loop(j, work):
    try:
        while True:
            work()
            done[j] += 1
    except BaseException as e:
        errors.append(repr(e))

for j in range(2):
    threading.Thread(target=loop, args=(j, beside_{beside}), daemon=True).start()
while min(done) == 0 and not errors:
    time.sleep(0.01)
{case}
print(json.dumps({{"done": done, "errors": errors}}), flush=True)
"""

# The main thread's long call, stopped `stops` times; one line per stop: the seconds from the timer's
# os.kill to KeyboardInterrupt, and how late the timer woke up to send it. The time is taken just
# before os.kill: the signal is sent within the call, but the timer may wait for the lock after it.
# PyPy now and then raises KeyboardInterrupt a second time for one SIGINT, a moment later, with other
# threads running (also with no call of the module on the main thread, beside threads looping on
# NumPy calls): such a repeat, outside the long call or stopping it before its own SIGINT was sent,
# is counted and the round made again, until there are more than max_repeats.
STOP_CASE = """
print("ready", flush=True)
sent = [None, None]
def timer(delay):
    woke = time.monotonic() + delay
    time.sleep(delay)
    now = time.monotonic()
    sent[:] = [now, now - woke]
    os.kill(os.getpid(), signal.SIGINT)

repeats = 0
def join(th):
    global repeats
    while True:
        try:
            return th.join()
        except KeyboardInterrupt:
            repeats += 1

stops = 0
while stops < {stops} and repeats <= {max_repeats}:
    sent[:] = [None, None]
    at = None
    th = threading.Thread(target=timer, args=(0.3 + 0.2 * rng.random(),))
    try:
        th.start()
        try:
            t.als_fit_implicit(*D, 32, 0.1, 1.0, 10**9, 3, False)
            print("finished", flush=True)
            break
        except KeyboardInterrupt:
            stopped, at = time.monotonic(), sent[0]
        join(th)
    except KeyboardInterrupt:
        repeats += 1
        join(th)
        continue
    if at is None:
        repeats += 1
        continue
    stops += 1
    print(f"stopped {{stopped - at:.4f}} {{sent[1]:.4f}}", flush=True)
print(f"repeats {{repeats}}", flush=True)
"""

# A plain thread's sleeps of 10 ms: how late each one ends (it ends once the thread has the lock).
WAIT_CASE = """
late = []
def sleeper():
    deadline = time.monotonic() + 60
    while len(late) < {waits} and time.monotonic() < deadline:
        woke = time.monotonic() + 0.01
        time.sleep(0.01)
        late.append(time.monotonic() - woke)
th = threading.Thread(target=sleeper)
th.start()
th.join()
print(json.dumps(late), flush=True)
"""

# PyPy sizes the nursery of its garbage collector from the cache size the processor reports, which
# on some virtual machines is hundreds of MiB (240 MiB on the machines the tests were written on).
# There a minor collection comes once per million short calls or so; while the tuples the calls
# returned kept their arrays alive into the old generation, it and the major collections after it
# stopped every thread for one to five seconds. The stops are made with a nursery of that size
# whatever this processor reports (LARGE_NURSERY); the sleeping thread's waits, held to a tighter
# bound, with one of the size ordinary processors give (SMALL_NURSERY), where a minor collection
# takes milliseconds.
LARGE_NURSERY = {"PYPY_GC_NURSERY": "240M"}
SMALL_NURSERY = {"PYPY_GC_NURSERY": "4M"}

def start_child(code, env=None):
    env = dict(os.environ, TOLVEX_NUM_THREADS="2", **(env or {}))
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


@pytest.mark.parametrize("beside", ["long", "short", "python"],
                         ids=["beside-long-calls", "beside-short-calls", "beside-plain-python"])
def test_every_stop_of_a_long_call_beside_other_threads_is_within_the_bound(beside):
    code = CHILD.format(beside=beside, case=STOP_CASE.format(stops=STOPS, max_repeats=MAX_REPEATS))
    proc = start_child(code, LARGE_NURSERY)
    took, late = [], []
    try:
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
        assert line == "ready", f"no start ({line!r})\n{child_stderr(proc)}"
        for k in range(STOPS):
            # a timer sends SIGINT at most 0.5 s into the call; a missed one is waited for STOP_TIMEOUT
            line = read_line(proc, time.monotonic() + 1 + STOP_TIMEOUT)
            if line and line.startswith("repeats "):  # too many repeats: the child gave up
                break
            assert line and line.startswith("stopped "), (
                f"stop {k + 1} of {STOPS}: {line!r}; the stops before it took {took} s\n{child_stderr(proc)}")
            seconds, timer_late = map(float, line.split()[1:])
            took.append(round(seconds, 3))
            late.append(round(timer_late, 3))
        else:
            line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
        assert line and line.startswith("repeats "), f"{line!r}\n{child_stderr(proc)}"
        repeats = int(line.split()[1])
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
        assert line is not None, child_stderr(proc)
        beside_threads = json.loads(line)
    finally:
        end_child(proc)
    assert repeats <= MAX_REPEATS, f"{repeats} repeated KeyboardInterrupts before {len(took)} stops"
    assert max(took) < BOUND, (f"seconds from SIGINT to KeyboardInterrupt: {took}; the timer woke late by {late}; "
                               f"{repeats} repeated KeyboardInterrupts")
    # the other threads' calls went on, undisturbed
    assert beside_threads["errors"] == [] and min(beside_threads["done"]) > 0, beside_threads


# Sleeps of 10 ms beside one thread looping on short calls, where the threading module knows neither
# thread: the sleeper is the main thread and the worker one that _thread started, or the worker is the
# main thread and the sleeper one that native code started (pthread_create through ctypes, its Python
# function called through a callback that takes the lock for the thread).
UNLISTED_CASE = """
import _thread, ctypes, json, time
import numpy as np, _tolvex as t
rng = np.random.default_rng(5)
U, I = rng.standard_normal((50, 4), dtype=np.float32), rng.standard_normal((60, 4), dtype=np.float32)
E, X = np.zeros(51, np.int64), np.zeros(0, np.int32)
late = []
done = [0]
def sleeps():
    for k in range({waits}):
        woke = time.monotonic() + 0.01
        time.sleep(0.01)
        late.append(time.monotonic() - woke)
def short_calls():
    for k in range(100):
        t.als_recommend_items(U, I, k % 50, 10, E, X)
    done[0] += 1
if "{sleeper}" == "main":
    def worker():
        while True:
            short_calls()
    _thread.start_new_thread(worker, ())
    while done[0] == 0:
        time.sleep(0.01)
    sleeps()
else:
    go = []
    def native(arg):
        while not go:
            time.sleep(0.001)
        sleeps()
        return 0
    callback = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(native)
    libc = ctypes.CDLL(None)
    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), None, callback, None) == 0
    short_calls()
    go.append(1)
    while len(late) < {waits}:
        short_calls()
    libc.pthread_join(thread, None)
print(json.dumps(late), flush=True)
"""


@pytest.mark.parametrize("sleeper", ["main", "native"],
                         ids=["main-thread-beside-a-_thread-worker", "native-thread-beside-the-main-thread"])
def test_a_sleeping_thread_gets_the_lock_back_soon_beside_a_thread_threading_does_not_know(sleeper):
    proc = start_child(UNLISTED_CASE.format(sleeper=sleeper, waits=WAITS), LARGE_NURSERY)
    try:
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT + 60)
        assert line is not None, child_stderr(proc)
        late = sorted(json.loads(line))
    finally:
        end_child(proc)
    assert late[len(late) * 9 // 10] < WAIT_BOUND, f"the longest tenth of the waits: {late[len(late) * 9 // 10:]}"


def test_a_sleeping_thread_gets_the_lock_back_soon_beside_threads_looping_on_short_calls():
    code = CHILD.format(beside="short", case=WAIT_CASE.format(waits=WAITS))
    proc = start_child(code, SMALL_NURSERY)
    try:
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT + 60)
        assert line is not None, child_stderr(proc)
        late = json.loads(line)
        beside_threads = json.loads(read_line(proc, time.monotonic() + SETUP_TIMEOUT) or "null")
    finally:
        end_child(proc)
    assert len(late) == WAITS, f"{len(late)} sleeps of 10 ms took a minute: the longest waited {max(late, default=0):.1f} s"
    late.sort()
    assert late[len(late) * 9 // 10] < WAIT_BOUND, f"the longest tenth of the waits: {late[len(late) * 9 // 10:]}"
    assert beside_threads["errors"] == [] and min(beside_threads["done"]) > 0, beside_threads
