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
