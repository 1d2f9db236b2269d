"""The streaming miner: store, minimum count, compact matrix, mining methods, errors and borrows."""
import math

import numpy as np
import pytest

import _tolvex
from conftest import ASAN, NEEDS_ADDRESS_SPACE, outputs_on_threads, run_python
from oracles.fpminer import Store, as_dict, min_count
from oracles.itemsets import frequent_itemsets

FPMiner = _tolvex.FPMiner

# mining method name -> the CSR entry point that mines the same compact matrix
MINERS = {"mine_fpgrowth": "fpgrowth_from_csr", "mine_eclat": "eclat_from_csr", "mine_negfin": "negfin_from_csr"}
BUILT = [m for m in MINERS if hasattr(FPMiner, m) and hasattr(_tolvex, MINERS[m])]


def chunk(txns, items):
    return np.asarray(txns, dtype=np.int64), np.asarray(items, dtype=np.int32)


def random_pairs(rng, n_txn, n_items, n_pairs, id_range=None):
    """Pairs with repeats, shuffled, a few ids outside [0, n_items); transaction ids signed and sparse."""
    lo, hi = id_range or (-(2 ** 40), 2 ** 40)
    tid = rng.integers(lo, hi, size=n_txn)
    t = tid[rng.integers(0, n_txn, size=n_pairs)]
    # skewed item popularity, so several itemset sizes are frequent
    v = np.minimum(rng.geometric(0.25, size=n_pairs) - 1, n_items + 1).astype(np.int32)
    v[rng.random(n_pairs) < 0.02] = -3
    return t.astype(np.int64), v


def feed(n_items, txns, items, n_chunks=3, **kw):
    m, s = FPMiner(n_items, **kw), Store(n_items)
    for t, v in zip(np.array_split(txns, n_chunks), np.array_split(items, n_chunks)):
        m.add_chunk(t, v)
        s.add(t, v)
    return m, s


@pytest.mark.parametrize("method", BUILT)
def test_worked_example(method):
    m = FPMiner(3)
    assert m.add_chunk(*chunk([5, 5, 2, 5], [2, 0, 2, 2])) is None
    n, sup, off, items = got = getattr(m, method)(0.5, None)
    assert n == 2 and all(type(x) is list for x in got[1:])
    assert as_dict(got) == {frozenset([2]): 2, frozenset([0]): 1, frozenset([0, 2]): 1}
    assert off[0] == 0 and len(off) == len(sup) + 1
    if method == "mine_fpgrowth":
        assert got == (2, [2, 1, 1], [0, 1, 2, 4], [2, 0, 2, 0])


def supports_store(counts):
    """100 transactions; item i occurs in the first counts[i] of them."""
    t, v = [], []
    for item, c in enumerate(counts):
        t += list(range(c))
        v += [item] * c
    t += [99]  # transaction 99 holds item 0 so that there are exactly 100 transactions
    v += [0]
    return chunk(t, v)


@pytest.mark.parametrize("min_support, want", [
    (0.07, 8),  # 0.07 * 100 is slightly above 7 in double precision
    (0.08, 8), (0.5, 50), (0.0, 1), (-0.5, 1), (float("nan"), 1), (float("-inf"), 1), (1e-300, 1),
    (1.0, 100), (1.01, 101), (float("inf"), 2 ** 64 - 1), (1e300, 2 ** 64 - 1),
])
def test_minimum_count_rule(min_support, want):
    assert min_count(min_support, 100) == want
    # supports 1..10, 49..51 and 100 on items 0..15 (item 0 also sits in transaction 99)
    counts = [99] + list(range(1, 11)) + [49, 50, 51, 100, 100]
    m = FPMiner(len(counts))
    m.add_chunk(*supports_store(counts))
    assert m.n_transactions == 100
    n, sup, off, items = m.mine_fpgrowth(min_support, 1)
    sup_of = {items[i]: s for i, s in enumerate(sup)}
    assert sup_of == {i: c + (i == 0) for i, c in enumerate(counts) if c + (i == 0) >= want}
    assert n == (100 if sup_of else 0)


