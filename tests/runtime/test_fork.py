"""Forking at any moment: in a process whose pool is kept busy by other threads, children forked from
the main thread and from another thread each run a set of parallel entry points and must give the
parent's results, without hanging or crashing."""
import json

import pytest

from child_source import INSIDE, SAME
from conftest import ASAN, run_python

N_FORKS = 120

CHILD = """
import json, os, signal, threading, time, warnings
import numpy as np, _tolvex as t
warnings.simplefilter("ignore")
rng = np.random.default_rng(3)
X = rng.standard_normal((3000, 16)).astype(np.float32)
B = (rng.random((500, 30)) < 0.4).astype(np.uint8)

def implicit(n_users, n_items, per_user):
    rows = np.repeat(np.arange(n_users), per_user)
    m = np.unique(rows.astype(np.int64) * n_items + rng.integers(0, n_items, n_users * per_user))
    indptr = np.searchsorted(m // n_items, np.arange(n_users + 1)).astype(np.int64)
    idx = (m % n_items).astype(np.int32)
    return indptr, idx, np.ones(len(idx), np.float32), n_users, n_items

S = implicit(600, 300, 12)
L = implicit(20000, 5000, 30)
W = rng.random(5000).astype(np.float32)
V = rng.random((5000, 64)).astype(np.float32)
calls = {
    "nn_descent": lambda: t.nn_descent_build(X, 10),
    "ann": lambda: t.AnnIndex(X, n_trees=8).kneighbors(X[:300], 5),
    "pca": lambda: t.pca_fit(X, 5, "full"),
    "fpgrowth": lambda: t.fpgrowth_from_dense(B, 60),
    "lcm": lambda: t.lcm_from_dense(B, 60),
    "als": lambda: t.als_fit_implicit(*S, 8, 0.1, 1.0, 3, 1, False),
    "pacmap": lambda: t.pacmap_fit(X[:500], num_iters=30),
}

ref = {k: f() for k, f in calls.items()}
stop = threading.Event()

def busy(call):  # parallel calls that release the interpreter lock, back to back
    while not stop.is_set():
        call()

def fork_child():
    pid = os.fork()
    if pid == 0:
        try:
            ok = all(same(f(), ref[k]) for k, f in calls.items())
        except BaseException:
            ok = False
        os._exit(0 if ok else 3)
    return pid

counts = {"ok": 0, "wrong": 0, "crashed": 0, "stuck": 0}

def reap(pids):
    deadline = time.monotonic() + 120
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                counts["stuck"] += 1
                status = None
                break
            time.sleep(0.005)
        if status is None:
            continue
        if os.WIFSIGNALED(status):
            counts["crashed"] += 1
        else:
            counts["ok" if os.WEXITSTATUS(status) == 0 else "wrong"] += 1

workers = [threading.Thread(target=busy, args=(f,)) for f in [
    lambda: t.als_fit_implicit(*L, 32, 0.1, 1.0, 1, 2, False),
    lambda: t.fm_predict(L[0], L[1], 0.5, W, V, 64, L[3]),
]]
for w in workers:
    w.start()
wait_inside(*workers)
for round_ in range({n} // 8):
    pids = []
    for j in range(8):
        if j % 2:
            box = []
            th = threading.Thread(target=lambda: box.append(fork_child()))
            th.start(); th.join()
            pids.append(box[0])
        else:
            pids.append(fork_child())
        time.sleep(0.003 * j)
    reap(pids)
stop.set()
for w in workers:
    w.join()
print(json.dumps(counts))
"""


@pytest.mark.skipif(ASAN, reason="AddressSanitizer's allocator does not take its lock around fork: a child forked "
                    "while another thread allocates can hang in it (the normal build runs this test)")
def test_children_forked_while_the_pool_is_busy_give_the_parents_results():
    r = run_python(SAME + INSIDE + CHILD.replace("{n}", str(N_FORKS)), env_extra={"TOLVEX_NUM_THREADS": "4"},
                   timeout=900)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"ok": N_FORKS, "wrong": 0, "crashed": 0, "stuck": 0}
