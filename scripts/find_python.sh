#!/usr/bin/env bash
# Prints the path of an interpreter given by name (python3.12, pypy3) or path: pyenv's installed
# version of that name first (~/.pyenv/versions/3.12.*/bin/python3.12, newest), else the one on PATH
# (pyenv's shims only when they answer). Exits with 1 and says what to install when there is none.
# usage: scripts/find_python.sh python3.12
set -euo pipefail
want="$1"
if [[ "$want" == */* ]]; then
  [ -x "$want" ] && { echo "$want"; exit 0; }
  echo "find_python: $want is not an executable" >&2; exit 1
fi
root="${PYENV_ROOT:-$HOME/.pyenv}"
if [[ "$want" =~ ^python3\.([0-9]+)$ ]] && [ -d "$root/versions" ]; then
  minor="${BASH_REMATCH[1]}"
  found=$(ls -d "$root"/versions/3."$minor".*/bin/python3."$minor" 2>/dev/null | sort -V | tail -1 || true)
  [ -n "$found" ] && { echo "$found"; exit 0; }
fi
if p=$(command -v "$want") && "$p" -c 'pass' >/dev/null 2>&1; then
  echo "$p"; exit 0
fi
case "$want" in
  pypy3*) hint="Debian's pypy3 (TOLVEX_PYPY=1 bash scripts/setup.sh installs it with its headers and venv)" ;;
  *) hint="CPython ${want#python} (pyenv install ${want#python}, or the system's package)" ;;
esac
echo "find_python: no $want here; install $hint" >&2
exit 1
