#!/usr/bin/env bash
# Installs a wheel into a new virtual environment and runs the test suite against it while every
# libtbb* file of the system is hidden (bound over by /dev/null in a private mount namespace), so the
# module can only work with the library of the tbb package that the wheel depends on. Needs root for
# unshare.
# usage: scripts/wheel_check.sh dist/tolvex-*.whl
set -euo pipefail
wheel=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/build/wheel-venv"
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check "$wheel" pytest scipy scikit-learn pandas mlxtend
mapfile -t hidden < <(find /usr/lib /usr/local/lib -type f -name 'libtbb*' 2>/dev/null)
echo "hiding ${#hidden[@]} library files"
export VENV="$venv" ROOT="$root"
unshare -m bash -euo pipefail -c '
  for f in "$@"; do mount --bind /dev/null "$f"; done
  unset PYTHONPATH TOLVEX_ISA
  cd "$ROOT"  # some tests name tests/ relative to the checkout
  "$VENV/bin/python" - <<PY
import ctypes, os, _tolvex, subprocess, sys
for name in ("libtbb.so.12",):
    try:
        ctypes.CDLL(name)
    except OSError as e:
        print("system copy hidden:", e)
    else:
        raise SystemExit(name + " is still loadable: nothing is hidden")
sets = subprocess.run([sys.executable, "scripts/kernel_sets.py", "--best"], capture_output=True, text=True)
print("module:", _tolvex.__file__, "kernel set:", sets.stdout.strip() or sets.stderr.strip())
deps = subprocess.run(["ldd", _tolvex.__file__], capture_output=True, text=True).stdout
for line in deps.splitlines():
    if "tbb" in line:
        print("  ", line.strip())
        assert os.path.realpath(line.split("=>")[1].split()[0]).startswith("$VENV/lib/"), "a system copy would be used"
PY
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" "$ROOT/tests"
' _ "${hidden[@]}"
