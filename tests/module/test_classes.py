"""Class objects: how a class looks from Python, its instances, the receiver check and the borrow counter."""
import gc
import inspect
import sys
import weakref

import numpy as np
import pytest

import _tolvex
from conftest import PYPY, fresh_module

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
    for name in METHODS:
        if name not in FPMiner.__dict__:
            continue  # a miner that is not built yet
        meth = FPMiner.__dict__[name]
        if PYPY and type(meth).__name__ == "function":
            # on PyPy a method whose result is a tuple is a Python function around the C method
            assert meth.__name__ == name and meth.__doc__ == meth.__wrapped__.__doc__
            meth = meth.__wrapped__
        assert type(meth).__name__ == "method_descriptor"
        assert meth.__doc__ in ("", None)
    for name in PROPERTIES:
        prop = FPMiner.__dict__[name]
        assert type(prop).__name__ == "getset_descriptor"
        assert prop.__doc__ is None


METHOD_SIGNATURES = [(FPMiner, name, sig) for name, sig in METHODS.items()] + [
    (_tolvex.AnnIndex, "kneighbors", "($self, queries, n_neighbors, search_k=None)"),
    (_tolvex.VemoIncrementalPCA, "partial_fit", "($self, data)"),
]


@pytest.mark.skipif(PYPY, reason="PyPy's method descriptors of C classes keep neither docstring nor text signature")
@pytest.mark.parametrize("cls, name, sig", METHOD_SIGNATURES, ids=lambda v: getattr(v, "__name__", None))
def test_method_text_signatures(cls, name, sig):
    if name not in cls.__dict__:
        pytest.skip(f"{name} is not built yet")
    meth = cls.__dict__[name]
    assert meth.__text_signature__ == sig
    assert str(inspect.signature(meth)) == sig.replace("($self", "(self, /")


def test_instances_take_no_new_attributes_and_properties_are_read_only():
    m = FPMiner(3)
    for name in PROPERTIES:
        with pytest.raises(AttributeError, match=f"^attribute '{name}' of 'builtins.FPMiner' objects is not writable$"):
            setattr(m, name, 1)
        with pytest.raises(AttributeError, match=f"^attribute '{name}' of 'builtins.FPMiner' objects is not writable$"):
            delattr(m, name)
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")
    assert m.n_rows == 0


@pytest.mark.skipif(PYPY, reason="PyPy gives every object a weak-reference slot and tracks no objects one by one")
def test_instances_take_no_weak_references_and_are_not_collector_tracked():
    m = FPMiner(3)
    with pytest.raises(TypeError):
        weakref.ref(m)
    assert not gc.is_tracked(m)


def test_not_subclassable():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (FPMiner,), {})


CLASSES = [FPMiner, _tolvex.AnnIndex, _tolvex.VemoIncrementalPCA]


def instance_of(cls):
    if cls is FPMiner:
        return FPMiner(3)
    if cls is _tolvex.AnnIndex:
        return cls(np.zeros((4, 2), np.float32))
    return cls(1, 2)


# PyPy derives from any class and gives every instance a dictionary; there the classes refuse both
# themselves, in the reference interpreter's words.
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_refuse_subclasses_and_new_attributes(cls):
    name = f"builtins.{cls.__name__}"
    with pytest.raises(TypeError, match=f"^type '{name}' is not an acceptable base type$"):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Sub(cls):
            pass
    obj = instance_of(cls)
    # Setting or deleting an attribute that an instance cannot hold: CPython 3.13 says why at the end of
    # its message; earlier versions and PyPy end it with the attribute's name. Reading __dict__ reads
    # the same everywhere.
    why = " and no __dict__ for setting new attributes" if sys.version_info >= (3, 13) and not PYPY else ""
    for change, attr, tail in ((lambda: setattr(obj, "extra", 1), "extra", why),
                               (lambda: delattr(obj, "extra"), "extra", why),
                               (lambda: obj.__dict__, "__dict__", "")):
        with pytest.raises(AttributeError, match=f"^'{name}' object has no attribute '{attr}'{tail}$"):
            change()
    with pytest.raises(TypeError):
        vars(obj)
    method = next(n for n, v in vars(cls).items() if type(v).__name__ in ("method_descriptor", "function") and n[0] != "_")
    with pytest.raises(AttributeError, match=f"^'{name}' object attribute '{method}' is read-only$"):
        setattr(obj, method, 1)
    with pytest.raises(AttributeError, match=f"^'{name}' object attribute '__doc__' is read-only$"):
        obj.__doc__ = "x"
    with pytest.raises(TypeError):
        obj.__class__ = int
    assert not hasattr(obj, "extra") and type(obj) is cls


@pytest.mark.parametrize("call", [
    lambda: FPMiner.mine_fpgrowth(5, 0.5, None),
    lambda: FPMiner.add_chunk([], np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int32)),
    lambda: FPMiner.reset(object()),
    lambda: FPMiner.__dict__["n_rows"].__get__(3.5),
])
def test_wrong_receiver_is_a_type_error(call):
    # the interpreter's own descriptor check may answer before the class's check; both are TypeErrors
    # naming the type that was given, and all but PyPy's check of property receivers (which reads
    # "'?' object expected, got 'float' instead") name FPMiner as well
    with pytest.raises(TypeError) as ei:
        call()
    assert any(t in str(ei.value) for t in ("'int'", "'list'", "'object'", "'float'"))
    assert "FPMiner" in str(ei.value) or (PYPY and str(ei.value).startswith("'?' object expected"))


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


@pytest.mark.skipif(PYPY, reason="PyPy has no sys.getrefcount: the class's C-level count cannot be read from Python")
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
