"""Source text shared by the child processes of the runtime tests."""

# same(a, b): results equal bit for bit (arrays by shape and content, NaN equal to NaN), nested in
# tuples and lists
SAME = """
import numpy as np

def same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    return a == b
"""

# thread_ticks(th): the cpu time a running thread has used so far, in clock ticks (None once it ended).
# wait_inside(*threads): returns once each thread has spent a tenth of a second of cpu time, so that
# it is inside the work of the call it was started on, however long the machine took to get it there;
# raises when a thread ended before that, or did not get there within a minute (a call that never
# runs, or waits, fails its test at once instead of holding it until the test's own timeout)
INSIDE = """
import os, time

def thread_ticks(th):
    try:
        with open(f"/proc/self/task/{th.native_id}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])

def wait_inside(*threads, deadline=60):
    need = os.sysconf("SC_CLK_TCK") // 10
    give_up = time.monotonic() + deadline
    for th in threads:
        while True:
            used = thread_ticks(th)
            if used is not None and used >= need:
                break
            if used is None or not th.is_alive():
                raise RuntimeError(f"wait_inside: {th.name} ended before it used {need} ticks of cpu time")
            if time.monotonic() > give_up:
                raise RuntimeError(f"wait_inside: {th.name} used {used} ticks of cpu time in {deadline} s, "
                                   f"not {need}: its call does not run")
            time.sleep(0.01)
"""
