import importlib.util
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

SHARED_DATA = ROOT.parent / "shared" / "data"

PYPY = sys.implementation.name == "pypy"
# packages that some tests compare against and that have no PyPy build (not installed there)
NO_PYPY_BUILD = {"scipy", "sklearn", "pandas", "mlxtend", "implicit"}


def import_or_skip(name):
    """The module, or a skip that says why it is missing (on PyPy: no build of the package there)."""
    top = name.split(".")[0]
    reason = f"{top} has no PyPy build" if PYPY and top in NO_PYPY_BUILD else None
    return pytest.importorskip(name, reason=reason)


def _asan_loaded():
    try:
        with open("/proc/self/maps") as f:
            return any("libasan" in line for line in f)
    except OSError:
        return False


# Under AddressSanitizer (make asan) every process maps terabytes of shadow memory, so no limit on the
# address space or the data segment can be set: the tests that need one skip there.
ASAN = _asan_loaded()
NEEDS_ADDRESS_SPACE = "AddressSanitizer maps terabytes of shadow memory: no address-space limit can be set"


# Memory cgroups for children that must run under a memory limit (v2 where it hands on the memory
# controller, else v1).
def cgroup_mounts():
    """(fstype, super options, mount root, mount point) of every cgroup mount of this process."""
    mounts = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        left, _, right = line.partition(" - ")
        fields, tail = left.split(), right.split()
        if len(fields) >= 5 and len(tail) >= 3 and tail[0] in ("cgroup", "cgroup2"):
            mounts.append((tail[0], tail[2].split(","), fields[3], fields[4]))
    return mounts


def own_memory_cgroup():
    """This process's own memory cgroup: (its directory, True for cgroup v2 or False for v1), or
    (None, why there is none). A v2 cgroup must hand the memory controller on to its children."""
    try:
        entries = [line.split(":", 2) for line in Path("/proc/self/cgroup").read_text().splitlines()]
        mounts = cgroup_mounts()
    except OSError as e:
        return None, f"cannot read this process's cgroups ({e})"
    v2_path = next((p for h, c, p in entries if h == "0" and c == ""), None)
    v1_path = next((p for h, c, p in entries if "memory" in c.split(",")), None)
    why = "neither a cgroup v2 hierarchy nor a cgroup v1 memory hierarchy is mounted"
    for fstype, options, root, point in sorted(mounts, key=lambda m: m[0] != "cgroup2"):  # v2 first
        v2 = fstype == "cgroup2"
        path = v2_path if v2 else (v1_path if "memory" in options else None)
        if path is None:
            continue
        if root != "/" and path.startswith(root):
            path = path[len(root):]
        own = Path(point) / path.lstrip("/")
        if v2:
            try:
                enabled = "memory" in (own / "cgroup.subtree_control").read_text().split()
            except OSError:
                enabled = False
            if not enabled:
                why = (f"cgroup v2 does not hand the memory controller on below {own}, and no cgroup v1 memory "
                       "hierarchy is mounted")
                continue
        return own, v2
    return None, why


def memory_cgroup(limit):
    """A fresh memory cgroup below this process's own one, its memory (swap included) limited to
    `limit` bytes: cgroup v2, else v1. Raises OSError (with why) where none can be made."""
    own, v2 = own_memory_cgroup()
    if own is None:
        raise OSError(v2)
    d = own / f"tolvex-test-{uuid.uuid4().hex[:8]}"
    d.mkdir()
    try:
        if v2:
            (d / "memory.max").write_text(str(limit))
            if (d / "memory.swap.max").exists():
                (d / "memory.swap.max").write_text("0")
        else:
            (d / "memory.limit_in_bytes").write_text(str(limit))
            if (d / "memory.memsw.limit_in_bytes").exists():
                (d / "memory.memsw.limit_in_bytes").write_text(str(limit))
    except OSError:
        d.rmdir()
        raise
    return d


def cgroup_or_skip(limit):
    """memory_cgroup(limit), or a skip that says why none can be made here."""
    try:
        return memory_cgroup(limit)
    except OSError as e:
        pytest.skip(f"no writable memory cgroup here: {e}")


def in_cgroup(cgroup, argv):
    """argv run inside the cgroup: a shell moves itself there, then becomes argv. (Not preexec_fn: PyPy
    runs it in the wrong child when several threads start processes at once.)"""
    return ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(cgroup), *argv]


@pytest.fixture
def shared_data():
    """Folder of the real data sets; skips the test when it is not beside the checkout."""
    if not SHARED_DATA.is_dir():
        pytest.skip("../shared/data not available")
    return SHARED_DATA


def run_python(code, env_extra=None, timeout=300):
    """Runs code in a fresh interpreter; returns CompletedProcess (stdout/stderr as text)."""
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)


def outputs_on_threads(code, counts=("1", "6")):
    """What code printed in a fresh interpreter on each pool size of `counts` (each run must succeed)."""
    outs = []
    for n in counts:
        r = run_python(code, {"TOLVEX_NUM_THREADS": n})
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout)
    return outs


def run_clean(code):
    """Runs code in a fresh interpreter that must exit normally without a sanitizer's report on its
    standard error (under the sanitizer build, `make asan`, undefined behaviour prints "runtime
    error:" and goes on); returns what it printed."""
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "runtime error:" not in r.stderr and "Sanitizer" not in r.stderr, r.stderr[-3000:]
    return r.stdout


def fresh_module():
    """Runs the module's execution step again on a new module object."""
    found = importlib.util.find_spec("_tolvex")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# Tests that pin results bit for bit (thread-count independence, seeded and reference runs) and the
# kernel-set tests: `make test-isa` runs them on every kernel set of the portable build.
KERNEL_SET_NAMES = ("thread_count", "on_one_thread", "bit_for_bit", "matches_reference", "deterministic",
                    "runs_repeat", "kernel_set")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if any(k in item.name for k in KERNEL_SET_NAMES) or item.fspath.basename == "test_kernel_sets.py":
            item.add_marker(pytest.mark.kernel_sets)
