#!/usr/bin/env python3
"""Kernel sets of the importable _tolvex: --best prints the set it chooses by itself, --below-best
the lower sets (lowest first), --all all the sets this machine can run. Nothing for a build for one
-march.

The module runs the set TOLVEX_ISA names, else the best set the processor and the operating system
support; an import asked for a set above that fails. A build for one -march ignores TOLVEX_ISA, so an
import asked for a set that does not exist succeeds there. Each probe is an import in a fresh
interpreter: run this with the interpreter (and PYTHONPATH) that imports the module in question.
"""
import os
import subprocess
import sys

SETS = ["baseline", "avx2", "avx512"]


def _imports_with(value):
    env = dict(os.environ, TOLVEX_ISA=value)
    return subprocess.run([sys.executable, "-c", "import _tolvex"], env=env, capture_output=True, text=True)


def available():
    """The sets this machine runs, lowest first; empty for a build for one -march."""
    if _imports_with("no-such-set").returncode == 0:
        return []
    sets = []
    for s in SETS:
        r = _imports_with(s)
        if r.returncode != 0:
            if not sets:  # the baseline set runs everywhere: the import itself fails
                raise SystemExit(r.stderr)
            break
        sets.append(s)
    return sets


if __name__ == "__main__":
    found = available()
    if found:
        what = sys.argv[1] if len(sys.argv) > 1 else "--all"
        print(" ".join({"--best": found[-1:], "--below-best": found[:-1], "--all": found}[what]))
