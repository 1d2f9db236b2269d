"""Absurd sizes under a memory limit: an exception, never a killed or stuck process.

Each size parameter of each entry point is called with absurd values in a child process that runs
under an address-space limit (RLIMIT_AS) and, where the machine lets this process create one, inside a
memory cgroup of its own. Every call returns or ends in an exception (MemoryError with a message,
ValueError, OverflowError or the panic exception), and the interpreter goes on: a small call afterwards
works and the child exits normally.
"""
import json
import re
import os
import resource
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import _tolvex as t
from conftest import ASAN, NEEDS_ADDRESS_SPACE, cgroup_or_skip, in_cgroup, memory_cgroup

LIMIT = 3 << 30  # bytes of address space or cgroup memory for the child

PRELUDE = r'''
import json, sys
import numpy as np
import _tolvex as t

ip = np.array([0, 2, 3], np.int64)
ix = np.array([0, 1, 1], np.int32)
dv = np.ones(3, np.float32)
y = np.array([1, 0], np.float32)
U = np.ones((2, 4), np.float32)
V = np.ones((3, 4), np.float32)
ub = np.zeros(2, np.float32)
vb = np.zeros(3, np.float32)
e_ip = np.array([0, 0, 0], np.int64)
e_ix = np.zeros(0, np.int32)
X = np.random.default_rng(0).random((40, 5)).astype(np.float32)
W = np.ones((3, 3), np.float32)
seqs = [[1, 2, 3], [2, 3]]
cv = (np.array([0, 0, 1, 1], np.int32), np.array([0, 1, 1, 2], np.int32), np.ones(4, np.float32))

def cv_generic(kind, n_users=2, n_items=3, factors=4, n_folds=2, k=3):
    return t.cross_validate_generic(kind, *cv, n_users, n_items, [factors], [0.1], [1], [0], [1.0], [False], [1],
                                    [3], [False], [0.01], [1], n_folds, k, "ndcg", 0, False)

def cv_als(n_users=2, n_items=3, factors=4, n_folds=2, k=3):
    return t.cross_validate_als(*cv, n_users, n_items, [factors], [0.1], [1.0], [1], [False], [1], [3], [False],
                                [0], n_folds, k, "ndcg", 0, False)

def pipeline(n_users=2, n_items=3, factors=4, top_k=2, retrieve_k=3):
    return t.pipeline_batch_recommend([U], [V], n_users, [n_items], [factors], top_k, retrieve_k, 0, e_ip, e_ix)

CALLS = {
    "als_fit_implicit": ["t.als_fit_implicit(ip, ix, dv, {n_users}, {n_items}, {factors}, 0.1, 1.0, 1, 0, False)",
                         dict(n_users=2, n_items=2, factors=4)],
    "als_fit_implicit_cholesky": ["t.als_fit_implicit(ip, ix, dv, 2, 2, {factors}, 0.1, 1.0, 1, 0, False, 3, True)",
                                  dict(factors=4)],
    "als_recommend_items": ["t.als_recommend_items(U, V, 0, {n}, e_ip, e_ix)", dict(n=2)],
    "als_recommend_users": ["t.als_recommend_users(U, V, 0, {n})", dict(n=2)],
    "als_recommend_all": ["t.als_recommend_all(U, V, {n}, e_ip, e_ix)", dict(n=2)],
    # a result of many users times many items from small factor matrices
    "als_recommend_all_many": ["t.als_recommend_all(np.ones((10 ** 5, 1), np.float32), "
                               "np.ones((10 ** 4, 1), np.float32), {n}, np.zeros(10 ** 5 + 1, np.int64), e_ix)",
                               dict(n=2)],
    "pipeline_many": ["t.pipeline_batch_recommend([np.ones((10 ** 5, 1), np.float32)], "
                      "[np.ones((10 ** 4, 1), np.float32)], 10 ** 5, [10 ** 4], [1], 2, {retrieve_k}, 0, "
                      "np.zeros(10 ** 5 + 1, np.int64), e_ix)", dict(retrieve_k=3)],
    "bpr_fit_implicit": ["t.bpr_fit_implicit(ip, ix, {n_users}, {n_items}, {factors}, 0.05, 0.01, 1, 0, False)",
                         dict(n_users=2, n_items=2, factors=4)],
    "fpmc_fit": ["t.fpmc_fit(ip, ix, {n_users}, {n_items}, {factors}, 0.05, 0.01, 1, 0, False)",
                 dict(n_users=2, n_items=2, factors=4)],
    "fm_fit": ["t.fm_fit(ip, ix, y, {n_samples}, {n_features}, {factors}, 0.05, 0.01, 1, 0, False)",
               dict(n_samples=2, n_features=2, factors=4)],
    "fm_predict": ["t.fm_predict(ip, ix, 0.0, np.ones(2, np.float32), np.ones((2, 4), np.float32), {factors}, "
                   "{n_samples})", dict(factors=4, n_samples=2)],
    "svd_fit": ["t.svd_fit(ip, ix, dv, {n_users}, {n_items}, {factors}, 0.01, 0.02, 1, 0, False)",
                dict(n_users=2, n_items=2, factors=4)],
    "svdpp_fit": ["t.svdpp_fit(ip, ix, dv, {n_users}, {n_items}, {factors}, 0.01, 0.02, 1, 0, False)",
                  dict(n_users=2, n_items=2, factors=4)],
    "svd_recommend_all": ["t.svd_recommend_all(U.ravel(), V.ravel(), ub, vb, 0.0, {n}, e_ip, e_ix)", dict(n=2)],
    "svdpp_recommend_all": ["t.svdpp_recommend_all(U.ravel(), V.ravel(), V.ravel(), ub, vb, 0.0, {n}, e_ip, e_ix, "
                            "e_ip, e_ix)", dict(n=2)],
    "lightgcn_fit": ["t.lightgcn_fit(ip, ix, np.array([0, 1, 3], np.int64), np.array([0, 0, 1], np.int32), "
                     "{n_users}, {n_items}, {factors}, 2, 0.01, 0.001, 1, 0, False)",
                     dict(n_users=2, n_items=2, factors=4)],
    "sasrec_fit": ["t.sasrec_fit(seqs, {n_items}, {factors}, {n_layers}, {max_seq}, 0.01, 0.0, 1, 0, False)",
                   dict(n_items=4, factors=4, n_layers=1, max_seq=4)],
    "sasrec_encode": ["t.sasrec_encode(np.ones((5, 4), np.float32), np.ones((4, 4), np.float32), seqs, {max_seq})",
                      dict(max_seq=4)],
    "ease_recommend_items": ["t.ease_recommend_items(W, ip, ix, dv, 0, {n}, e_ip, e_ix)", dict(n=2)],
    "itemknn_top_k": ["t.itemknn_top_k(ip, ix, dv, {k})", dict(k=2)],
    "itemknn_recommend_items": ["t.itemknn_recommend_items(ip, ix, dv, ip, ix, dv, 0, {n}, e_ip, e_ix, {n_items})",
                                dict(n=2, n_items=3)],
    "pipeline_batch_recommend": ["pipeline({n_users}, {n_items}, {factors}, {top_k}, {retrieve_k})",
                                 dict(n_users=2, n_items=3, factors=4, top_k=2, retrieve_k=3)],
    "cross_validate_als": ["cv_als({n_users}, {n_items}, {factors}, {n_folds}, {k})",
                           dict(n_users=2, n_items=3, factors=4, n_folds=2, k=3)],
    "cross_validate_generic": ["cv_generic('{kind}', {n_users}, {n_items}, {factors}, {n_folds}, {k})",
                               dict(kind="svd", n_users=2, n_items=3, factors=4, n_folds=2, k=3)],
    "pca_fit": ["t.pca_fit(X, {n_components}, 'full')", dict(n_components=2)],
    "AnnIndex": ["t.AnnIndex(X, {n_trees}, {leaf_size})", dict(n_trees=2, leaf_size=5)],
    "AnnIndex.kneighbors": ["t.AnnIndex(X, 2, 5).kneighbors(X[:3], {n_neighbors}, {search_k})",
                            dict(n_neighbors=2, search_k=10)],
    "VemoIncrementalPCA": ["t.VemoIncrementalPCA({n_components}, {n_features})", dict(n_components=2, n_features=5)],
    "nn_descent_build": ["t.nn_descent_build(X, {k})", dict(k=3)],
    "pacmap_fit": ["t.pacmap_fit(X, {n_components}, {n_neighbors}, num_iters=2)", dict(n_components=2, n_neighbors=5)],
    "FPMiner": ["t.FPMiner({n_items}, None, {hint_n_transactions})", dict(n_items=3, hint_n_transactions=2)],
    "fpgrowth_from_csr": ["t.fpgrowth_from_csr(ip.astype(np.int32), ix, {n_cols}, 1)", dict(n_cols=3)],
}

name = sys.argv[1]
template, base = CALLS[name]
sizes = [int(v) for v in sys.argv[2].split(",")]
for param in base:
    if not isinstance(base[param], int):
        continue
    for value in sizes:
        args = dict(base, **{param: value})
        if name.startswith("cross_validate_generic") and param != "kind":
            kinds = ["als", "bpr", "svd", "svdpp", "lightgcn"]
        else:
            kinds = [args.get("kind")]
        for kind in kinds:
            if kind is not None:
                args["kind"] = kind
            code = template.format(**args)
            print(json.dumps(["start", code]), flush=True)
            try:
                eval(code)
                print(json.dumps([code, None, ""]), flush=True)
            except BaseException as e:  # the panic exception derives from BaseException
                print(json.dumps([code, type(e).__name__, str(e)]), flush=True)
# the interpreter goes on, and so does the module
print(json.dumps(["after", None, repr(eval(template.format(**base)) is not None)]), flush=True)
'''

