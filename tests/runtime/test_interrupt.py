"""Ctrl-C during long calls: each case starts a long call in a child process, on one thread and on
eight, the parent sends SIGINT a moment into it, and the child must raise KeyboardInterrupt within the
bound, then give a smaller call of the same family the result it gave
before the interruption (the pool and any class instance are left usable and unchanged). The same
again for one call of each family while two other threads of the child are inside long calls that
gave up the interpreter lock, and for a run of interrupted calls in one process whose interpreter has
compiled the code around the poll. The children run on the interpreter that runs the tests; one child
runs the cases of a family in turn (a case that fails ends its child, and the next case gets a new
one), so that a case costs its own setup and calls, not an interpreter's start and the module's load.
Every entry point of the module has a case, or a stated reason why no parameter can make it long.
bench/runtime/bench_interrupt.py times the same cases."""
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from child_source import INSIDE, SAME
from conftest import ASAN

# stop times are measured: make test runs this file with no other test beside it
pytestmark = pytest.mark.alone

DELAY = 0.3  # seconds into the long call
THREADS = (1, 8)  # TOLVEX_NUM_THREADS of the children
SETUP_TIMEOUT = 120  # seconds for a child's setup and its small call
STOP_TIMEOUT = 30  # seconds after SIGINT before a child that goes on is given up on
# The aim is a stop within 1 s; the bound leaves a second more for a loaded two-core machine, which
# can keep a child off the CPU for a moment (the benchmark shows the times themselves). The bound is
# the optimised build's: the sanitizer build (make asan) runs the work several times slower, and a
# piece of it that no check divides for seconds, so there a call must stop within STOP_TIMEOUT,
# leave the module usable and report no memory error.
BOUND = STOP_TIMEOUT if ASAN else 2.0  # seconds from SIGINT to KeyboardInterrupt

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
    return rng.standard_normal((n, d), dtype=np.float32)

def one_cluster(d):
    # the d rows of the sine basis of R^d (orthonormal), row k scaled by sqrt(1 + 1e-4 k / d): the
    # covariance's d - 1 largest eigenvalues lie within 1e-4 of each other, so their eigenvectors are
    # one cluster, found one after another, each kept orthogonal to all found before it
    k = np.arange(1, d + 1)
    q = np.sqrt(2 / (d + 1)) * np.sin(np.pi * np.outer(k, k) / (d + 1))
    return (q * np.sqrt(1 + 1e-4 * k / d)[:, None]).astype(np.float32)

def close(a, b):
    return same(np.shape(a), np.shape(b)) and np.allclose(a, b, rtol=1e-5, atol=0)

