#!/usr/bin/env bash
# The README's two commands on new, minimal Debian systems, as a new user runs them from a fresh clone of
# this checkout's last commit:
#   bash scripts/setup.sh && make demo
#   bash scripts/setup.sh && make test
# Each system is made with `debootstrap --variant=minbase` (no compiler, Python, make, ninja, cmake or
# git) and gets from this machine only name resolution, the CA bundle and the package clients' settings:
# the Debian archive that apt here is configured for (read from its sources), apt's proxy settings,
# pip's configuration files and the PIP_* and proxy variables. The data folder (TOLVEX_DATA, or
# shared/data beside the checkout), when there is one, is bound read-only at shared/data beside the clone.
#
# A case is SUITE-root (the commands as root) or SUITE-user (a user without root runs setup.sh, which
# names the packages to ask for; root installs those; the user then runs the two commands), each on a
# system of its own. Each runs in its own mount and PID namespaces: what it mounts is seen nowhere else
# and goes with it, and nothing it starts outlives it. The script ends with one line per case: each
# command's exit status and time. Needs root and about 3 GB of disk per case; installs debootstrap with
# apt when missing.
# usage: bash scripts/fresh_machine_check.sh [CASE...]      (default: bookworm-root bookworm-user trixie-root)
#   TOLVEX_FRESH_JOBS=2     cases at once (default 1: the suite's timing-sensitive tests want a quiet machine)
#   TOLVEX_FRESH_DIR=DIR    where the systems and logs go (default: a new folder under /tmp); the systems
#                           are removed at the end unless TOLVEX_FRESH_KEEP=1, the logs are kept
#   CMAKE_BUILD_PARALLEL_LEVEL, when set, is passed on to the builds
set -euo pipefail -m  # -m: each case in a process group of its own, which a stop ends whole
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root=$(cd "$(dirname "$0")/.." && pwd)
user=tolvex
demo='bash scripts/setup.sh && make demo'
test='bash scripts/setup.sh && make test'

# ---- inside a case's namespaces: mount, run, record ------------------------------------------------
# results: one line per step, "NAME<TAB>EXIT<TAB>SECONDS<TAB>NOTE"
if [ "${1:-}" = --inside ]; then
  sys="$2" who="$3" data="$4" results="$5"
  home=/root; [ "$who" = root ] || home="/home/$user"
  mounts=()
  cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -R -l "${mounts[i]}" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  mnt() { mount "$@"; mounts+=("${!#}"); }
  mnt -t proc proc "$sys/proc"
  mnt --rbind /sys "$sys/sys"  # with the cgroup hierarchy, as a booted system has it (the memory-limit tests)
  mnt --bind /dev "$sys/dev"
  mnt --bind /dev/pts "$sys/dev/pts"
  mnt -t tmpfs -o mode=1777 shm "$sys/dev/shm"
  if [ -n "$data" ]; then
    mkdir -p "$sys$home/shared/data"
    mnt --bind "$data" "$sys$home/shared/data"
    mount -o remount,bind,ro "$sys$home/shared/data"
  fi
  # The environment of a new login, with the settings that reach the package index.
  pass=()
  while IFS= read -r name; do pass+=("$name=${!name}"); done < <(
    compgen -e | grep -E '^(PIP_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|CMAKE_BUILD_PARALLEL_LEVEL)$' || true)
  as() {  # as WHO COMMAND: run COMMAND in a login's environment, as root or as the user
    local spec=0:0 h=/root path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    if [ "$1" != root ]; then
      spec="$(chroot "$sys" id -u "$user"):$(chroot "$sys" id -g "$user")"; h="/home/$user"
      path=/usr/local/bin:/usr/bin:/bin
    fi
    chroot --userspec="$spec" "$sys" /usr/bin/env -i HOME="$h" USER="$1" LOGNAME="$1" SHELL=/bin/bash \
      PATH="$path" LANG=C.UTF-8 TERM=dumb "${pass[@]}" /bin/bash -c "cd && $2"
  }
  step() {  # step NAME WHO COMMAND: run it, log it, record its exit status and time
    local start rc note=""
    echo "==== $1 (as $2): $3"
    start=$SECONDS
    set +e
    as "$2" "cd tolvex && $3" 2>&1 | tee "$results.$1.log"
    rc=${PIPESTATUS[0]}
    set -e
    note=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed)' "$results.$1.log" | tail -1 | sed 's/^=* *//; s/ *=*$//' || true)
    printf '%s\t%s\t%s\t%s\n' "$1" "$rc" "$((SECONDS - start))" "$note" >> "$results"
    return 0
  }
  if [ "$who" = user ]; then
    step setup-as-user user "bash scripts/setup.sh"
    pkgs=$(sed -n 's/^  apt-get install //p' "$results.setup-as-user.log" | tail -1)
    if [ -z "$pkgs" ]; then
      printf 'packages\t1\t0\tsetup.sh named no packages to ask for\n' >> "$results"
    else
      start=$SECONDS
      echo "==== root installs what setup.sh named: $pkgs"
      rc=0
      as root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $pkgs" || rc=$?
      printf 'packages\t%s\t%s\t%s\n' "$rc" "$((SECONDS - start))" "$pkgs" >> "$results"
    fi
  fi
  step demo "$who" "$demo"
  step test "$who" "$test"
  exit 0