# absurd counts: far beyond the child's memory; near and past 64 bits
SIZES = "1000000,300000000,1000000000000,4611686018427387904,18446744073709551615"


def launch(name, cgroup=None):
    """Runs the child for one entry point: (return code or None when stuck, stdout, stderr)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))

    argv = [sys.executable, "-c", PRELUDE, name, SIZES]
    try:
        r = subprocess.run(argv if cgroup is None else in_cgroup(cgroup, argv), capture_output=True, text=True,
                           timeout=300, preexec_fn=limit if cgroup is None else None,
                           env=dict(os.environ, TOLVEX_NUM_THREADS="4"))
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode(), ""


def check(name, outcome):
    rc, out, err = outcome
    last = out.strip().splitlines()[-1:]
    assert rc is not None, f"{name}: stuck in {last}"
    assert rc == 0, f"{name}: the child ended with {rc} in {last}\n{err[-3000:]}"
    results = [json.loads(line) for line in out.splitlines() if not line.startswith('["start"')]
    assert results[-1] == ["after", None, "True"], results[-1]
    allowed = {"MemoryError", "ValueError", "OverflowError", "PanicException"}
    for code, kind, message in results[:-1]:
        if kind is None:
            continue  # an absurd count that asks for nothing large (a top-n larger than the candidates)
        assert kind in allowed, (code, kind, message)
        assert message, f"{code}: {kind} without a message"
        assert "max_size" not in message, (code, message)  # a size past 64 bits is "capacity overflow"


NAMES = [
    "als_fit_implicit", "als_fit_implicit_cholesky", "als_recommend_items", "als_recommend_users",
    "als_recommend_all", "als_recommend_all_many", "bpr_fit_implicit", "fpmc_fit", "fm_fit", "fm_predict",
    "svd_fit", "svdpp_fit", "svd_recommend_all", "svdpp_recommend_all", "lightgcn_fit", "sasrec_fit",
    "sasrec_encode", "ease_recommend_items", "itemknn_top_k", "itemknn_recommend_items", "pipeline_batch_recommend",
    "pipeline_many", "cross_validate_als", "cross_validate_generic", "pca_fit", "AnnIndex", "AnnIndex.kneighbors",
    "VemoIncrementalPCA", "nn_descent_build", "pacmap_fit", "FPMiner", "fpgrowth_from_csr",
]


def run_all(make_cgroup):
    """Every child, four at a time, each under its own limit."""
    groups = {name: make_cgroup() for name in NAMES}
    try:
        with ThreadPoolExecutor(4) as pool:
            outcomes = dict(zip(NAMES, pool.map(lambda n: launch(n, groups[n]), NAMES)))
    finally:
        for g in groups.values():
            if g is not None:
                try:
                    g.rmdir()
                except OSError:
                    pass
    return outcomes


@pytest.fixture(scope="module")
def address_space_runs():
    if ASAN:
        pytest.skip(NEEDS_ADDRESS_SPACE)
    return run_all(lambda: None)


@pytest.fixture(scope="module")
def cgroup_runs():
    cgroup_or_skip(LIMIT).rmdir()
    return run_all(lambda: memory_cgroup(LIMIT))


@pytest.mark.parametrize("name", NAMES)
def test_absurd_sizes_raise_under_an_address_space_limit(name, address_space_runs):
    check(name, address_space_runs[name])


@pytest.mark.parametrize("name", NAMES)
def test_absurd_sizes_raise_in_a_memory_cgroup(name, cgroup_runs):
    check(name, cgroup_runs[name])


# Results that outgrow any memory: each of the 40 rows lacks one of the 40 items, so at min_count 1
# every one of the 2^40 - 2 itemsets that leave out at least one item is frequent (and closed), and
# the one sequence 0, 1, ..., 39 holds every one of its 2^40 - 1 subsequences (and rule generation is
# given far more itemsets than its rules fit in). Each miner must raise
# MemoryError as its result passes the memory the cgroup leaves, not be killed, and then give a small
# call the result it gave before.
EXPLODING_LIMIT = 2 << 30

EXPLODE = r"""
import json, sys
import numpy as np
import _tolvex as t

