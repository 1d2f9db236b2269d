"""The examples run from a checkout, with the data folder and without it."""
import os
import subprocess
import sys

import pytest
from conftest import ROOT, import_or_skip


def run_example(name, *args, data=None):
    env = dict(os.environ)
    if data is not None:
        env["TOLVEX_DATA"] = str(data)
    return subprocess.run([sys.executable, str(ROOT / "examples" / name), *args], capture_output=True, text=True,
                          env=env, timeout=300)


def test_recommender_falls_back_to_generated_visits(tmp_path):
    import_or_skip("scipy.sparse")  # the example builds its matrices with it
    r = run_example("recommend.py", "--folds", "2", data=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == (f"skipped: data set anonymous-msweb.data.gz not found in {tmp_path} "
                        "(set TOLVEX_DATA to the folder that holds it)")
    assert lines[1] == "using generated visits instead"
    assert lines[2].startswith("generated visits: 8000 users, 300 items, ")
    assert sum("<- best" in line for line in lines) == 1


def test_recommender_on_the_web_visits(shared_data):
    import_or_skip("scipy.sparse")
    r = run_example("recommend.py", "--folds", "2", data=shared_data)
    assert r.returncode == 0, r.stderr
    # the figures the data folder's README gives for this file
    assert r.stdout.splitlines()[0] == "anonymous-msweb visits: 32711 users, 285 areas, 98654 visits"
    assert "ranking quality at 10 over " in r.stdout


@pytest.mark.parametrize("args, code, first", [
    ((), 0, "generated baskets: 20000 baskets, 200 item ids, min support 0.01 (200 baskets)"),
    (("no-such-file.dat",), 1, "skipped: data set no-such-file.dat not found in {data} "
                               "(set TOLVEX_DATA to the folder that holds it)"),
])
def test_demo_with_and_without_a_data_set(tmp_path, args, code, first):
    r = run_example("demo.py", *args, data=tmp_path)
    assert (r.returncode, r.stderr) == (code, "")
    assert r.stdout.splitlines()[0] == first.format(data=tmp_path)
