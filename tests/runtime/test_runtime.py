"""The module inside the process: exported symbols, allocator isolation, the pool size setting, a pool
start-up that fails."""
import json
import subprocess

import pytest

import _tolvex
from conftest import import_or_skip, run_python


def test_only_the_entry_point_is_exported():
    r = subprocess.run(["nm", "-D", "--defined-only", _tolvex.__file__], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("nm not available")
    names = [line.split()[-1] for line in r.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__tolvex"]


CODE = """
import numpy as np
{before}
import _tolvex
{after}
from scipy import sparse
from scipy.sparse.csgraph import minimum_spanning_tree
m = sparse.random(200, 200, density=0.05, random_state=0, format="csr")
minimum_spanning_tree(m)
from sklearn.neighbors import KDTree
KDTree(np.random.default_rng(0).random((500, 3))).query(np.zeros((1, 3)), k=3)
x = (np.random.default_rng(0).random((2000, 20)) < 0.3).astype(np.uint8)
print(len(_tolvex.fpgrowth_from_dense(x, 100)[0]))
"""


@pytest.mark.parametrize("order", ["before", "after"])
def test_unrelated_cpp_extensions_work_beside_the_module(order):
    import_or_skip("sklearn")
    imports = "from sklearn.neighbors import KDTree\nfrom scipy.sparse import csgraph"
    code = CODE.format(before=imports if order == "before" else "", after=imports if order == "after" else "")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.strip()) > 0


def test_pool_size_setting_is_honoured_and_bad_values_ignored():
    code = "import numpy as np, _tolvex; print(_tolvex.fpgrowth_from_dense(np.ones((9, 3), np.uint8), 1)[0].sum())"
    for v in ("1", "3", "0", "abc", "-2"):
        r = run_python(code, {"TOLVEX_NUM_THREADS": v})
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "63"


# Eight threads make the first parallel call of the process at once; then eight more, after that.
# TOLVEX_TEST_REFUSE_POOL_START makes every start-up of the pool fail at its end, as if its last
# allocation had been refused, while it is set.
POOL_START = """
import hashlib, json, os, threading
import numpy as np, _tolvex as t
X = np.random.default_rng(4).standard_normal((3000, 8)).astype(np.float32)
def from_threads(n):
    go = threading.Barrier(n)
    out = []
    def run():
        go.wait()
        try:
            r = t.nn_descent_build(X, 10, seed=3)
            out.append(hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in r)).hexdigest())
        except BaseException as e:
            out.append(type(e).__name__)
    ths = [threading.Thread(target=run) for _ in range(n)]
    for th in ths: th.start()
    for th in ths: th.join()
    return sorted(set(out))
if {refuse}:
    os.environ["TOLVEX_TEST_REFUSE_POOL_START"] = "1"
first = from_threads(8)
os.environ.pop("TOLVEX_TEST_REFUSE_POOL_START", None)
print(json.dumps([first, from_threads(8)]))
"""


def test_a_refused_pool_start_up_leaves_later_calls_working():
    # every call made while the start-up fails raises MemoryError (a thread that found another one
    # starting the pool waits for it, then tries itself), none waits for good; once start-ups work,
    # the pool starts and the calls give what they give in a process whose pool started at once
    outcomes = {}
    for refuse in (False, True):
        try:
            r = run_python(POOL_START.format(refuse=refuse), {"TOLVEX_NUM_THREADS": "4"}, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child (start-ups refused: {refuse}) hung")
        assert r.returncode == 0, r.stderr[-3000:]
        outcomes[refuse] = json.loads(r.stdout)
    [ref], later = outcomes[False]
    assert later == [ref]
    assert outcomes[True] == [["MemoryError"], [ref]]
