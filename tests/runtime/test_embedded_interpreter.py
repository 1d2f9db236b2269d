"""PyPy embedded in a program, on a thread of the program's own (not the process's first), with the
module called in a loop of short calls there.

On PyPy each call first gives the interpreter lock up for a moment, once the thread's turn is over,
where other Python threads exist (see take_turn in src/module/frame.hpp). Whether they exist was
decided first by whether the calling thread is the process's first: an interpreter alone on another
thread paused at every turn, for nobody (49 pauses in 100,000 calls). The host
(embedded_pypy_host.c) counts the process's pauses; with a second Python thread beside the loop
they show, alone there are none. The children run on the library of the PyPy that runs the tests."""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ASAN, PYPY, ROOT

SCRIPT = """
import json, sys, threading
sys.path[:0] = json.loads({path!r})
import numpy as np, _tolvex as t
done = False
def spin():
    x = 0
    while not done:
        x += 1
other = threading.Thread(target=spin) if {other} else None
if other:
    other.start()
rng = np.random.default_rng(5)
U, I = rng.standard_normal((50, 4), dtype=np.float32), rng.standard_normal((60, 4), dtype=np.float32)
E, X = np.zeros(51, np.int64), np.zeros(0, np.int32)
for u in range(100_000):
    t.als_recommend_items(U, I, u % 50, 10, E, X)
done = True
if other:
    other.join()
print("calls done", flush=True)
"""


def pypy_library():
    """The shared library of the PyPy that runs the tests (found as its executable links it), or None."""
    r = subprocess.run(["ldd", os.path.realpath(sys.executable)], capture_output=True, text=True)
    found = re.search(r"(\S*libpypy\S*\.so\S*) => (\S+)", r.stdout)
    return found.group(2) if found else None


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    lib = pypy_library()
    if not cc or not lib:
        pytest.skip("no C compiler or no PyPy shared library here")
    out = tmp_path_factory.mktemp("embed") / "embedded_pypy_host"
    # -rdynamic: the host's nanosleep is the one the module calls
    r = subprocess.run([cc, "-O1", "-rdynamic", str(ROOT / "tests" / "runtime" / "embedded_pypy_host.c"), "-o",
                        str(out), lib, "-pthread", f"-Wl,-rpath,{os.path.dirname(lib)}"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-3000:]

    def run(other):
        script = out.parent / f"loop_{other}.py"
        script.write_text(SCRIPT.format(path=json.dumps(sys.path), other=other))
        r = subprocess.run([str(out), os.path.dirname(os.__file__), str(script)], capture_output=True, text=True,
                           timeout=600)
        assert r.returncode == 0 and "calls done" in r.stdout, (r.stdout[-2000:], r.stderr[-2000:])
        return int(re.search(r"pauses (\d+)", r.stdout).group(1))
    return run


@pytest.mark.skipif(not PYPY, reason="the lock turns are PyPy's")
@pytest.mark.skipif(ASAN, reason="the host is not built with the sanitizer")
def test_an_embedded_interpreter_alone_on_its_thread_never_pauses(host):
    assert host(other=True) > 0  # the count sees the turns where another thread exists
    assert host(other=False) == 0
