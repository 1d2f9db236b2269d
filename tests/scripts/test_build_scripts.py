"""What the build's helper scripts decide: which compilers make builds with (scripts/find_cxx.sh), and
the metadata that stands in for building mimalloc's package when pip downloads it."""
import os
import runpy
import shutil
import subprocess
import types

import pytest
from conftest import ROOT

FIND_CXX = ROOT / "scripts" / "find_cxx.sh"
# what find_cxx.sh runs besides its compilers and bash's builtins
TOOLS = ("bash", "mktemp", "rm", "sed", "sort", "head", "ls", "dirname")

# compilers on PATH: name -> (version, passes cmake/cxx_check.cpp); CXX from the environment or None;
# what find_cxx.sh prints, or None where it refuses (exit 1, its reason naming the words listed)
CASES = {
    "the default builds": (
        {"c++": ("12.2.0", True), "cc": ("12.2.0", True), "g++-14": ("14.2.0", True), "gcc-14": ("14.2.0", True)},
        None, "", ()),
    "an old default, the newest that builds": (
        {"c++": ("11.4.0", False), "cc": ("11.4.0", True), "g++-12": ("12.3.0", True), "gcc-12": ("12.3.0", True),
         "g++-13": ("13.1.0", True), "gcc-13": ("13.1.0", True)},
        None, "export CC=gcc-13 CXX=g++-13", ()),
    "a g++-N without its gcc-N is passed over": (
        {"c++": ("11.4.0", False), "cc": ("11.4.0", True), "g++-12": ("12.3.0", True), "gcc-12": ("12.3.0", True),
         "g++-13": ("13.1.0", True)},
        None, "export CC=gcc-12 CXX=g++-12", ()),
    "CXX is used as given": (
        {"c++": ("11.4.0", False), "cc": ("11.4.0", True), "g++-13": ("13.1.0", True), "gcc-13": ("13.1.0", True)},
        "g++-13", "", ()),
    "CXX that cannot is refused, not replaced": (
        {"c++": ("12.2.0", True), "cc": ("12.2.0", True), "g++-10": ("10.2.1", False)},
        "g++-10", None, ("CXX=g++-10",)),
    "none builds": (
        {"c++": ("10.2.1", False), "cc": ("10.2.1", True), "g++-10": ("10.2.1", False), "gcc-10": ("10.2.1", True)},
        None, None, ("c++ (10.2.1)", "g++-10 (10.2.1)", "GCC 12")),
    "no compiler at all": ({}, None, None, ("no C++ compiler here",)),
}


def fake_compiler(path, version, passes):
    path.write_text(f"""#!/bin/sh
case "$1" in -dumpfullversion) echo {version}; exit 0 ;; esac
exit {0 if passes else 1}
""")
    path.chmod(0o755)


@pytest.mark.parametrize("case", list(CASES))
def test_find_cxx_chooses_the_compilers_make_builds_with(case, tmp_path):
    compilers, cxx, printed, reason_words = CASES[case]
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        os.symlink(shutil.which(tool), bin_dir / tool)
    for name, (version, passes) in compilers.items():
        fake_compiler(bin_dir / name, version, passes)
    env = {"PATH": str(bin_dir), "HOME": str(tmp_path), "TMPDIR": str(tmp_path)}
    if cxx:
        env["CXX"] = cxx
    run = subprocess.run([str(bin_dir / "bash"), str(FIND_CXX)], env=env, capture_output=True, text=True)
    if printed is None:
        assert run.returncode == 1
        for word in reason_words:
            assert word in run.stderr
    else:
        assert (run.returncode, run.stdout.strip()) == (0, printed), run.stderr


def test_the_stand_in_backend_gives_pip_the_archives_name_and_version_and_builds_nothing(tmp_path, monkeypatch):
    # the backend's functions, as pip finds them when it puts cmake/ first on PYTHONPATH
    backend = types.SimpleNamespace(**runpy.run_path(str(ROOT / "cmake" / "sdist_metadata.py")))
    source = tmp_path / "cmeel_mimalloc-3.4.3"
    source.mkdir()
    (source / "PKG-INFO").write_text("Metadata-Version: 2.4\nName: cmeel-mimalloc\nVersion: 3.4.3\n"
                                     "Requires-Python: >= 3.10\nRequires-Dist: cmeel\n\n# the description\n")
    monkeypatch.chdir(source)  # pip calls the hooks in the unpacked archive
    out = tmp_path / "metadata"
    out.mkdir()
    dist_info = backend.prepare_metadata_for_build_wheel(str(out))
    assert dist_info == "cmeel_mimalloc-3.4.3.dist-info"
    fields = dict(line.split(": ", 1) for line in (out / dist_info / "METADATA").read_text().splitlines())
    assert (fields["Name"], fields["Version"]) == ("cmeel-mimalloc", "3.4.3")
    assert "Requires-Dist" not in fields  # nothing more for pip to fetch
    with pytest.raises(RuntimeError):
        backend.build_wheel(str(tmp_path))