def test_min_support_above_one_and_repeats():
    m = FPMiner(4)
    m.add_chunk(*chunk([0, 1, 2], [1, 1, 1]))
    assert m.mine_fpgrowth(2.0, None) == (0, [], [], [])  # min count 6, no pair count reaches it
    m.add_chunk(*chunk([0, 0, 0], [1, 1, 1]))  # item 1 now has 6 pairs but only 3 transactions
    assert m.mine_fpgrowth(2.0, None) == (3, [], [], [])


def test_transactions_without_frequent_items_still_count():
    m = FPMiner(5)
    m.add_chunk(*chunk([1, 2, 3, 4], [0, 0, 0, 4]))
    assert m.mine_fpgrowth(0.5, None) == (4, [3], [0, 1], [0])


@pytest.mark.parametrize("method", BUILT)
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("max_len", [None, 0, 1, 2])
def test_equals_csr_miner_on_the_deduplicated_rows(method, seed, max_len):
    rng = np.random.default_rng(seed)
    txns, items = random_pairs(rng, 60, 9, 400)
    m, s = feed(9, txns, items, n_chunks=1 + seed)
    csr = getattr(_tolvex, MINERS[method])
    for ms in (0.0, 0.1, 0.25, 0.6):
        got = getattr(m, method)(ms, max_len)
        want = s.mine_via_csr(csr, ms, max_len)
        # few compact ids: the order of items and itemsets is fixed as well
        assert got == want
        if max_len != 0 and got[0]:
            keys, rows = s.dedup_rows()
            fs = frozenset
            brute = frequent_itemsets([fs(r) for r in rows], min_count(ms, len(keys)), max_len)
            assert as_dict(got) == brute


@pytest.mark.parametrize("method", BUILT)
def test_many_items_and_transactions(method):
    # more than 20 compact ids and enough transactions for the parallel ordering of rows
    rng = np.random.default_rng(7)
    n_txn, n_items = 20000, 60
    txns, items = random_pairs(rng, n_txn, n_items, 120000)
    items = np.where(items >= 0, (items * 7 + rng.integers(0, 3, items.size)) % n_items, items).astype(np.int32)
    m, s = feed(n_items, txns, items, n_chunks=5)
    keys, rows = s.dedup_rows()
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.array([v for r in rows for v in r], dtype=np.int32)
    csr = getattr(_tolvex, MINERS[method])
    for ms, ml in ((0.02, None), (0.001, 2)):
        got = getattr(m, method)(ms, ml)
        want = csr(indptr, indices, n_items, min_count(ms, len(keys)), ml)
        assert got[0] == len(keys)
        assert as_dict(got) == as_dict((0,) + tuple(a.tolist() for a in want))


def test_sparse_huge_item_ids_and_extreme_transaction_ids():
    # ids far above the number of pairs and transaction ids at both ends of int64
    big = 2 ** 31 - 1
    t = [-(2 ** 63), 2 ** 63 - 1, -(2 ** 63), 0, 2 ** 63 - 1, 0]
    v = [big, big, 5, big, 5, 1_000_000_000]
    m = FPMiner(2 ** 64 - 1)
    m.add_chunk(*chunk(t, v))
    s = Store(2 ** 64 - 1)
    s.add(t, v)
    got = m.mine_fpgrowth(0.0, None)
    assert got == s.mine_via_csr(_tolvex.fpgrowth_from_csr, 0.0, None)
    assert as_dict(got) == {frozenset([big]): 3, frozenset([5]): 2, frozenset([10 ** 9]): 1,
                            frozenset([5, big]): 2, frozenset([big, 10 ** 9]): 1}


