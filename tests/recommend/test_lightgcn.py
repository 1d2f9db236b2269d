"""LightGCN: seeded start, training against the float32 reference (propagation, chunked triple draws,
BPR gradients, Adam), the reference's own propagation and gradient checked against dense float64
algebra, the progress table, learning on planted data and malformed input."""
import re

import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles import lightgcn_ref as ref


def transpose(u_indptr, u_indices, n_items):
    users = np.repeat(np.arange(len(u_indptr) - 1), np.diff(u_indptr))
    order = np.argsort(u_indices, kind="stable")
    i_indptr = np.zeros(n_items + 1, np.int64)
    np.add.at(i_indptr, u_indices.astype(np.int64) + 1, 1)
    return np.cumsum(i_indptr), users[order].astype(np.int32)


def graph_from_rows(rows, n_items):
    u_indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    u_indices = np.array([j for r in rows for j in sorted(r)], np.int32)
    return (u_indptr, u_indices) + transpose(u_indptr, u_indices, n_items)


def random_rows(n_users, n_items, density, seed):
    rng = np.random.default_rng(seed)
    return [list(np.flatnonzero(rng.random(n_items) < density)) for _ in range(n_users)]


def long_row_graph(unseen):
    """A user with every one of 4,000 items, a row long enough to be combined in parts, beside 20
    users with a few items each (the last item is unseen when asked)."""
    n_items = 4000
    rows = random_rows(20, n_items - 1 if unseen else n_items, 0.002, seed=6)
    rows[3] = list(range(n_items - 1 if unseen else n_items))
    return graph_from_rows(rows, n_items), 20, n_items


def small_graph(unseen):
    """12 users: user 0 without interactions, user 7 with a repeat; user 5 with every item, or (unseen)
    with all but the last item, which then no user holds."""
    rows = random_rows(12, 8, 0.3, seed=5)
    rows[0], rows[5], rows[7] = [], list(range(9)), [1, 3, 3, 6]
    n_items = 10 if unseen else 9
    return graph_from_rows(rows, n_items), 12, n_items


@pytest.fixture(scope="module")
def small():
    return small_graph(False)


def fit(graph, n_users, n_items, factors=4, k_layers=2, lr=0.05, lam=1e-3, iterations=0, seed=7, verbose=False):
    return _tolvex.lightgcn_fit(*graph, n_users, n_items, factors, k_layers, lr, lam, iterations, seed, verbose)


def panics(fn, *args):
    with pytest.raises(BaseException) as ei:
        fn(*args)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


# Runs lightgcn_fit in a child with a fixed pool size (the triples depend on it).
CHILD = """
import sys, numpy as np, _tolvex
d = np.load(sys.argv[1])
out = _tolvex.lightgcn_fit(d["a"], d["b"], d["c"], d["d"], *[int(x) for x in d["ints"][:4]], float(d["lr"]),
                           float(d["lam"]), *[int(x) for x in d["ints"][4:]], bool(d["verbose"]))
np.savez(sys.argv[2], u=out[0], i=out[1])
"""


def fit_with_threads(tmp_path, n_threads, graph, n_users, n_items, factors, k_layers, lr, lam, iterations, seed,
                     verbose=False):
    src, dst = tmp_path / "in.npz", tmp_path / "out.npz"
    np.savez(src, a=graph[0], b=graph[1], c=graph[2], d=graph[3], lr=lr, lam=lam, verbose=verbose,
             ints=np.array([n_users, n_items, factors, k_layers, iterations, seed], np.uint64))
    r = run_python(f"import sys; sys.argv = ['x', {str(src)!r}, {str(dst)!r}]\n" + CHILD,
                   {"TOLVEX_NUM_THREADS": str(n_threads)})
    assert r.returncode == 0, r.stderr
    out = np.load(dst)
    return out["u"], out["i"], r.stdout


