"""TOLVEX_NUM_THREADS caps the cores a call keeps busy. Measured in a child around repeated calls of
several entry points (the first call and later ones, from the main thread and from another thread):
process cpu time over wall time stays at or below the cap, and so does the number of threads that
ran at all besides the interpreter's own and NumPy's (a busy machine lowers the first figure, not the
second)."""
import json

import pytest

from child_source import INSIDE
from conftest import run_python

# the cores a call keeps busy are measured: make test runs this file with no other test beside it
pytestmark = pytest.mark.alone

SLACK = 0.35  # cores: the interpreter's own threads, timer granularity

# cpu ticks of every thread of the process so far, by thread id
TICKS = '''
def ticks():
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = int(fields[11]) + int(fields[12])
    return out
'''

CHILD = """
import json, os, threading, time
import numpy as np
# NumPy's BLAS starts its own threads when it loads, and they spin for a while: not ours to count
foreign = set(os.listdir("/proc/self/task"))
import _tolvex as t
rng = np.random.default_rng(1)
X = rng.standard_normal((20000, 16)).astype(np.float32)
W = rng.standard_normal((3000, 200)).astype(np.float32)
B = (rng.random((3000, 40)) < 0.5).astype(np.uint8)
U = rng.standard_normal((4000, 32)).astype(np.float32)
E = np.zeros(4001, np.int64); Z = np.zeros(0, np.int32)
calls = {
    "nn_descent": lambda: t.nn_descent_build(X, 15),
    "pca": lambda: t.pca_fit(W, 50, "full"),
    "fpgrowth": lambda: t.fpgrowth_from_dense(B, 300),
    "recommend_all": lambda: t.als_recommend_all(U, U, 10, E, Z),
    "ann": lambda: t.AnnIndex(X, n_trees=40).kneighbors(X[:5000], 10),
}

{ticks}
def cores(f, min_wall=0.6):
    t0 = ticks()
    c0, w0 = time.process_time(), time.perf_counter()
    while time.perf_counter() - w0 < min_wall:
        f()
    ratio = (time.process_time() - c0) / (time.perf_counter() - w0)
    t1 = ticks()
    python_threads = {str(th.native_id) for th in threading.enumerate()}
    ran = sum(1 for tid, v in t1.items() if tid not in python_threads | foreign and v - t0.get(tid, 0) >= 2)
    return ratio, ran

out = {}
for name, f in calls.items():
    out[name] = cores(f)
box = {}
th = threading.Thread(target=lambda: box.update(thread=cores(calls["nn_descent"])))
th.start(); th.join()
out.update(box)
print(json.dumps(out))
"""


@pytest.mark.parametrize("cap", [1, 2, 4])
def test_cores_used_stay_within_the_cap(cap):
    r = run_python(CHILD.replace("{ticks}", TICKS), env_extra={"TOLVEX_NUM_THREADS": str(cap)}, timeout=600)
    assert r.returncode == 0, r.stderr
    used = json.loads(r.stdout)
    assert max(ratio for ratio, _ in used.values()) <= cap + SLACK, used
    assert max(threads for _, threads in used.values()) <= cap, used


SIDE_BY_SIDE = INSIDE + """
import json, threading, time
import _tolvex as t
seqs = [[(7 * i + j) % 300 for j in range(40)] for i in range(400)]

t.sasrec_fit(seqs, 300, 16, 1, 40, 0.001, 0.0, 1, 0, False)  # the pool exists before timing
go = threading.Barrier(2)
shares = []
def work():
    go.wait()
    c0 = time.thread_time()
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < 1.0:
        t.sasrec_fit(seqs, 300, 16, 1, 40, 0.001, 0.0, 1, 0, False)
    shares.append(round(100 * (time.thread_time() - c0)))  # cpu ticks of this thread
ths = [threading.Thread(target=work) for _ in range(2)]
for th in ths: th.start()
for th in ths: th.join()

# while one thread is inside a call of 10^7 epochs (it ends with the process), calls from the main
# thread start and end; the cpu ticks both threads get meanwhile
th = threading.Thread(target=t.sasrec_fit, args=(seqs, 300, 16, 1, 40, 0.001, 0.0, 10**7, 0, False), daemon=True)
th.start()
wait_inside(th)
main = threading.current_thread()
long0, main0 = thread_ticks(th), thread_ticks(main)
for _ in range(3):
    t.sasrec_fit(seqs, 300, 16, 1, 40, 0.001, 0.0, 100, 0, False)
meanwhile = [thread_ticks(th) - long0, thread_ticks(main) - main0, th.is_alive()]
print(json.dumps([sorted(shares), meanwhile]))
"""


def test_calls_from_two_threads_run_side_by_side():
    # each call runs on its calling thread without the interpreter lock: two threads calling at once
    # run at once instead of queueing behind one another
    r = run_python(SIDE_BY_SIDE, env_extra={"TOLVEX_NUM_THREADS": "1"}, timeout=600)
    assert r.returncode == 0, r.stderr
    # cpu ticks of the two threads that called, most last: queued calls leave the work to one of them
    # (how much the other gets depends on the machine's load)
    ticks, meanwhile = json.loads(r.stdout)
    assert len(ticks) >= 2 and ticks[-2] >= max(ticks[-1] / 4, 2), r.stdout
    # and calls from the main thread ran to their end while another thread's long call went on: it
    # got a good part of the cpu time they took (a long call that waited while they ran would get
    # none), and it was still inside when they had ended
    long_ticks, main_ticks, alive = meanwhile
    assert alive and long_ticks >= max(main_ticks / 4, 2), r.stdout