def test_store_counters_and_skipped_pairs():
    m = FPMiner(3)
    m.add_chunk(*chunk([1, 1, 2], [-1, 3, 0]))
    assert (m.n_rows, m.n_transactions) == (3, 1)
    m.add_chunk(*chunk([2, 2, 7], [1, 1, 2]))  # same transaction in a second chunk, a repeated pair
    assert (m.n_rows, m.n_transactions) == (6, 2)
    assert as_dict(m.mine_fpgrowth(0.0, None)) == {
        frozenset([0]): 1, frozenset([1]): 1, frozenset([2]): 1, frozenset([0, 1]): 1}
    assert m.add_chunk(*chunk([], [])) is None
    empty_f = np.zeros((0, 3), dtype=np.int64)[:, 0]  # empty, any layout
    m.add_chunk(empty_f, np.zeros(0, dtype=np.int32)[::2])
    assert (m.n_rows, m.n_transactions) == (6, 2)


def test_mining_leaves_the_store_unchanged_and_repeats():
    rng = np.random.default_rng(3)
    m, _ = feed(9, *random_pairs(rng, 40, 9, 200))
    before = (m.n_rows, m.n_transactions)
    a = m.mine_fpgrowth(0.1, None)
    assert m.mine_fpgrowth(0.1, None) == a
    assert (m.n_rows, m.n_transactions) == before


@pytest.mark.parametrize("method", BUILT)
def test_new_and_reset_instances_mine_nothing(method):
    m = FPMiner(4, max_ram_mb=7)
    assert getattr(m, method)(0.0, None) == (0, [], [], [])
    m.add_chunk(*chunk([1, 2], [3, 3]))
    assert m.reset() is None
    assert (m.n_rows, m.n_transactions, m.n_items, m.max_ram_mb) == (0, 0, 4, 7)
    assert getattr(m, method)(float("nan"), None) == (0, [], [], [])
    m.add_chunk(*chunk([9], [1]))
    assert getattr(m, method)(0.5, None) == (1, [1], [0, 1], [1])


def test_max_len_zero_reports_offsets_zero():
    m = FPMiner(3)
    m.add_chunk(*chunk([1, 1], [0, 1]))
    assert m.mine_fpgrowth(0.0, 0) == (1, [], [0], [])


@pytest.mark.parametrize("given, want", [(None, None), (5, 5), (0, 0), (2 ** 44 - 1, 2 ** 44 - 1),
                                         (2 ** 44, 2 ** 44 - 1), (2 ** 64 - 1, 2 ** 44 - 1)])
def test_max_ram_mb_reads_back(given, want):
    assert FPMiner(1, given).max_ram_mb == want
    assert FPMiner(n_items=1, max_ram_mb=given, hint_n_transactions=None).max_ram_mb == want


def test_properties():
    m = FPMiner(2 ** 64 - 1, None, 1000)
    assert (m.n_rows, m.n_items, m.n_transactions, m.max_ram_mb) == (0, 2 ** 64 - 1, 0, None)
    assert all(type(x) is int for x in (m.n_rows, m.n_items, m.n_transactions))


def test_constructor_errors_and_hints():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'n_items'"):
        FPMiner()
    with pytest.raises(OverflowError):
        FPMiner(-1)
    with pytest.raises(OverflowError):
        FPMiner(3, hint_n_transactions=-1)
    with pytest.raises(TypeError, match="argument 'max_ram_mb'"):
        FPMiner(3, 1.5)
    # a large hint does not reserve its size up front; an unrepresentable one panics
    m = FPMiner(3, hint_n_transactions=2 ** 50)
    m.add_chunk(*chunk([1], [1]))
    assert m.n_transactions == 1
    for hint in (2 ** 61, 2 ** 64 - 1):
        with pytest.raises(BaseException) as ei:
            FPMiner(3, hint_n_transactions=hint)
        assert not isinstance(ei.value, Exception)
        assert str(ei.value) == "Hash table capacity overflow"


