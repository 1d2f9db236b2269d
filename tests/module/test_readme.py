"""Every Python block of the README runs as written and prints what the README says it prints.

Conventions of the README's code:
- A ```python block runs on its own in a fresh namespace (it imports and builds its own inputs), and the
  blocks also run one after the other in a single namespace.
- `expression   # -> TEXT` states the value of an expression statement as the interactive interpreter
  shows it (its repr); a comment line `# -> TEXT` right below an expression states the value of that
  expression. Runs of white space count as one space.
- A ```text block right after a ```python block is what that block prints.
"""
import ast
import contextlib
import io
import re

import pytest
from conftest import NO_PYPY_BUILD, ROOT, import_or_skip

README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
STATED = re.compile(r"#\s*->\s*(.*?)\s*$")


def python_blocks(text):
    """(line number, code, printed output or None) of every python block of a Markdown text."""
    fences = list(FENCE.finditer(text))
    found = []
    for i, f in enumerate(fences):
        if f.group(1) != "python":
            continue
        printed = None
        following = fences[i + 1] if i + 1 < len(fences) else None
        if following and following.group(1) == "text" and not text[f.end():following.start()].strip():
            printed = following.group(2)
        found.append((text.count("\n", 0, f.start()) + 2, f.group(2), printed))
    return found


def squeeze(text):
    return " ".join(text.split())


def stated_output(lines, stmt):
    """The output stated for a statement: a `# -> ` comment on its last line or alone on the next line."""
    m = STATED.search(lines[stmt.end_lineno - 1])
    if m is None and stmt.end_lineno < len(lines) and lines[stmt.end_lineno].lstrip().startswith("#"):
        m = STATED.search(lines[stmt.end_lineno])
    return m.group(1) if m else None


def run_block(first_line, code, printed, namespace):
    """Runs one block statement by statement; returns the list of differences from what the README states."""
    lines = code.splitlines()
    problems = []
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for stmt in ast.parse(code).body:
            where = f"README line {first_line + stmt.lineno - 1}"
            want = stated_output(lines, stmt)
            if want is None:
                exec(compile(ast.Module([stmt], []), where, "exec"), namespace)
            elif not isinstance(stmt, ast.Expr):
                problems.append(f"{where}: an output is stated on a statement that is not an expression")
            else:
                got = repr(eval(compile(ast.Expression(stmt.value), where, "eval"), namespace))
                if squeeze(got) != squeeze(want):
                    problems.append(f"{where}: the README states {want}, the code gives {got}")
    if printed is not None:
        got_lines = [line.rstrip() for line in out.getvalue().splitlines()]
        want_lines = [line.rstrip() for line in printed.splitlines()]
        if got_lines != want_lines:
            problems.append(f"README line {first_line}: the block prints {got_lines}, the README shows {want_lines}")
    return problems


BLOCKS = python_blocks(README.read_text())


def skip_without_peers(*codes):
    """Skips (saying why) when a block imports a comparison package that is not installed (on PyPy they
    have no build)."""
    for code in codes:
        for node in ast.walk(ast.parse(code)):
            names = [a.name for a in node.names] if isinstance(node, ast.Import) else \
                [node.module] if isinstance(node, ast.ImportFrom) and node.module else []
            for name in names:
                if name.split(".")[0] in NO_PYPY_BUILD:
                    import_or_skip(name)


def test_readme_has_checked_blocks():
    assert len(BLOCKS) >= 10
    assert sum(code.count("# -> ") for _, code, _ in BLOCKS) >= 10
    assert any(printed for _, _, printed in BLOCKS)


@pytest.mark.parametrize("first_line, code, printed", BLOCKS, ids=[f"line{b[0]}" for b in BLOCKS])
def test_block_runs_alone_and_states_its_output(first_line, code, printed):
    skip_without_peers(code)
    assert run_block(first_line, code, printed, {"__name__": "__main__"}) == []


def test_blocks_run_top_to_bottom():
    skip_without_peers(*(code for _, code, _ in BLOCKS))
    namespace = {"__name__": "__main__"}
    problems = []
    for block in BLOCKS:
        problems += run_block(*block, namespace)
    assert problems == []


@pytest.mark.parametrize("change", [
    ("# -> (3, [3], [0, 1], [0])", "# -> (3, [3], [0, 1], [1])"),   # a stated value
    ("# -> 0.20000000298023224", "# -> 0.2"),                       # a stated float, shortened
    ("3 [0]\n", "3 [1]\n"),                                          # a printed line
])
def test_changed_statement_is_caught(change):
    old, new = change
    text = README.read_text()
    assert old in text
    changed = [b for b in python_blocks(text.replace(old, new, 1)) if b not in BLOCKS]
    assert len(changed) == 1
    assert len(run_block(*changed[0], {"__name__": "__main__"})) == 1