n = 40
x = (1 - np.eye(n)).astype(np.uint8)
r, c = np.nonzero(x)
ip, ix = np.searchsorted(r, np.arange(n + 1)).astype(np.int32), c.astype(np.int32)
M = t.FPMiner(n)
M.add_chunk(r.astype(np.int64), c.astype(np.int32))
sp, sx = np.array([0, n], np.uint64), np.arange(n, dtype=np.uint32)

def plain(v):
    return [plain(a) for a in v] if isinstance(v, (tuple, list)) else np.asarray(v).tolist()

code = sys.argv[1]
small = code.format(min_count=n - 2, max_len=2)  # the itemsets of at most 2 items
before = plain(eval(small))
try:
    eval(code.format(min_count=1, max_len=None))
    print(json.dumps([None, ""]), flush=True)
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e)]), flush=True)
print(json.dumps(["after", plain(eval(small)) == before]), flush=True)
"""

EXPLODING = {
    "fpgrowth_from_csr": "t.fpgrowth_from_csr(ip, ix, n, {min_count})",
    "fpgrowth_from_dense": "t.fpgrowth_from_dense(x, {min_count})",
    "eclat_from_csr": "t.eclat_from_csr(ip, ix, n, {min_count})",
    "eclat_from_dense": "t.eclat_from_dense(x, {min_count})",
    "lcm_from_csr": "t.lcm_from_csr(ip, ix, n, {min_count})",
    "lcm_from_dense": "t.lcm_from_dense(x, {min_count})",
    "fin_from_csr": "t.fin_from_csr(ip, ix, n, {min_count})",
    "fin_from_dense": "t.fin_from_dense(x, {min_count})",
    "negfin_from_csr": "t.negfin_from_csr(ip, ix, n, {min_count})",
    "negfin_from_dense": "t.negfin_from_dense(x, {min_count})",
    "FPMiner.mine_fpgrowth": "M.mine_fpgrowth({min_count} / n, None)",
    "FPMiner.mine_eclat": "M.mine_eclat({min_count} / n, None)",
    "FPMiner.mine_negfin": "M.mine_negfin({min_count} / n, None)",
    "prefixspan_mine_py": "t.prefixspan_mine_py(sp, sx, 1, {max_len})",
    # 200,000 itemsets of 12 items, each giving 4,094 rules in support-only mode: blocks of rules are
    # generated at once on the pool, and together they must stay within the budget
    "association_rules_inner": "t.association_rules_inner([list(range(12))] * (2 if {max_len} else 200000), "
                               "[0.5] * (2 if {max_len} else 200000), 1, 'support', 0.1, True, [])",
}


@pytest.fixture(scope="module")
def exploding_runs():
    """Every exploding call in a child of its own, each in a fresh 2 GB cgroup, three at a time."""
    cgroup_or_skip(EXPLODING_LIMIT).rmdir()

    def run(name):
        cgroup = memory_cgroup(EXPLODING_LIMIT)
        try:
            r = subprocess.run(in_cgroup(cgroup, [sys.executable, "-c", EXPLODE, EXPLODING[name]]), capture_output=True,
                               text=True, timeout=900 if ASAN else 300, env=dict(os.environ, TOLVEX_NUM_THREADS="4"))
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            return None, (e.stdout or b"").decode(), ""
        finally:
            cgroup.rmdir()

    with ThreadPoolExecutor(3) as pool:
        return dict(zip(EXPLODING, pool.map(run, EXPLODING)))


@pytest.mark.parametrize("name", EXPLODING)
def test_a_result_beyond_the_memory_cgroup_raises(name, exploding_runs):
    rc, out, err = exploding_runs[name]
    assert rc == 0, f"{name}: the child ended with {rc}\n{out}{err[-3000:]}"
    (kind, message), after = [json.loads(line) for line in out.splitlines()]
    assert kind == "MemoryError", (kind, message)
    m = re.fullmatch(r"cannot hold the result: it needs more than the (\d+) bytes that were available", message)
    assert m and int(m.group(1)) < EXPLODING_LIMIT, message
    assert after == ["after", True]


BEYOND = 2 ** 62  # elements whose byte count passes the largest signed 64-bit value


@pytest.mark.parametrize("call", [
    lambda: t.als_fit_implicit(np.array([0, 1], np.int64), np.zeros(1, np.int32), np.ones(1, np.float32), 1,
                                     BEYOND, 4, 0.1, 1.0, 1, 0, False),
    lambda: t.als_fit_implicit(np.array([0, 1], np.int64), np.zeros(1, np.int32), np.ones(1, np.float32), 1,
                                     1, BEYOND, 0.1, 1.0, 0, 0, False),
    lambda: t.bpr_fit_implicit(np.array([0, 1], np.int64), np.zeros(1, np.int32), 1, BEYOND, 4, 0.1, 0.1, 0,
                                     0, False),
    lambda: t.sasrec_fit([[1, 2]], BEYOND, 4, 1, 4, 0.01, 0.0, 0, 0, False),
    lambda: t.VemoIncrementalPCA(BEYOND, 2),
    lambda: t.AnnIndex(np.ones((4, 2), np.float32), 1, 2).kneighbors(np.ones((2, 2), np.float32), BEYOND),
])
def test_sizes_past_64_bit_bytes_are_capacity_overflow(call):
    with pytest.raises(BaseException) as ei:
        call()
    assert not isinstance(ei.value, Exception) and str(ei.value) == "capacity overflow", repr(ei.value)


BUDGET_CHILD = r"""
import sys
import numpy as np
import _tolvex
try:
    exec(sys.argv[1])
except MemoryError as e:
    print(e)
