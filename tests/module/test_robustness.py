"""Malformed input at every entry point: exceptions only, never a crash or a hang.

For each function (and class constructor) of the module, a child process finds, parameter by parameter,
a value of an accepted type (the first candidate that is not refused with "argument '<name>': ..."), then
calls the function again with each parameter in turn replaced by malformed values of that same type:
offsets that decrease, run past the end or are negative, ids far out of range, NaN, empty and oddly
shaped arrays, zero and huge counts. Any Python exception is fine; the child must finish normally.
"""
import os
import resource
import subprocess
import sys

import pytest

import _tolvex
from conftest import ASAN, cgroup_or_skip, in_cgroup

CHILD = r'''
import inspect, math, sys
import numpy as np
import _tolvex

name = sys.argv[1]
fn = getattr(_tolvex, name)
params = list(inspect.signature(fn).parameters)

def arr(v, dt):
    return np.array(v, dtype=dt)

CANDIDATES = [
    3, 0.5, True, "x", arr([0, 1, 2], np.int32), arr([0, 1, 2], np.int64), arr([0, 1, 2], np.uint32),
    arr([0, 1, 2], np.uint64), arr([0.5, 1.0, 2.0], np.float32), arr([0.5, 1.0, 2.0], np.float64),
    np.ones((3, 3), np.uint8), np.ones((3, 3), np.float32), [1, 2], [[1, 2], [2]], [0.5, 1.5], ["a", "b"],
    [True, False], [[0.5, 1.0], [2.0]],
]

def kind(v):
    if isinstance(v, np.ndarray):
        return ("array", v.dtype, v.ndim)
    if isinstance(v, list):
        return ("list", type(v[0]).__name__ if v else None, isinstance(v[0], list) if v else False)
    return (type(v).__name__,)

def malformed(v, pname):
    k = kind(v)
    if k[0] == "int":
        if "iter" in pname or "epoch" in pname:  # huge iteration counts would only take long
            return [0, 1]
        return [0, 1, 2 ** 31, 10 ** 12]
    if k[0] == "float":
        return [float("nan"), -1.0, float("inf"), 0.0, 1e30]
    if k[0] == "bool":
        return [False, True]
    if k[0] == "str":
        return ["", "nonsense"]
    if k[0] == "array":
        dt, nd = k[1], k[2]
        if nd == 2:
            out = [np.zeros((0, 3), dt), np.zeros((3, 0), dt), np.ones((5, 1), dt), np.ones((1, 5), dt)]
            if dt.kind == "f":
                out.append(np.full((4, 3), np.nan, dt))
                out.append(np.asfortranarray(np.ones((4, 3), dt)))
            return out
        out = [np.zeros(0, dt), np.zeros(1, dt)]
        if dt.kind in "iu":
            info = np.iinfo(dt)
            out += [arr([0, 5, 2], dt), arr([0, 2, 1, 3], dt), arr([0, 3, 10 ** 6 % (int(info.max) + 1)], dt),
                    arr([info.max, 0, info.max], dt), arr([3, 2, 1, 0], dt)]
            if dt.kind == "i":
                out += [arr([0, -1, 2], dt), arr([-5, -5], dt)]
            out.append(np.arange(10, dtype=dt)[::2])
        else:
            out += [arr([np.nan, 1.0, np.inf], dt), arr([-1.0, 0.0, 1e30], dt)]
        return out
    if k[0] == "list":
        if k[2]:
            return [[], [[]], [[-1, 10 ** 9]], [[1.0, float("nan")]]]
        return [[], [-1], [10 ** 12], [float("nan")], [0] * 50]
    return []

def call(args):
    try:
        fn(*args)
        return None
    except BaseException as e:  # the panic exception derives from BaseException
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return e

# find an accepted value for each parameter, left to right (arguments convert in order, so a refusal
# of parameter i names it before any later parameter is looked at)
chosen = []
for i, p in enumerate(params):
    pick = 3
    for c in CANDIDATES:
        err = call(chosen + [c] + [3] * (len(params) - i - 1))
        if isinstance(err, TypeError) and str(err).startswith(f"argument '{p}'"):
            continue
        if isinstance(err, OverflowError) and isinstance(c, int):
            continue
        pick = c
        break
    chosen.append(pick)

calls = 0
for i in range(len(params)):
    for bad in malformed(chosen[i], params[i]):
        args = list(chosen)
        args[i] = bad
        call(args)
        calls += 1
call(chosen)
print(calls)
'''


@pytest.mark.parametrize("name", _tolvex.__all__)
def test_malformed_input_gives_exceptions_only(name):
    # an address-space limit turns a request for more memory than the machine has into MemoryError;
    # AddressSanitizer cannot run under one, so there a memory cgroup of the same size bounds the child
    cgroup = cgroup_or_skip(6 << 30) if ASAN else None

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))

    argv = [sys.executable, "-c", CHILD, name]
    try:
        r = subprocess.run(argv if cgroup is None else in_cgroup(cgroup, argv), capture_output=True, text=True,
                           timeout=600, preexec_fn=limit if cgroup is None else None,
                           env=dict(os.environ, TOLVEX_NUM_THREADS="4"))
    finally:
        if cgroup is not None:
            cgroup.rmdir()
    assert r.returncode == 0, f"{name} crashed (rc={r.returncode}):\n{r.stderr[-3000:]}"
