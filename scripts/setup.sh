#!/usr/bin/env bash
# What pip cannot bring: a C++ compiler that builds the module (GCC 12 or later), make, Python's headers
# and its venv module. Every C++ library the module uses comes from the package index when pip builds it
# (pyproject.toml), so nothing else is needed from the system.
#
# Installs what is missing with apt (Debian, Ubuntu) or dnf (Fedora, RHEL and its rebuilds), as root or
# through sudo; without either it names the packages to ask for and stops. Where the system's default
# compiler is too old it installs a newer one the system ships (Ubuntu 22.04: g++-12; RHEL 8 and 9: a GCC
# toolset), which make then builds with (scripts/find_cxx.sh); where the system ships none, it stops and
# points to the prebuilt wheels. It says ready only once the compiler it leaves has built
# cmake/cxx_check.cpp. Safe to run again; non-interactive as root.
#   PYTHON=python3.12 bash scripts/setup.sh   checks that interpreter (default: python3)
#   TOLVEX_PYPY=1 bash scripts/setup.sh       PyPy 3 with its headers and venv module (apt: Debian's pypy3)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "${TOLVEX_PYPY:-}" = "1" ]; then PYTHON="${PYTHON:-pypy3}"; else PYTHON="${PYTHON:-python3}"; fi
here="$(cd "$(dirname "$0")" && pwd)"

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

can_install=1
if [ "$(id -u)" = 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(); can_install=0
fi
updated=0
refresh() {  # apt's package lists, once, where this user may install (a new container has none)
  if [ "$manager" = apt ] && [ "$updated" = 0 ] && [ "$can_install" = 1 ]; then
    "${sudo[@]}" apt-get update -qq
    updated=1
  fi
}

# The package of a compiler that builds the module (GCC 12 or later): the system's default when it is
# new enough (or when the package lists cannot tell), else the newest newer one the system ships;
# nothing when it ships none.
apt_candidate() { apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" {print $2}'; }
dnf_versions() { dnf -q repoquery --qf '%{name} %{version}\n' "$@" 2>/dev/null || true; }
compiler_package() {
  local v n
  case "$manager" in
    apt)
      v=$(apt_candidate g++); v=${v#*:}
      if [ -z "$v" ] || [ "${v%%.*}" -ge 12 ]; then echo g++; return; fi
      for n in $(apt-cache pkgnames g++- 2>/dev/null | sed -n 's/^g++-\([0-9][0-9]*\)$/\1/p' | sort -rnu); do
        if [ "$n" -ge 12 ] && [ -n "$(apt_candidate "g++-$n")" ]; then echo "g++-$n"; return; fi
      done
      echo "none: its g++ is GCC ${v%%-*}" ;;
    dnf)
      v=$(dnf_versions gcc-c++ | awk '{print $2}' | sort -V | tail -1)
      if [ -z "$v" ] || [ "${v%%.*}" -ge 12 ]; then echo gcc-c++; return; fi
      n=$(dnf_versions 'gcc-toolset-*-gcc-c++' | sed -n 's/^gcc-toolset-\([0-9][0-9]*\)-gcc-c++ .*/\1/p' | sort -rn | head -1)
      if [ -n "$n" ] && [ "$n" -ge 12 ]; then echo "gcc-toolset-$n-gcc-c++"; return; fi
      echo "none: its gcc-c++ is GCC $v" ;;
  esac
}
no_compiler() {  # no_compiler WHY: stop, naming what is missing and the way around it
  echo "setup: $1" >&2
  echo "setup: install a prebuilt wheel instead (README, \"Wheels\": made by \`make wheels\` on a machine that" \
       "builds; they need glibc 2.28 or later): $PYTHON -m venv venv && venv/bin/pip install" \
       "tolvex-<version>-<your Python's tag>-*.whl; or name a compiler that builds the module with CXX=... (and CC=...)" >&2
  exit 1
}
compiler_problem() { bash "$here/find_cxx.sh" 2>&1 >/dev/null | sed 's/^find_cxx: //'; }

# The compiler: scripts/find_cxx.sh says whether one here builds the module, else the package to bring.
if ! bash "$here/find_cxx.sh" >/dev/null 2>&1; then
  [ -z "${CXX:-}" ] || no_compiler "$(compiler_problem)"
  refresh
  pkg=$(compiler_package)
  case "$pkg" in
    none:*) no_compiler "$(compiler_problem), and this system's packages have none (${pkg#none: })" ;;
  esac
  want "a C++ compiler that builds the module (GCC 12 or later)" "$pkg" "$pkg"
fi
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

ready() {
  local compiler
  compiler=$(bash "$here/find_cxx.sh" --describe 2>/dev/null) || no_compiler "$(compiler_problem)"
  echo "setup: compiler $compiler, make, $PYTHON with its headers and venv: ready"
}
if [ ${#missing[@]} -eq 0 ]; then
  ready
  exit 0
fi
if [ -z "$manager" ]; then
  echo "setup: still needed: $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')." >&2
  echo "setup: this script installs with apt or dnf only; install those with this system's package manager." >&2
  exit 1
fi
if [ "$can_install" = 0 ]; then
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
  [ "$updated" = 1 ] || "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
else
  "${sudo[@]}" dnf install -y -q "${need[@]}"
fi
ready
