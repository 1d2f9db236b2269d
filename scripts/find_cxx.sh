#!/usr/bin/env bash
# Chooses the C and C++ compilers the build uses: those that compile and link cmake/cxx_check.cpp
# (what the module's code asks of a compiler; GCC 12 and later pass). In this order:
#   CXX (and CC) from the environment, when set: used as they are, or refused;
#   the system's default, c++ and cc;
#   the newest g++-N with its gcc-N on PATH (Debian and Ubuntu ship several), then the newest GCC
#   toolset (RHEL and its rebuilds: /opt/rh/gcc-toolset-N).
# Prints what the build is to export, for `eval`: nothing for the first two, else
# `export CC=... CXX=...`. Exits with 1 and names what it tried when none can.
# usage: cxx_env=$(bash scripts/find_cxx.sh) && eval "$cxx_env"
#        bash scripts/find_cxx.sh --describe     (names the compilers found)
set -euo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/cmake/cxx_check.cpp"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tried=()

# passes CXX: its command line (the environment's may carry a launcher or flags)
passes() {
  local version
  version=$($1 -dumpfullversion -dumpversion 2>/dev/null | head -1 || true)
  tried+=("$1${version:+ ($version)}")
  # shellcheck disable=SC2086
  $1 -std=c++20 "$check" -o "$tmp/check" >/dev/null 2>&1
}
found() {  # found CC CXX EXPORT
  if [ "${describe:-}" = 1 ]; then
    echo "$2 ($($2 -dumpfullversion -dumpversion 2>/dev/null | head -1)), $1"
  elif [ "$3" = 1 ]; then
    printf 'export CC=%q CXX=%q\n' "$1" "$2"
  fi
  exit 0
}
[ "${1:-}" = --describe ] && describe=1

if [ -n "${CXX:-}" ]; then
  passes "$CXX" && found "${CC:-cc}" "$CXX" 0
  echo "find_cxx: CXX=$CXX cannot build the module (it fails on cmake/cxx_check.cpp; GCC 12 or later can)" >&2
  exit 1
fi
if command -v c++ >/dev/null 2>&1 && command -v cc >/dev/null 2>&1 && passes c++; then
  found cc c++ 0
fi
for n in $(compgen -c g++- | sed -n 's/^g++-\([0-9][0-9]*\)$/\1/p' | sort -rnu); do
  command -v "gcc-$n" >/dev/null 2>&1 && passes "g++-$n" && found "gcc-$n" "g++-$n" 1
done
for n in $(ls /opt/rh 2>/dev/null | sed -n 's/^gcc-toolset-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
  bin="/opt/rh/gcc-toolset-$n/root/usr/bin"
  [ -x "$bin/g++" ] && [ -x "$bin/gcc" ] && passes "$bin/g++" && found "$bin/gcc" "$bin/g++" 1
done
if [ ${#tried[@]} -eq 0 ]; then
  echo "find_cxx: no C++ compiler here (c++, g++-N, /opt/rh/gcc-toolset-N); the build needs GCC 12 or later" >&2
else
  echo "find_cxx: no C++ compiler here can build the module (tried: $(IFS=,; echo "${tried[*]}" | sed 's/,/, /g'));" \
       "it needs GCC 12 or later" >&2
fi
exit 1
