#!/usr/bin/env python3
"""Checks that shared objects load on a glibc as old as the floor: prints the highest GLIBC_ symbol
version each one asks for (objdump -T), and exits with 1 if one asks for a version above the floor or
imports, without a version, a function or object that this machine's C libraries define (a symbol the
floor's glibc lacks: the link against the stubs of scripts/glibc_stubs.py leaves it unversioned, and
the import would fail where it is missing). Weak imports are allowed: they may stay unresolved.

usage: check_glibc.py --floor 2.28 FILE...
"""
import argparse
import re
import subprocess
import sys

C_LIBRARIES = ("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2")
VERSION = re.compile(r"GLIBC_(\d+(?:\.\d+)+)")


def key(v):
    return tuple(int(x) for x in v.split("."))


def dynamic_symbols(path):
    out = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if re.match(r"^[0-9a-f]{8,} ", line)]


def weak(line):
    """The flags column (seven characters after the address) has 'w' second for a weak symbol."""
    address = line.split()[0]
    return line[len(address) + 1:len(address) + 8][1] == "w"


def c_library_names():
    names = set()
    for lib in C_LIBRARIES:
        path = subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
        if not path.startswith("/"):
            continue
        names |= {line.split()[-1] for line in dynamic_symbols(path) if "*UND*" not in line and "GLIBC_2" in line}
    return names


def check(path, floor, libc_names):
    """(highest version or None, problems)"""
    highest, problems = None, []
    for line in dynamic_symbols(path):
        name = line.split()[-1]
        m = VERSION.search(line)
        if m:
            v = key(m.group(1))
            highest = max(highest or v, v)
            if v > floor:
                problems.append(f"{name} needs GLIBC_{m.group(1)}")
        elif "*UND*" in line and not weak(line) and name in libc_names:
            problems.append(f"{name} is imported without a version")
    return highest, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--floor", required=True)
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    floor = key(a.floor)
    libc_names = c_library_names()
    bad = False
    for f in a.files:
        highest, problems = check(f, floor, libc_names)
        print(f"{f}: highest GLIBC_{'.'.join(map(str, highest)) if highest else '(none)'}")
        for p in problems:
            print(f"  above glibc {a.floor}: {p}")
        bad |= bool(problems)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
