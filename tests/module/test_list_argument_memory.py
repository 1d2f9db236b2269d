"""Large list arguments near a memory cgroup's limit: MemoryError or the result, never a killed process.

On PyPy the interpreter copies the rows of a list of lists for the module (`row_pieces` in
src/module/nested.cpp) and the module checks up front that the copy fits; on CPython the module reads
the objects itself. Each child builds the arguments of `hupm_mine_py`, waits while its cgroup's limit is
set to the memory it then uses plus some room, and only then imports the module (a limit lowered under
a process that has already imported it is a case of the memory watch's own), calls it, and makes a
small call afterwards.
"""
import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ASAN, in_cgroup, memory_cgroup

MB = 1 << 20
N = 100_000  # rows of 100 items: 38 MiB of items and as many of utilities once copied

CHILD = r"""
import json, sys
kind, n = sys.argv[1], int(sys.argv[2])
# item v has the utility v % 7 + 1 in every row: the items 6, 13, ..., 97 (of all rows) reach 6.5 * n
if kind == "repeated":
    # one row object repeated: a few megabytes here, 10^7 items once copied
    row = list(range(100))
    items, utils = [row] * n, [[float(v % 7 + 1) for v in row]] * n
else:
    items = [list(range(i % 50, i % 50 + 100)) for i in range(n)]
    utils = [[float(v % 7 + 1) for v in r] for r in items]
print("ready", flush=True)
sys.stdin.readline()
import _tolvex as t
try:
    print(json.dumps(["result", t.hupm_mine_py(items, utils, 6.5 * n, 1)]), flush=True)
except MemoryError as e:
    print(json.dumps(["MemoryError", str(e)]), flush=True)
del items, utils
print(json.dumps(["after", t.hupm_mine_py([[2, 1], [1, 3]], [[5.0, 1.0], [2.0, 4.0]], 3.0)]), flush=True)
"""

# MiB of room above what the child uses once its arguments are built (None: the limit stays at 4 GiB):
# from "refused up front" through "refused while the call runs" to "fits". While PyPy's copy took
# several times the items' bytes (an array grown by reallocation, its bytes, their copy for the
# module, and the young objects of its loop), PyPy was killed at 160-320 MiB of room for the repeated
# rows and at 120-140 for the distinct ones.
RUNS = [("repeated", None), ("repeated", 120), ("repeated", 200), ("repeated", 280), ("repeated", 400),
        ("distinct", None), ("distinct", 130), ("distinct", 240), ("distinct", 360)]


def cgroup_file(cgroup, v2_name, v1_name):
    return cgroup / (v2_name if (cgroup / v2_name).exists() else v1_name)


def set_limit(cgroup, limit):
    """Lowers the cgroup's limit (memory first, then memory and swap together, as v1 requires)."""
    cgroup_file(cgroup, "memory.max", "memory.limit_in_bytes").write_text(str(limit))
    if (cgroup / "memory.memsw.limit_in_bytes").exists():
        (cgroup / "memory.memsw.limit_in_bytes").write_text(str(limit))


def run_child(kind, room):
    cgroup = memory_cgroup(4 << 30)
    try:
        child = subprocess.Popen(in_cgroup(cgroup, [sys.executable, "-c", CHILD, kind, str(N)]), text=True,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready = child.stdout.readline()
            if ready.strip() == "ready" and room is not None:
                usage = int(cgroup_file(cgroup, "memory.current", "memory.usage_in_bytes").read_text())
                set_limit(cgroup, usage + room * MB)
            out, err = child.communicate("go\n", timeout=300)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        return child.returncode, ready + out, err
    finally:
        cgroup.rmdir()


@pytest.fixture(scope="module")
def outcomes():
    if ASAN:
        pytest.skip("the sanitizer build allocates with the sanitizer's allocator, which the module's memory "
                    "watch does not see")
    try:
        memory_cgroup(4 << 30).rmdir()
    except OSError as e:
        pytest.skip(f"no writable memory cgroup here: {e}")
    with ThreadPoolExecutor(4) as pool:
        return dict(zip(RUNS, pool.map(lambda run: run_child(*run), RUNS)))


@pytest.mark.parametrize("kind", ["repeated", "distinct"])
def test_list_arguments_near_the_limit_raise_memory_error_or_return_the_result(kind, outcomes):
    small = [[3.0, 6.0, 6.0, 5.0, 4.0], [[1], [1, 2], [1, 3], [2], [3]]]
    results = {}
    for (k, room), (rc, out, err) in outcomes.items():
        if k != kind:
            continue
        assert rc == 0, f"{kind} rows, {room} MiB of room: the child ended with {rc}\n{out}{err[-3000:]}"
        lines = out.splitlines()
        assert lines[0] == "ready", out
        (what, value), after = [json.loads(line) for line in lines[1:]]
        assert after == ["after", small], (kind, room, after)
        if what == "MemoryError":
            assert room is not None and "bytes" in value, (kind, room, value)
        else:
            results[room] = value
    reference = results.pop(None)
    assert len(reference[1]) > 0
    for room, value in results.items():
        assert value == reference, (kind, room)
