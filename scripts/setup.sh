#!/usr/bin/env bash
# What pip cannot bring: a C++20 compiler (and make), Python's headers and its venv module. Every C++
# library the module uses comes from the package index when pip builds it (pyproject.toml), so nothing
# else is needed from the system.
#
# Installs what is missing with apt (Debian, Ubuntu) or dnf (Fedora, RHEL and its rebuilds), as root or
# through sudo; without either it names the packages to ask for and stops. Safe to run again;
# non-interactive as root.
#   PYTHON=python3.12 bash scripts/setup.sh   checks that interpreter (default: python3)
#   TOLVEX_PYPY=1 bash scripts/setup.sh       PyPy 3 with its headers and venv module (apt: Debian's pypy3)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "${TOLVEX_PYPY:-}" = "1" ]; then PYTHON="${PYTHON:-pypy3}"; else PYTHON="${PYTHON:-python3}"; fi
CXX_CMD="${CXX:-c++}"

if command -v apt-get >/dev/null 2>&1; then
  manager=apt
elif command -v dnf >/dev/null 2>&1; then
  manager=dnf
else
  manager=""
fi

need=()      # packages to install
missing=()   # what they are for, for the message
want() {  # want WHAT APT_PACKAGES DNF_PACKAGES
  missing+=("$1")
  case "$manager" in
    apt) read -ra p <<<"$2"; need+=("${p[@]}") ;;
    dnf) read -ra p <<<"$3"; need+=("${p[@]}") ;;
  esac
}

# A compiler that takes C++20 (GCC 12 and later are known to build the module).
cxx20_ok() {
  command -v "$CXX_CMD" >/dev/null 2>&1 && command -v "${CC:-cc}" >/dev/null 2>&1 &&
    printf '#include <bit>\n#include <span>\nint main() { std::span<const int> s; return std::popcount(1u) - 1 + int(s.size()); }\n' |
      "$CXX_CMD" -std=c++20 -x c++ - -o /dev/null >/dev/null 2>&1
}
cxx20_ok || want "a C++20 compiler ($CXX_CMD)" "g++" "gcc-c++"
command -v make >/dev/null 2>&1 || want "make" "make" "make"

# The interpreter, its headers and its venv module. Packages are named for the system's own
# interpreters; another interpreter (pyenv, a source build) brings its headers itself.
if [ "${TOLVEX_PYPY:-}" = "1" ]; then
  pkg_py="pypy3"; pkg_dev_apt="pypy3-dev"; pkg_venv_apt="pypy3-venv"; pkg_dev_dnf="pypy3-devel"
else
  pkg_py="python3"; pkg_dev_apt="python3-dev"; pkg_venv_apt="python3-venv"; pkg_dev_dnf="python3-devel"
fi
if ! command -v "$PYTHON" >/dev/null 2>&1; then
  if [ "$PYTHON" != "$pkg_py" ]; then
    echo "setup: $PYTHON not found; name an installed interpreter, or leave PYTHON unset for the system's $pkg_py" >&2
    exit 1
  fi
  want "$PYTHON" "$pkg_py $pkg_dev_apt $pkg_venv_apt" "$pkg_py $pkg_dev_dnf"
else
  system_py=$("$PYTHON" -c 'import os, sys
p = os.path.realpath(sys.executable)
print(int(p.startswith("/usr/") and not p.startswith("/usr/local/")))' 2>/dev/null || echo 0)
  if ! "$PYTHON" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
    if [ "$system_py" = 1 ]; then
      want "the headers of $PYTHON" "$pkg_dev_apt" "$pkg_dev_dnf"
    else
      echo "setup: $PYTHON ($(command -v "$PYTHON")) has no Python.h; install its headers the way it was installed" >&2
      exit 1
    fi
  fi
  if ! "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null; then
    if [ "$system_py" = 1 ]; then
      want "the venv module of $PYTHON" "$pkg_venv_apt" "$pkg_py"
    else
      echo "setup: $PYTHON ($(command -v "$PYTHON")) cannot make virtual environments (no ensurepip)" >&2
      exit 1
    fi
  fi
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: compiler, make, $PYTHON with its headers and venv: ready"
  exit 0
fi
if [ -z "$manager" ]; then
  echo "setup: still needed: $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')." >&2
  echo "setup: this script installs with apt or dnf only; install those with this system's package manager." >&2
  exit 1
fi
if [ "$(id -u)" = 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: still needed: $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')." >&2
  echo "setup: not root and no sudo: ask an administrator to run" >&2
  if [ "$manager" = apt ]; then
    echo "  apt-get install ${need[*]}" >&2
  else
    echo "  dnf install ${need[*]}" >&2
  fi
  exit 1
fi
echo "setup: installing ${need[*]} with $manager"
if [ "$manager" = apt ]; then
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
else
  "${sudo[@]}" dnf install -y -q "${need[@]}"
fi
echo "setup: compiler, make, $PYTHON with its headers and venv: ready"
