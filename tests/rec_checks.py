"""Helpers shared by the recommender and evaluation tests."""
import pytest


def panics(fn, *args, **kw):
    """Calls fn expecting the module's panic exception (a BaseException, not an Exception); returns
    its message."""
    with pytest.raises(BaseException) as ei:
        fn(*args, **kw)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)