fi

# ---- outside: make the systems, run the cases, summarise -------------------------------------------
[ "$(id -u)" = 0 ] || { echo "fresh_machine_check: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
command -v debootstrap >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq debootstrap; }
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(bookworm-root bookworm-user trixie-root)
for c in "${cases[@]}"; do
  [[ "$c" =~ ^[a-z]+-(root|user)$ ]] || { echo "fresh_machine_check: a case is SUITE-root or SUITE-user, not $c" >&2; exit 1; }
done

# The Debian archive (and its security archive) that apt on this machine is configured for.
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mapfile -t repos < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null | sort -u)
mirror="" security=""
for r in "${repos[@]}"; do
  uri=${r% *} rel=${r#* }
  if [ "$rel" = "$host_suite" ] && [ -z "$mirror" ]; then mirror=$uri; fi
  if [ "$rel" = "$host_suite-security" ] && [ -z "$security" ]; then security=$uri; fi
done
[ -n "$mirror" ] || { echo "fresh_machine_check: no Debian archive for '$host_suite' among apt's sources here" >&2; exit 1; }
proxies=$(apt-config dump 2>/dev/null | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' || true)

data="${TOLVEX_DATA:-$root/../shared/data}"
if [ -d "$data" ]; then data=$(cd "$data" && pwd); else data=""; fi
work="${TOLVEX_FRESH_DIR:-$(mktemp -d /tmp/tolvex-fresh.XXXXXX)}"
mkdir -p "$work"
jobs="${TOLVEX_FRESH_JOBS:-1}"
echo "fresh_machine_check: $(git -C "$root" log -1 --format='%h %s' | cut -c1-90)"
echo "fresh_machine_check: cases ${cases[*]}, $jobs at once, in $work; data folder: ${data:-none}"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${TOLVEX_FRESH_KEEP:-}" = 1 ] && return
  for c in "${cases[@]}"; do
    # only when nothing is mounted there (the namespaces took their mounts with them)
    if [ -d "$work/$c" ] && ! grep -q " $work/$c/" /proc/self/mounts; then rm -rf "${work:?}/$c"; fi
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

run_case() {  # run_case CASE: make its system, then run its steps in their namespaces
  local c=$1 suite=${1%-*} who=${1##*-} sys="$work/$1" start home=/root
  exec > "$work/$c.log" 2>&1
  start=$SECONDS
  rm -rf "$sys"
  if ! debootstrap --variant=minbase "$suite" "$sys" "$mirror"; then
    printf 'debootstrap\t1\t%s\t\n' "$((SECONDS - start))" > "$work/$c.results"; return
  fi
  printf 'debootstrap\t0\t%s\t%s\n' "$((SECONDS - start))" "$(cat "$sys/etc/debian_version")" > "$work/$c.results"
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
  } > "$sys/etc/apt/sources.list"
  [ -z "$proxies" ] || echo "$proxies" > "$sys/etc/apt/apt.conf.d/99proxy"
  cp -L /etc/resolv.conf /etc/hosts "$sys/etc/"
  # The CA bundle, and the local certificates it was made with, which Debian's ca-certificates package
  # adds again when a step installs it and rewrites the bundle.
  if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    mkdir -p "$sys/etc/ssl/certs"; cp -L /etc/ssl/certs/ca-certificates.crt "$sys/etc/ssl/certs/"
  fi
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$sys/usr/local/share"; cp -rL /usr/local/share/ca-certificates "$sys/usr/local/share/"
  fi
  [ ! -f /etc/pip.conf ] || cp -L /etc/pip.conf "$sys/etc/"
  if [ -d /etc/xdg/pip ]; then mkdir -p "$sys/etc/xdg"; cp -rL /etc/xdg/pip "$sys/etc/xdg/"; fi
  if [ "$who" = user ]; then
    chroot "$sys" useradd -m -s /bin/bash "$user"
    home="/home/$user"
  fi
  # --no-hardlinks: the clone's files get the user's ownership, not shared with this repository's
  git clone -q --no-hardlinks "$root" "$sys$home/tolvex"
  [ "$who" = root ] || chroot "$sys" chown -R "$user:$user" "$home/tolvex"
  unshare --mount --pid --fork --kill-child bash "$self" --inside "$sys" "$who" "$data" "$work/$c.results"
}

for c in "${cases[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fresh_machine_check: $c started (log: $work/$c.log)"
  run_case "$c" &
  pids+=($!)
done
wait || true

status=0
for c in "${cases[@]}"; do
  line="" version=""
  while IFS=$'\t' read -r name rc secs note; do
    case "$name" in
      debootstrap) version=$note; [ "$rc" = 0 ] || line="debootstrap failed" ;;
      setup-as-user) line+="setup.sh as the user: exit $rc, $secs s; " ;;
      packages) line+="root installs $note: exit $rc, $secs s; " ;;
      demo|test)
        line+="${!name}: exit $rc, $secs s${note:+ ($note)}; "
        [ "$rc" = 0 ] || status=1 ;;
    esac
  done < "$work/$c.results"
  grep -qE '^test	' "$work/$c.results" || status=1
  echo "fresh_machine_check: Debian ${version:-?} (${c%-*}), ${c##*-}: ${line%; }"
done
exit $status