def test_add_chunk_errors_leave_the_instance_unchanged():
    m = FPMiner(3)
    m.add_chunk(*chunk([1], [1]))
    with pytest.raises(ValueError, match="^txn_ids and item_ids must have the same length$"):
        m.add_chunk(*chunk([1, 2, 3], [0, 1]))
    bad = [
        ((np.array([1], dtype=np.int32), np.array([1], dtype=np.int32)),
         "argument 'txn_ids': 'ndarray' object is not an instance of 'ndarray'"),
        ((np.array([1]), np.array([1])), "argument 'item_ids': 'ndarray' object is not an instance of 'ndarray'"),
        (([1], np.array([1], dtype=np.int32)), "argument 'txn_ids': 'list' object is not an instance of 'ndarray'"),
        ((np.array([[1]]), np.array([1], dtype=np.int32)),
         "argument 'txn_ids': 'ndarray' object is not an instance of 'ndarray'"),
        ((np.arange(4)[::2], np.array([1, 2], dtype=np.int32)), "The given array is not contiguous or is misaligned."),
        ((np.arange(2), np.arange(4, dtype=np.int32)[::2]), "The given array is not contiguous or is misaligned."),
    ]
    for args, msg in bad:
        with pytest.raises(TypeError) as ei:
            m.add_chunk(*args)
        assert str(ei.value) == msg
    with pytest.raises(TypeError, match=r"add_chunk\(\) missing 1 required positional argument: 'item_ids'"):
        m.add_chunk(np.arange(2))
    assert (m.n_rows, m.n_transactions) == (1, 1)
    assert m.mine_fpgrowth(0.0, None) == (1, [1], [0, 1], [1])


def test_mining_argument_errors():
    m = FPMiner(3)
    m.add_chunk(*chunk([1], [1]))
    with pytest.raises(TypeError, match=r"mine_fpgrowth\(\) missing 1 required positional argument: 'max_len'"):
        m.mine_fpgrowth(0.5)
    with pytest.raises(TypeError, match="^argument 'min_support': ") as ei:
        m.mine_fpgrowth("0.5", None)
    assert isinstance(ei.value.__cause__, TypeError)
    with pytest.raises(TypeError, match="^argument 'max_len': "):
        m.mine_fpgrowth(0.5, 1.0)
    with pytest.raises(OverflowError):
        m.mine_fpgrowth(0.5, -1)

    class F:
        def __float__(self):
            return 0.5

    assert m.mine_fpgrowth(F(), None) == m.mine_fpgrowth(min_support=0.5, max_len=None) == (1, [1], [0, 1], [1])
    assert m.mine_fpgrowth(1, None) == (1, [1], [0, 1], [1])  # ints convert too


class Hook:
    """A min_support whose float conversion runs fn first (while the mining call holds its borrow)."""

    def __init__(self, fn, value=0.0):
        self.fn, self.value, self.seen = fn, value, None

    def __float__(self):
        self.seen = self.fn()
        return self.value


@pytest.mark.parametrize("method", BUILT)
@pytest.mark.parametrize("inner", [
    lambda m: m.add_chunk(*chunk([1], [1])),
    lambda m: m.reset(),
])
def test_exclusive_call_from_min_support_is_already_borrowed(method, inner):
    m = FPMiner(3)
    m.add_chunk(*chunk([1], [2]))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        getattr(m, method)(Hook(lambda: inner(m)), None)
    assert (m.n_rows, m.n_transactions) == (1, 1)
    inner(m)  # the borrow was given back


def test_shared_calls_from_min_support_succeed():
    m = FPMiner(3)
    m.add_chunk(*chunk([1, 2], [2, 2]))
    h = Hook(lambda: (m.n_rows, m.mine_fpgrowth(0.0, None)))
    assert m.mine_fpgrowth(h, None) == (2, [2], [0, 1], [2])
    assert h.seen == (2, (2, [2], [0, 1], [2]))


def test_other_miners_see_the_same_borrow_other_instances_are_free():
    a, b = FPMiner(3), FPMiner(3)
    h = Hook(lambda: b.add_chunk(*chunk([4], [1])))
    assert a.mine_fpgrowth(h, None) == (0, [], [], [])
    assert b.n_transactions == 1


THREAD_COUNT_CASES = {
    "fpgrowth": ("30000, 200000", "m.mine_fpgrowth(0.01, 3)", ("1", "6")),
    # about 2.6 million transactions: on 3 and 8 threads their ordering is sorted in 4 and 8 pieces,
    # merged over two and three rounds, each merge cut in parts
    "millions": ("3000000, 6000000", "m.n_transactions, m.mine_eclat(0.01, 2)", ("1", "3", "8")),
}


