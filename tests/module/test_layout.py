"""The source tree keeps its layers: runtime uses nothing above it, algorithm code never sees Python,
and only the bindings files reach the frame."""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

# what each subsystem's code may include, besides itself and the standard and third-party headers
MAY_USE = {
    "runtime": set(),
    "module": {"runtime"},
    "mining": {"runtime"},
    "recommend": {"runtime"},
    "embed": {"runtime"},
    "evaluate": {"runtime", "recommend"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def sources():
    if not SRC.is_dir():
        pytest.skip("source tree not beside the tests")
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))


def test_every_source_sits_in_a_known_subsystem():
    assert {p.relative_to(SRC).parts[0] for p in sources()} <= set(MAY_USE)


def test_includes_follow_the_layers():
    wrong = []
    for path in sources():
        group = path.relative_to(SRC).parts[0]
        is_binding = path.name.startswith("bindings.")
        for inc in INCLUDE.findall(path.read_text()):
            top = inc.split("/")[0]
            if inc == "Python.h" or inc.startswith("numpy/"):
                if group != "module":
                    wrong.append(f"{path.relative_to(SRC)}: {inc}")
            elif "/" in inc and top in MAY_USE and top != group:
                if not (top in MAY_USE[group] or (is_binding and top == "module")):
                    wrong.append(f"{path.relative_to(SRC)}: {inc}")
    assert wrong == []