@pytest.mark.parametrize("seed", [0, 1, 12345, 2 ** 64 - 1])
@pytest.mark.parametrize("factors", [1, 3, 8])
def test_initial_embeddings_follow_the_generator(small, seed, factors):
    graph, nu, ni = small
    u, i = fit(graph, nu, ni, factors=factors, seed=seed)
    assert u.dtype == np.float32 and u.shape == (nu, factors) and i.shape == (ni, factors)
    assert u.flags.c_contiguous and u.flags.writeable
    np.testing.assert_array_equal(u, ref.initial_embeddings(nu, factors, seed))
    np.testing.assert_array_equal(i, ref.initial_embeddings(ni, factors, seed + 1))
    assert np.abs(u).max() <= 0.1 / np.sqrt(factors) * (1 + 1e-6)


@pytest.mark.parametrize("n_threads,factors,k_layers,lam,unseen,seed,make", [
    (3, 5, 2, 1e-3, False, 11, small_graph),          # scalar tail of the row kernel
    (1, 16, 1, 0.0, True, 11, small_graph),           # one chunk, two vector lanes
    (4, 70, 3, 1e-2, False, 11, small_graph),         # a 64-wide panel, one vector and a tail
    (2, 4, 0, 1e-3, True, 11, small_graph),           # no propagation: the pass and Adam alone
    (16, 3, 2, 1e-3, False, 11, small_graph),         # more chunks than users: the last ones are empty
    (3, 4, 1, 1e-3, False, 2 ** 64 - 2, small_graph),  # chunk generator states wrap past 2^64 (and through 0)
    (2, 70, 2, 1e-3, True, 11, long_row_graph),       # a 4,000-entry row in two parts, resumed in every lane
])
def test_training_matches_the_reference(tmp_path, n_threads, factors, k_layers, lam, unseen, seed, make):
    graph, nu, ni = make(unseen)
    u, i, _ = fit_with_threads(tmp_path, n_threads, graph, nu, ni, factors, k_layers, 0.05, lam, 3, seed)
    ru, ri, _ = ref.train(graph, nu, ni, factors, k_layers, 0.05, lam, 3, seed, n_threads)
    # the reference sums a row of thousands in its own order: a few values near zero move by 1e-5
    atol = 2e-5 if make is long_row_graph else 1e-6
    np.testing.assert_allclose(u, ru, rtol=1e-4, atol=atol)
    np.testing.assert_allclose(i, ri, rtol=1e-4, atol=atol)
    # user 0 has no interactions: only the L2 term moves it
    if lam == 0.0:
        np.testing.assert_array_equal(u[0], ref.initial_embeddings(nu, factors, seed)[0])


def test_pool_size_changes_the_triples_but_runs_repeat(small, tmp_path):
    graph, nu, ni = small
    a = fit_with_threads(tmp_path, 2, graph, nu, ni, 4, 2, 0.05, 1e-3, 2, 3)
    b = fit_with_threads(tmp_path, 2, graph, nu, ni, 4, 2, 0.05, 1e-3, 2, 3)
    c = fit_with_threads(tmp_path, 5, graph, nu, ni, 4, 2, 0.05, 1e-3, 2, 3)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(a[0], c[0])
    # in process: the same call twice gives the same bits
    x, y = fit(small[0], nu, ni, iterations=3), fit(small[0], nu, ni, iterations=3)
    np.testing.assert_array_equal(x[0], y[0])
    np.testing.assert_array_equal(x[1], y[1])


