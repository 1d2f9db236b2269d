"""Runs every benchmark script below this folder (or those named on the command line)."""
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
names = sys.argv[1:] or sorted(str(p.relative_to(here)) for p in here.glob("*/bench_*.py"))
status = 0
for name in names:
    print(f"=== {name}", flush=True)
    status |= subprocess.call([sys.executable, str(here / name)])
sys.exit(status)
