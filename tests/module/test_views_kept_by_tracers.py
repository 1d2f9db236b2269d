"""What Python code can keep of the module's memory while a call runs Python frames inside it.

On PyPy the module's lists of results and list arguments are built and read by Python functions
(the list builders of src/module/nested.cpp), which run inside the call. A tracer (`sys.settrace`, as
debuggers, profilers and coverage tools install) sees their frames and the objects in them. Here a
tracer takes a view (`memoryview`) of every object in those frames that gives one, and keeps it; after
the call and 50 later ones (5 after the split of 10,000,000 ids, whose every call maps its pieces
afresh), each kept view reads what it read when taken, and the process is alive.
The module's buffers were lent to the builders as objects with the buffer protocol, valid for the
call: a view taken during the call read the freed buffer afterwards (other calls' data), or killed
the process where the buffer was unmapped (the 40 MB pieces of a 10,000,000-id split).

Views of the interpreter's own arrays (array.array, which the builders fill from list arguments) are
left out of the comparison: PyPy's views of them follow the array as it changes, by design. The
tracer may also change those arrays (a debugger can) at the builder's yield, after it handed a piece
over and before the module reads it: the module reads what the arrays hold then, never memory they
held before.

On CPython no Python frame runs inside these calls: the tests check that the tracer saw none there.
Each case runs in a child process, which is what a crash kills."""
import json
import subprocess
import sys

import pytest

from conftest import PYPY

CHILD = r"""
import array, hashlib, json, sys
import numpy as np, _tolvex as t

case, tamper = sys.argv[1], sys.argv[2]
kept = {}  # id -> (object, view, digest)
refused = 0
frames = set()

tampered = {}  # id -> array

def look(frame, event):
    global refused
    for v in list(frame.f_locals.values()):
        # at a yield of the builder of list arguments, between its handing a piece over and the
        # module's reading it
        if event == "return" and type(v) is array.array and id(v) not in tampered:
            # a debugger's changes to the arrays of row ends or of items it sees
            if tamper == "ends" and v.typecode == "Q" and len(v) >= 2:
                tampered[id(v)] = v
                v.append(0)  # a row that ends before the one before it
            elif tamper == "items" and v.typecode != "Q" and len(v):
                tampered[id(v)] = v
                v.extend(v[-1:] * 100_000)  # moved to a new buffer, then back to what it held
                del v[-100_000:]
        if id(v) in kept or isinstance(v, (int, float, str, list, tuple, dict, type(None))):
            continue
        try:
            m = memoryview(v)
        except (TypeError, BufferError):
            refused += 1
            continue
        kept[id(v)] = (v, m, hashlib.sha1(m).hexdigest())

def tracer(frame, event, arg):
    if not frame.f_globals.get("__name__", "").startswith("_tolvex"):  # a frame of the module's own
        return None
    frames.add(frame.f_code.co_name)
    look(frame, event)
    return tracer

big = np.arange(10_000_000, dtype=np.int32)
small = np.arange(2_000, dtype=np.int32)
def sequences(j):
    ix = np.random.default_rng(j).integers(0, 12 + j % 5, 3_000).astype(np.uint32)
    return np.arange(0, 3_001, 10, dtype=np.uint64), ix
def utilities(j):
    items = [list(range(j % 3, j % 3 + 12)) for _ in range(40)]
    return items, [[float((v * 7 + r) % 11 + 1) for v in row] for r, row in enumerate(items)]
def call(j):
    if case == "split-big":
        return t.train_test_split(big, 0.2)
    if case == "split-small":
        return t.train_test_split(small, 0.2)
    if case == "prefixspan":
        return t.prefixspan_mine_py(*sequences(j), 20)
    if case == "hupm":
        return t.hupm_mine_py(*utilities(j), 40.0)

expected = call(0) if case in ("prefixspan", "hupm") else None
sys.settrace(tracer)
try:
    got = call(0)
    outcome = "result"
except BaseException as e:  # the panic exception is one
    got, outcome = None, type(e).__name__
sys.settrace(None)
same = expected is None or got == expected
if case.startswith("split") and got is not None:
    n = len(big if case == "split-big" else small)
    same = sorted(got[0] + got[1]) == list(range(n))
for j in range(1, 6 if case == "split-big" else 51):
    call(j)
changed = [type(v).__name__ for v, m, d in kept.values()
           if type(v) is not array.array and hashlib.sha1(m).hexdigest() != d]
print(json.dumps({"frames": sorted(frames), "outcome": outcome, "same": same, "changed": changed,
                  "kept": sorted(type(v).__name__ for v, m, d in kept.values()), "refused": refused,
                  "tampered": len(tampered)}))
"""

CASES = ["split-big", "split-small", "prefixspan", "hupm"]


def run(case, tamper="none"):
    r = subprocess.run([sys.executable, "-c", CHILD, case, tamper], capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, f"{case}: the child ended with {r.returncode}: {r.stderr[-2000:]}"
    return json.loads(r.stdout.splitlines()[-1])


@pytest.mark.skipif(not PYPY, reason="on CPython no Python frame runs inside these calls")
@pytest.mark.parametrize("case", CASES)
def test_views_kept_by_a_tracer_read_what_they_read_when_taken(case):
    out = run(case)
    assert out["frames"], f"{case}: the tracer saw no frame of the list builders"
    assert out["outcome"] == "result" and out["same"], out
    assert out["changed"] == [], out


@pytest.mark.skipif(not PYPY, reason="on CPython no Python frame runs inside these calls")
@pytest.mark.parametrize("tamper, outcome", [("items", "result"), ("ends", "PanicException")])
def test_arrays_changed_by_a_tracer_are_read_as_they_are_then(tamper, outcome):
    # hupm's list arguments cross as the interpreter's arrays: items moved to a new buffer (and back to
    # what they held) are read there, for the same result; row ends that fall are refused
    out = run("hupm", tamper)
    assert "row_pieces" in out["frames"] and out["tampered"] >= 1, out
    assert out["outcome"] == outcome and out["same"] == (outcome == "result"), out


@pytest.mark.skipif(PYPY, reason="PyPy runs the list builders inside these calls")
def test_no_python_frame_runs_inside_these_calls_on_cpython():
    for case in ("split-small", "prefixspan", "hupm"):
        out = run(case)
        assert out["frames"] == [] and out["kept"] == [], (case, out)
        assert out["outcome"] == "result" and out["same"], (case, out)
