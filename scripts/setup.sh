#!/usr/bin/env bash
# One-time machine setup: Debian build dependencies, python3-venv (and PyPy on request), mimalloc source.
# Safe to run again; non-interactive.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
MIMALLOC_SRC_DIR="${MIMALLOC_SRC_DIR:-/usr/local/src/mimalloc}"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# TOLVEX_PYPY=1 (make ... PYTHON=pypy3): Debian's PyPy too, with its C API headers and its venv module.
pkgs=(libtbb-dev libeigen3-dev libabsl-dev dpkg-dev python3-venv)
if [ "${TOLVEX_PYPY:-}" = "1" ]; then pkgs+=(pypy3 pypy3-dev pypy3-venv); fi
need_pkgs=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || need_pkgs+=("$p")
done
. /etc/os-release
if [ "${ID:-}" != "debian" ] && { [ ${#need_pkgs[@]} -gt 0 ] || [ ! -f "$MIMALLOC_SRC_DIR/CMakeLists.txt" ]; }; then
  echo "setup: this script installs on Debian 12 only; this machine is ${PRETTY_NAME:-of an unknown system}." >&2
  echo "setup: still needed: ${need_pkgs[*]:-no packages} and mimalloc's source tree in $MIMALLOC_SRC_DIR" >&2
  exit 1
fi
if [ ${#need_pkgs[@]} -gt 0 ] || [ ! -f "$MIMALLOC_SRC_DIR/CMakeLists.txt" ]; then
  $SUDO apt-get update -qq
fi
if [ ${#need_pkgs[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${need_pkgs[@]}"
fi

if [ ! -f "$MIMALLOC_SRC_DIR/CMakeLists.txt" ]; then
  # Debian's own source package of mimalloc, for the machine's own release. Without any deb-src entry
  # in the apt sources, one is added for Debian's main archive (the file below) so apt can fetch it.
  codename="${VERSION_CODENAME:-bookworm}"
  srclist=/etc/apt/sources.list.d/tolvex-src.sources
  if ! grep -rqs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ && \
     ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
      "$codename" "$keyring" | $SUDO tee "$srclist" >/dev/null
    $SUDO apt-get update -qq
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq --download-only mimalloc >/dev/null 2>&1 || apt-get source --download-only mimalloc)
  (cd "$tmp" && dpkg-source -x --no-check ./mimalloc_*.dsc src >/dev/null)
  $SUDO mkdir -p "$(dirname "$MIMALLOC_SRC_DIR")"
  $SUDO rm -rf "$MIMALLOC_SRC_DIR"
  $SUDO mv "$tmp/src" "$MIMALLOC_SRC_DIR"
  rm -rf "$tmp"
fi
echo "setup: system dependencies ready (mimalloc source at $MIMALLOC_SRC_DIR)"
