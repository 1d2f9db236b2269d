"""The module inside the process: exported symbols, allocator isolation, the pool size setting."""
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