def alike(a, b):
    # what a result that depends on the schedule keeps: its structure, shapes and types, finite numbers
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(alike(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.shape == b.shape and a.dtype == b.dtype
                and (b.dtype.kind != "f" or bool(np.isfinite(b).all())))
    if isinstance(a, float):
        return isinstance(b, float) and bool(np.isfinite(b))
    return a == b
"""

# name: (setup, small call, long call[, comparison]), by family. A long call is long by its work, so
# that only stopping it inside can meet the bound: an iteration count no machine gets through, or an
# input whose stoppable part begins at once and takes seconds on eight threads of a quiet machine, far
# past DELAY also on one four times faster.
RECOMMENDERS = {
    "als": ("D = implicit(4000, 2000, 40)",
            "t.als_fit_implicit(*D, 8, 0.1, 1.0, 2, 3, False)",
            "t.als_fit_implicit(*D, 64, 0.1, 1.0, 100000, 3, False)"),
    "bpr": ("D = implicit(4000, 2000, 40)[:2] + (4000, 2000)",
            "t.bpr_fit_implicit(*D, 8, 0.05, 0.01, 2, 3, False)",
            "t.bpr_fit_implicit(*D, 64, 0.05, 0.01, 10**7, 3, False)"),
    "fpmc": ("D = implicit(4000, 2000, 40)[:2] + (4000, 2000)",
             "t.fpmc_fit(*D, 8, 0.05, 0.01, 2, 3, False)",
             "t.fpmc_fit(*D, 64, 0.05, 0.01, 10**7, 3, False)"),
    "fm": ("D = implicit(20000, 3000, 10); y = rng.random(20000).astype(np.float32)",
           "t.fm_fit(D[0], D[1], y, 20000, 3000, 8, 0.01, 0.01, 2, 3, False)",
           "t.fm_fit(D[0], D[1], y, 20000, 3000, 64, 0.01, 0.01, 10**7, 3, False)"),
    "svd": ("D = implicit(4000, 2000, 40); D = (D[0], D[1], rng.random(len(D[1])).astype(np.float32) * 4 + 1) + D[3:]",
            "t.svd_fit(*D, 8, 0.01, 0.02, 2, 3, False)",
            "t.svd_fit(*D, 64, 0.01, 0.02, 10**7, 3, False)"),
    "svdpp": ("D = implicit(4000, 2000, 40); D = (D[0], D[1], rng.random(len(D[1])).astype(np.float32) * 4 + 1) + D[3:]",
              "t.svdpp_fit(*D, 8, 0.01, 0.02, 1, 3, False)",
              "t.svdpp_fit(*D, 32, 0.01, 0.02, 10**7, 3, False)"),
    "lightgcn": ("D = implicit(4000, 2000, 40); T = transpose(D[0], D[1], 2000)",
                 "t.lightgcn_fit(D[0], D[1], T[0], T[1], 4000, 2000, 8, 2, 0.01, 1e-4, 2, 3, False)",
                 "t.lightgcn_fit(D[0], D[1], T[0], T[1], 4000, 2000, 64, 3, 0.01, 1e-4, 10**7, 3, False)"),
    "sasrec": ("S = [list(rng.integers(1, 500, 30)) for _ in range(2000)]",
               "t.sasrec_fit(S[:200], 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
               "t.sasrec_fit(S, 500, 64, 2, 30, 0.01, 1e-4, 10**7, 3, False)"),
    # eALS sweeps a row 2^31 times: the sweeps themselves must stop
    "als_eals": ("D = (np.array([0, 1, 2], np.int64), np.array([0, 1], np.int32), np.ones(2, np.float32), 2, 2)",
                 "t.als_fit_implicit(*D, 3, 0.1, 2.0, 1, 1, False, 3, False, 0, True, 3)",
                 "t.als_fit_implicit(*D, 3, 0.1, 2.0, 1, 1, False, 3, False, 0, True, 2**31)"),
    "als_recalculate_user_eals": ("F = gauss(2, 3); ids = np.array([0, 1], np.int32); w = np.ones(2, np.float32)",
                                  "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3, False, True, 3)",
                                  "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3, False, True, 2**31)"),
    # 160000 rows of 100 features (not sorted within a row: the prediction does not ask it)
    "fm_predict": ("ip = np.arange(0, 16_000_001, 100, dtype=np.int64); ix = rng.integers(0, 3000, 16_000_000, "
                   "dtype=np.int32); w = rng.random(3000, dtype=np.float32); v = rng.random((3000, 8192), "
                   "dtype=np.float32)",
                   "t.fm_predict(ip[:101], ix[:10000], 0.5, w, v, 8192, 100)",
                   "t.fm_predict(ip, ix, 0.5, w, v, 8192, 160000)"),
    "als_recommend_all": ("U = gauss(400000, 64); I = gauss(50000, 64); E = np.zeros(400001, np.int64); "
                          "X = np.zeros(0, np.int32)",
                          "t.als_recommend_all(U[:100], I, 10, E[:101], X)",
                          "t.als_recommend_all(U, I, 10, E, X)"),
    "pipeline": ("U = gauss(150000, 64); I = gauss(50000, 64); E = np.zeros(150001, np.int64); "
                 "X = np.zeros(0, np.int32)",
                 "t.pipeline_batch_recommend([U[:100]], [I], 100, [50000], [64], 10, 50, 0, E[:101], X)",
                 "t.pipeline_batch_recommend([U, U], [I, I], 150000, [50000, 50000], [64, 64], 10, 50, 0, E, X)"),
    # A parameter at its extreme, where one step of a loop is long: a sequence through 5000 layers, a
    # 20000-item attention window, one user's 12600 ratings, an epoch's share of 5 million samples, a
    # 3072 x 3072 system per user: each is stopped inside the step
    "sasrec_deep": ("S = [list(rng.integers(1, 500, 400)) for _ in range(200)]",
                    "t.sasrec_fit([s[:30] for s in S[:20]], 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
                    "t.sasrec_fit(S, 500, 8, 5000, 400, 0.01, 1e-4, 10**7, 3, False)"),
    "sasrec_long_window": ("S = [list(rng.integers(1, 500, 20000)) for _ in range(20)]",
                           "t.sasrec_fit([s[:30] for s in S], 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
                           "t.sasrec_fit(S, 500, 64, 2, 20000, 0.01, 1e-4, 10**7, 3, False)"),
    # one user who rated 12600 items: each rating steps the rows of all of them
    "svdpp_long_row": ("D = implicit(1, 20000, 20000); D = (D[0], D[1], rng.random(len(D[1])).astype(np.float32) * 4 + 1) "
                       "+ D[3:]; d = implicit(200, 100, 10); d = (d[0], d[1], np.ones(len(d[1]), np.float32)) + d[3:]",
                       "t.svdpp_fit(*d, 8, 0.01, 0.02, 1, 3, False)",
                       "t.svdpp_fit(*D, 64, 0.01, 0.02, 10**7, 3, False)"),
    # the trainers that give each thread one chunk of an epoch's samples: 5 million samples, 4096 factors
    "bpr_many_samples": ("D = implicit(100000, 20000, 50)[:2] + (100000, 20000); d = implicit(400, 200, 10)[:2] + (400, 200)",
                         "t.bpr_fit_implicit(*d, 8, 0.05, 0.01, 2, 3, False)",
                         "t.bpr_fit_implicit(*D, 128, 0.05, 0.01, 10**7, 3, False)"),
    "fm_wide": ("D = implicit(40000, 3000, 10); y = rng.random(40000).astype(np.float32); d = implicit(200, 300, 10)",
                "t.fm_fit(d[0], d[1], y[:200], 200, 300, 8, 0.01, 0.01, 2, 3, False)",
                "t.fm_fit(D[0], D[1], y, 40000, 3000, 8192, 0.01, 0.01, 10**7, 3, False)"),
    "als_cholesky_wide": ("D = implicit(300, 300, 40); d = implicit(50, 40, 5)",
                          "t.als_fit_implicit(*d, 8, 0.1, 1.0, 2, 3, False, 3, True)",
                          "t.als_fit_implicit(*D, 3072, 0.1, 1.0, 10**6, 3, False, 3, True)"),
    # 6500 layers: a model of 1.2 GB, whose zeros are written before its layers are drawn
    "sasrec_many_layers": ("S = [list(rng.integers(1, 500, 30)) for _ in range(20)]",
                           "t.sasrec_fit(S, 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
                           "t.sasrec_fit(S, 500, 64, 6500, 30, 0.01, 1e-4, 10**7, 3, False)"),
    # the Gram matrix of 4 million items at 257 factors: one 256 x 256 tile of the product sums 4
    # million terms (np.zeros maps its pages only when written: the 4 GB the call reads hold no memory)
    "als_recalculate_user_tall": ("F = np.zeros((4_000_000, 257), np.float32); ids = np.array([0, 1], np.int32); "
                                  "w = np.ones(2, np.float32)",
                                  "t.als_recalculate_user(F[:1000], ids, w, 0.1, 2.0, 3)",
                                  "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3)"),
    # a block of 64 users scores a million items
    "als_recommend_all_many_items": ("U = gauss(2560, 64); I = gauss(1_000_000, 64); E = np.zeros(2561, np.int64); "
                                     "X = np.zeros(0, np.int32)",
                                     "t.als_recommend_all(U[:10], I[:1000], 10, E[:11], X)",
                                     "t.als_recommend_all(U, I, 1000, E, X)"),
    # the same Gram matrix over zeros mapped a 4 KiB page at a time (as NumPy's on PyPy are; on
    # CPython they may take huge pages), whose first reads cost a page fault each: its tiles of one
    # row and one column of the output (256 + 1 factors) read the 4 GB too, a pool thread's at once
    "als_recalculate_user_tall_small_pages": ("import mmap; F = np.frombuffer(mmap.mmap(-1, 4_000_000 * 257 * 4, "
                                              "flags=mmap.MAP_PRIVATE), np.float32).reshape(4_000_000, 257); "
                                              "ids = np.array([0, 1], np.int32); w = np.ones(2, np.float32)",
                                              "t.als_recalculate_user(F[:1000], ids, w, 0.1, 2.0, 3)",
                                              "t.als_recalculate_user(F, ids, w, 0.1, 2.0, 3)"),
    # one query ranking all of 10 million targets (n = all: the ranking is a sort of them all)
    "als_recommend_items_all": ("V = gauss(10_000_000, 2); E = np.zeros(2, np.int64); X = np.zeros(0, np.int32)",
                                "t.als_recommend_items(V[:4], V[:1000], 0, 10, E, X)",
                                "t.als_recommend_items(V[:4], V, 0, 10_000_000, E, X)"),
    "als_recommend_users_all": ("V = gauss(10_000_000, 2)",
                                "t.als_recommend_users(V[:1000], V[:4], 0, 10)",
                                "t.als_recommend_users(V, V[:4], 0, 10_000_000)"),
    "svd_recommend_items_all": ("V = gauss(10_000_000, 2).ravel(); b = np.zeros(10_000_000, np.float32); "
                                "E = np.zeros(2, np.int64); X = np.zeros(0, np.int32)",
                                "t.svd_recommend_items(V[:2], V[:2000], b[:1], b[:1000], 3.0, 0, 10, E, X)",
                                "t.svd_recommend_items(V[:2], V, b[:1], b, 3.0, 0, 10_000_000, E, X)"),
    "svd_recommend_users_all": ("V = gauss(10_000_000, 2).ravel(); b = np.zeros(10_000_000, np.float32)",
                                "t.svd_recommend_users(V[:2000], V[:2], b[:1000], b[:1], 3.0, 0, 10)",
                                "t.svd_recommend_users(V, V[:2], b, b[:1], 3.0, 0, 10_000_000)"),
    # 4 users of a million interactions each at 4096 factors: a user's vector sums a million rows (the
    # single user's query: all 4 million are user 0's; n: the same users with 10 interactions each)
    "svdpp_recommend_items_long_row": (
        "M = (gauss(4, 4096).ravel(), gauss(100, 4096).ravel()); M = M + M[1:] + (np.zeros(4, np.float32), "
        "np.zeros(100, np.float32), 3.0); E = (np.zeros(5, np.int64), np.zeros(0, np.int32)); "
        "N = (np.arange(5, dtype=np.int64) * 1_000_000, rng.integers(0, 100, 4_000_000, dtype=np.int32)); "
        "n = (np.arange(5, dtype=np.int64) * 10, N[1][:40])",
        "t.svdpp_recommend_items(*M, 0, 10, *E, *n)",
        "t.svdpp_recommend_items(*M, 0, 10, *E, np.minimum(N[0] * 4, 4_000_000), N[1])"),
    "svdpp_recommend_users_long_rows": (
        "M = (gauss(4, 4096).ravel(), gauss(100, 4096).ravel()); M = M + M[1:] + (np.zeros(4, np.float32), "
        "np.zeros(100, np.float32), 3.0); "
        "N = (np.arange(5, dtype=np.int64) * 1_000_000, rng.integers(0, 100, 4_000_000, dtype=np.int32)); "
        "n = (np.arange(5, dtype=np.int64) * 10, N[1][:40])",
        "t.svdpp_recommend_users(*M, 0, 10, *n)",
        "t.svdpp_recommend_users(*M, 0, 10, *N)"),
    "svdpp_recommend_all_long_rows": (
        "M = (gauss(4, 4096).ravel(), gauss(100, 4096).ravel()); M = M + M[1:] + (np.zeros(4, np.float32), "
        "np.zeros(100, np.float32), 3.0); E = (np.zeros(5, np.int64), np.zeros(0, np.int32)); "
        "N = (np.arange(5, dtype=np.int64) * 1_000_000, rng.integers(0, 100, 4_000_000, dtype=np.int32)); "
        "n = (np.arange(5, dtype=np.int64) * 10, N[1][:40])",
        "t.svdpp_recommend_all(*M, 10, *E, *n)",
        "t.svdpp_recommend_all(*M, 10, *E, *N)"),
    # one user's history of 8 million entries over 2000 items
    "ease_long_history": ("W = gauss(2000, 2000); H = (np.array([0, 8_000_000], np.int64), "
                          "rng.integers(0, 2000, 8_000_000, dtype=np.int32), np.ones(8_000_000, np.float32)); "
                          "E = np.zeros(2, np.int64); X = np.zeros(0, np.int32)",
                          "t.ease_recommend_items(W, np.array([0, 100], np.int64), H[1][:100], H[2][:100], 0, 10, E, X)",
                          "t.ease_recommend_items(W, *H, 0, 10, E, X)"),
    # a history of 40 entries of one item whose neighbour row holds 5 million items
    "itemknn_long_rows": ("K = (np.array([0, 5_000_000], np.int64), rng.integers(0, 5_000_000, 5_000_000, "
                          "dtype=np.int32), rng.random(5_000_000, dtype=np.float32) + 0.5); "
                          "H = (np.array([0, 40], np.int64), np.zeros(40, np.int32), np.ones(40, np.float32)); "
                          "E = np.zeros(2, np.int64); X = np.zeros(0, np.int32)",
                          "t.itemknn_recommend_items(*K, H[0] // 40, H[1][:1], H[2][:1], 0, 10, E, X, 5_000_000)",
                          "t.itemknn_recommend_items(*K, *H, 0, 5_000_000, E, X, 5_000_000)"),
    # two rows of 10 million similarities, each kept at 9 million
    "itemknn_top_k_long_rows": ("S = (np.array([0, 10_000_000, 20_000_000], np.int64), rng.integers(0, 20_000_000, "
                                "20_000_000, dtype=np.int32), rng.random(20_000_000, dtype=np.float32))",
                                "t.itemknn_top_k(np.array([0, 1000, 2000], np.int64), S[1][:2000], S[2][:2000], 10)",
                                "t.itemknn_top_k(*S, 9_000_000)"),
    # one user's sequence of 100,000 items among 1000: every negative is redrawn ten times, each draw a
    # scan of the sequence
    "fpmc_long_sequence": ("D = (np.array([0, 100_000], np.int64), rng.integers(0, 1000, 100_000, dtype=np.int32), "
                           "1, 1000); d = implicit(400, 200, 10)[:2] + (400, 200)",
                           "t.fpmc_fit(*d, 8, 0.05, 0.01, 2, 3, False)",
                           "t.fpmc_fit(*D, 64, 0.05, 0.01, 10**7, 3, False)", "alike"),
    # one row of 10 million features at 512 factors; 40 rows of 1000 features at 200,000 factors (up to
    # 256 rows are one piece)
    "fm_predict_long_row": ("ip = np.array([0, 10_000_000], np.int64); ix = rng.integers(0, 1000, 10_000_000, "
                            "dtype=np.int32); w = rng.random(1000, dtype=np.float32); v = rng.random((1000, 512), "
                            "dtype=np.float32)",
                            "t.fm_predict(np.array([0, 100], np.int64), ix[:100], 0.5, w, v, 512, 1)",
                            "t.fm_predict(ip, ix, 0.5, w, v, 512, 1)"),
    "fm_predict_many_factors": ("ip = np.arange(0, 40_001, 1000, dtype=np.int64); ix = rng.integers(0, 100, 40_000, "
                                "dtype=np.int32); w = rng.random(100, dtype=np.float32); v = rng.random((100, 200_000), "
                                "dtype=np.float32)",
                                "t.fm_predict(ip[:3], ix, 0.5, w, v, 200, 2)",
                                "t.fm_predict(ip, ix, 0.5, w, v, 200_000, 40)"),
    "svd_recommend_all": ("U = gauss(400000, 64).ravel(); I = gauss(50000, 64).ravel(); b = np.zeros(400000, np.float32); "
                          "E = np.zeros(400001, np.int64); X = np.zeros(0, np.int32)",
                          "t.svd_recommend_all(U[:6400], I, b[:100], b[:50000], 3.0, 10, E[:101], X)",
                          "t.svd_recommend_all(U, I, b, b[:50000], 3.0, 10, E, X)"),
}
# Cross-validation scores vary in their last bits from call to call (on one thread too), so they
# are compared with a tolerance.
EVALUATION = {
    "cross_validate_als": ("D = implicit(2000, 1000, 30); u = np.repeat(np.arange(2000), np.diff(D[0])).tolist(); "
                           "i = D[1].tolist(); v = [1.0] * len(i)",
                           "t.cross_validate_als(u, i, v, 2000, 1000, [4], [0.1], [1.0], [2], [False], [1], [3], "
                           "[False], [1], 2, 5, 'ndcg', 3, False)[4]",
                           "t.cross_validate_als(u, i, v, 2000, 1000, [64], [0.1], [1.0], [10**6], [False], [1], "
                           "[10], [False], [1], 3, 5, 'ndcg', 3, False)", "close"),
    "cross_validate_als_eals": ("u = [0, 0, 1, 1, 2, 2, 3, 3]; i = [0, 1, 1, 2, 2, 3, 3, 0]; v = [1.0] * 8",
                                "t.cross_validate_als(u, i, v, 4, 4, [3], [0.1], [2.0], [1], [True], [3], [3], [False], "
                                "[1], 2, 2, 'ndcg', 3, False)[4]",
                                "t.cross_validate_als(u, i, v, 4, 4, [3], [0.1], [2.0], [1], [True], [2**31], [3], "
                                "[False], [1], 2, 2, 'ndcg', 3, False)", "close"),
    "cross_validate_generic": ("D = implicit(2000, 1000, 30); u = np.repeat(np.arange(2000), np.diff(D[0])).tolist(); "
                               "i = D[1].tolist(); v = [1.0] * len(i)",
                               "t.cross_validate_generic('bpr', u, i, v, 2000, 1000, [4], [0.01], [2], [1], [1.0], "
                               "[False], [1], [3], [False], [0.05], [2], 2, 5, 'ndcg', 3, False)[4]",
                               "t.cross_validate_generic('bpr', u, i, v, 2000, 1000, [64], [0.01], [10**7], [1], "
                               "[1.0], [False], [1], [3], [False], [0.05], [2], 3, 5, 'ndcg', 3, False)", "close"),
    # 20 million relevant ids and 20 million predictions, none relevant (NumPy arrays)
    "ndcg_at_k_long_lists": ("A = np.arange(20_000_000, dtype=np.int32); P = A + 20_000_000", "t.ndcg_at_k(A[:100], A[50:150], 10)", "t.ndcg_at_k(A, P, 20_000_000)"),
    "precision_at_k_long_lists": ("A = np.arange(20_000_000, dtype=np.int32); P = A + 20_000_000", "t.precision_at_k(A[:100], A[50:150], 10)",
                                  "t.precision_at_k(A, P, 20_000_000)"),
    "recall_at_k_long_lists": ("A = np.arange(20_000_000, dtype=np.int32); P = A + 20_000_000", "t.recall_at_k(A[:100], A[50:150], 10)", "t.recall_at_k(A, P, 20_000_000)"),
    "hit_rate_at_k_long_lists": ("A = np.arange(20_000_000, dtype=np.int32); P = A + 20_000_000", "t.hit_rate_at_k(A[:100], P[:100], 10)",
                                 "t.hit_rate_at_k(A, P, 20_000_000)"),
    # the split draws its permutation from an unseeded generator: the small call's sizes are compared
    "train_test_split_long": ("A = np.arange(40_000_000, dtype=np.int32)",
                              "[len(x) for x in t.train_test_split(A[:100], 0.2)]",
                              "t.train_test_split(A, 0.2)"),
    "leave_one_out_long": ("u = rng.integers(0, 2_000_000, 20_000_000, dtype=np.int32); "
                           "s = rng.random(20_000_000, dtype=np.float32)",
                           "t.leave_one_out(u[:100], u[:100], s[:100])",
                           "t.leave_one_out(u, u, s)"),
    # the folds of 20 million interactions are shuffled and copied before any model is trained
    "cross_validate_als_many_interactions": (
        "u = rng.integers(0, 100000, 20_000_000, dtype=np.int32); i = rng.integers(0, 10000, 20_000_000, "
        "dtype=np.int32); v = np.ones(20_000_000, np.float32)",
        "t.cross_validate_als(u[:2000], i[:2000], v[:2000], 100000, 10000, [4], [0.1], [1.0], [2], [False], [1], "
        "[3], [False], [1], 2, 5, 'ndcg', 3, False)[4]",
        "t.cross_validate_als(u, i, v, 100000, 10000, [8], [0.1], [1.0], [10**6], [False], [1], [3], [False], [1], "
        "3, 5, 'ndcg', 3, False)", "close"),
    "cross_validate_generic_many_interactions": (
        "u = rng.integers(0, 100000, 20_000_000, dtype=np.int32); i = rng.integers(0, 10000, 20_000_000, "
        "dtype=np.int32); v = np.ones(20_000_000, np.float32)",
        "t.cross_validate_generic('bpr', u[:2000], i[:2000], v[:2000], 100000, 10000, [4], [0.01], [2], [1], [1.0], "
        "[False], [1], [3], [False], [0.05], [2], 2, 5, 'ndcg', 3, False)[4]",
        "t.cross_validate_generic('bpr', u, i, v, 100000, 10000, [8], [0.01], [10**7], [1], [1.0], [False], [1], "
        "[3], [False], [0.05], [2], 3, 5, 'ndcg', 3, False)", "alike"),
}
EMBEDDINGS = {
    "pca": ("X = gauss(30000, 2500)",
            "t.pca_fit(np.ascontiguousarray(X[:2000, :50]), 5, 'full')",
            "t.pca_fit(X, 2500, 'full')"),
    # the eigen-decomposition of a 3000 x 3000 covariance whose eigenvalues lie within 1e-4 of each
    # other: forming it from 3000 rows is a small part of the call, so the decomposition (its
    # reduction to tridiagonal form, then the tridiagonal eigenvectors and their back-transformation)
    # begins at once and is seconds of work
    "pca_eigen": ("X = one_cluster(3000)",
                  "t.pca_fit(np.ascontiguousarray(X[:200, :100]), 5, 'exact')",
                  "t.pca_fit(X, 3000, 'exact')"),
    "incremental_pca": ("X = gauss(8000, 6000); P = t.VemoIncrementalPCA(5, 6000); P.partial_fit(X[:50])",
                        "(P.components, P.singular_values, P.mean, P.n_samples_seen)",
                        "P.partial_fit(X)"),
    "nn_descent": ("X = gauss(300000, 32)",
                   "t.nn_descent_build(X[:2000], 10)",
                   "t.nn_descent_build(X, 60, max_iters=1000, delta=0.0)"),
    "pacmap": ("X = gauss(100000, 16)",
               "t.pacmap_fit(X[:500], num_iters=20)",
               "t.pacmap_fit(X, num_iters=10**6)"),
    "ann_build": ("X = gauss(400000, 32)",
                  "t.AnnIndex(X[:2000], n_trees=4).kneighbors(X[:50], 5)",
                  "t.AnnIndex(X, n_trees=400, leaf_size=5)"),
    "ann_kneighbors": ("X = gauss(100000, 32); A = t.AnnIndex(X, n_trees=8)",
                       "A.kneighbors(X[:100], 10)",
                       "A.kneighbors(X, 100, search_k=10**7)"),
    # parameters at their extremes (see EXTREMES): k close to n, where one point's join meets nearly
    # every pair of points and the offers of one range of targets run to hundreds of millions
    "nn_descent_k_near_n": ("X = gauss(1200, 6)",
                            "t.nn_descent_build(X[:100], 90, 3, 0.0, 3)",
                            "t.nn_descent_build(X, 1100, 20, 0.0, 3)"),
    "pacmap_k_near_n": ("X = gauss(1200, 6)",
                        "t.pacmap_fit(X[:100], 2, 99, 0.5, 2.0, 10, 1.0, 3)",
                        "t.pacmap_fit(X, 2, 1199, 0.5, 2.0, 450, 1.0, 3)"),
    # as many components as keep the sketch (one of half the features or more takes the data's own
    # decomposition): the sketch's products, its QR (30000 x 2490) and the decomposition of its
    # 2490 x 5000 projection are each a long step; 13 s on 8 quiet cores, so that SIGINT LATE into
    # the call finds it running on a machine four times as fast
    "pca_randomized_many_components": ("X = gauss(30000, 5000)",
                                       "t.pca_fit(np.ascontiguousarray(X[:300, :200]), 5, 'full')",
                                       "t.pca_fit(X, 2480, 'randomized')"),
    # a budget that reaches every leaf: each of a few queries (too few for per-point scratch) walks 60
    # trees whole and ranks 12 million candidates
    "ann_kneighbors_whole_forest": ("X = gauss(200000, 16); A = t.AnnIndex(X, n_trees=60, leaf_size=20)",
                                    "A.kneighbors(X[:2], 5, search_k=1000)",
                                    "A.kneighbors(X[:500], 10, search_k=10**9)"),
    # 30000 rows of 4000 features onto 4000 components: a product of 480 billion multiply-adds
    "pca_transform": ("X = gauss(30000, 4000); C = gauss(4000, 4000); m = gauss(1, 4000)[0]",
                      "t.pca_transform(np.ascontiguousarray(X[:100]), m, np.ascontiguousarray(C[:5]))",
                      "t.pca_transform(X, m, C)"),
}
# Calls with a parameter at its extreme: their long steps (a point's join, a range's offers, a row's
# walk) come after a short start, so besides SIGINT at DELAY they take it LATE into the call, when
# those steps are under way on a machine of any speed.
EXTREMES = ("nn_descent_k_near_n", "pacmap_k_near_n", "ann_kneighbors_whole_forest", "pca_randomized_many_components")
LATE = 2.0  # seconds into the long call
# The long calls ask for the itemsets held by 7.5% of random rows that hold 60% of the items: nearly
# every itemset of up to five items (each held by 7.8% of the rows on average) and almost none of
# six (4.7%). 100000 rows of 60 items for the miners that build a tree of the rows, whose memory
# grows as they run; 400000 rows of 70 for the others (13 million itemsets, each counted over all the
# rows). The small calls find the pairs of 2000 rows.
def itemsets(rows, items):
    return f"B = csr32(dense_rows(2000, 60, 0.6)); L = csr32(dense_rows({rows}, {items}, 0.6))"


MINING = {
    "fpgrowth": (itemsets(100000, 60),
                 "t.fpgrowth_from_csr(*B, 600)",
                 "t.fpgrowth_from_csr(*L, 7500)"),
    "eclat": (itemsets(400000, 70),
              "t.eclat_from_csr(*B, 600)",
              "t.eclat_from_csr(*L, 30000)"),
    "fin": (itemsets(100000, 60),
            "t.fin_from_csr(*B, 600)",
            "t.fin_from_csr(*L, 7500)"),
    "negfin": (itemsets(400000, 70),
               "t.negfin_from_csr(*B, 600)",
               "t.negfin_from_csr(*L, 30000)"),
    "lcm": (itemsets(400000, 70),
            "t.lcm_from_csr(*B, 600)",
            "t.lcm_from_csr(*L, 30000)"),
    "association_rules": ("sets = [[7] * k for k in range(65)]",
                          "t.association_rules_inner([[1], [2], [1, 2]], [0.5, 0.5, 0.4], 10, 'confidence', 0.3, "
                          "False, ['lift'])",
                          "t.association_rules_inner(sets, [0.5] * 65, 1, 'support', 1.0, False, [])"),
    "hupm": ("",
             "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
             "t.hupm_mine_py([list(range(60))], [[1.0] * 60], 31.0, 30)"),
    # 600000 rows of 60 items: 6 million itemsets, which it returns as lists
    "fpminer": ("x = dense_rows(600000, 60, 0.6); r, c = np.nonzero(x); M = t.FPMiner(60); "
                "M.add_chunk(r.astype(np.int64), c.astype(np.int32))",
                "M.mine_eclat(0.3, None)",
                "M.mine_eclat(0.075, None)"),
    # 24 million items of 1.2 million sequences: the passes over the input and the root level walk them all
    "prefixspan_long_input": ("ix = rng.integers(0, 1000, 24_000_000).astype(np.uint32); "
                              "ip = np.arange(0, 24_000_001, 20, dtype=np.uint64)",
                              "t.prefixspan_mine_py(ip[:101], ix, 5)",
                              "t.prefixspan_mine_py(ip, ix, 1000)"),
    # a chunk of 20 million pairs of 2 million transactions in random order, each pair looked up: a
    # stopped call stores nothing of it (the rows, the transactions and a mine are as before)
    "fpminer_add_chunk": ("tx = rng.integers(0, 2_000_000, 20_000_000); it = rng.integers(0, 1000, 20_000_000)"
                          ".astype(np.int32); M = t.FPMiner(1000); M.add_chunk(tx[:100000], it[:100000])",
                          "(M.n_rows, M.n_transactions, M.mine_eclat(0.001, 2))",
                          "M.add_chunk(tx, it)"),
    # half a million rows of four items: each of the thousand items projects all the rows
    "hupm_many_rows": ("I = rng.integers(0, 1000, (500_000, 4)).tolist(); U = np.ones((500_000, 4)).tolist()",
                       "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
                       "t.hupm_mine_py(I, U, 6000.0)"),
    # one transaction of 8 million items: its sort, its dense ids and 8 million one-item candidates
    "hupm_long_transaction": ("I = [list(range(8_000_000, 0, -1))]; U = [[1.0] * 8_000_000]",
                              "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
                              "t.hupm_mine_py(I, U, 2.0, 1)"),
    # three rows of the same 4 or 10 million items (sparse) and eight rows of 8 or 12 million columns
    # (dense): every item is frequent, and its count, rank, rank lists and bitset are made in steps of
    # a row
    "eclat_few_long_rows": ("N = 4_000_000; L = (np.array([0, N, 2 * N, 3 * N], np.int32), "
                            "np.tile(np.arange(N, dtype=np.int32), 3), N); B = csr32(dense_rows(200, 30, 0.6))",
                            "t.eclat_from_csr(*B, 60)",
                            "t.eclat_from_csr(*L, 3, 1)"),
    "negfin_few_long_rows": ("N = 4_000_000; L = (np.array([0, N, 2 * N, 3 * N], np.int32), "
                             "np.tile(np.arange(N, dtype=np.int32), 3), N); B = csr32(dense_rows(200, 30, 0.6))",
                             "t.negfin_from_csr(*B, 60)",
                             "t.negfin_from_csr(*L, 3, 1)"),
    "lcm_few_long_rows": ("N = 10_000_000; L = (np.array([0, N, 2 * N, 3 * N], np.int32), "
                          "np.tile(np.arange(N, dtype=np.int32), 3), N); B = csr32(dense_rows(200, 30, 0.6))",
                          "t.lcm_from_csr(*B, 60)",
                          "t.lcm_from_csr(*L, 3, 1)"),
    "lcm_dense_few_long_rows": ("X = np.ones((8, 8_000_000), np.uint8); S = dense_rows(200, 30, 0.6)",
                                "t.lcm_from_dense(S, 60)",
                                "t.lcm_from_dense(X, 8, 1)"),
    "fpgrowth_dense_few_long_rows": ("X = np.ones((8, 12_000_000), np.uint8); S = dense_rows(200, 30, 0.6)",
                                     "t.fpgrowth_from_dense(S, 60)",
                                     "t.fpgrowth_from_dense(X, 8, 1)"),
    # the same for the other miners of dense rows: 4 and 16 million columns; negfin's sets of 60000
    # frequent items, whose pairs it walks (quadratic in them, also at max_len 1)
    "eclat_dense_few_long_rows": ("X = np.ones((8, 4_000_000), np.uint8); S = dense_rows(200, 30, 0.6)",
                                  "t.eclat_from_dense(S, 60)",
                                  "t.eclat_from_dense(X, 8, 1)"),
    "fin_dense_few_long_rows": ("X = np.ones((8, 16_000_000), np.uint8); S = dense_rows(200, 30, 0.6)",
                                "t.fin_from_dense(S, 60)",
                                "t.fin_from_dense(X, 8, 1)"),
    "negfin_dense_few_long_rows": ("X = np.ones((8, 60_000), np.uint8); S = dense_rows(200, 30, 0.6)",
                                   "t.negfin_from_dense(S, 60)",
                                   "t.negfin_from_dense(X, 8, 1)"),
    # the miner's other two algorithms over the rows of the fpgrowth and negfin cases (the small fpgrowth
    # call asks for the single items only: with frequent pairs its conditional trees over these random
    # rows take half a minute)
    "fpminer_fpgrowth": ("x = dense_rows(100000, 60, 0.6); r, c = np.nonzero(x); M = t.FPMiner(60); "
                         "M.add_chunk(r.astype(np.int64), c.astype(np.int32))",
                         "M.mine_fpgrowth(0.5, None)",
                         "M.mine_fpgrowth(0.075, None)"),
    "fpminer_negfin": ("x = dense_rows(400000, 70, 0.6); r, c = np.nonzero(x); M = t.FPMiner(70); "
                       "M.add_chunk(r.astype(np.int64), c.astype(np.int32))",
                       "M.mine_negfin(0.3, None)",
                       "M.mine_negfin(0.075, None)"),
}
# The frame's own work: the conversion of arguments that are Python lists or NumPy arrays read element
# by element, and the building of results that are Python lists, each long by the number of objects.
# After the conversion, each call's work is long too (it must be stopped whenever SIGINT comes).
FRAME = {
    # 50000 transactions of 256 items as lists, converted item by item (on PyPy through flat
    # buffers), then a search through the subsets of 256 items for a utility that no 30 of them reach
    "hupm_list_arguments": ("I = [list(range(256))] * 50000; U = [[1.0] * 256] * 50000",
                            "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
                            "t.hupm_mine_py(I, U, 31.0 * 50000, 30)"),
    # a transaction whose 30 million utilities are a NumPy array of half floats: no fast path reads
    # them in place, so each is read as a Python object
    "hupm_numpy_row": ("I = [np.arange(30_000_000, dtype=np.uint32)]; U = [np.ones(30_000_000, np.float16)]",
                       "t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)",
                       "t.hupm_mine_py(I, U, 1e15)"),
    # 6 million sequences as lists (one list object, 6 million times)
    "sasrec_list_sequences": ("S = [[1, 2, 3, 4]] * 6_000_000",
                              "t.sasrec_fit(S[:200], 500, 8, 1, 10, 0.01, 1e-4, 1, 3, False)",
                              "t.sasrec_fit(S, 500, 64, 2, 30, 0.01, 1e-4, 10**7, 3, False)"),
    # 12 million interactions as three lists (built in Python: PyPy's tolist of NumPy arrays this long
    # takes half a minute)
    "cross_validate_list_arguments": ("u = [k for k in range(120000) for _ in range(100)]; "
                                      "i = list(range(0, 700, 7)) * 120000; v = [1.0] * len(i)",
                                      "t.cross_validate_als(u[:3000], i[:3000], v[:3000], 30, 700, [4], [0.1], [1.0], "
                                      "[2], [False], [1], [3], [False], [1], 2, 5, 'ndcg', 3, False)[4]",
                                      "t.cross_validate_als(u, i, v, 120000, 700, [64], [0.1], [1.0], [10**6], [False], "
                                      "[1], [10], [False], [1], 3, 5, 'ndcg', 3, False)", "close"),
    # 4 million patterns of one item each (one sequence of 4 million distinct items), whose lists are
    # built after the mining (test_ctrl_c_stops_the_building_of_a_list_result sends SIGINT then)
    "prefixspan_list_result": ("ip = np.array([0, 4_000_000], np.uint64); ix = np.arange(4_000_000, dtype=np.uint32)",
                               "t.prefixspan_mine_py(ip[:2] // 1000, ix, 1, 1)",
                               "t.prefixspan_mine_py(ip, ix, 1, 1)"),
    # sequences of 40 million items as lists (one list object, four times), each encoded through a
    # window of all of them
    "sasrec_encode_long_list": ("E = np.ones((2, 1), np.float32); P = np.zeros((40_000_000, 1), np.float32); "
                                "S = [[1] * 40_000_000] * 4",
                                "t.sasrec_encode(E, P[:100], [[1] * 100], 100)",
                                "t.sasrec_encode(E, P, S, 40_000_000)"),
}
FAMILIES = {"mining": MINING, "recommenders": RECOMMENDERS, "evaluation": EVALUATION, "embeddings": EMBEDDINGS,
            "frame": FRAME}
CASES = {name: case for family in FAMILIES.values() for name, case in family.items()}

# Trainers whose results on more than one thread depend on the schedule (threads update shared
# factors as they go): there the next call must only give a result of the same kind; on one thread
# it must repeat the first bit for bit.
SCHEDULE_DEPENDENT = {"bpr", "fpmc", "fm", "svd", "svdpp", "cross_validate_generic", "svdpp_long_row",
                      "bpr_many_samples", "fm_wide"}

# one long call of each family, run beside two other threads inside long calls
BESIDE_BUSY = {"mining": "fpgrowth", "recommenders": "als", "evaluation": "cross_validate_als",
               "embeddings": "pca"}

CHILD = SAME + COMMON + """
import sys
{setup}
def small():
    return {small}
ref = small()
{busy}
print("ready", flush=True)
try:
    {long}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("same" if {compare}(ref, small()) else "differs", flush=True)
"""

# Two daemon threads inside calls that give up the interpreter lock and run for minutes, both on the
# pool; the module stops them when the child exits.
BUSY = INSIDE + """
import threading
BD = implicit(4000, 2000, 40)
busy = [threading.Thread(target=fit, args=args, daemon=True)
        for fit, args in ((t.als_fit_implicit, BD + (32, 0.1, 1.0, 10**6, 3, False)),
                          (t.bpr_fit_implicit, BD[:2] + (4000, 2000, 32, 0.05, 0.01, 10**9, 3, False)))]
for th in busy:
    th.start()
wait_inside(*busy)
"""


class EndedEarly(AssertionError):
    """The long call ended before SIGINT was due."""

    def __init__(self, ran):
        super().__init__(f"the long call ended {ran:.1f} s in, before SIGINT was due")
        self.ran = ran


def read_line(proc, deadline):
    """The child's next output line, or None when the deadline passes first or the output ends."""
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


def start_child(code, threads, python):
    env = dict(os.environ, TOLVEX_NUM_THREADS=str(threads))
    return subprocess.Popen([python, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def child_stderr(proc):
    """Kills the child; the end of what it wrote to stderr."""
    proc.kill()
    return proc.stderr.read().decode()[-3000:]


def end_child(proc):
    proc.kill()
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()


def interrupt_long_call(proc, delay):
    """(seconds from SIGINT to KeyboardInterrupt, verdict of the next small call) of a started child."""
    line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
    assert line == "ready", f"no start of the long call ({line!r})"
    began = time.monotonic()
    line = read_line(proc, began + delay)
    if line == "finished":
        raise EndedEarly(time.monotonic() - began)
    assert line is None and proc.poll() is None, f"the long call ended with {line!r}"
    return interrupt_long_call_now(proc)


def interrupt_long_call_now(proc):
    """(seconds from SIGINT to KeyboardInterrupt, verdict of the next small call), SIGINT sent now."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    line = read_line(proc, sent + STOP_TIMEOUT)
    took = time.monotonic() - sent
    assert line == "interrupted", f"{line!r} {took:.1f} s after SIGINT"
    return took, read_line(proc, time.monotonic() + SETUP_TIMEOUT)


def interrupt_child(name, threads, busy=False, delay=None, python=sys.executable):
    """Runs the case in a child on `threads` threads (beside two busy threads when `busy`) and sends
    SIGINT `delay` seconds into its long call (by default DELAY); returns
    (seconds from SIGINT to KeyboardInterrupt, verdict of the next small call: "same" or "differs").
    Raises EndedEarly when the long call ended before the delay, AssertionError when the child failed
    or was not interrupted."""
    setup, small, long, *compare = CASES[name]
    compare = "alike" if threads > 1 and name in SCHEDULE_DEPENDENT else (compare or ["same"])[0]
    code = CHILD.format(setup=setup, small=small, busy=BUSY if busy else "", long=long, compare=compare)
    proc = start_child(code, threads, python)
    try:
        return interrupt_long_call(proc, DELAY if delay is None else delay)
    except EndedEarly:
        raise
    except AssertionError as e:
        raise AssertionError(f"{name} on {threads} threads: {e}\n{child_stderr(proc)}") from None
    finally:
        end_child(proc)


def cases_by_family():
    return [pytest.param(name, id=f"{family}-{name}") for family, cases in FAMILIES.items() for name in cases]


def family_of(name):
    return next(family for family, cases in FAMILIES.items() if name in cases)


# A child that runs cases in turn: for each, its setup in a namespace of its own (dropped afterwards),
# then as CHILD does. The generator is seeded again for each case, as in a child of its own.
SHARED_CHILD = SAME + COMMON + """
import gc
PLAN = {plan!r}
{busy}
for name, setup, small, long, compare in PLAN:
    print("case", name, flush=True)
    rng = np.random.default_rng(5)
    ns = dict(globals())
    exec(setup, ns)
    small = compile(small, name, "eval")
    long = compile(long, name, "exec")
    ref = eval(small, ns)
    print("ready", flush=True)
    try:
        exec(long, ns)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("same" if ns[compare](ref, eval(small, ns)) else "differs", flush=True)
    del ns, ref
    gc.collect()
print("done", flush=True)
"""


def comparison(name, threads):
    setup, small, long, *compare = CASES[name]
    return "alike" if threads > 1 and name in SCHEDULE_DEPENDENT else (compare or ["same"])[0]


def interrupt_in_turn(plan, threads, busy=False, python=sys.executable):
    """Runs the cases of `plan` ((name, delay) pairs) in turn, in as few children on `threads` threads
    as it can (beside two busy threads when `busy`): a child runs case after case until one fails,
    whose child is then ended (its stderr goes into the failure), and the next case gets a new child.
    Returns {(name, delay): (seconds from SIGINT to KeyboardInterrupt, verdict) or the failure}."""
    results = {}
    at = 0
    while at < len(plan):
        rows = [(name,) + tuple(CASES[name][:3]) + (comparison(name, threads),) for name, _ in plan[at:]]
        proc = start_child(SHARED_CHILD.format(plan=rows, busy=BUSY if busy else ""), threads, python)
        try:
            while at < len(plan):
                name, delay = plan[at]
                try:
                    line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
                    assert line == f"case {name}", f"no start of the case ({line!r})"
                    results[plan[at]] = interrupt_long_call(proc, delay)
                    at += 1
                except (AssertionError, EndedEarly) as e:
                    if not isinstance(e, EndedEarly):
                        e = AssertionError(f"{name} on {threads} threads: {e}\n{child_stderr(proc)}")
                    results[plan[at]] = e
                    at += 1
                    break
        finally:
            end_child(proc)
    return results


# The results of the children run so far in this session, by (which cases, threads, busy).
_RUNS = {}


def selected(request, test):
    """(name, threads) of the items of `test` that this session runs, in their order."""
    out = []
    for item in request.session.items:
        if getattr(item, "originalname", None) == test.__name__ and hasattr(item, "callspec"):
            params = item.callspec.params
            out.append((params.get("name") or params.get("family"), params["threads"]))
    return out


def shared_result(request, test, key, threads, plan_of, busy=False):
    """The result of case `key` on `threads` threads, from a child that runs every selected case of
    `test` that plan_of(key) groups with it (started at the first of them)."""
    group = tuple(plan_of(key))
    run = (tuple(plan_of.cases(group)), threads, busy)
    if run not in _RUNS:
        chosen = {k for k, n in selected(request, test) if n == threads}
        plan = [case for k, case in zip(group, plan_of.cases(group)) if k in chosen or k == key]
        _RUNS[run] = interrupt_in_turn(plan, threads, busy=busy)
    result = _RUNS[run][plan_of.case(key)]
    if isinstance(result, BaseException):
        raise result
    return result


class FamilyPlan:
    """Groups the cases of a family (the long call at DELAY, or LATE for EXTREMES)."""

    def __init__(self, delay_of):
        self.delay_of = delay_of

    def __call__(self, name):
        return [n for n in FAMILIES[family_of(name)] if self.delay_of(n) is not None]

    def cases(self, group):
        return [(n, self.delay_of(n)) for n in group]

    def case(self, name):
        return (name, self.delay_of(name))


class BusyPlan:
    """Groups the families' cases that run beside two busy threads."""

    def __call__(self, family):
        return list(BESIDE_BUSY)

    def cases(self, group):
        return [(BESIDE_BUSY[f], DELAY) for f in group]

    def case(self, family):
        return (BESIDE_BUSY[family], DELAY)


AT_DELAY = FamilyPlan(lambda name: DELAY)
AT_LATE = FamilyPlan(lambda name: LATE if name in EXTREMES else None)
BESIDE = BusyPlan()


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: f"{n}-threads")
@pytest.mark.parametrize("name", cases_by_family())
def test_ctrl_c_stops_the_call_and_leaves_the_module_usable(name, threads, request):
    took, verdict = shared_result(request, test_ctrl_c_stops_the_call_and_leaves_the_module_usable, name, threads,
                                  AT_DELAY)
    assert took < BOUND
    assert verdict == "same"


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: f"{n}-threads")
@pytest.mark.parametrize("name", EXTREMES)
def test_ctrl_c_stops_a_call_with_a_parameter_at_its_extreme_late_into_it(name, threads, request):
    took, verdict = shared_result(request, test_ctrl_c_stops_a_call_with_a_parameter_at_its_extreme_late_into_it,
                                  name, threads, AT_LATE)
    assert took < BOUND
    assert verdict == "same"


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: f"{n}-threads")
@pytest.mark.parametrize("family", list(BESIDE_BUSY))
def test_ctrl_c_stops_the_call_beside_two_busy_threads(family, threads, request):
    took, verdict = shared_result(request, test_ctrl_c_stops_the_call_beside_two_busy_threads, family, threads,
                                  BESIDE, busy=True)
    assert took < BOUND
    assert verdict == "same"