# the resident high-water mark of this interpreter (ru_maxrss would carry the parent's over exec)
with open("/proc/self/status") as f:
    print("peak", next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")))
"""


@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA", "cgroup"])
@pytest.mark.parametrize("code, what, least", [
    # 4.8 GB of factors
    ("_tolvex.bpr_fit_implicit(np.array([0, 1], np.int64), np.zeros(1, np.int32), 2, 3 * 10 ** 8, 4, 0.1, 0.1, 0, 0,"
     " False)", "BPR factor matrices", 4_800_000_000),
    # 4e9 leaf entries of 10^4 points in 4e5 trees
    ("_tolvex.AnnIndex(np.ones((10 ** 4, 2), np.float32), 400_000)", "AnnIndex forest", 32_000_000_000),
    # 10^5 points with 10^5 - 1 neighbours each
    ("_tolvex.nn_descent_build(np.arange(10 ** 5, dtype=np.float32).reshape(-1, 1), 10 ** 5 - 1)",
     "NN-descent neighbour lists", 10 ** 11),
    # 40 points with 5e7 further pairs each
    ("_tolvex.pacmap_fit(np.random.default_rng(0).random((40, 3)).astype(np.float32), 2, 5, fp_ratio=1e7)",
     "PaCMAP pair lists", 2 * 10 ** 10),
    # 10.8 GB of SVD++ model for 3e8 items (its rows' tables over the item ids alone take 3.6 GB)
    ("_tolvex.svdpp_fit(np.array([0, 2, 3], np.int64), np.array([0, 1, 1], np.int32), np.ones(3, np.float32), 2,"
     " 3 * 10 ** 8, 4, 0.01, 0.02, 1, 0, False)", "SVD++ model", 10_800_000_000),
    # without factors the model takes 1.2 GB, the tables over the item ids 3.6 GB
    ("_tolvex.svdpp_fit(np.array([0, 2, 3], np.int64), np.array([0, 1, 1], np.int32), np.ones(3, np.float32), 2,"
     " 3 * 10 ** 8, 0, 0.01, 0.02, 1, 0, False)", "SVD++ model", 3_600_000_000),
    # a 60000 x 60000 Gram matrix from one row of item factors
    ("_tolvex.als_recalculate_user(np.ones((1, 60000), np.float32), np.zeros(0, np.int32), np.zeros(0, np.float32),"
     " 0.1, 1.0)", "ALS Gram matrix", 14_400_000_000),
])
def test_the_budget_follows_the_process_limits(limit, code, what, least):
    # more than a 3 GB limit leaves, though the machine's memory would hold it: refused by the
    # budget before anything is allocated (the child stays far below the limit), with the room the limit
    # leaves (a memory cgroup's limit is read from cgroup v2 or v1, whichever the machine has)
    argv = [sys.executable, "-c", BUDGET_CHILD, code]
    if limit == "cgroup":
        cgroup = cgroup_or_skip(LIMIT)
        argv, set_limit = in_cgroup(cgroup, argv), None
    else:
        if ASAN:
            pytest.skip(NEEDS_ADDRESS_SPACE)
        cgroup = None

        def set_limit():
            resource.setrlimit(getattr(resource, limit), (LIMIT, LIMIT))

    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120, preexec_fn=set_limit)
    finally:
        if cgroup is not None:
            cgroup.rmdir()
    assert r.returncode == 0, r.stderr[-2000:]
    m = re.fullmatch(rf"cannot hold the {re.escape(what)}: it needs (\d+) bytes but only (\d+) are available\npeak (\d+)\n",
                     r.stdout)
    assert m, r.stdout
    assert int(m.group(1)) >= least and int(m.group(2)) < LIMIT
    assert int(m.group(3)) < LIMIT // 3, f"the child reached {int(m.group(3))} bytes before the refusal"


# Memory that grows with the content of the data while every size argument stays small and the
# Python-side input takes a few megabytes: a tree of the rows, the projections along a search, the
# windows of a forward pass, a list argument whose rows are one list repeated, a score vector over
# the ids a history meets. Each call must end in MemoryError before its process reaches the limit
# (in a memory cgroup the kernel would kill it), and a small call of the same function afterwards
# must give the result it gave before.
GROWING_LIMIT = 1 << 30

# argv: the case, how many times the large call is made, how the caller fills its cgroup (argv[4]):
# "" not at all, "iN" after the import and a first call on other data (the usual order: the module is
# imported, then the data loaded), "dN" before the import, each with arrays that leave N MiB of the
# limit.
GROWING_CHILD = r"""
import hashlib, json, sys
from pathlib import Path
import numpy as np

case, repeats, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def fill():
    cgroup = Path(sys.argv[4])
    files = ("memory.max", "memory.current") if (cgroup / "memory.max").exists() else (
        "memory.limit_in_bytes", "memory.usage_in_bytes")
    limit, usage = (int((cgroup / f).read_text()) for f in files)
    return np.ones(limit - usage - (int(hold[1:]) << 20), np.uint8)

rng = np.random.default_rng(0)
exec(case)
if hold.startswith("d"):
    held = fill()
import _tolvex as t
if hold.startswith("i"):
    t.pca_fit(rng.random((4000, 100), np.float32), 2, "full")  # a first call, on other data
    held = fill()

def plain(v):
    if isinstance(v, dict):
        return {k: plain(a) for k, a in sorted(v.items())}
    return [plain(a) for a in v] if isinstance(v, (tuple, list)) else np.asarray(v).tolist()

def digest(v):
    h = hashlib.sha256()
    def walk(v):
        if isinstance(v, dict):
            for k in sorted(v):
                h.update(repr(k).encode())
                walk(v[k])
        elif isinstance(v, (tuple, list)):
            h.update(b"[%d" % len(v))
            for a in v:
                walk(a)
        else:
            a = np.asarray(v)
            h.update(f"{a.dtype}{a.shape}".encode())
            h.update(a.tobytes())
    walk(v)
    return h.hexdigest()

before = plain(small())
outcomes = []
for _ in range(repeats):
    try:
        outcomes.append([None, digest(large())])
    except BaseException as e:
        outcomes.append([type(e).__name__, str(e)])
print(json.dumps(outcomes), flush=True)
# after a refusal, small calls of the same function work, every time
print(json.dumps(["after", all(plain(small()) == before for _ in range(20))]), flush=True)
"""

GROWING = {
    # the FP-tree of 500,000 random rows of 100 items (50 MB) at 35% support
    "fp-tree": """
x = rng.integers(0, 2, (500_000, 100), dtype=np.uint8)
small = lambda: t.fpgrowth_from_dense(x[:1000], 400, 2)
large = lambda: t.fpgrowth_from_dense(x, 175_000)
""",
    "fin-tree": """
x = rng.integers(0, 2, (500_000, 100), dtype=np.uint8)
small = lambda: t.fin_from_dense(x[:1000], 400, 2)
large = lambda: t.fin_from_dense(x, 175_000)
""",
    # sequence s holds the items 0..s: the projections of every level of the search stack grow as the
    # cube of the depth while few patterns have been found (2 MB of input)
    "projections": """
L = [np.arange(s + 1, dtype=np.uint32) for s in range(1000)]
sp = np.cumsum([0] + [len(s) for s in L]).astype(np.uint64)
sx = np.concatenate(L)
small = lambda: t.prefixspan_mine_py(sp[:4], sx[:int(sp[3])], 1)
large = lambda: t.prefixspan_mine_py(sp, sx, 1)
""",
    # the forward pass over one sequence of 200,000 items keeps several windows of 200,000 x 256
    "windows": """
seq = [list(range(1, 200_001))]
small = lambda: t.sasrec_fit([[1, 2, 3]], 3, 4, 1, 4, 0.01, 0.0, 1, 0, False)
large = lambda: t.sasrec_fit(seq, 200_000, 256, 1, 200_000, 0.01, 0.0, 1, 0, False)
""",
    # one row object repeated: a few megabytes in Python, 10^8 entries once copied
    "list-rows-utility": """
row, urow = list(range(100)), [1.0] * 100
small = lambda: t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)
large = lambda: t.hupm_mine_py([row] * 1_000_000, [urow] * 1_000_000, 1e30)
""",
    "list-rows-encode": """
