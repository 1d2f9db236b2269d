"""The memory watch's record of the module's live large blocks, end to end in a memory cgroup: what
it counts as not yet taken (a block's bytes asked for whose pages are not resident) must hide no room
from a request. The record on its own is driven by tests/runtime/memory_watch_check.cpp."""
import json
import sys

import pytest

from test_memory_limits import RACE_PROLOGUE, no_watch_here, run_in_cgroup

# The largest result let through, found by halving in steps of `step` MiB (each try touches what it
# gets); the room the cgroup leaves bounds it.
LARGEST = r"""
def collect():  # PyPy frees a NumPy array at the second collection after its last reference goes
    gc.collect()
    gc.collect()

def largest(step):
    lo, hi = 0, (limit - int((cgroup / files[1]).read_text())) // MiB // step + 1  # lo fits, hi does not
    while hi - lo > 1:
        mid = (lo + hi) // 2
        note_machine()
        try:
            r = result(mid * step)
        except MemoryError:
            hi = mid
            continue
        del r
        collect()
        lo = mid
    note_machine()
    return lo * step
"""

# A child forked while another thread's call fills a large block (ALS's user factors, 854 MiB, zeroed
# and set up by the call: "during", once it is filled for 32 MiB), or before that call ("before"). The parent's call ends and its
# result is freed; then the child finds the largest result it is let through, and tells its resident
# memory then (the pages the parent had filled when it forked stay the child's).
FORK_CHILD = RACE_PROLOGUE + LARGEST + r"""
import os
limit = int((cgroup / files[0]).read_text())
nu = 3_500_000
ip, ix, dv = np.zeros(nu + 1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32)
t.als_fit_implicit(ip[:1001], ix, dv, 1000, 100, 64, 0.1, 1.0, 0, 0, False), result(1)  # the first calls' set-up
collect()
done_r, done_w = os.pipe()
out_r, out_w = os.pipe()

def fork():
    pid = os.fork()
    if pid == 0:
        os.close(done_w)
        os.read(done_r, 1)  # the parent's call has ended and its result is freed
        seen = [largest(16), status("VmRSS") // MiB, short]
        os.write(out_w, json.dumps(seen).encode())
        os._exit(0)
    return pid

def call():
    global y
    y = t.als_fit_implicit(ip, ix, dv, nu, 100, 64, 0.1, 1.0, 0, 0, False)

y = None
start = status("VmRSS")
caller = threading.Thread(target=call)
at_fork = 0
if sys.argv[2] == "before":
    pid = fork()
caller.start()
if sys.argv[2] == "during":
    while status("VmRSS") < start + 32 * MiB:  # the call's block is allocated, and being filled
        time.sleep(0.0005)
    at_fork = status("VmRSS") - start
    pid = fork()
caller.join()
filled = status("VmRSS") >= start + 800 * MiB  # the call had its block filled by the end
y = None
collect()
os.write(done_w, b"x")
os.close(out_w)
seen = json.loads(os.read(out_r, 1 << 16).decode())
_, code = os.waitpid(pid, 0)
print(json.dumps([seen, filled, at_fork // MiB, code]))
"""


def test_a_child_forked_during_a_call_is_let_through_what_one_forked_before_it_is():
    no_watch_here()
    seen = {}
    for when in ("before", "during"):
        rc, out, err, _, kills = run_in_cgroup(2 << 30, FORK_CHILD, when, threads=2)
        assert (rc, kills) == (0, 0), err[-3000:]
        (largest, rss, short), filled, at_fork, code = json.loads(out)
        assert filled and code == 0 and at_fork < 600, out  # (forked while most of the block was untouched)
        seen[when] = largest, rss, short
    (before, rss_before, short_before), (during, rss_during, short_during) = seen["before"], seen["during"]
    # what the parent had filled when it forked stays the child's, and leaves that much less room
    held = before - during <= max(rss_during - rss_before, 0) + 32
    if not held and (short_before or short_during):
        pytest.skip(f"the machine's memory fell below what the cgroup left: it bounded the watch ({seen})")
    assert held, seen


# Results whose bytes do not fill the allocator's block: 200 results of 1,025 rows of 4 KiB (4 MiB
# and 4 KiB each, in blocks mimalloc makes larger) kept, against 200 of 1,024 rows (4 MiB exactly);
# then the largest result let through.
TAILS_CHILD = RACE_PROLOGUE + LARGEST + r"""
limit = int((cgroup / files[0]).read_text())
rows = int(sys.argv[2])
kept = [t.pca_transform(np.ones((rows, 0), np.float32), np.zeros(0, np.float32), np.ones((1024, 0), np.float32))
        for _ in range(200)]
print(json.dumps([largest(4), short]))
"""


def test_the_bytes_the_allocator_adds_to_a_kept_result_hide_no_room():
    no_watch_here()
    seen = {}
    for rows in (1024, 1025):
        rc, out, err, _, kills = run_in_cgroup(2 << 30, TAILS_CHILD, str(rows), threads=1)
        assert (rc, kills) == (0, 0), err[-3000:]
        seen[rows] = json.loads(out)
    (exact, short_exact), (tails, short_tails) = seen[1024], seen[1025]
    # the tails' 200 pages take 1 MiB more; two steps of the search for the rest
    held = abs(exact - tails) <= 8
    if not held and (short_exact or short_tails):
        pytest.skip(f"the machine's memory fell below what the cgroup left: it bounded the watch ({seen})")
    assert held, seen