# A list result is built after the call's work, on the calling thread: the child says when the
# interpreter's garbage collector first runs inside the long call, which the call's own work (native,
# making no Python objects) never makes it do and the building of millions of lists does, whatever the
# machine's speed, and the parent sends SIGINT then.
BUILDING_CHILD = SAME + COMMON + """
import gc, sys
{setup}
ref = {small}
armed = False

def building(*args):
    # once, and no longer called after it (Python code that runs while SIGINT is pending takes it)
    global armed
    if armed:
        armed = False
        if sys.implementation.name == "pypy":
            gc.hooks.on_gc_minor = None
        else:
            gc.callbacks.remove(building)
        print("building", flush=True)

if sys.implementation.name == "pypy":
    gc.hooks.on_gc_minor = building
else:
    gc.callbacks.append(building)
gc.collect()
print("ready", flush=True)
armed = True
try:
    {long}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
armed = False
print("same" if same(ref, {small}) else "differs", flush=True)
"""


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: f"{n}-threads")
def test_ctrl_c_stops_the_building_of_a_list_result(threads):
    setup, small, long, *_ = FRAME["prefixspan_list_result"]
    proc = start_child(BUILDING_CHILD.format(setup=setup, small=small, long=long), threads, sys.executable)
    try:
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
        assert line == "ready", f"no start of the long call ({line!r})"
        line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
        assert line == "building", f"no collection inside the long call ({line!r})"
        time.sleep(0.05)  # the child has left the collector's callback (the building goes on for seconds)
        took, verdict = interrupt_long_call_now(proc)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{child_stderr(proc)}") from None
    finally:
        end_child(proc)
    assert took < BOUND
    assert verdict == "same"