row = list(range(1, 101))
E, P = np.ones((101, 4), np.float32), np.ones((100, 4), np.float32)
small = lambda: t.sasrec_encode(E, P, [row] * 3, 100)
large = lambda: t.sasrec_encode(E, P, [row] * 3_000_000, 100)
""",
    "list-rows-rules": """
row = list(range(100))
small = lambda: t.association_rules_inner([[1], [2], [1, 2]], [0.5, 0.5, 0.4], 10, 'confidence', 0.3, False, [])
large = lambda: t.association_rules_inner([row] * 3_000_000, [0.5] * 3_000_000, 10, 'confidence', 2.0, False, [])
""",
    # 5,000 history entries of one item whose 30,000 neighbours have ids near 2^31: 1.5 * 10^8
    # products over a score vector of 2^31 floats
    "score-vector": """
N = 2 ** 31 - 1
W = (np.array([0, 30_000], np.int64), np.arange(N - 30_000, N, dtype=np.int32), np.ones(30_000, np.float32))
H = (np.array([0, 5_000], np.int64), np.zeros(5_000, np.int32), np.ones(5_000, np.float32))
E = (np.zeros(2, np.int64), np.zeros(0, np.int32))
small = lambda: t.itemknn_recommend_items(np.array([0, 3], np.int64), W[1][:3], W[2][:3], np.array([0, 1], np.int64),
                                         H[1][:1], H[2][:1], 0, 10, *E, N)
large = lambda: t.itemknn_recommend_items(*W, *H, 0, 10, *E, N)
""",
}


# How each case runs: (limit, threads, repeats of the large call, memory the caller holds). On 8
# threads in a cgroup the large call is made three times: a refusal must leave the watch refusing.
# With most of the cgroup held in arrays made after the import (the usual order) or before it, the
# watch must see them.
VARIANTS = {
    "cgroup-1-thread": ("cgroup", 1, 1, ""),
    "cgroup-8-threads": ("cgroup", 8, 3, ""),
    "RLIMIT_AS": ("RLIMIT_AS", 8, 1, ""),
    "RLIMIT_DATA": ("RLIMIT_DATA", 8, 1, ""),
    "import-then-data": ("cgroup", 8, 1, "i80"),
    "data-then-import": ("cgroup", 8, 1, "d80"),
    "unlimited": (None, 8, 1, ""),
}
HELD_CASES = ("fp-tree", "projections", "windows")


def growing_child(name, variant):
    """Runs one case in a child of its own: (return code or None when stuck, stdout, stderr)."""
    limit, threads, repeats, hold = VARIANTS[variant]
    argv = [sys.executable, "-c", GROWING_CHILD, GROWING[name], str(repeats), hold]
    env = dict(os.environ, TOLVEX_NUM_THREADS=str(threads))
    cgroup, set_limit = None, None
    if limit == "cgroup":
        cgroup = memory_cgroup(GROWING_LIMIT)
        argv = in_cgroup(cgroup, argv + [str(cgroup)])
    elif limit is not None:
        def set_limit():
            resource.setrlimit(getattr(resource, limit), (GROWING_LIMIT * 2, GROWING_LIMIT * 2))
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=600, env=env, preexec_fn=set_limit)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode(), ""
    finally:
        if cgroup is not None:
            cgroup.rmdir()


@pytest.fixture(scope="module")
def growing_runs():
    """Every case in each variant, in a child of its own (cgroups of GROWING_LIMIT bytes, address-space
    and data-segment limits of twice that), four at a time; then, for a case that returned a result
    under a limit, the same call without one."""
    if ASAN:
        pytest.skip("the sanitizer build allocates with the sanitizer's allocator, which the module's memory "
                    "watch does not see")
    try:
        memory_cgroup(GROWING_LIMIT).rmdir()
        cgroup_ok = True
    except OSError:
        cgroup_ok = False
    runs = [(name, v) for name in GROWING for v in growing_variants(name) if cgroup_ok or VARIANTS[v][0] != "cgroup"]
    with ThreadPoolExecutor(4) as pool:
        outcomes = dict(zip(runs, pool.map(lambda key: growing_child(*key), runs)))
        returned = sorted({name for (name, _), (rc, out, _) in outcomes.items()
                           if rc == 0 and out and any(kind is None for kind, _ in json.loads(out.splitlines()[0]))})
        references = [(name, "unlimited") for name in returned]
        outcomes.update(zip(references, pool.map(lambda key: growing_child(*key), references)))
    return outcomes, cgroup_ok


def growing_variants(name):
    return [v for v in VARIANTS if v != "unlimited" and (VARIANTS[v][3] == "" or name in HELD_CASES)]


@pytest.mark.parametrize("name, variant", [(name, v) for name in GROWING for v in growing_variants(name)])
def test_memory_grown_by_the_datas_content_raises_memory_error(name, variant, growing_runs):
    outcomes, cgroup_ok = growing_runs
    if VARIANTS[variant][0] == "cgroup" and not cgroup_ok:
        cgroup_or_skip(GROWING_LIMIT)
    rc, out, err = outcomes[(name, variant)]
    assert rc == 0, f"{name}: the child ended with {rc}\n{out}{err[-3000:]}"
    calls, after = [json.loads(line) for line in out.splitlines()]
    for kind, message in calls:
        if VARIANTS[variant][0] == "cgroup":
            assert kind == "MemoryError", (kind, message)
        else:
            # an address-space limit refuses the mapping itself: the call may also fit below it, and
            # then gives the result it gives without a limit
            assert kind in ("MemoryError", None), (kind, message)
        if kind is None:
            ref_rc, ref_out, ref_err = outcomes[(name, "unlimited")]
            assert ref_rc == 0, ref_err[-3000:]
            assert [[None, message]] == json.loads(ref_out.splitlines()[0])
        else:
            # the message names a request that did not fit
            assert re.search(r"memory allocation of \d+ bytes failed|cannot hold the .*: it needs \d+ bytes", message), message
    assert after == ["after", True]


FREED_CHILD = r"""
import numpy as np
import _tolvex as t

