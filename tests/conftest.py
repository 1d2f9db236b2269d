import importlib.util
import os
import subprocess
import sys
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
