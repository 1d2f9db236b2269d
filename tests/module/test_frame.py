"""The module frame: registration, binding, argument conversion, results, errors."""
import inspect
import itertools
import sys

import numpy as np
import pytest

import _tolvex
from conftest import PYPY, fresh_module

FULL_ORDER = [
    "fpgrowth_from_dense", "fpgrowth_from_csr", "eclat_from_dense", "eclat_from_csr", "fin_from_dense",
    "fin_from_csr", "negfin_from_dense", "negfin_from_csr", "lcm_from_dense", "lcm_from_csr",
    "association_rules_inner", "FPMiner", "als_fit_implicit", "als_recommend_items", "als_recalculate_user",
    "als_recommend_all", "als_recommend_users", "bpr_fit_implicit", "prefixspan_mine_py", "hupm_mine_py",
    "ease_recommend_items", "itemknn_top_k", "itemknn_recommend_items", "fpmc_fit", "fm_fit", "fm_predict",
    "lightgcn_fit", "sasrec_fit", "sasrec_encode", "ndcg_at_k", "precision_at_k", "recall_at_k",
    "hit_rate_at_k", "leave_one_out", "train_test_split", "svd_fit", "svd_recommend_items",
    "svd_recommend_users", "svd_recommend_all", "svdpp_fit", "svdpp_recommend_items", "svdpp_recommend_users",
    "svdpp_recommend_all", "pca_fit", "pca_transform", "pipeline_batch_recommend", "AnnIndex",
    "VemoIncrementalPCA", "nn_descent_build", "pacmap_fit", "cross_validate_als", "cross_validate_generic",
]


def test_all_is_the_fixed_order_of_what_is_built():
    built = [n for n in FULL_ORDER if hasattr(_tolvex, n)]
    assert _tolvex.__all__ == built
    assert "fpgrowth_from_dense" in built
    assert _tolvex.__doc__ == ""
    assert not any(n.lower().startswith("panic") for n in dir(_tolvex))


def test_module_holds_its_functions_and_classes_and_nothing_else():
    for mod in (_tolvex, fresh_module()):
        assert {n for n in dir(mod) if not (n.startswith("__") and n.endswith("__"))} == set(mod.__all__)


def test_function_identity_and_signature():
    f = _tolvex.fpgrowth_from_dense
    assert str(inspect.signature(f)) == "(data, min_count, max_len=None)"
    assert str(inspect.signature(_tolvex.fpgrowth_from_csr)) == "(indptr, indices, n_cols, min_count, max_len=None)"
    assert f.__module__ == "_tolvex"
    assert f.__doc__ in (None, "")


@pytest.mark.skipif(PYPY, reason="PyPy's built-in functions of C modules have no __self__")
def test_functions_are_bound_to_the_module():
    assert all(getattr(_tolvex, n).__self__ is _tolvex for n in _tolvex.__all__
               if not isinstance(getattr(_tolvex, n), type))


def test_second_execution_gives_new_functions_same_order():
    mod2 = fresh_module()
    assert mod2.__all__ == _tolvex.__all__
    assert mod2.fpgrowth_from_dense is not _tolvex.fpgrowth_from_dense
    for name in _tolvex.__all__:
        if isinstance(getattr(_tolvex, name), type):
            assert getattr(mod2, name) is getattr(_tolvex, name)


X = np.array([[1, 1, 0], [1, 0, 1], [1, 0, 0]], dtype=np.uint8)
IP = np.array([0, 2], dtype=np.int32)
IX = np.array([0, 1], dtype=np.int32)


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadIdx:
    def __index__(self):
        raise ZeroDivisionError("boom")