row = list(range(1, 101))
E, P = np.ones((101, 4), np.float32), np.ones((100, 4), np.float32)
held = np.ones(600 << 20, np.uint8)  # most of the cgroup, touched
print(t.sasrec_encode(E, P, [row] * 100_000, 100).shape, flush=True)
del held
# 240 MB of rows copied (256 MB once the copy has grown): fits now that the caller's array is gone
print(t.sasrec_encode(E, P, [row] * 600_000, 100).shape, flush=True)
"""


def test_memory_the_caller_frees_between_calls_counts_again():
    if ASAN:
        pytest.skip("the sanitizer build allocates with the sanitizer's allocator, which the module's memory "
                    "watch does not see")
    if sys.implementation.name == "pypy":
        # the sizes leave a few hundred megabytes: PyPy's own copies of the rows (an array, its bytes)
        # and its larger interpreter do not fit beside the caller's array; the watch is the same code
        pytest.skip("PyPy copies the rows in the interpreter first: the margins of this case are CPython's")
    cgroup = cgroup_or_skip(GROWING_LIMIT)
    try:
        r = subprocess.run(in_cgroup(cgroup, [sys.executable, "-c", FREED_CHILD]), capture_output=True, text=True,
                           timeout=300)
    finally:
        cgroup.rmdir()
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
    assert r.stdout.split() == ["(100000,", "4)", "(600000,", "4)"]


def cgroup_files(cgroup):
    """(limit file, usage file, peak file or None) of a cgroup made by memory_cgroup."""
    if (cgroup / "memory.max").exists():
        peak = cgroup / "memory.peak"
        return cgroup / "memory.max", cgroup / "memory.current", peak if peak.exists() else None
    return cgroup / "memory.limit_in_bytes", cgroup / "memory.usage_in_bytes", cgroup / "memory.max_usage_in_bytes"


def oom_kills(cgroup):
    """The processes the kernel's OOM killer killed in a cgroup made by memory_cgroup (0 where the kernel
    does not count them: the child's return code still shows a kill)."""
    for name in ("memory.events", "memory.oom_control"):
        if (cgroup / name).exists():
            for line in (cgroup / name).read_text().splitlines():
                key, _, value = line.partition(" ")
                if key == "oom_kill":
                    return int(value)
    return 0


def run_in_cgroup(limit, code, *args, threads=1, timeout=300):
    """code in a child inside a fresh cgroup of `limit` bytes, whose directory is the child's argv[1]:
    (return code, stdout, stderr, the cgroup's peak usage or None where the kernel keeps none, the OOM
    kills in the cgroup)."""
    cgroup = cgroup_or_skip(limit)
    try:
        r = subprocess.run(in_cgroup(cgroup, [sys.executable, "-c", code, str(cgroup), *args]), capture_output=True,
                           text=True, timeout=timeout, env=dict(os.environ, TOLVEX_NUM_THREADS=str(threads)))
        peak = cgroup_files(cgroup)[2]
        return r.returncode, r.stdout, r.stderr, int(peak.read_text()) if peak else None, oom_kills(cgroup)
    finally:
        cgroup.rmdir()


def no_watch_here():
    if ASAN:
        pytest.skip("the sanitizer build allocates with the sanitizer's allocator, which the module's memory "
                    "watch does not see")


# Small calls in a process whose cgroup leaves it 40 MiB: each must work, as it would without the
# watch (a container whose interpreter and arrays take most of its limit).
HEADROOM_CHILD = r"""
import gc, sys, json
from pathlib import Path
import numpy as np
import _tolvex as t

cgroup = Path(sys.argv[1])
limit_file, usage_file = (("memory.max", "memory.current") if (cgroup / "memory.max").exists()
                          else ("memory.limit_in_bytes", "memory.usage_in_bytes"))
rng = np.random.default_rng(0)
x = (rng.random((2000, 40)) < 0.3).astype(np.uint8)
rows = [list(range(i % 7, i % 7 + 5)) for i in range(100)]
utils = [[1.0] * 5 for _ in range(100)]
P = rng.random((500, 16)).astype(np.float32)
U, V = rng.random((50, 4)).astype(np.float32), rng.random((60, 4)).astype(np.float32)
ip, ix = np.zeros(51, np.int64), np.zeros(0, np.int32)
calls = {
    "fpgrowth_from_dense": lambda: t.fpgrowth_from_dense(x, 200),
    "hupm_mine_py": lambda: t.hupm_mine_py(rows, utils, 3.0),
    "pca_fit": lambda: t.pca_fit(P, 4, "full"),
    "als_recommend_items": lambda: t.als_recommend_items(U, V, 7, 10, ip, ix),
}
for f in calls.values():
    f()
usage = int((cgroup / usage_file).read_text())
(cgroup / limit_file).write_text(str(usage + (40 << 20)))
failed = {}
for name, f in calls.items():
    for i in range(200):
        if i % 10 == 0:
            gc.collect()  # PyPy's collector lets its own heap grow by more than the headroom between collections
        try:
            f()
        except MemoryError as e:
            failed.setdefault(name, [0, str(e)])[0] += 1
print(json.dumps(failed))
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_small_calls_work_with_little_memory_left(threads):
    no_watch_here()
    rc, out, err, *_ = run_in_cgroup(GROWING_LIMIT, HEADROOM_CHILD, threads=threads)
    assert rc == 0, err[-3000:]
    assert json.loads(out) == {}


# Calls of different kinds at a cgroup limit of their peak (measured without a limit) plus the
# reserve the watch keeps (a thirty-second of the limit, 8 MiB at the least) and a little: each gives
# the result it gives without a limit.
PEAK_CHILD = r"""
import hashlib, sys
import numpy as np
import _tolvex as t

rng = np.random.default_rng(0)
kind = sys.argv[2]
if kind == "tree":
    x = (rng.random((100_000, 40)) < 0.35).astype(np.uint8)
    r = t.fpgrowth_from_dense(x, 1500)
