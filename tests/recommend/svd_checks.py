"""Shared pieces of the SVD and SVD++ tests: rating and model fixtures, the one-thread runner (one SGD
chunk, so the run is the sequential reference's) and the comparisons built on it."""
import json
import re

import numpy as np

from conftest import run_python
from sgd_checks import panics  # noqa: F401  (the tests take it from here with the rest)

LR, REG = 0.05, 0.02
EMPTY_I64, EMPTY_I32, EMPTY_F = np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32)


def ratings(n_users, n_items, density, seed, empty_users=(), values=(1, 6)):
    """Random ratings as (indptr int64, indices int32, data float32), rows sorted by item id."""
    rng = np.random.default_rng(seed)
    mask = rng.random((n_users, n_items)) < density
    mask[list(empty_users)] = False
    indptr = np.concatenate([[0], np.cumsum(mask.sum(1))]).astype(np.int64)
    indices = np.nonzero(mask)[1].astype(np.int32)
    data = rng.integers(values[0], values[1], len(indices)).astype(np.float32)
    return indptr, indices, data


_CHILD = """
import json, sys, numpy as np, _tolvex
cases = json.load(open({cases!r}))
for c in cases:
    inp = np.load(c["file"])
    out = getattr(_tolvex, c["fn"])(inp["indptr"], inp["indices"], inp["data"], *c["args"])
    np.savez(c["file"] + ".out.npz", *out[:-1], mu=np.float64(out[-1]))
"""


def run_one_thread(tmp_path, fn, cases):
    """Runs fn(indptr, indices, data, *args) for each (arrays, args) case in a child with one pool thread.
    Returns the list of (result arrays, global mean) and the child's standard output."""
    specs = []
    for n, (arrays, args) in enumerate(cases):
        f = str(tmp_path / f"case{n}.npz")
        np.savez(f, indptr=arrays[0], indices=arrays[1], data=arrays[2])
        specs.append({"fn": fn, "file": f, "args": list(args)})
    cases_file = tmp_path / "cases.json"
    cases_file.write_text(json.dumps(specs))
    r = run_python(_CHILD.format(cases=str(cases_file)), {"TOLVEX_NUM_THREADS": "1"})
    assert r.returncode == 0, r.stderr
    outs = []
    for s in specs:
        z = np.load(s["file"] + ".out.npz")
        arrays = [z[f"arr_{i}"] for i in range(len(z.files) - 1)]
        outs.append((arrays, float(z["mu"])))
    return outs, r.stdout


ROW = re.compile(r"^  +(\d+) \| +(\S+) \| +(\S+) \| +(\d+\.\d\d)s$")


def table_rows(stdout):
    """(epoch, RMSE text, samples/s text) of every progress row in the output."""
    return [(int(m[1]), m[2], m[3]) for m in (ROW.match(l) for l in stdout.splitlines()) if m]


def assert_all_is_every_user_in_order(all_fn, items_fn, n_users):
    """all_fn() must be the blocks of items_fn(u) for u = 0 .. n_users - 1, bit for bit, user ids alongside."""
    users, items, scores = all_fn()
    want = [items_fn(u) for u in range(n_users)]
    assert users.dtype == items.dtype == np.int32 and scores.dtype == np.float32
    assert users.tolist() == [u for u in range(n_users) for _ in range(len(want[u][0]))]
    np.testing.assert_array_equal(items, np.concatenate([w[0] for w in want]))
    np.testing.assert_array_equal(scores, np.concatenate([w[1] for w in want]))


def random_model(n_users, n_items, k, seed, mu, with_y=False):
    """Flat normal factor matrices (uf, itf and, with_y, yf), normal biases (ub, ib) and the mean mu."""
    rng = np.random.default_rng(seed)
    m = dict(uf=rng.normal(size=n_users * k).astype(np.float32), itf=rng.normal(size=n_items * k).astype(np.float32))
    if with_y:
        m["yf"] = rng.normal(size=n_items * k).astype(np.float32)
    m.update(ub=rng.normal(size=n_users).astype(np.float32), ib=rng.normal(size=n_items).astype(np.float32), mu=mu)
    return m


def assert_matches_reference(tmp_path, fn, reference, cases, keys):
    """Trains every (ratings, n_users, n_items, factors, iterations, seed) case with fn in a one-thread child,
    verbose, and compares each model bit for bit and each printed RMSE with reference(...) -> (model dict,
    mean, RMSEs). Returns the module's results and the printed rows, case by case."""
    outs, stdout = run_one_thread(tmp_path, fn, [(r, (nu, ni, k, LR, REG, it, seed, True))
                                                 for r, nu, ni, k, it, seed in cases])
    rows = table_rows(stdout)
    per_case = []
    for (r, nu, ni, k, it, seed), (got, mu) in zip(cases, outs):
        want, want_mu, rmses = reference(*r, nu, ni, k, LR, REG, it, seed)
        assert mu == want_mu
        for key, g in zip(keys, got):
            np.testing.assert_array_equal(g, want[key], err_msg=key)
        case_rows, rows = rows[:it], rows[it:]
        assert [e for e, _, _ in case_rows] == list(range(1, it + 1))
        assert [t for _, t, _ in case_rows] == ["NaN" if np.isnan(x) else f"{x:.6f}" for x in rmses]
        per_case.append((got, case_rows))
    assert rows == []
    return per_case


def planted(n_users, n_items, n_ratings, rank, seed, noise=0.3):
    """Ratings of a biased low-rank model plus noise, split 80/20 into CSR training rows and test triples."""
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n_users, rank)) / np.sqrt(rank)
    q = rng.normal(size=(n_items, rank))
    bu, bi = rng.normal(size=n_users) * 0.5, rng.normal(size=n_items) * 0.5
    key = np.unique(rng.integers(0, n_users * n_items, n_ratings))
    u, i = key // n_items, key % n_items
    r = (3.5 + bu[u] + bi[i] + np.einsum("ij,ij->i", p[u], q[i]) + rng.normal(size=len(u)) * noise).astype(np.float32)
    test = rng.random(len(u)) < 0.2
    indptr = np.zeros(n_users + 1, np.int64)
    np.add.at(indptr, u[~test] + 1, 1)
    train = (np.cumsum(indptr), i[~test].astype(np.int32), r[~test])
    return train, (u[test], i[test], r[test])


def excl(rows):
    """Row-compressed id rows (int64 offsets, int32 ids) of a list of id lists."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    return indptr, np.array([x for r in rows for x in r], np.int32)
