#!/usr/bin/env python3
"""Kernel sets of the importable _tolvex: --best prints the set it chooses by itself, --below-best
the lower sets (lowest first), --all all the sets this machine can run. Nothing for a build for one
-march."""
import os
import sys

SETS = ["baseline", "avx2", "avx512"]

os.environ.pop("TOLVEX_ISA", None)
import _tolvex  # noqa: E402

best = _tolvex._kernel_set
if best not in SETS:
    sys.exit(0)
i = SETS.index(best)
what = sys.argv[1] if len(sys.argv) > 1 else "--all"
print(" ".join({"--best": [best], "--below-best": SETS[:i], "--all": SETS[:i + 1]}[what]))