@pytest.mark.parametrize("call, exc, msg", [
    (lambda f: f(X, 2, 3, 4), TypeError, "fpgrowth_from_dense() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda f: f(X, min_count=2, data=X), TypeError, "fpgrowth_from_dense() got multiple values for argument 'data'"),
    (lambda f: f(X, 2, maxlen=3), TypeError,
     "fpgrowth_from_dense() got an unexpected keyword argument 'maxlen'"),
    (lambda f: f(X), TypeError, "fpgrowth_from_dense() missing 1 required positional argument: 'min_count'"),
    (lambda f: f(), TypeError, "fpgrowth_from_dense() missing 2 required positional arguments: 'data' and 'min_count'"),
    (lambda f: f(X.astype(bool), 1), TypeError, "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda f: f(X.astype(np.int8), 1), TypeError, "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda f: f(X[0], 1), TypeError, "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda f: f(X.tolist(), 1), TypeError, "argument 'data': 'list' object is not an instance of 'ndarray'"),
    (lambda f: f(X, 2.0), TypeError, "argument 'min_count': 'float' object cannot be interpreted as an integer"),
    (lambda f: f(X, None), TypeError, "argument 'min_count': 'NoneType' object cannot be interpreted as an integer"),
    (lambda f: f(X, 1, 1.5), TypeError, "argument 'max_len': 'float' object cannot be interpreted as an integer"),
    (lambda f: f(X, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda f: f(X, -2 ** 70), OverflowError, "can't convert negative int to unsigned"),
    (lambda f: f(X, 2 ** 64), OverflowError, "int too big to convert"),
    (lambda f: f(X, Idx(2 ** 70)), OverflowError, "int too big to convert"),
    (lambda f: f(X, BadIdx()), ZeroDivisionError, "boom"),
    (lambda f: f(np.asfortranarray(np.eye(3, dtype=np.uint8)), 1), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda f: f(np.eye(4, dtype=np.uint8)[:, ::2], 1), TypeError, "The given array is not contiguous or is misaligned."),
])
def test_binding_and_conversion_errors(call, exc, msg):
    with pytest.raises(exc) as ei:
        call(_tolvex.fpgrowth_from_dense)
    if msg is not None:
        assert str(ei.value) == msg
    if exc is OverflowError:
        assert "min_count" not in str(ei.value)


class FloatSub(float):
    pass


class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class StrWithFloat(str):
    def __float__(self):
        return 2.5


# The module words these failures itself (PyPy's own conversions word them differently and take
# strings), so both interpreters give the same text. Only CPython 3.9's complex still has a __float__
# of its own, which refuses in its own words.
COMPLEX_REFUSAL = "can't convert complex to float" if sys.version_info < (3, 10) and not PYPY else \
    "must be real number, not complex"


@pytest.mark.parametrize("value, exc, msg", [
    (Floaty("x"), TypeError, "argument 'min_utility': Floaty.__float__ returned non-float (type str)"),
    ("1.5", TypeError, "argument 'min_utility': must be real number, not str"),
    (np.str_("1.5"), TypeError, "argument 'min_utility': must be real number, not numpy.str_"),
    (b"1", TypeError, "argument 'min_utility': must be real number, not bytes"),
    (1j, TypeError, f"argument 'min_utility': {COMPLEX_REFUSAL}"),
    (None, TypeError, "argument 'min_utility': must be real number, not NoneType"),
    (10 ** 400, OverflowError, "int too large to convert to float"),
])
def test_float_conversion_failures(value, exc, msg):
    with pytest.raises(exc) as ei:
        _tolvex.hupm_mine_py([[1]], [[5.0]], value)
    assert str(ei.value) == msg


@pytest.mark.parametrize("value, found", [
    (6.0, []), (FloatSub(5.0), [[1]]), (np.float32(5.5), []), (Floaty(2.0), [[1]]), (StrWithFloat("x"), [[1]]),
    (Idx(5), [[1]]), (True, [[1]]), (np.int64(6), []),
])
def test_float_conversion_accepts_what_converts(value, found):
    assert _tolvex.hupm_mine_py([[1]], [[5.0]], value)[1] == found


def test_float_subclass_from_dunder_float_warns():
    with pytest.warns(DeprecationWarning, match=r"^Floaty.__float__ returned non-float \(type FloatSub\)"):
        assert _tolvex.hupm_mine_py([[1]], [[5.0]], Floaty(FloatSub(1.0)))[1] == [[1]]


def test_conversion_error_keeps_its_cause():
    with pytest.raises(TypeError) as ei:
        _tolvex.fpgrowth_from_dense(X, 2.0)
    assert isinstance(ei.value.__cause__, TypeError)
    assert str(ei.value.__cause__) == "'float' object cannot be interpreted as an integer"


def test_missing_three_arguments_wording():
    with pytest.raises(TypeError) as ei:
        _tolvex.fpgrowth_from_csr(IP)
    assert str(ei.value) == ("fpgrowth_from_csr() missing 3 required positional arguments: "
                             "'indices', 'n_cols', and 'min_count'")


def test_index_objects_and_none_for_optional():
    a = _tolvex.fpgrowth_from_dense(X, Idx(1), None)
    b = _tolvex.fpgrowth_from_dense(data=X, min_count=1)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


def test_layout_refusal_only_for_non_empty_input():
    empty_f = np.zeros((0, 5), dtype=np.uint8, order="F")
    out = _tolvex.fpgrowth_from_dense(empty_f, 1)
    assert all(len(a) == 0 for a in out)
    strided = np.array([0, 9, 1, 9], dtype=np.int32)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.fpgrowth_from_csr(strided, IX, 2, 1)


def test_results_own_their_buffers():
    sup, off, items = _tolvex.fpgrowth_from_dense(X, 1)
    for a, dt in ((sup, np.uint64), (off, np.uint32), (items, np.uint32)):
        assert a.dtype == dt and a.flags.c_contiguous and a.flags.writeable and a.ndim == 1
    sup[0] = 99  # writeable, independent of the next call
    assert _tolvex.fpgrowth_from_dense(X, 1)[0][0] == 1


def test_byte_swapped_arrays_are_refused():
    ip = np.array([0, 2], dtype=">i4")
    with pytest.raises(TypeError, match="argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"):
        _tolvex.fpgrowth_from_csr(ip, IX, 2, 1)


def test_views_of_results_can_be_made_writeable_again():
    sup = _tolvex.fpgrowth_from_dense(X, 1)[0]
    view = sup[::2]
    view.setflags(write=False)
    view.setflags(write=True)
    view[0] = 7
    assert sup[0] == 7


# Sequence parameters read NumPy arrays in place; values and errors must equal the element-by-element path.
_ITEMS = [0, 5, 3, 7, 1]
_SETS = [[0, 5], [5], [0], [3, 7], [1, 3]]


@pytest.mark.parametrize("arr", [
    np.array(_ITEMS, np.int8), np.array(_ITEMS, np.uint16), np.array(_ITEMS, np.int32),
    np.array(_ITEMS, np.uint64), np.array(_ITEMS, ">i8"), np.repeat(np.array(_ITEMS, np.int64), 2)[::2],
    np.array(_ITEMS, np.float32), np.array(_ITEMS, np.float64), np.array(_ITEMS, object),
])
def test_sequence_parameters_accept_arrays_like_lists(arr):
    want = _tolvex.leave_one_out([1, 1, 2, 2, 2], [0, 1, 2, 3, 4], [float(v) for v in _ITEMS])
    assert _tolvex.leave_one_out([1, 1, 2, 2, 2], [0, 1, 2, 3, 4], arr) == want
    if arr.dtype.kind in "iu":
        assert _tolvex.leave_one_out(arr, arr) == _tolvex.leave_one_out(list(arr), list(arr))


@pytest.mark.parametrize("arr", [np.array([1, 2**40]), np.array([1, -1], np.int64), np.array([1.0, 2.0])])
def test_sequence_arrays_fail_like_their_elements(arr):
    def err(x):
        with pytest.raises(Exception) as e:
            _tolvex.association_rules_inner([x], [1.0], 1, "support", 0.0, True, [])
        return type(e.value), str(e.value)
    assert err(arr) == err(list(arr))


def test_nested_sequence_from_2d_array():
    rows = np.array([[1, 2], [2, 1]], np.uint32)
    got = _tolvex.association_rules_inner(rows, [0.3, 0.4], 10, "support", 0.0, True, ["support"])
    assert got == _tolvex.association_rules_inner(rows.tolist(), [0.3, 0.4], 10, "support", 0.0, True, ["support"])


# Large list results and arguments go through flat buffers on PyPy (object by object on CPython):
# the results must still be lists of plain ints and floats, and every form of an argument must give
# what the element-by-element path gives.
def _large_results():
    rng = np.random.default_rng(5)
    bases = [rng.choice(40, size=4, replace=False).tolist() for _ in range(40)]
    sets = sorted({tuple(sorted(c)) for b in bases for k in range(1, 5) for c in itertools.combinations(b, k)})
    sups = [1.0 / (1 + len(s) + sum(s) % 7) for s in sets]
    rules = _tolvex.association_rules_inner([list(s) for s in sets], sups, 1000, "support", 0.0, False,
                                            ["support", "lift", "representativity"])
    ilist = [rng.choice(30, size=12, replace=False).tolist() for _ in range(40)]
    ulist = [rng.integers(1, 9, size=12).astype(float).tolist() for _ in range(40)]
    hupm = _tolvex.hupm_mine_py(ilist, ulist, 60.0, 3)
    seqs = [rng.integers(0, 8, size=10).tolist() for _ in range(60)]
    ip = np.concatenate([[0], np.cumsum([len(s) for s in seqs])]).astype(np.uint64)
    pspan = _tolvex.prefixspan_mine_py(ip, np.concatenate(seqs).astype(np.uint32), 6)
    m = _tolvex.FPMiner(40)
    m.add_chunk(np.repeat(np.arange(40, dtype=np.int64), 12), np.concatenate(ilist).astype(np.int32))
    fpm = m.mine_fpgrowth(0.05, 3)
    return {"rules": [rules[0], rules[1], *rules[2]], "hupm": list(hupm), "prefixspan": list(pspan),
            "fpminer": list(fpm[1:])}


def _kind(v):
    if type(v) is list:
        return "list(" + "|".join(sorted({_kind(x) for x in v})) + ")"
    return type(v).__name__


def test_large_list_results_hold_plain_ints_and_floats():
    want = {"rules": ["list(list(int))"] * 2 + ["list(float)"] * 3, "hupm": ["list(float)", "list(list(int))"],
            "prefixspan": ["list(int)", "list(list(int))"], "fpminer": ["list(int)"] * 3}
    for name, parts in _large_results().items():
        assert all(len(p) >= 64 for p in parts), name  # large enough for the buffer route
        assert [_kind(p) for p in parts] == want[name], name


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("form", ["tuples", "numpy ints", "index objects", "bool inside", "int subclass"])
def test_argument_forms_give_the_element_by_element_result(form):
    sets = [[1, 2], [1], [2], [2, 3], [3], [1, 2, 3], [1, 3]] * 20
    sups = [0.4, 0.5, 0.6, 0.3, 0.5, 0.2, 0.25] * 20
    want = _tolvex.association_rules_inner(sets, sups, 10, "confidence", 0.1, False, ["lift"])
    conv = {"tuples": tuple, "numpy ints": lambda r: [np.int64(v) for v in r],
            "index objects": lambda r: [Index(v) for v in r], "bool inside": lambda r: [True if v == 1 else v for v in r],
            "int subclass": lambda r: [IntSub(v) for v in r]}[form]
    given_sets = tuple(conv(r) for r in sets) if form == "tuples" else [conv(r) for r in sets]
    given_sups = tuple(sups) if form == "tuples" else [np.float64(s) if i % 2 else s for i, s in enumerate(sups)]
    assert _tolvex.association_rules_inner(given_sets, given_sups, 10, "confidence", 0.1, False, ["lift"]) == want


class IntSub(int):
    pass


@pytest.mark.parametrize("bad, exc, msg", [
    ([[1, 2], [1, -1]], OverflowError, "out of range integral type conversion attempted"),
    ([[1, 2], [1, 2 ** 32]], OverflowError, "out of range integral type conversion attempted"),
    ([[1, 2], [1, 2 ** 64]], OverflowError, "int too big to convert"),
    ([[1, 2], [1, 2.0]], TypeError, "argument 'itemsets': 'float' object cannot be interpreted as an integer"),
    ([[1, 2], "ab"], TypeError, "argument 'itemsets': Can't extract `str` to `Vec`"),
    ([[1, 2], {3}], TypeError, "argument 'itemsets': 'set' object is not an instance of 'Sequence'"),
])
def test_bad_values_after_good_ones_fail_as_element_by_element(bad, exc, msg):
    with pytest.raises(exc) as ei:
        _tolvex.association_rules_inner(bad * 40, [0.5, 0.5] * 40, 10, "support", 0.0, True, [])
    assert str(ei.value) == msg


# Rows longer than the pieces that PyPy copies a list argument in (2^16 items) are copied a piece of
# them at a time: every item and every row's end must come through, whichever form the rows take.
def test_rows_longer_than_a_piece_keep_their_items_and_ends():
    rng = np.random.default_rng(3)
    rows = [rng.integers(1, 1000, n).tolist() for n in (70_000, 3, 140_001, 0, 65_536, 65_537, 1)]
    E = rng.random((1000, 4), dtype=np.float32)
    P = rng.random((140_001, 4), dtype=np.float32)
    want = np.array([E[r[-1]] + P[0] if r else np.zeros(4, np.float32) for r in rows])
    for form in (list, tuple):
        np.testing.assert_array_equal(_tolvex.sasrec_encode(E, P, [form(r) for r in rows], 140_001), want)
    # an item out of range deep inside a long row, in a later piece of it, fails as it does read in place
    bad = [list(r) for r in rows]
    bad[2][100_000] = 1000

    def err(x):
        with pytest.raises(BaseException) as e:  # a panic
            _tolvex.sasrec_encode(E, P, x, 140_001)
        return type(e.value), str(e.value)
    assert err(bad) == err([np.array(r, np.uint64) for r in bad])
