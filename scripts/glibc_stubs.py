#!/usr/bin/env python3
"""Link-time stand-ins for the C library of an older glibc, made from this machine's own.

A shared object records, for every C library function it calls, the symbol version the linker bound
it to: the newest (default) one of the library it was linked against. Linked against glibc 2.36 the
module asks for pthread_create@GLIBC_2.34 and will not load where glibc is older. This script reads
the version table of each of the system's C libraries (objdump -T) and writes, into OUT, a library of
the same name (libc.so.6, libm.so.6, ...) whose every symbol has as its default version the newest one
that is not above the floor, and symbols that only came after the floor left out; then linker scripts
libc.so, libm.so, ... so that `-L OUT` makes the linker take these instead of the system's. The stubs
hold no code: at run time the module binds to the real libraries of the machine it runs on, by the old
versions every later glibc still provides.

Since glibc 2.34 the thread, dlopen and realtime functions live in libc.so.6; on older systems they
are in libpthread.so.0, libdl.so.2 and librt.so.1. Their old versions are taken from libc.so.6 here,
and the module names libpthread.so.0 as a dependency (see CMakeLists.txt), so those libraries are
loaded where the functions are theirs. The dynamic linker finds a versioned symbol in whichever loaded
library defines that version of it.

usage: glibc_stubs.py --floor 2.28 --cc gcc --out DIR
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

# soname -> the linker-script name `-l...` finds (None: only as a dependency of another library)
LIBS = {
    "libc.so.6": "libc.so",
    "libm.so.6": "libm.so",
    "libpthread.so.0": "libpthread.so",
    "libdl.so.2": "libdl.so",
    "librt.so.1": "librt.so",
    "ld-linux-x86-64.so.2": None,
}
# addr, flags (7 columns), section, size, version (in parentheses when not the default), name
LINE = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\s+([0-9a-f]+)\s+(\(?)([^\s)]+)\)?\s+(\S+)$")


def version_key(v):
    """(2, 28) for GLIBC_2.28, (2, 2, 5) for GLIBC_2.2.5; None for anything else (GLIBC_PRIVATE)."""
    m = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)+)", v)
    return tuple(int(x) for x in m.group(1).split(".")) if m else None


def library_path(soname, cc):
    """The real file of a system library, as the compiler's linker would find it."""
    out = subprocess.run([cc, f"-print-file-name={soname}"], capture_output=True, text=True).stdout.strip()
    if os.path.isabs(out) and os.path.exists(out):
        return Path(out).resolve()
    for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64"):
        p = Path(d) / soname
        if p.exists():
            return p.resolve()
    return None


def read_table(path, floor):
    """Version names not above the floor, and name -> (kind, size, version) of each symbol's newest
    version not above the floor."""
    text = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True).stdout
    versions, best = set(), {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        _, flags, section, size, _, version, name = m.groups()
        key = version_key(version)
        if key is None or key > floor:
            continue
        if section == "*ABS*":           # the entry naming a version node
            versions.add(version)
            continue
        if section == "*UND*" or section in (".tbss", ".tdata"):  # imports; thread-local data (private only)
            continue
        versions.add(version)
        kind = "object" if flags[6] == "O" else "function"
        if name not in best or key > version_key(best[name][2]):
            best[name] = (kind, int(size, 16), version)
    return versions, best


def write_stub(soname, versions, symbols, out, cc):
    asm, nodes = [], {v: [] for v in versions}
    for name, (kind, size, version) in sorted(symbols.items()):
        nodes[version].append(name)
        if kind == "object":
            asm += [".data", f".globl {name}", f".type {name}, @object", f".size {name}, {max(size, 1)}",
                    f"{name}:", f".zero {max(size, 1)}"]
        else:
            asm += [".text", f".globl {name}", f".type {name}, @function", f"{name}:", "ret"]
    src = out / f"{soname}.s"
    src.write_text("\n".join(asm) + "\n")
    script = out / f"{soname}.map"
    ordered = sorted(nodes, key=version_key)
    parts = []
    for i, v in enumerate(ordered):
        body = "".join(f"  {n};\n" for n in nodes[v])
        if body:
            body = " global:\n" + body
        if i == 0:
            body += " local: *;\n"
        parent = f" {ordered[i - 1]}" if i else ""
        parts.append(f"{v} {{\n{body}}}{parent};\n")
    script.write_text("".join(parts))
    subprocess.run([cc, "-shared", "-nostdlib", "-o", str(out / soname), f"-Wl,-soname,{soname}",
                    f"-Wl,--version-script={script}", str(src)], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--floor", required=True, help="oldest glibc to run on, e.g. 2.28")
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    floor = tuple(int(x) for x in a.floor.split("."))
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    libc = None
    for soname, link_name in LIBS.items():
        path = library_path(soname, a.cc)
        if path is None:
            sys.exit(f"glibc_stubs: {soname} not found")
        versions, symbols = read_table(path, floor)
        write_stub(soname, versions, symbols, out, a.cc)
        if soname == "libc.so.6":
            libc = path
        if link_name:
            extra = ""
            if soname == "libc.so.6":
                # the small static part of the C library (atexit, pthread_atfork, ...), as in the
                # system's own libc.so script
                nonshared = subprocess.run([a.cc, "-print-file-name=libc_nonshared.a"], capture_output=True,
                                           text=True).stdout.strip()
                if os.path.isabs(nonshared):
                    extra = f" {nonshared}"
                extra += f" AS_NEEDED ( {out.resolve() / 'ld-linux-x86-64.so.2'} )"
            (out / link_name).write_text(f"GROUP ( {out.resolve() / soname}{extra} )\n")
        print(f"glibc_stubs: {soname}: {len(symbols)} symbols up to GLIBC_{a.floor} (from {path})")
    if libc is None:
        sys.exit(1)


if __name__ == "__main__":
    main()
