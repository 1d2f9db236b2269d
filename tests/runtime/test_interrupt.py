"""Ctrl-C during long calls: each case starts a call that would run for many seconds in a child
process, the parent sends SIGINT a moment into it, and the child must raise KeyboardInterrupt within
the bound, then give a smaller call of the same family the result it gave before the interruption
(the pool and any class instance are left usable and unchanged)."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from child_source import SAME

BOUND = 2.5  # seconds from SIGINT to KeyboardInterrupt
DELAY = 0.3  # seconds into the long call

COMMON = """
import signal
import numpy as np, _tolvex as t
# what Ctrl-C runs, also where the child was started with SIGINT ignored (a background job)
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(5)

def implicit(n_users, n_items, per_user):
    rows = np.repeat(np.arange(n_users), per_user)
    cols = rng.integers(0, n_items, n_users * per_user)
    m = np.unique(rows.astype(np.int64) * n_items + cols)
    u, i = (m // n_items).astype(np.int64), (m % n_items).astype(np.int32)
    indptr = np.searchsorted(u, np.arange(n_users + 1)).astype(np.int64)
    return indptr, i, np.ones(len(i), np.float32), n_users, n_items

def transpose(indptr, indices, n_items):
    users = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    return (np.searchsorted(indices[order], np.arange(n_items + 1)).astype(np.int64),
            users[order].astype(np.int32))

def dense_rows(n_rows, n_cols, density):
    return (rng.random((n_rows, n_cols)) < density).astype(np.uint8)

def csr32(x):
    r, c = np.nonzero(x)
    return np.searchsorted(r, np.arange(x.shape[0] + 1)).astype(np.int32), c.astype(np.int32), x.shape[1]

def gauss(n, d):
    return rng.standard_normal((n, d)).astype(np.float32)

def close(a, b):
    return same(np.shape(a), np.shape(b)) and np.allclose(a, b, rtol=1e-5, atol=0)
"""

# name: (threads, setup, small call, long call[, comparison]); a long call runs for many seconds
# uninterrupted, so that only stopping it inside can meet the bound.
# Trainers whose multi-thread results depend on the schedule run on one thread, where the next call
# must repeat the first bit for bit; the one-thread runs cover the loops without the pool.
# Cross-validation scores vary in their last bits from call to call (on one thread too), so they
# are compared with a tolerance.
CASES = {
    "als": (0, "D = implicit(4000, 2000, 40)",
            "t.als_fit_implicit(*D, 8, 0.1, 1.0, 2, 3, False)",
            "t.als_fit_implicit(*D, 64, 0.1, 1.0, 100000, 3, False)"),
    "bpr": (1, "D = implicit(4000, 2000, 40)[:2] + (4000, 2000)",
            "t.bpr_fit_implicit(*D, 8, 0.05, 0.01, 2, 3, False)",
            "t.bpr_fit_implicit(*D, 64, 0.05, 0.01, 10**7, 3, False)"),
    "fpmc": (1, "D = implicit(4000, 2000, 40)[:2] + (4000, 2000)",
             "t.fpmc_fit(*D, 8, 0.05, 0.01, 2, 3, False)",
             "t.fpmc_fit(*D, 64, 0.05, 0.01, 10**7, 3, False)"),
    "fm": (1, "D = implicit(20000, 3000, 10); y = rng.random(20000).astype(np.float32)",
           "t.fm_fit(D[0], D[1], y, 20000, 3000, 8, 0.01, 0.01, 2, 3, False)",
           "t.fm_fit(D[0], D[1], y, 20000, 3000, 64, 0.01, 0.01, 10**7, 3, False)"),
    "svd": (1, "D = implicit(4000, 2000, 40); D = (D[0], D[1], rng.random(len(D[1])).astype(np.float32) * 4 + 1) + D[3:]",
            "t.svd_fit(*D, 8, 0.01, 0.02, 2, 3, False)",
            "t.svd_fit(*D, 64, 0.01, 0.02, 10**7, 3, False)"),
    "svdpp": (1, "D = implicit(4000, 2000, 40); D = (D[0], D[1], rng.random(len(D[1])).astype(np.float32) * 4 + 1) + D[3:]",
              "t.svdpp_fit(*D, 8, 0.01, 0.02, 1, 3, False)",
              "t.svdpp_fit(*D, 32, 0.01, 0.02, 10**7, 3, False)"),
    "lightgcn": (1, "D = implicit(4000, 2000, 40); T = transpose(D[0], D[1], 2000)",
                 "t.lightgcn_fit(D[0], D[1], T[0], T[1], 4000, 2000, 8, 2, 0.01, 1e-4, 2, 3, False)",
                 "t.lightgcn_fit(D[0], D[1], T[0], T[1], 4000, 2000, 64, 3, 0.01, 1e-4, 10**7, 3, False)"),
    "sasrec": (1, "S = [list(rng.integers(1, 500, 30)) for _ in range(2000)]",
               "t.sasrec_fit(S[:200], 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
               "t.sasrec_fit(S, 500, 64, 2, 30, 0.01, 1e-4, 10**7, 3, False)"),
    "cross_validate_als": (1, "D = implicit(2000, 1000, 30); u = np.repeat(np.arange(2000), np.diff(D[0])).tolist(); "
                              "i = D[1].tolist(); v = [1.0] * len(i)",
                           "t.cross_validate_als(u, i, v, 2000, 1000, [4], [0.1], [1.0], [2], [False], [1], [3], "
                           "[False], [1], 2, 5, 'ndcg', 3, False)[4]",
                           "t.cross_validate_als(u, i, v, 2000, 1000, [64], [0.1], [1.0], [10**6], [False], [1], "
                           "[10], [False], [1], 3, 5, 'ndcg', 3, False)", "close"),
    # eALS sweeps a row 2^31 times: the sweeps themselves must stop
    "als_eals": (0, "D = (np.array([0, 1, 2], np.int64), np.array([0, 1], np.int32), np.ones(2, np.float32), 2, 2)",
                 "t.als_fit_implicit(*D, 3, 0.1, 2.0, 1, 1, False, 3, False, 0, True, 3)",
                 "t.als_fit_implicit(*D, 3, 0.1, 2.0, 1, 1, False, 3, False, 0, True, 2**31)"),
    "als_recalculate_user_eals": (0, "F = gauss(2, 3); ids = np.array([0, 1], np.int32); w = np.ones(2, np.float32)",
                                  "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3, False, True, 3)",
                                  "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3, False, True, 2**31)"),
    "cross_validate_als_eals": (1, "u = [0, 0, 1, 1, 2, 2, 3, 3]; i = [0, 1, 1, 2, 2, 3, 3, 0]; v = [1.0] * 8",
                                "t.cross_validate_als(u, i, v, 4, 4, [3], [0.1], [2.0], [1], [True], [3], [3], [False], "
                                "[1], 2, 2, 'ndcg', 3, False)[4]",
                                "t.cross_validate_als(u, i, v, 4, 4, [3], [0.1], [2.0], [1], [True], [2**31], [3], "
                                "[False], [1], 2, 2, 'ndcg', 3, False)", "close"),
    "cross_validate_generic": (1, "D = implicit(2000, 1000, 30); u = np.repeat(np.arange(2000), np.diff(D[0])).tolist(); "
                                  "i = D[1].tolist(); v = [1.0] * len(i)",
                               "t.cross_validate_generic('bpr', u, i, v, 2000, 1000, [4], [0.01], [2], [1], [1.0], "
                               "[False], [1], [3], [False], [0.05], [2], 2, 5, 'ndcg', 3, False)[4]",
                               "t.cross_validate_generic('bpr', u, i, v, 2000, 1000, [64], [0.01], [10**7], [1], "
                               "[1.0], [False], [1], [3], [False], [0.05], [2], 3, 5, 'ndcg', 3, False)", "close"),
    "fm_predict": (0, "D = implicit(50000, 3000, 100); w = rng.random(3000).astype(np.float32); "
                      "v = rng.random((3000, 4096)).astype(np.float32)",
                   "t.fm_predict(D[0][:101], D[1][:D[0][100]], 0.5, w, v, 4096, 100)",
                   "t.fm_predict(D[0], D[1], 0.5, w, v, 4096, 50000)"),
    "als_recommend_all": (0, "U = gauss(50000, 64); I = gauss(50000, 64); E = np.zeros(50001, np.int64); "
                             "X = np.zeros(0, np.int32)",
                          "t.als_recommend_all(U[:100], I, 10, E[:101], X)",
                          "t.als_recommend_all(U, I, 10, E, X)"),
    "pipeline": (0, "U = gauss(50000, 64); I = gauss(50000, 64); E = np.zeros(50001, np.int64); "
                    "X = np.zeros(0, np.int32)",
                 "t.pipeline_batch_recommend([U[:100]], [I], 100, [50000], [64], 10, 50, 0, E[:101], X)",
                 "t.pipeline_batch_recommend([U, U], [I, I], 50000, [50000, 50000], [64, 64], 10, 50, 0, E, X)"),
    "pca": (0, "X = gauss(20000, 2000)",
            "t.pca_fit(np.ascontiguousarray(X[:2000, :50]), 5, 'full')",
            "t.pca_fit(X, 2000, 'full')"),
    "incremental_pca": (0, "X = gauss(25000, 2000); P = t.VemoIncrementalPCA(5, 2000); P.partial_fit(X[:50])",
                        "(P.components, P.singular_values, P.mean, P.n_samples_seen)",
                        "P.partial_fit(X)"),
    "nn_descent": (0, "X = gauss(300000, 32)",
                   "t.nn_descent_build(X[:2000], 10)",
                   "t.nn_descent_build(X, 60, max_iters=1000, delta=0.0)"),
    "pacmap": (0, "X = gauss(100000, 16)",
               "t.pacmap_fit(X[:500], num_iters=20)",
               "t.pacmap_fit(X, num_iters=10**6)"),
    "ann_build": (0, "X = gauss(400000, 32)",
                  "t.AnnIndex(X[:2000], n_trees=4).kneighbors(X[:50], 5)",
                  "t.AnnIndex(X, n_trees=400, leaf_size=5)"),
    "ann_kneighbors": (0, "X = gauss(100000, 32); A = t.AnnIndex(X, n_trees=8)",
                       "A.kneighbors(X[:100], 10)",
                       "A.kneighbors(X, 100, search_k=10**7)"),
    "fpgrowth": (0, "B = csr32(dense_rows(2000, 60, 0.6))",
                 "t.fpgrowth_from_csr(*B, 1500)",
                 "t.fpgrowth_from_csr(*B, 1)"),
    "eclat": (0, "B = csr32(dense_rows(2000, 60, 0.6))",
              "t.eclat_from_csr(*B, 1500)",
              "t.eclat_from_csr(*B, 1)"),
    "fin": (0, "B = csr32(dense_rows(2000, 60, 0.6))",
            "t.fin_from_csr(*B, 1500)",
            "t.fin_from_csr(*B, 1)"),
    "negfin": (0, "B = csr32(dense_rows(2000, 80, 0.6))",
               "t.negfin_from_csr(*B, 1500)",
               "t.negfin_from_csr(*B, 1, 6)"),
    "lcm": (0, "B = csr32(dense_rows(2000, 60, 0.6))",
            "t.lcm_from_csr(*B, 1500)",
            "t.lcm_from_csr(*B, 1)"),
    "association_rules": (0, "sets = [[7] * k for k in range(65)]",
                          "t.association_rules_inner([[1], [2], [1, 2]], [0.5, 0.5, 0.4], 10, 'confidence', 0.3, "
                          "False, ['lift'])",
                          "t.association_rules_inner(sets, [0.5] * 65, 1, 'support', 1.0, False, [])"),
    "hupm": (0, "",
             "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
             "t.hupm_mine_py([list(range(60))], [[1.0] * 60], 31.0, 30)"),
    "fpminer": (0, "x = dense_rows(2000, 60, 0.6); r, c = np.nonzero(x); M = t.FPMiner(60); "
                   "M.add_chunk(r.astype(np.int64), c.astype(np.int32))",
                "M.mine_fpgrowth(0.75, None)",
                "M.mine_eclat(1 / 2000, None)"),
}

CHILD = SAME + COMMON + """
import sys
{setup}
def small():
    return {small}
ref = small()
print("ready", flush=True)
try:
    {long}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("same" if {compare}(ref, small()) else "differs", flush=True)
"""


def read_line(proc, deadline):
    """The child's next output line, or None when the deadline passes first."""
    buf = b""
    fd = proc.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return buf.decode() or None
        buf += chunk
    return buf.decode().strip()


def interrupt_child(name, python=sys.executable):
    """Runs the case in a child; returns (seconds from SIGINT to KeyboardInterrupt, verdict of the next call)."""
    threads, setup, small, long, *compare = CASES[name]
    env = dict(os.environ)
    if threads:
        env["TOLVEX_NUM_THREADS"] = str(threads)
    code = CHILD.format(setup=setup, small=small, long=long, compare=(compare or ["same"])[0])
    proc = subprocess.Popen([python, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        if read_line(proc, time.monotonic() + 120) != "ready":
            proc.kill()
            raise AssertionError(proc.stderr.read().decode())
        time.sleep(DELAY)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = read_line(proc, sent + 30)
        took = time.monotonic() - sent
        assert line == "interrupted", (line, took)
        verdict = read_line(proc, time.monotonic() + 120)
        return took, verdict
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_the_call_and_leaves_the_module_usable(name):
    took, verdict = interrupt_child(name)
    assert took < BOUND
    assert verdict == "same"


if __name__ == "__main__":
    python = os.environ.get("PYTHON", sys.executable)
    for name in sys.argv[1:] or CASES:
        try:
            took, verdict = interrupt_child(name, python)
            print(f"{name:24s} {took:6.3f} s  {verdict}", flush=True)
        except AssertionError as e:
            print(f"{name:24s} FAILED {e}", flush=True)
