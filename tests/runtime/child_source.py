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

# wait_inside(*threads): returns once each thread has spent a tenth of a second of cpu time, so that
# it is inside the work of the call it was started on, however long the machine took to get it there
INSIDE = """
import os, time

def wait_inside(*threads):
    def ticks(th):
        with open(f"/proc/self/task/{th.native_id}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    for th in threads:
        while ticks(th) < os.sysconf("SC_CLK_TCK") // 10:
            time.sleep(0.01)
"""
