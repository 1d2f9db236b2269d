#!/usr/bin/env python3
"""Checks that a portable build runs on any x86-64-v2 machine until a kernel set is chosen.

Disassembles the module (objdump -d) and sorts every function by the widest instruction set it
uses: EVEX-encoded instructions (AVX-512: zmm and mask registers, also on xmm/ymm), VEX-encoded ones
and LZCNT/MOVBE (x86-64-v3). AVX-512 code may only sit in functions of the AVX-512 kernel set,
x86-64-v3 code only in the AVX2 or AVX-512 sets. With the linker map of the build (the portable
build writes _tolvex.map beside the module) a function belongs to the set of the object file it was
linked from, which also covers the TU-local clones the compiler makes; without it, to the set its
name holds (isa_avx512 / tolvex_eigen_avx512, isa_avx2 / tolvex_eigen_avx2). Prints a summary and
the offenders; exits with 1 when there are any.

usage: check_isa.py path/to/_tolvex*.so [path/to/_tolvex.map]
"""
import bisect
import os
import re
import subprocess
import sys
from collections import Counter

LEGACY_PREFIXES = {"26", "2e", "36", "3e", "64", "65", "66", "67", "f0", "f2", "f3"}
# TZCNT is left out: below x86-64-v3 GCC emits it (as rep bsf) where it runs as BSF on older CPUs.
V3_MNEMONICS = {"lzcnt", "movbe"}
HEADER = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSN = re.compile(r"^\s*[0-9a-f]+:\t((?:[0-9a-f]{2} )+)\s*\t?(\S+)?")


def level_of(raw, mnemonic):
    """4 for an EVEX-encoded instruction, 3 for VEX or a v3-only scalar one, else 0."""
    i = 0
    while i < len(raw) and raw[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(raw) and re.fullmatch(r"4[0-9a-f]", raw[i]):  # REX
        i += 1
    first = raw[i] if i < len(raw) else ""
    if first == "62":
        return 4
    if first in ("c4", "c5"):
        return 3
    if mnemonic and mnemonic.split(".")[0] in V3_MNEMONICS:
        return 3
    return 0


def read_map(path):
    """Sorted (start, end, object) of the code sections the linker placed."""
    ranges = []
    with open(path) as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        start = 0
    pending = None
    full = re.compile(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")
    tail = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")
    for line in lines[start:]:
        m = full.match(line)
        if m:
            addr, size, obj = int(m.group(2), 16), int(m.group(3), 16), m.group(4)
        elif pending and tail.match(line):
            m = tail.match(line)
            addr, size, obj = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        else:
            pending = re.match(r"^ (\.text\S*)$", line)
            continue
        pending = None
        if size:
            ranges.append((addr, addr + size, obj))
    ranges.sort()
    return ranges


def set_of_object(obj):
    if "/isa/avx512/" in obj:
        return 4
    if "/isa/avx2/" in obj:
        return 3
    return 0


def allowed_by_name(name, level):
    if level == 4:
        return "isa_avx512" in name or "tolvex_eigen_avx512" in name
    if level == 3:
        return any(s in name for s in ("isa_avx2", "isa_avx512", "tolvex_eigen_avx2", "tolvex_eigen_avx512"))
    return True


def main(path, map_path=None):
    if map_path is None:
        guess = os.path.join(os.path.dirname(path), "_tolvex.map")
        map_path = guess if os.path.exists(guess) else None
    ranges = read_map(map_path) if map_path else None
    starts = [r[0] for r in ranges] if ranges else []
    addresses = {}
    out = subprocess.run(["objdump", "-d", "-C", "-w", path],
                         capture_output=True, text=True, check=True).stdout
    functions = {}
    name = None
    for line in out.splitlines():
        m = HEADER.match(line)
        if m:
            name = (int(m.group(1), 16), m.group(2))
            functions.setdefault(name, 0)
            continue
        if name is None:
            continue
        m = INSN.match(line)
        if not m or not m.group(2):
            continue
        lvl = level_of(m.group(1).split(), m.group(2))
        if lvl > functions[name]:
            functions[name] = lvl
    def home(addr, name):
        """The widest level the function may use, and where that comes from."""
        if ranges is not None:
            i = bisect.bisect_right(starts, addr) - 1
            if i >= 0 and ranges[i][0] <= addr < ranges[i][1]:
                return set_of_object(ranges[i][2])
            return 0
        return 4 if allowed_by_name(name, 4) else (3 if allowed_by_name(name, 3) else 0)

    by_level = Counter(functions.values())
    offenders, sets = [], Counter()
    for (addr, n), lvl in functions.items():
        h = home(addr, n)
        if lvl > h:
            offenders.append((lvl, n))
        elif lvl:
            sets[f"{'AVX-512' if lvl == 4 else 'x86-64-v3'} in the {'avx512' if h == 4 else 'avx2'} set"] += 1
    print("kernel sets told by " + ("the linker map " + map_path if ranges is not None else "function names"))
    print(f"{len(functions)} functions: {by_level[0]} baseline only, {by_level[3]} with x86-64-v3 instructions, "
          f"{by_level[4]} with AVX-512 instructions")
    for k, v in sorted(sets.items()):
        print(f"  {v:5d} {k}")
    for lvl, n in sorted(offenders):
        print(f"OFFENDER ({'AVX-512' if lvl == 4 else 'x86-64-v3'}): {n}")
    # a dispatch stub whose kernel set lacks the function only shows when the module is loaded
    nm = subprocess.run(["nm", "-u", "-C", path], capture_output=True, text=True, check=True).stdout
    undefined = [line.split(None, 1)[1] for line in nm.splitlines()
                 if line.split(None, 1)[0] == "U" and "tolvex" in line]
    for n in undefined:
        print(f"UNDEFINED: {n}")
    if undefined:
        print(f"{len(undefined)} functions of the module are referenced but not built")
        return 1
    if offenders:
        print(f"{len(offenders)} functions outside the dispatched kernels use instructions above x86-64-v2")
        return 1
    print("ok: instructions above x86-64-v2 appear only inside the dispatched kernels")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
