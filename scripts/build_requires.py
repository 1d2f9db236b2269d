"""Prints the build requirements of pyproject.toml, one a line, for a build without pip's isolation
(make, the sanitizer build):

    python -m pip install $(python scripts/build_requires.py)
"""
import ast
import re
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def build_requires():
    text = PYPROJECT.read_text()
    try:
        import tomllib
        return tomllib.loads(text)["build-system"]["requires"]
    except ImportError:  # before Python 3.11: the list that follows `requires =` in [build-system]
        section = text.split("[build-system]", 1)[1]
        return ast.literal_eval(re.search(r"^requires\s*=\s*(\[.*?\])", section, re.M | re.S).group(1))


if __name__ == "__main__":
    print("\n".join(build_requires()))