@pytest.mark.parametrize("case", THREAD_COUNT_CASES)
def test_output_does_not_depend_on_thread_count(case):
    sizes, mine, counts = THREAD_COUNT_CASES[case]
    code = f"""
import numpy as np, _tolvex
rng = np.random.default_rng(1)
n_txn, n_pairs = {sizes}
t = rng.integers(-10**12, 10**12, n_txn)[rng.integers(0, n_txn, n_pairs)]
v = (rng.geometric(0.2, n_pairs) % 40).astype(np.int32)
m = _tolvex.FPMiner(40)
m.add_chunk(t, v)
print({mine})
"""
    outs = outputs_on_threads(code, counts)
    assert all(o == outs[0] for o in outs)


@pytest.mark.skipif(ASAN, reason=NEEDS_ADDRESS_SPACE)
def test_chunk_that_runs_out_of_memory_leaves_the_store_as_it_was():
    code = """
import resource, numpy as np, _tolvex
m = _tolvex.FPMiner(10)
m.add_chunk(np.array([1, 2, 2], dtype=np.int64), np.array([3, 4, 3], dtype=np.int32))
before = (m.n_rows, m.n_transactions, m.mine_fpgrowth(0.0, None))
n = 12_000_000
t, v = np.arange(n, dtype=np.int64), np.full(n, 3, dtype=np.int32)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 250 * 2 ** 20, resource.RLIM_INFINITY))
try:
    m.add_chunk(t, v)
    print("fitted")
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert (m.n_rows, m.n_transactions, m.mine_fpgrowth(0.0, None)) == before
    m.add_chunk(np.array([7], dtype=np.int64), np.array([4], dtype=np.int32))
    assert m.mine_fpgrowth(0.0, None) == (3, [2, 1, 2], [0, 1, 3, 4], [4, 4, 3, 3])
    print("unchanged")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    if r.stdout.strip() == "fitted":
        pytest.skip("the address-space limit did not bite")
    assert r.stdout.strip() == "unchanged"


# A chunk whose add_chunk is stopped by Ctrl-C leaves the miner as it was: a child process is sent
# SIGINT from outside (as a terminal does) three times into a chunk of 20 million pairs, then adds one
# more chunk, and must agree in every count and itemset with a miner that only ever got the two
# small chunks (the transaction index too, which the last chunk looks its ids up in).
STOPPED_CHUNK_CHILD = """
import os, subprocess, signal
import numpy as np, _tolvex as t
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(3)
a_tx = rng.integers(0, 500_000, 1_000_000); a_it = rng.integers(0, 300, 1_000_000).astype(np.int32)
tx = rng.integers(0, 3_000_000, 20_000_000); it = rng.integers(0, 300, 20_000_000).astype(np.int32)
b_tx = rng.integers(0, 4_000_000, 1_000_000); b_it = rng.integers(0, 300, 1_000_000).astype(np.int32)
M = t.FPMiner(300)
M.add_chunk(a_tx, a_it)
for delay in (0.05, 0.2, 0.4):
    kill = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
    try:
        M.add_chunk(tx, it)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    kill.wait()
M.add_chunk(b_tx, b_it)
R = t.FPMiner(300)
R.add_chunk(a_tx, a_it)
R.add_chunk(b_tx, b_it)
x, y = M.mine_eclat(0.0001, 2), R.mine_eclat(0.0001, 2)
print((M.n_rows, M.n_transactions) == (R.n_rows, R.n_transactions), x[0] == y[0],
      all(np.array_equal(np.asarray(p), np.asarray(q)) for p, q in zip(x[1:], y[1:])), flush=True)
"""


def test_add_chunk_stopped_by_ctrl_c_stores_nothing():
    out = run_python(STOPPED_CHUNK_CHILD)
    assert out.stdout.split("\n")[:4] == ["interrupted"] * 3 + ["True True True"], out.stdout + out.stderr[-2000:]
