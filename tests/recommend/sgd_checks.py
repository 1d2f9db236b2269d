"""Helpers for the sampling trainers' tests: calling an entry point in a child process with a fixed
pool size (the samples and, on one thread, the trained values are fixed by the seed and the pool
size), and telling the module's panic exception from ordinary errors."""
import pickle

import pytest

from conftest import run_python

_CHILD = """
import pickle, sys
import _tolvex
name, args = pickle.loads(bytes.fromhex({payload!r}))
res = getattr(_tolvex, name)(*args)
sys.stdout.flush()
print()
print("@@" + pickle.dumps(res).hex())
"""


def call_with_threads(threads, name, *args):
    """(result, printed text) of _tolvex.<name>(*args) on a pool of `threads` threads."""
    payload = pickle.dumps((name, args)).hex()
    r = run_python(_CHILD.format(payload=payload), {"TOLVEX_NUM_THREADS": str(threads)})
    assert r.returncode == 0, r.stderr[-3000:]
    text, _, tail = r.stdout.rpartition("\n@@")
    return pickle.loads(bytes.fromhex(tail.strip())), text


def panics(fn, *args):
    """The message of the module's panic exception (a BaseException that is not an Exception)."""
    with pytest.raises(BaseException) as ei:
        fn(*args)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)
