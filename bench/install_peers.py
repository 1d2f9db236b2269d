"""Installs the peer libraries of the benchmarks (the `bench` extra of pyproject.toml) into this interpreter's
environment, one at a time, and says which could not be installed. The benchmarks skip what is missing, so
a peer that fails to install is reported, not fatal.

    python bench/install_peers.py
"""
import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def bench_extra():
    text = PYPROJECT.read_text()
    try:
        import tomllib
        return tomllib.loads(text)["project"]["optional-dependencies"]["bench"]
    except ImportError:  # before Python 3.11: the extra is one line of the file
        return ast.literal_eval(re.search(r"^bench\s*=\s*(\[.*\])\s*$", text, re.M).group(1))


def installed(requirement):
    name = re.split(r"[<>=!~\[; ]", requirement, maxsplit=1)[0]
    try:
        importlib.metadata.version(name)
        return True
    except importlib.metadata.PackageNotFoundError:
        return False


def main():
    wanted = bench_extra()
    missing = [r for r in wanted if not installed(r)]
    failed = []
    for req in missing:
        print(f"--- installing benchmark peer {req}", flush=True)
        if subprocess.call([sys.executable, "-m", "pip", "--disable-pip-version-check", "install", req]) != 0:
            failed.append(req)
    have = [r for r in wanted if r not in failed]
    print(f"benchmark peers installed: {', '.join(have) or 'none'}")
    if failed:
        print(f"could not be installed (the comparisons that need them are skipped): {', '.join(failed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
