"""The memory watch's due points and its record of the large blocks let through, on their own:
memory_watch_check.cpp drives them with readings, commits, pages and a clock of its own, from several
threads, and prints what it saw. The module's tests under real memory limits are in
tests/module/test_memory_limits.py."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    """The compiled driver (with the compiler the build chooses), or a skip where there is none."""
    # (without the sanitizer's runtime that `make asan` preloads into the tests' children: the driver
    # and the compiler are not built with it)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    cxx_env = subprocess.run(["bash", str(ROOT / "scripts" / "find_cxx.sh")], capture_output=True, text=True, env=env)
    for word in cxx_env.stdout.split():
        name, _, value = word.partition("=")
        if name in ("CC", "CXX"):
            env[name] = value
    cxx = env.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx_env.returncode != 0 or not cxx:
        pytest.skip("no C++20 compiler here")
    out = tmp_path_factory.mktemp("watch") / "memory_watch_check"
    r = subprocess.run([*cxx.split(), "-std=c++20", "-O2", "-pthread", f"-I{ROOT / 'src'}",
                        str(ROOT / "tests" / "runtime" / "memory_watch_check.cpp"), "-o", str(out)],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr[-3000:]

    def run(scenario):
        r = subprocess.run([str(out), scenario], capture_output=True, text=True, timeout=120, env=env)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    return run


@pytest.mark.parametrize("scenario", ["refused-absurd", "refused-large"])
def test_a_refusal_beside_other_threads_leaves_the_watch_refusing(check, scenario):
    # an absurd request (or one of 8 GiB against 1 GiB left) is refused while seven threads hand on
    # and wait for the reading; their requests fit and pass, the due point stays within an interval
    # of the total, and the same request is refused again
    seen = check(scenario)
    assert seen["refused"] and seen["refused_again"], seen
    assert seen["passed"] == 7 and seen["bounded"], seen
    assert seen["due_ahead_mib"] <= 128, seen  # an eighth of the 1 GiB left, less the reserve


def test_refusals_among_many_threads_never_let_through_what_does_not_fit(check):
    assert check("load") == {"wrong": 0, "bounded": True}


def test_what_fits_passes_with_little_memory_left(check):
    # 40 MiB left, 8 MiB kept: every small request and one of 31 MiB pass, one of 33 MiB does not; a
    # small request (16, 1000 and 1024 bytes) passes with the 64 KiB page it opens beside the reserve,
    # and is refused with a byte less (counted as nothing, it would pass)
    assert check("fits") == {"small_refused": 0, "fits": True, "too_big_refused": True, "page_passed": 3,
                             "below_page_refused": 3}


def test_one_reading_serves_the_threads_that_wait_for_it(check):
    # eight threads at a due point make one reading between them; a hundred hand-ons below the next
    # due point make none; the reading lapses with time and when a call starts
    assert check("readings") == {"piled": 1, "below": 0, "lapsed": 1, "called": 1}


def test_memory_handed_out_again_spaces_the_readings_out_within_bounds(check):
    # 1 GiB left, 8 MiB kept: an eighth is 126 MiB; while the allocator takes nothing more, four
    # times that (half of what is left); once it grows with the total, an eighth again
    assert check("churn") == {"first": 126, "churning": 507, "growing": 126}


def test_refused_calls_leave_nothing_behind(check):
    # 20 calls, each letting through 512 MiB in blocks three quarters touched (half of them kept by the
    # allocator until the refusal gives them back) and then refused 944 MiB, in 1000 MiB with 32 MiB
    # kept: every refusal reports the same memory available, and a request that fits with 60 MiB
    # beyond the reserve passes after them
    seen = check("refusals-then-fit")
    assert seen["refused"] == 20 and seen["fits"], seen
    assert seen["last_left_mib"] == seen["first_left_mib"], seen


def test_requests_let_through_together_are_judged_together(check):
    # 600 MiB and 600 MiB in 1000 MiB: the second is refused while the first is let through but not yet
    # allocated, allocated but untouched, and half touched; it passes once the first is freed, and in a
    # forked child (where nothing is in flight). A first request let through below the due point (no
    # reading) counts too. Two threads racing: one passes.
    seen = check("together")
    assert seen["second"] == ["refused", "refused", "refused", "passed", "passed", "refused"], seen
    assert (seen["racing_both"], seen["racing_none"]) == (0, 0), seen


def test_the_interval_after_a_large_request_or_a_refusal_is_an_eighth(check):
    # the allocator takes what is let through, so no churn: after 500 MiB let through of 1000 MiB (2 MiB
    # untouched, 8 MiB kept) the next reading is an eighth of the 490 MiB above the reserve away, not
    # four times that; after five 10 MiB requests below the due point and a refused 900 MiB, with 150 MiB
    # taken by another process, an eighth of the 290 MiB left above the reserve
    assert check("intervals") == {"after_large": 61, "below": 5, "refused": True, "after_refusal": 36}


def test_another_process_takes_from_the_room_not_from_the_blocks(check):
    # 600 MiB let through and untouched, then another process takes 500 of the 1200 MiB: a 300 MiB
    # request is refused, also once the 600 MiB are touched; it passes once the other process is gone
    assert check("beside-others") == {"refused": True, "refused_once_touched": True, "passes_once_gone": True,
                                      "unseen_mib": 0}


def test_what_the_caller_does_with_its_memory_moves_the_room_alone(check):
    # in 2000 MiB beside a 300 MiB result: a 400 MiB block filled in halves while the caller frees a
    # 400 MiB array counts 400, 200, then 0 MiB unseen, and leaves the same memory available as with the
    # array freed before; a 1465 MiB block untouched while the caller touches 300 MiB keeps counting
    # whole, and a 500 MiB request is refused
    assert check("caller-moves") == {"unseen_mib": [400, 200, 0], "left_mib": [1300, 1300],
                                     "refused_beside_caller": True}


def test_a_request_asked_during_a_reading_is_counted(check):
    # 300 MiB asked while another thread's reading is made: it passes, and 700 MiB of 1000 MiB (32 MiB
    # kept) is refused after it, the 300 MiB counted as untouched
    assert check("asked-during-a-reading") == {"passed": True, "then_refused": True, "unseen_mib": 300}


def test_refused_requests_never_make_one_that_fits_fail(check):
    # three threads asking 1 TiB over and over beside one asking 500 MiB of 1000 MiB 20,000 times
    assert check("refused-beside-fits") == {"failed": 0}


def test_the_record_of_live_blocks(check):
    # an address inside a block, not its start, removes nothing; blocks found resident are asked about
    # no more
    assert check("record") == {"outside_mib": 100, "asked_again": 0, "count": 1000}


def test_each_free_removes_its_own_block_whatever_the_order(check):
    # "blocks:untouched MiB" after each of two frees. A (4 MiB) freed, B (2 MiB) handed out inside A's
    # range and freed, B's free reaching the record first: A's entry waits for its own free. B at A's
    # start: B counted while it lives (A's free first), or until A's free arrives (B's first).
    # Then 300,000 steps of an allocator and frees arriving in random order: every live block is
    # counted with its size, and the record holds the live blocks alone whenever no free is on its way.
    seen = check("interleavings")
    assert seen["orders"] == ["1:4", "0:0", "1:2", "0:0", "1:2", "0:0"], seen
    assert seen["wrong"] == 0 and seen["checks"] == 601 and seen["most_live"] > 200, seen


def test_a_forked_child_counts_its_own_threads_blocks_alone(check):
    # 3 blocks of 100 MiB of the forking thread, untouched; forked at a quiet moment, and while another
    # thread holds two untouched blocks of 1000 MiB: the child keeps 3 blocks and counts 300 MiB either
    # way. In the child, a free of the other thread's block removes nothing, a new block at its start
    # is recorded and removed, and a block whose start was handed out again while another thread's
    # free of it was on its way leaves with the child's free.
    assert check("forked") == {"kept": [3, 3], "unseen_mib": [300, 300], "after_other_freed": 3, "with_new": 4,
                               "at_end": 2}


def test_the_bytes_on_resident_pages_count_inside_the_range_only(check):
    # ranges of 1 byte to 40 MiB + 12,345 at a page start and inside a page, with their first, last, a
    # middle or the next query's first page not resident, none resident, and the kernel not telling:
    # the same as a count byte by byte
    assert check("pages") == {"cases": 196, "wrong": 0}
