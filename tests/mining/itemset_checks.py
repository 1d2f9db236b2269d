"""Checks every row-compressed / dense itemset miner must pass: the same output whatever the
number of threads, and malformed offsets ending the call with the panic exception."""
from pathlib import Path

import numpy as np
import pytest

from conftest import run_python

_THREAD_CODE = """
import numpy as np, _tolvex, hashlib
rng = np.random.default_rng(3)
x = (rng.random(({n_rows}, 40)) < {density}).astype(np.uint8)
h = hashlib.sha256()
for a in _tolvex.{name}_from_dense(x, {min_count}):
    h.update(a.tobytes())
ip = np.concatenate([[0], np.cumsum(x.sum(1))]).astype(np.int32)
ix = np.nonzero(x)[1].astype(np.int32)
res = _tolvex.{name}_from_csr(ip, ix, 40, {min_count})
for a in res:
    h.update(a.tobytes())
print(h.hexdigest(), len(res[0]))
"""


def _same_output_on(code, threads):
    """Runs code in a fresh interpreter per thread count; asserts the outputs agree and returns one."""
    outs = []
    for n in threads:
        r = run_python(code, {"TOLVEX_NUM_THREADS": n})
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout)
    assert all(o == outs[0] for o in outs)
    return outs[0]


def assert_thread_count_independent(name, min_count, density=0.25, n_rows=30000):
    """Runs the miner on random rows with 1 and 7 threads and compares the result bytes."""
    out = _same_output_on(_THREAD_CODE.format(name=name, min_count=min_count, density=density, n_rows=n_rows),
                          ("1", "7"))
    assert int(out.split()[1]) > 100  # a result large enough to spread over tasks


_FIMI_CODE = """
import hashlib, sys, _tolvex
sys.path[:0] = {paths!r}
from itemset_checks import fimi_csr
ip, ix, n_cols = fimi_csr({path!r})
res = _tolvex.{name}_from_csr(ip, ix, n_cols, {min_count})
h = hashlib.sha256()
for a in res:
    h.update(a.tobytes())
print(h.hexdigest(), len(res[0]))
"""


def fimi_csr(path):
    """A FIMI file (one transaction of item ids per line) as (indptr, indices, n_cols)."""
    with open(path) as f:
        rows = [[int(t) for t in line.split()] for line in f]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.array([i for r in rows for i in r], dtype=np.int32)
    return indptr, indices, int(indices.max()) + 1


def assert_fimi_thread_count_independent(name, path, min_count):
    """Runs the miner on a FIMI file with 1 and 8 threads and compares the result bytes."""
    here = str(Path(__file__).resolve().parent)
    _same_output_on(_FIMI_CODE.format(paths=[here, str(Path(here).parent)], path=str(path), name=name,
                                      min_count=min_count), ("1", "8"))


MALFORMED_INDPTR = [[0, 2, 1, 3], [0, -1, 3], [0, 2, 9], [-5, 0]]


def assert_offsets_panic(fn, indptr):
    """fn(indptr, indices, n_cols, min_count) on three ids must raise the panic exception, not crash."""
    ix = np.array([0, 1, 2], dtype=np.int32)
    with pytest.raises(BaseException) as ei:
        fn(np.array(indptr, dtype=np.int32), ix, 3, 1)
    assert not isinstance(ei.value, Exception)
    assert any(w in str(ei.value) for w in ("out of range", "index out of bounds", "slice index"))
    assert fn(np.array([0, 1], dtype=np.int32), ix[:1], 3, 1)[0].tolist() == [1]  # and the call after works


# The drivers merge identical rows met within one block of rows (2048 rows of a row-compressed
# matrix, 8192 of a dense one) into one weighted row.
CSR_BLOCK, DENSE_BLOCK = 2048, 8192


def blocked_rows(rows, copies, block):
    """`copies` blocks of `block` rows, each holding every row of `rows` once and then empty rows: the
    miner sees len(rows) * copies distinct rows, and an itemset's support is `copies` times its
    support over `rows`."""
    assert len(rows) <= block
    return [list(r) for _ in range(copies) for r in list(rows) + [[]] * (block - len(rows))]


def blocked_inputs(rows, copies, n_cols):
    """The rows of blocked_rows as (indptr, indices) and as a dense uint8 matrix, each laid out by its
    own block size, and as FPMiner pairs (transaction id = row number, an empty row holding one item of
    its own at n_cols or above, so that it stays a transaction without a frequent item)."""
    sparse = blocked_rows(rows, copies, CSR_BLOCK)
    indptr = np.cumsum([0] + [len(r) for r in sparse]).astype(np.int32)
    indices = np.array([i for r in sparse for i in r], dtype=np.int32)
    dense = np.zeros((copies * DENSE_BLOCK, n_cols), dtype=np.uint8)
    for b in range(copies):
        for j, r in enumerate(rows):
            dense[b * DENSE_BLOCK + j, list(r)] = 1
    txn = np.repeat(np.arange(len(sparse), dtype=np.int64), [max(1, len(r)) for r in sparse])
    items = np.array([i for t, r in enumerate(sparse) for i in (r or [n_cols + t])], dtype=np.int32)
    return (indptr, indices), dense, (txn, items)