def test_reference_propagation_is_the_dense_self_adjoint_layer_mean(small):
    graph, nu, ni = small
    rng = np.random.default_rng(0)
    eu, ei = rng.normal(size=(nu, 3)).astype(np.float32), rng.normal(size=(ni, 3)).astype(np.float32)
    du, di = ref.degrees(graph[0], nu), ref.degrees(graph[2], ni)
    for k in (0, 1, 3):
        pu, pi = ref.propagate(eu, ei, graph, du, di, k)
        m = ref.dense_propagation_matrix(graph[0], graph[1], nu, ni, k)
        np.testing.assert_allclose(np.vstack([pu, pi]), m @ np.vstack([eu, ei]), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(m, m.T, atol=1e-12)
    # one user, one item, one edge, K = 1: each row becomes (own + other) / 2
    g = graph_from_rows([[0]], 1)
    pu, pi = ref.propagate(np.array([[2.0]], np.float32), np.array([[4.0]], np.float32), g,
                           ref.degrees(g[0], 1), ref.degrees(g[2], 1), 1)
    assert pu.tolist() == [[3.0]] and pi.tolist() == [[3.0]]


def test_reference_gradient_is_the_loss_derivative(small):
    graph, nu, ni = small
    rng = np.random.default_rng(1)
    eu, ei = rng.normal(size=(nu, 2)), rng.normal(size=(ni, 2))
    k = 2
    m = ref.dense_propagation_matrix(graph[0], graph[1], nu, ni, k)
    triples = ref.draw_triples(0, 9, nu, ni, 3, graph[0], graph[1])

    def loss(e):
        p = m @ e
        pu, pi = p[:nu], p[nu:]
        return sum(np.log1p(np.exp(-(pu[u] @ pi[a] - pu[u] @ pi[b]))) for _, u, a, b in triples)

    e = np.vstack([eu, ei])
    du, di = ref.degrees(graph[0], nu), ref.degrees(graph[2], ni)
    pu, pi = ref.propagate(eu.astype(np.float32), ei.astype(np.float32), graph, du, di, k)
    _, gu, gi = ref.bpr_pass(triples, pu, pi)
    hu, hi = ref.propagate(gu, gi, graph, du, di, k)
    num = np.zeros_like(e)
    for idx in np.ndindex(*e.shape):
        d = np.zeros_like(e)
        d[idx] = 1e-6
        num[idx] = (loss(e + d) - loss(e - d)) / 2e-6
    np.testing.assert_allclose(np.vstack([hu, hi]), num, rtol=1e-3, atol=1e-4)


def test_learns_planted_preferences(tmp_path):
    # two groups of users, each interacting with half of its own group's items; held-out items of
    # the own group must rank above the other group's items
    rng = np.random.default_rng(3)
    n_users, n_items, half = 60, 40, 20
    train, test = [], []
    for u in range(n_users):
        own = np.arange(half) + (half if u % 2 else 0)
        picks = rng.permutation(own)
        train.append(list(picks[:10]))
        test.append(set(picks[10:].tolist()))
    graph = graph_from_rows(train, n_items)
    u, i = fit(graph, n_users, n_items, factors=8, k_layers=2, lr=0.05, lam=1e-4, iterations=60, seed=1)
    du, di = ref.degrees(graph[0], n_users), ref.degrees(graph[2], n_items)
    pu, pi = ref.propagate(u, i, graph, du, di, 2)
    hits = 0
    for user in range(n_users):
        scores = pu[user] @ pi.T
        scores[train[user]] = -np.inf
        hits += len(set(np.argsort(-scores)[:5].tolist()) & test[user])
    assert hits / (5 * n_users) > 0.9


def test_verbose_table(small, tmp_path):
    graph, nu, ni = small
    _, _, out = fit_with_threads(tmp_path, 2, graph, nu, ni, 4, 2, 0.05, 1e-3, 3, 5, verbose=True)
    lines = out.splitlines()
    assert lines[:2] == [f"LightGCN | users={nu} items={ni} k=4 layers=2", "ITER |    LOSS | TIME"]
    assert len(lines) == 5
    _, _, losses = ref.train(graph, nu, ni, 4, 2, 0.05, 1e-3, 3, 5, 2)
    for n, (line, want) in enumerate(zip(lines[2:], losses), 1):
        m = re.fullmatch(r"(.{4}) \| (.{7}) \| (\d+\.\d\d)s", line)
        assert m and m.group(1) == f"{n:>4}", line
        assert abs(float(m.group(2)) - want) <= 1.5e-4
    # no iterations: the two header lines only; no interactions at all: the loss shows NaN
    _, _, out = fit_with_threads(tmp_path, 2, graph, nu, ni, 4, 2, 0.05, 1e-3, 0, 5, verbose=True)
    assert len(out.splitlines()) == 2
    empty = graph_from_rows([[], []], 3)
    _, _, out = fit_with_threads(tmp_path, 2, empty, 2, 3, 4, 1, 0.05, 1e-3, 1, 5, verbose=True)
    assert re.fullmatch(r"   1 \|     NaN \| \d+\.\d\ds", out.splitlines()[2])


def test_numpy_bool_and_zero_sizes():
    empty = (np.array([0], np.int64), np.zeros(0, np.int32), np.array([0], np.int64), np.zeros(0, np.int32))
    u, i = _tolvex.lightgcn_fit(*empty, 0, 0, 3, 2, 0.1, 0.1, 2, 1, np.bool_(False))
    assert u.shape == (0, 3) and i.shape == (0, 3)
    # zero factors without layers trains on empty rows
    g = graph_from_rows([[0, 1], [1]], 2)
    u, i = _tolvex.lightgcn_fit(*g, 2, 2, 0, 0, 0.1, 0.1, 2, 1, False)
    assert u.shape == (2, 0) and i.shape == (2, 0)


def bad(u_indptr=None, u_indices=None, i_indptr=None, i_indices=None):
    g = graph_from_rows([[0, 1], [1]], 2)
    parts = [u_indptr, u_indices, i_indptr, i_indices]
    return [np.asarray(p, a.dtype) if p is not None else a for p, a in zip(parts, g)]


@pytest.mark.parametrize("graph,n_users,n_items,factors,k_layers,iterations,msg", [
    (bad(u_indptr=[0, 2]), 2, 2, 2, 1, 1, "index out of bounds: the len is 2 but the index is 2"),
    (bad(i_indptr=[0, 1]), 2, 2, 2, 1, 1, "index out of bounds: the len is 2 but the index is 2"),
    (bad(u_indptr=[]), 0, 2, 2, 1, 0, "called `Option::unwrap()` on a `None` value"),
    (bad(u_indptr=[]), 1, 2, 2, 1, 0, "index out of bounds: the len is 0 but the index is 1"),
    (bad(), 2, 2, 0, 1, 1, "chunk_size must not be zero"),
    (bad(i_indptr=[0]), 2, 0, 2, 0, 1, "attempt to calculate the remainder with a divisor of zero"),
    (bad(u_indptr=[0, 2, 1]), 2, 2, 2, 1, 1, "slice index starts at 2 but ends at 1"),
    (bad(u_indptr=[0, 2, 1]), 2, 2, 2, 0, 1, "slice index starts at 2 but ends at 1"),
    (bad(u_indptr=[0, 2, 9]), 2, 2, 2, 1, 1, "range end index 9 out of range for slice of length 3"),
    (bad(u_indptr=[-1, 2, 3]), 2, 2, 2, 1, 1, "range start index 18446744073709551615 out of range"),
    (bad(u_indices=[0, 5, 1]), 2, 2, 2, 1, 1, "index out of bounds: the len is 2 but the index is 5"),
    (bad(u_indices=[0, 5, 1]), 2, 2, 2, 0, 1, "index out of bounds: the len is 2 but the index is 5"),
    (bad(i_indices=[0, -1, 1]), 2, 2, 2, 1, 1, "index out of bounds: the len is 2 but the index is 1844674407370955161"),
])
def test_malformed_input_raises_panic(graph, n_users, n_items, factors, k_layers, iterations, msg):
    assert msg in panics(_tolvex.lightgcn_fit, *graph, n_users, n_items, factors, k_layers, 0.1, 0.1, iterations, 1,
                         False)


def test_argument_errors(small):
    graph, nu, ni = small
    strided = np.zeros(2 * len(graph[1]), np.int32)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.lightgcn_fit(graph[0], strided, *graph[2:], nu, ni, 2, 1, 0.1, 0.1, 1, 1, False)
    with pytest.raises(TypeError, match="argument 'verbose'"):
        fit(graph, nu, ni, verbose=1)
    with pytest.raises(TypeError, match="argument 'u_indices'"):
        _tolvex.lightgcn_fit(graph[0], graph[1].astype(np.int64), *graph[2:], nu, ni, 2, 1, 0.1, 0.1, 1, 1, False)
    with pytest.raises(OverflowError):
        fit(graph, nu, ni, factors=-1)
    with pytest.raises(TypeError, match="missing"):
        _tolvex.lightgcn_fit(*graph, nu, ni, 2, 1, 0.1, 0.1, 1, 1)
    # huge sizes: a clean error, no crash
    with pytest.raises(BaseException) as ei:
        fit(graph, nu, ni, factors=2 ** 62)
    assert isinstance(ei.value, MemoryError) or "capacity overflow" in str(ei.value)
