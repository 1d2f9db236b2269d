#!/usr/bin/env bash
# Builds the module from a fresh clone of this checkout's last commit as a new user would, with every
# oneTBB, Eigen, Abseil and mimalloc file of the system hidden, and runs the test suite against it:
# in a private mount namespace (empty files and folders bound over the system's headers, libraries,
# CMake and pkg-config files and mimalloc sources), a user without root runs
#   python3 -m venv v && v/bin/pip install -v <clone>
# then the suite. So the build can only use what pip fetches. Needs root (unshare, mount, useradd);
# the user (TOLVEX_CHECK_USER, default tolvexcheck) is created when missing.
# usage: bash scripts/source_check.sh          (PYTHON=python3.12 ... to build with another interpreter)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
user="${TOLVEX_CHECK_USER:-tolvexcheck}"
python="${PYTHON:-/usr/bin/python3}"
[ "$(id -u)" = 0 ] || { echo "source_check: needs root (unshare, mount, useradd)" >&2; exit 1; }
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"

work=$(mktemp -d /tmp/tolvex-source-check.XXXXXX)
git clone -q --no-hardlinks "$root" "$work/tolvex"  # chowned below: no object shared with this repository
if [ -d "$root/../shared/data" ]; then ln -s "$(cd "$root/../shared" && pwd)" "$work/shared"; fi
chown -R "$user:" "$work"
chmod 755 "$work"
echo "source_check: clone of $(git -C "$root" log -1 --format='%h %s' | cut -c1-80) in $work/tolvex"

# What the system has of the four libraries.
mapfile -t hidden < <(
  {
    find /usr/include /usr/local/include -maxdepth 1 \( -name tbb -o -name oneapi -o -name eigen3 -o -name Eigen \
      -o -name absl -o -name 'mimalloc*' \)
    find /usr/lib /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/local/lib /usr/local/lib64 -maxdepth 1 \
      \( -name 'libtbb*' -o -name 'libabsl*' -o -name 'libmimalloc*' -o -name 'mimalloc*' \)
    find /usr/lib/cmake /usr/lib/x86_64-linux-gnu/cmake /usr/lib64/cmake /usr/share/cmake /usr/local/lib/cmake \
      /usr/local/share/cmake -maxdepth 1 \( -iname 'tbb*' -o -iname 'absl*' -o -iname 'eigen3*' -o -iname 'mimalloc*' \)
    find /usr/lib/pkgconfig /usr/lib/x86_64-linux-gnu/pkgconfig /usr/lib64/pkgconfig /usr/share/pkgconfig \
      /usr/local/lib/pkgconfig -maxdepth 1 \( -name 'tbb*' -o -name 'absl_*' -o -name 'eigen3*' -o -name 'mimalloc*' \)
    find /usr/share /usr/local/share -maxdepth 1 \( -name eigen3 -o -name 'mimalloc*' \)
    find /usr/src /usr/local/src -maxdepth 1 -iname '*mimalloc*'
  } 2>/dev/null | sort -u)
echo "source_check: hiding ${#hidden[@]} files and folders of oneTBB, Eigen, Abseil and mimalloc"

mkdir -p "$work/empty"
# What the user runs, inside the namespace.
cat > "$work/run.sh" <<'SH'
set -euo pipefail
cd "$WORK"
echo "source_check: as $(id -un) (uid $(id -u)), $("$PY" -V 2>&1), $(c++ --version | head -1)"
if printf '#include <tbb/blocked_range.h>\n' | c++ -std=c++20 -x c++ -fsyntax-only - 2>/dev/null; then
  echo "source_check: the system's oneTBB headers are still visible"; exit 1
fi
if "$PY" -c 'import ctypes, sys; ctypes.CDLL("libtbb.so.12")' 2>/dev/null; then
  echo "source_check: the system's libtbb is still visible"; exit 1
fi
echo "source_check: the system's headers and libraries are hidden"
"$PY" -m venv v
start=$(date +%s)
if ! v/bin/pip install --disable-pip-version-check -v ./tolvex > build.log 2>&1; then
  tail -40 build.log; echo "source_check: the build failed"; exit 1
fi
echo "source_check: pip install -v of the clone took $(( $(date +%s) - start )) s" \
     "(CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL); from its log:"
grep -E "tolvex: |Successfully installed" build.log | sed 's/^ */  /'
v/bin/pip install -q --disable-pip-version-check pytest scipy scikit-learn pandas mlxtend
cd tolvex
../v/bin/python - <<'PY'
import subprocess, sys, _tolvex
best = subprocess.run([sys.executable, "scripts/kernel_sets.py", "--best"], capture_output=True, text=True)
print("module:", _tolvex.__file__, "kernel set:", best.stdout.strip() or best.stderr.strip())
print(subprocess.run(["ldd", _tolvex.__file__], capture_output=True, text=True).stdout.rstrip())
PY
../v/bin/python -m pytest -q -p no:cacheprovider -rs tests
SH
chown -R "$user:" "$work"

USER_ID="$(id -u "$user")" GROUP_ID="$(id -g "$user")" USER_HOME="$(getent passwd "$user" | cut -d: -f6)" \
WORK="$work" PY="$python" JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" \
unshare -m bash -euo pipefail -c '
  mount --make-rprivate /
  empty="$1"; shift
  for f in "$@"; do
    if [ -d "$f" ] && [ ! -L "$f" ]; then mount --bind "$empty" "$f"; else mount --bind /dev/null "$f"; fi
  done
  exec setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --init-groups env -i HOME="$USER_HOME" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 WORK="$WORK" PY="$PY" \
    CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" bash "$WORK/run.sh"
' _ "$work/empty" "${hidden[@]}"
echo "source_check: passed (the work folder $work can go)"