elif kind == "training":
    nu, ni = 20_000, 5_000
    m = np.unique(np.repeat(np.arange(nu), 30).astype(np.int64) * ni + rng.integers(0, ni, nu * 30))
    indptr = np.searchsorted(m // ni, np.arange(nu + 1)).astype(np.int64)
    r = t.als_fit_implicit(indptr, (m % ni).astype(np.int32), np.ones(len(m), np.float32), nu, ni, 64, 0.1, 1.0,
                           3, 0, False)
else:
    r = t.nn_descent_build(rng.standard_normal((20_000, 32)).astype(np.float32), 15, seed=0)
h = hashlib.sha256()
for a in r:
    h.update(np.ascontiguousarray(a).tobytes())
print(h.hexdigest())
"""
PEAK_MARGIN = 24 << 20


@pytest.mark.parametrize("kind, threads", [("tree", 1), ("training", 1), ("training", 8), ("graph", 1), ("graph", 8)])
def test_a_call_fits_at_its_peak_plus_the_reserve(kind, threads):
    no_watch_here()
    # the peak, measured twice (the threads' schedule moves it a little)
    runs = [run_in_cgroup(GROWING_LIMIT * 4, PEAK_CHILD, kind, threads=threads) for _ in range(2)]
    for rc, out, err, peak, _ in runs:
        assert rc == 0, err[-3000:]
        if peak is None:
            pytest.skip("the kernel keeps no peak usage for a cgroup here")
    peak = max(r[3] for r in runs)
    limit = peak + max(peak // 32, 8 << 20) + PEAK_MARGIN
    rc, out, err, *_ = run_in_cgroup(limit, PEAK_CHILD, kind, threads=threads)
    assert (rc, err[-3000:]) == (0, ""), f"peak {peak >> 20} MiB, limit {limit >> 20} MiB"
    assert out == runs[0][1]


# File pages that the kernel reclaims before it kills (a data file read more than once, its pages
# then active) are no memory in use: a call whose 400 MB of factors need more than the rest of the
# cgroup, but that the kernel makes room for, gives its result.
FILE_CACHE_CHILD = r"""
import os, sys
import numpy as np
import _tolvex as t

path = sys.argv[2]
chunk = b"x" * (16 << 20)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
for _ in range(40):
    os.write(fd, chunk)
os.fsync(fd)
os.close(fd)
buf = bytearray(16 << 20)
for _ in range(2):  # read twice: the pages become active
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass
del buf
nu = 500_000
U, V = t.als_fit_implicit(np.arange(nu + 1, dtype=np.int64), (np.arange(nu) % 100).astype(np.int32),
                          np.ones(nu, np.float32), nu, 100, 200, 0.1, 1.0, 0, 0, False)
print(U.shape)
"""


def test_active_file_cache_leaves_room_for_a_call(tmp_path):
    no_watch_here()
    rc, out, err, *_ = run_in_cgroup(GROWING_LIMIT, FILE_CACHE_CHILD, str(tmp_path / "data.bin"))
    assert rc == 0, err[-3000:]
    assert out.strip() == "(500000, 200)"


# A service that retries a request too large for its cgroup: calls refused one after another leave
# nothing behind in what the next call may use. After 20 PrefixSpan calls refused in a 1 GiB cgroup
# (their projections would take some 2.7 GB), ALS whose factors leave 60 MiB beyond the reserve gives
# the result it gave before them.
REFUSALS_CHILD = r"""
import gc, hashlib, json, sys
from pathlib import Path
import numpy as np
import _tolvex as t

cgroup = Path(sys.argv[1])
files = ("memory.max", "memory.current") if (cgroup / "memory.max").exists() else (
    "memory.limit_in_bytes", "memory.usage_in_bytes")
L = [np.arange(s + 1, dtype=np.uint32) for s in range(1000)]
sp = np.cumsum([0] + [len(s) for s in L]).astype(np.uint64)
sx = np.concatenate(L)
t.prefixspan_mine_py(sp[:4], sx[:int(sp[3])], 1)
limit, usage = (int((cgroup / f).read_text()) for f in files)
reserve = min(max(limit // 32, 8 << 20), 64 << 20)
factors = 200
# the factors and the three arrays of the rows, 16 bytes a user
nu = (limit - usage - reserve - (60 << 20)) // (4 * factors + 16)
ip, ix, dv = np.arange(nu + 1, dtype=np.int64), (np.arange(nu) % 100).astype(np.int32), np.ones(nu, np.float32)

def als():
    U, V = t.als_fit_implicit(ip, ix, dv, nu, 100, factors, 0.1, 1.0, 0, 0, False)
    # (with no iteration the user factors are zeros; a copy of the 900 MB would not fit beside them)
    h = hashlib.sha256(repr((U.shape, V.shape)).encode() + U[::4099].tobytes() + V.tobytes())
    del U, V
    gc.collect()  # PyPy frees the factors only when it collects
    return h.hexdigest()

before = als()
refused = []
for _ in range(20):
    try:
        t.prefixspan_mine_py(sp, sx, 1)
        refused.append(None)
    except MemoryError as e:
        refused.append(str(e))
try:
    after = als()
except MemoryError as e:
    after = str(e)
print(json.dumps({"refused": refused, "same": after == before, "after": after}))
"""


@pytest.mark.parametrize("threads", [2, 8])
def test_a_call_that_fits_works_after_many_refusals(threads):
    no_watch_here()
    rc, out, err, *_ = run_in_cgroup(GROWING_LIMIT, REFUSALS_CHILD, threads=threads)
    assert rc == 0, err[-3000:]
    seen = json.loads(out)
    assert all(m and m.startswith("memory allocation of") for m in seen["refused"]), seen["refused"]
    assert seen["same"], seen["after"]
    # the memory available that the refusals report does not fall from one to the next (it fell by 5.4 MB
    # a call); the median of five, as PyPy's collector leaves garbage beside one refusal or another
    available = [int(re.search(r"(\d+) bytes of memory were available", m).group(1)) for m in seen["refused"]]
    assert sorted(available[-5:])[2] > sorted(available[:5])[2] - (16 << 20), available


# What both race children below start with: the cgroup's files, a result of `mib` MiB from no data
# (rows of 1024 zeros), a status line of the process, and whether the machine's memory ever left less
# than the cgroup (then the machine, not the cgroup, bounds the watch).
RACE_PROLOGUE = r"""
import gc, json, sys, threading, time
from pathlib import Path
import numpy as np
import _tolvex as t

cgroup = Path(sys.argv[1])
files = ("memory.max", "memory.current") if (cgroup / "memory.max").exists() else (
    "memory.limit_in_bytes", "memory.usage_in_bytes")
limit, short = None, False
MiB = 1 << 20

def result(mib):
    return t.pca_transform(np.ones((mib * 256, 0), np.float32), np.zeros(0, np.float32),
                           np.ones((1024, 0), np.float32))

def status(field):  # bytes
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))

def note_machine():
    global short
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))
    short = short or available + int((cgroup / files[1]).read_text()) < limit + 64 * MiB
"""


# The caller's other threads move the process's memory while a call runs; what the watch lets
# through afterwards must not move with them. The caller holds a 300 MiB result and a 400 MiB array;
# a call that releases the interpreter lock makes a 400 MiB result (ALS's user factors for 1.6 million
# users, zeroed and set up by the call) while another thread drops the array once the process's
# resident memory shows the block being filled ("during"), or the array is dropped before the call
# ("before"). Then the largest result let through is found in steps of 32 MiB, while the 400 MiB
# result lives and after it is freed.
DROPPED_DURING_CHILD = RACE_PROLOGUE + r"""
limit = int((cgroup / files[0]).read_text())
nu = 1_638_400  # 400 MiB of user factors
ip, ix, dv = np.zeros(nu + 1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32)