# Many interrupted calls in one process, taking turns among families. On PyPy the poll runs Python
# code, and what the JIT compiles of it (and of the loop that makes the calls) must still see the
# signal: low thresholds have it compiled after a few calls. Each call is given STOP_TIMEOUT, then the
# child is killed and the call named.
IN_TURN = ("als", "fpgrowth", "hupm")
IN_TURN_CALLS = 15
IN_TURN_CHILD = SAME + COMMON + """
import sys
if sys.implementation.name == "pypy":
    import pypyjit
    pypyjit.set_param(threshold=3, function_threshold=3, trace_eagerness=2)
{setup}
calls = [{calls}]
for k in range({n}):
    print("started", flush=True)
    try:
        calls[k % len(calls)]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: f"{n}-threads")
def test_ctrl_c_stops_every_call_of_a_long_run(threads):
    code = IN_TURN_CHILD.format(setup="\n".join(CASES[name][0] for name in IN_TURN),
                                calls=", ".join(f"lambda: {CASES[name][2]}" for name in IN_TURN), n=IN_TURN_CALLS)
    proc = start_child(code, threads, sys.executable)
    took = []
    try:
        for k in range(IN_TURN_CALLS):
            call = f"call {k + 1} of {IN_TURN_CALLS} ({IN_TURN[k % len(IN_TURN)]})"
            line = read_line(proc, time.monotonic() + SETUP_TIMEOUT)
            assert line == "started", f"{call} did not start ({line!r})\n{child_stderr(proc)}"
            time.sleep(DELAY)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            line = read_line(proc, sent + STOP_TIMEOUT)
            took.append(round(time.monotonic() - sent, 3))
            assert line == "interrupted", (f"{call}: {line!r} {took[-1]:.1f} s after SIGINT; the calls before "
                                           f"it stopped after {took[:-1]} s\n{child_stderr(proc)}")
    finally:
        end_child(proc)
    assert max(took) < BOUND, took


# Two threads: the calling thread runs the product's first tile, a pool thread the next ones, which the
# call waits for once stopped: SIGINT early in the call, and once the caller has run a while.
@pytest.mark.parametrize("delay", (DELAY, 1.0))
def test_ctrl_c_stops_a_product_whose_pool_thread_reads_unmapped_pages(delay):
    took, verdict = interrupt_child("als_recalculate_user_tall_small_pages", 2, delay=delay)
    assert took < BOUND
    assert verdict == "same"


# Entry points without a case, and why no parameter can make them long: each runs in a time that the
# module's own state bounds, not the caller's sizes.
REASONS = {
    "FPMiner": "reserves room for at most 2^20 transactions whatever the hint (a few megabytes): no loop over "
               "the caller's data",
    "VemoIncrementalPCA": "its only work is the zeros of the model, grown in blocks with a stop check between, "
                          "whose size the memory watch bounds: too short at any size that fits to be long by "
                          "its work on every machine",
    "FPMiner.n_rows": "a getter: a count the miner keeps",
    "FPMiner.n_items": "a getter: the count given to the constructor",
    "FPMiner.n_transactions": "a getter: a count the miner keeps",
    "FPMiner.max_ram_mb": "a getter: the limit given to the constructor",
    "FPMiner.reset": "frees the chunks the miner holds and zeroes its counts: no loop over the data",
    "VemoIncrementalPCA.n_components": "a getter: the count given to the constructor",
    "VemoIncrementalPCA.n_features": "a getter: the count given to the constructor",
    "VemoIncrementalPCA.n_samples_seen": "a getter: a count the model keeps",
    "VemoIncrementalPCA.components": "a getter: one copy of the components the constructor allocated",
    "VemoIncrementalPCA.singular_values": "a getter: one copy of n_components values",
    "VemoIncrementalPCA.mean": "a getter: one copy of n_features values",
}

# receiver.name( in a call's text
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\.\s*([A-Za-z_]\w*)\s*\(")


def entry_points(module):
    """The names of the module's functions and classes (a class stands for its constructor) from
    __all__, and Class.attribute for each public attribute of a class (methods and getters)."""
    names = []
    for name in module.__all__:
        obj = getattr(module, name)
        names.append(name)
        if isinstance(obj, type):
            names.extend(f"{name}.{attr}" for attr in vars(obj) if not attr.startswith("_"))
    return names


def called_by_cases():
    """The entry points that the long call of some case makes: t.f(...) is a function or a
    constructor; X.m(...) a method of the class whose instance the case's setup binds to X
    (X = t.C(...)), and t.C(...).m(...) one of C."""
    found = set()
    for setup, small, long, *_ in CASES.values():
        instances = dict(re.findall(r"\b([A-Za-z_]\w*)\s*=\s*t\.([A-Za-z_]\w*)\(", setup))
        for receiver, attr in CALL.findall(long):
            if receiver == "t":
                found.add(attr)
            elif receiver in instances:
                found.add(f"{instances[receiver]}.{attr}")
        found.update(f"{cls}.{attr}" for cls, attr in re.findall(r"\bt\.([A-Za-z_]\w*)\(.*\)\.([A-Za-z_]\w*)\(", long))
    return found


def test_the_case_finder_reads_every_form_of_call():
    assert "pca_fit" in called_by_cases()  # t.f(...)
    assert "VemoIncrementalPCA.partial_fit" in called_by_cases()  # X.m(...) with X = t.C(...) in the setup
    assert "AnnIndex" in called_by_cases()  # t.C(...)


def test_every_entry_point_has_an_interrupt_case_or_a_reason():
    import _tolvex

    names = entry_points(_tolvex)
    assert "FPMiner.add_chunk" in names and "VemoIncrementalPCA.components" in names and "pca_fit" in names
    called = called_by_cases()
    missing = [name for name in names if name not in called and name not in REASONS]
    assert not missing, f"entry points with neither a case in the interrupt tables nor a reason: {missing}"
    # a reason stays true only for what exists and has no case
    assert not [name for name in REASONS if name not in names or name in called]
