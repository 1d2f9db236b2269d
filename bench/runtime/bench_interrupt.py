"""How long Ctrl-C takes to stop a call: for every stoppable entry point (the cases of
tests/runtime/test_interrupt.py, each a call long by its work), the seconds from SIGINT to
KeyboardInterrupt in a child process, on each interpreter (CPython and PyPy), at TOLVEX_NUM_THREADS 1
and 8, with the call alone and beside two other threads of the child inside long calls of the module
that gave up the interpreter lock (an ALS and a BPR fit on the same pool). Every repeat is a new
child; SIGINT is sent --delay seconds into the long call (by default when the test sends it: 0.3 s).

    python bench/runtime/bench_interrupt.py [--quick] [--repeats 5] [--delay 0.3] [--threads 1 8]
                                            [--only als fpgrowth] [--python .venv/bin/python ...]
    python bench/runtime/bench_interrupt.py --delay 3 --repeats 1     # is every call still running 3 s in?

The interpreters default to .venv/bin/python and .venv-pypy3/bin/python of the checkout, those that
exist (one that cannot import the module is skipped with one line). --quick: one repeat, and only the
call of each family that the test runs beside busy threads.

One row per entry point, by family; one column per interpreter x thread count (T=1, T=8) x alone /
busy. A cell is "p50 / max" over the repeats, in seconds; the target is 1 s (the test holds every call
to 2 s). "short 6.2": the long call ended by itself 6.2 s in, before SIGINT was due (too short for
that delay). "fail": a child failed, or went on for 30 s after SIGINT; "*" after a cell: the small
call after the interruption gave another result than before it. The reasons follow the table.
"""
import argparse
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(CHECKOUT / "tests"))
sys.path.insert(0, str(CHECKOUT / "tests" / "runtime"))
from benchkit import QUICK  # noqa: E402
from test_interrupt import BESIDE_BUSY, CASES, DELAY, FAMILIES, EndedEarly, interrupt_child  # noqa: E402

MODES = ("alone", "busy")


def interpreters(paths):
    """(label, path) of the interpreters that can import the module."""
    if not paths:
        paths = [p for p in (CHECKOUT / ".venv/bin/python", CHECKOUT / ".venv-pypy3/bin/python") if p.exists()]
        paths = [str(p) for p in paths] or [sys.executable]
    out = []
    for path in paths:
        r = subprocess.run([path, "-c", "import sys, _tolvex; print(sys.implementation.name)"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            last = (r.stderr.strip().splitlines() or ["no message"])[-1]
            print(f"skipped: {path} cannot import _tolvex ({last})", flush=True)
            continue
        label = {"cpython": "CPython", "pypy": "PyPy"}.get(r.stdout.strip(), r.stdout.strip())
        if any(label == seen for seen, _ in out):
            label = f"{label}#{len(out) + 1}"
        out.append((label, path))
    return out


def cell(name, python, threads, busy, repeats, delay, notes, where):
    """The cell text of one entry point under one setting."""
    took, differs = [], False
    for _ in range(repeats):
        try:
            seconds, verdict = interrupt_child(name, threads, busy=busy, delay=delay, python=python)
        except EndedEarly as e:
            notes.append(f"{name} {where}: {e}")
            return f"short {e.ran:.1f}"
        except AssertionError as e:
            notes.append(f"{name} {where}: {str(e).strip()[-800:]}")
            return "fail"
        took.append(seconds)
        if verdict != "same":
            differs = True
            notes.append(f"{name} {where}: the small call after the interruption gave {verdict!r}")
    return f"{statistics.median(took):.3f} / {max(took):.3f}" + ("*" if differs else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", nargs="+", help="interpreters to run the children on")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--repeats", type=int, default=1 if QUICK else 5)
    ap.add_argument("--delay", type=float, default=DELAY,
                    help=f"seconds into the long call before SIGINT (default: {DELAY:g}, as the test)")
    ap.add_argument("--only", nargs="+", metavar="NAME", choices=list(CASES))
    args = ap.parse_args()
    names = args.only or (list(BESIDE_BUSY.values()) if QUICK else list(CASES))
    family = {name: fam for fam, cases in FAMILIES.items() for name in cases}
    names.sort(key=lambda n: list(CASES).index(n))
    pythons = interpreters(args.python)
    if not pythons:
        return 1
    columns = [(label, python, threads, mode) for label, python in pythons for threads in args.threads
               for mode in MODES]

    rows, notes = {}, []
    for name in names:
        rows[name] = []
        for label, python, threads, mode in columns:
            where = f"{label} T={threads} {mode}"
            text = cell(name, python, threads, mode == "busy", args.repeats, args.delay, notes, where)
            rows[name].append(text)
            print(f"  {name} {where}: {text}", file=sys.stderr, flush=True)

    w = max(len(n) for n in names + ["entry point"]) + 2
    wf = max(len(f) for f in [family[n] for n in names] + ["family"]) + 2
    wc = 16
    print(f"\nseconds from SIGINT to KeyboardInterrupt, p50 / max of {args.repeats}, SIGINT {args.delay:g} s into "
          f"the long call; {', '.join(f'{label} = {python}' for label, python in pythons)}")
    groups = [f"{label} T={threads}" for label, _, threads, mode in columns if mode == MODES[0]]
    lines = [f"{'':<{wf + w}}" + "".join(f"{g:<{wc * len(MODES)}}" for g in groups),
             f"{'family':<{wf}}{'entry point':<{w}}" + "".join(f"{m:<{wc}}" for _ in groups for m in MODES)]
    lines += [f"{family[n]:<{wf}}{n:<{w}}" + "".join(f"{c:<{wc}}" for c in rows[n]) for n in names]
    print("\n".join(line.rstrip() for line in lines))
    if notes:
        print("\nnotes:")
        for n in notes:
            print(f"  {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