def collect():  # PyPy frees a NumPy array at the second collection after its last reference goes
    gc.collect()
    gc.collect()

def largest():
    for mib in range(2048, 0, -32):
        note_machine()
        try:
            r = result(mib)
        except MemoryError:
            continue
        del r
        collect()
        note_machine()
        return mib
    return 0

kept = result(300)
array = np.ones(400 * MiB, np.uint8)

def drop():
    global array
    while status("VmRSS") < start + 64 * MiB:  # the call has been let through and fills its block
        time.sleep(0.0005)
    del array
    collect()

if sys.argv[2] == "before":
    del array
    collect()
start = status("VmRSS")
dropper = threading.Thread(target=drop) if sys.argv[2] == "during" else None
if dropper:
    dropper.start()
y = t.als_fit_implicit(ip, ix, dv, nu, 100, 64, 0.1, 1.0, 0, 0, False)
if dropper:
    dropper.join()
seen = [largest()]
del y
collect()
seen.append(largest())
print(json.dumps([seen, short]))
"""


@pytest.mark.parametrize("threads", [2, 8])
def test_memory_the_caller_frees_during_a_call_is_let_through_afterwards(threads):
    no_watch_here()
    seen, short = {}, False
    for when in ("before", "during"):
        rc, out, err, _, kills = run_in_cgroup(2 << 30, DROPPED_DURING_CHILD, when, threads=threads)
        assert (rc, kills) == (0, 0), err[-3000:]
        seen[when], was_short = json.loads(out)
        short = short or was_short
    # MiB let through while the 400 MiB result lives, and after it is freed: the same within two steps
    held = (all(abs(b - d) <= 64 for b, d in zip(seen["before"], seen["during"]))
            and seen["before"][1] - seen["before"][0] >= 400 - 64)
    if not held and short:
        pytest.skip(f"the machine's memory fell below what the cgroup left: it bounded the watch ({seen})")
    assert held, seen


# A call that releases the interpreter lock holds a large block it has not touched yet: ALS's user
# factors, 1,464 MiB that one thread zeroes. Once the block is mapped, the caller touches a 300 MiB
# array ("array"; "none": it does not), and a third thread then asks for a 500 MiB result. The cgroup
# leaves 2,140 MiB above what the process uses: any two of the three fit beside the reserve, all three
# do not. Each call gives its result or MemoryError and the kernel kills nothing; with no array, both
# calls give their results.
UNTOUCHED_CHILD = RACE_PROLOGUE + r"""
with_array = sys.argv[2] == "array"
nu = 6_000_000
ip, ix, dv = np.zeros(nu + 1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32)

def als(n):  # no iteration: the factors as they start, the users' all zeros
    return t.als_fit_implicit(ip[:n + 1], ix, dv, n, 100, 64, 0.1, 1.0, 0, 0, False)

als(1000), result(1)  # the first calls' set-up
gc.collect()
gc.collect()  # PyPy frees a NumPy array at the second collection
limit = int((cgroup / files[1]).read_text()) + 2140 * MiB
(cgroup / files[0]).write_text(str(limit))
note_machine()
base = status("VmSize")
outcomes, held, touched = {}, [], threading.Event()

def call(name, f):
    try:
        held.append(f())  # kept until every thread is done
        outcomes[name] = None
    except BaseException as e:
        outcomes[name] = [type(e).__name__, str(e)]
    note_machine()

def caller():
    while "als" not in outcomes and status("VmSize") < base + 1400 * MiB:  # the user factors are mapped
        note_machine()
        time.sleep(0.0005)
    if with_array:
        held.append(np.ones(300 * MiB, np.uint8))
    touched.set()

def second():
    touched.wait()
    note_machine()
    call("transform", lambda: result(500))

threads = [threading.Thread(target=call, args=("als", lambda: als(nu))), threading.Thread(target=caller),
           threading.Thread(target=second)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(json.dumps([outcomes, short]))
"""


@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("array", ["array", "none"])
def test_a_request_beside_an_untouched_block_and_memory_the_caller_touched_is_never_killed(array, threads):
    no_watch_here()
    rc, out, err, _, kills = run_in_cgroup(4 << 30, UNTOUCHED_CHILD, array, threads=threads)
    assert (rc, kills) == (0, 0), f"the child ended with {rc} ({kills} OOM kills)\n{err[-3000:]}"
    outcomes, short = json.loads(out)
    assert sorted(outcomes) == ["als", "transform"], outcomes
    for outcome in outcomes.values():
        assert outcome is None or outcome[0] == "MemoryError" and outcome[1], outcomes
    if array == "none":
        if outcomes != {"als": None, "transform": None} and short:
            pytest.skip(f"the machine's memory fell below what the cgroup left: it bounded the watch ({outcomes})")
        assert outcomes == {"als": None, "transform": None}


# A caller keeps 64 MiB results until one is refused, drops them all and asks again: that call returns
# (PyPy frees the arrays it was given only when its collector runs, and a refused call allocates nothing
# that would start a collection), three times over; a result larger than the cgroup is still refused,
# however often it is asked for, and the kernel kills nothing.
DROPPED_AFTER_REFUSAL_CHILD = RACE_PROLOGUE + r"""
cycles = []
for _ in range(3):
    keep = []
    while len(keep) < 64:
        try:
            keep.append(result(64))
        except MemoryError:
            break
    held = len(keep)
    keep.clear()
    try:
        result(64)
        cycles.append([held, None])
    except MemoryError as e:
        cycles.append([held, str(e)])
too_large = []
for _ in range(20):
    try:
        result(1536)
        too_large.append(None)
    except MemoryError as e:
        too_large.append(str(e))
print(json.dumps([cycles, too_large]))
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_results_dropped_after_a_refusal_are_let_through_again(threads):
    no_watch_here()
    rc, out, err, _, kills = run_in_cgroup(1 << 30, DROPPED_AFTER_REFUSAL_CHILD, threads=threads)
    assert (rc, kills) == (0, 0), f"the child ended with {rc} ({kills} OOM kills)\n{err[-3000:]}"
    cycles, too_large = json.loads(out)
    # some ten results fit beside the interpreter, its arrays and the reserve; the call after the drop returns
    assert [outcome for _, outcome in cycles] == [None] * 3, cycles
    assert all(5 <= held < 64 for held, _ in cycles), cycles
    assert all(m and m.startswith("memory allocation of") for m in too_large), too_large
