"""Class objects: how a class looks from Python, its instances, the receiver check and the borrow counter."""
import gc
import inspect
import sys
import weakref

import numpy as np
import pytest

import _tolvex
from conftest import fresh_module

FPMiner = _tolvex.FPMiner
METHODS = {
    "add_chunk": "($self, txn_ids, item_ids)",
    "mine_fpgrowth": "($self, min_support, max_len)",
    "mine_eclat": "($self, min_support, max_len)",
    "mine_negfin": "($self, min_support, max_len)",
    "reset": "($self)",
}
PROPERTIES = ["n_rows", "n_items", "n_transactions", "max_ram_mb"]


def test_class_object_signature_module_and_doc():
    assert str(inspect.signature(FPMiner)) == "(n_items, max_ram_mb=None, hint_n_transactions=None)"
    assert FPMiner.__text_signature__ == "(n_items, max_ram_mb=None, hint_n_transactions=None)"
    assert FPMiner.__doc__ in ("", None)
    assert FPMiner.__module__ == "builtins"
    assert FPMiner.__name__ == FPMiner.__qualname__ == "FPMiner"
    assert FPMiner.__mro__ == (FPMiner, object)
    assert isinstance(FPMiner, type) and not FPMiner.__flags__ & (1 << 10)  # not a base type


def test_members_and_their_docstrings():
    for name, sig in METHODS.items():
        if name not in FPMiner.__dict__:
            continue  # a miner that is not built yet
        meth = FPMiner.__dict__[name]
        assert meth.__text_signature__ == sig
        assert meth.__doc__ in ("", None)
    for name in PROPERTIES:
        prop = FPMiner.__dict__[name]
        assert type(prop).__name__ == "getset_descriptor"
        assert prop.__doc__ is None


def test_instances_take_no_new_attributes_and_properties_are_read_only():
    m = FPMiner(3)
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
        with pytest.raises(AttributeError):
            delattr(m, name)
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(m)
    assert not gc.is_tracked(m)
    assert m.n_rows == 0


def test_not_subclassable():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (FPMiner,), {})


@pytest.mark.parametrize("call", [
    lambda: FPMiner.mine_fpgrowth(5, 0.5, None),
    lambda: FPMiner.add_chunk([], np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int32)),
    lambda: FPMiner.reset(object()),
    lambda: FPMiner.__dict__["n_rows"].__get__(3.5),
])
def test_wrong_receiver_is_a_type_error(call):
    # the interpreter's own descriptor check may answer before the class's check; both are TypeErrors
    # naming the type that was given and FPMiner
    with pytest.raises(TypeError, match="FPMiner") as ei:
        call()
    assert any(t in str(ei.value) for t in ("'int'", "'list'", "'object'", "'float'"))


class Hook:
    def __init__(self, fn):
        self.fn = fn

    def __float__(self):
        self.fn()
        return 0.0


def chunk(t, v):
    return np.asarray(t, dtype=np.int64), np.asarray(v, dtype=np.int32)


def test_two_shared_borrows_at_once_and_exclusive_refused_until_both_end():
    m = FPMiner(3)
    m.add_chunk(*chunk([1], [1]))
    seen = []

    def innermost():  # two shared borrows are outstanding here (two mining calls converting min_support)
        seen.append(m.n_rows)  # a third, shared, is fine
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            m.add_chunk(*chunk([2], [2]))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            m.reset()

    def middle():
        seen.append(m.mine_fpgrowth(Hook(innermost), None))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):  # the outer one is still held
            m.reset()

    assert m.mine_fpgrowth(Hook(middle), None) == (1, [1], [0, 1], [1])
    assert seen == [1, (1, [1], [0, 1], [1])]
    m.add_chunk(*chunk([2], [2]))  # both given back
    assert m.n_transactions == 2


def test_borrows_given_back_on_errors():
    m = FPMiner(3)

    def boom():
        raise ZeroDivisionError("x")

    with pytest.raises(ZeroDivisionError):
        m.mine_fpgrowth(Hook(boom), None)
    with pytest.raises(ValueError):
        m.add_chunk(*chunk([1, 2], [1]))
    m.add_chunk(*chunk([1], [1]))
    m.reset()


def test_instances_give_back_their_reference_to_the_class():
    before = sys.getrefcount(FPMiner)
    ms = [FPMiner(3) for _ in range(100)]
    for m in ms:
        m.add_chunk(*chunk([1, 2], [0, 1]))
    del ms, m
    assert sys.getrefcount(FPMiner) == before


def test_second_execution_shares_the_class_object():
    mod2 = fresh_module()
    assert mod2.FPMiner is FPMiner
    assert mod2.__all__.index("FPMiner") == _tolvex.__all__.index("FPMiner")
    m = mod2.FPMiner(2)
    assert isinstance(m, FPMiner)
