"""Cross-validation grids: fold splits, per-fold scores, aggregation, output and errors."""
import math
import os
import pty
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tolvex
from conftest import run_python
from oracles import cv_ref
from rec_checks import panics

F = np.float32
LANES = {"precision": 0, "recall": 1, "ndcg": 2, "hr": 3}


def dataset(n_users=9, n_items=14, n=70, seed=5):
    rng = np.random.default_rng(seed)
    users = rng.integers(0, n_users, n).tolist()
    items = rng.integers(0, n_items, n).tolist()
    values = rng.uniform(0.5, 3.0, n).astype(np.float32).tolist()
    return users, items, values, n_users, n_items


def als_args(users, items, values, n_users, n_items, configs, n_folds=3, k=4, metric="ndcg", fold_seed=7,
             verbose=False):
    """Positional arguments of cross_validate_als from a list of config dicts."""
    col = lambda key: [c[key] for c in configs]  # noqa: E731
    return (users, items, values, n_users, n_items, col("factors"), col("reg"), col("alpha"), col("iters"),
            col("eals"), col("eals_iters"), col("cg"), col("chol"), col("seed"), n_folds, k, metric, fold_seed,
            verbose)


def config(factors=3, reg=0.1, alpha=2.0, iters=3, eals=False, eals_iters=1, cg=3, chol=False, seed=11):
    return dict(factors=factors, reg=reg, alpha=alpha, iters=iters, eals=eals, eals_iters=eals_iters, cg=cg,
                chol=chol, seed=seed)


def recommend(u_f, i_f, u, k, indptr, indices):
    ids, _ = _tolvex.als_recommend_items(u_f, i_f, u, k, indptr, indices)
    return ids


def als_by_hand(users, items, values, n_users, n_items, cfg, n_folds, fold_seed, k):
    """Fold scores from the reference split, als_fit_implicit and als_recommend_items."""
    out = []
    for tr_u, tr_i, tr_v, te_u, te_i in cv_ref.fold_splits(users, items, values, n_folds, fold_seed):
        indptr, ind, dat = cv_ref.coo_to_csr(tr_u, tr_i, tr_v, n_users)
        u_f, i_f = _tolvex.als_fit_implicit(indptr, ind, dat, n_users, n_items, cfg["factors"], cfg["reg"],
                                            cfg["alpha"], cfg["iters"], cfg["seed"], False, cfg["cg"],
                                            cfg["chol"], 0, cfg["eals"], cfg["eals_iters"])
        out.append(cv_ref.fold_scores(u_f, i_f, te_u, te_i, indptr, ind, k, recommend))
    return out


def test_reference_permutation_examples():
    # the oracle's shuffle on known cases: a zero seed stays zero (a rotation), seed 1 on five items
    assert cv_ref.fold_permutation(4, 0) == [1, 2, 3, 0]
    assert cv_ref.fold_permutation(5, 1) == [2, 3, 0, 4, 1]
    assert cv_ref.fold_bounds(10, 3) == [(0, 3), (3, 6), (6, 10)]
    assert cv_ref.coo_to_csr([1, 0, 1, 1], [5, 3, 2, 5], [1, 2, 3, 4], 3)[0].tolist() == [0, 1, 4, 4]
    _, ind, dat = cv_ref.coo_to_csr([1, 0, 1, 1], [5, 3, 2, 5], [1, 2, 3, 4], 3)
    assert ind.tolist() == [3, 2, 5, 5] and dat.tolist() == [2, 3, 1, 4]


@pytest.mark.parametrize("n_folds, fold_seed, k, cfgs", [
    (3, 7, 4, [config(), config(factors=2, reg=0.5, alpha=1.0, seed=3)]),
    (2, 0, 3, [config(chol=True)]),
    (4, 123456789, 5, [config(eals=True, eals_iters=2), config(factors=4, cg=0)]),
    (1, 1, 4, [config()]),  # empty training part, every interaction tested
    (5, 2, 0, [config()]),  # k = 0 scores nothing
])
def test_fold_scores_match_training_by_hand(n_folds, fold_seed, k, cfgs):
    data = dataset()
    best, score, means, stds, folds = _tolvex.cross_validate_als(
        *als_args(*data, cfgs, n_folds=n_folds, k=k, metric="recall", fold_seed=fold_seed))
    assert len(folds) == len(cfgs)
    want = [als_by_hand(*data, cfg, n_folds, fold_seed, k) for cfg in cfgs]
    for got_c, want_c in zip(folds, want):
        assert len(got_c) == n_folds
        np.testing.assert_allclose(np.array(got_c, np.float32), np.array(want_c, np.float32), rtol=2e-6, atol=1e-7)
    w_best, w_score, w_means, w_stds = cv_ref.aggregate(folds, LANES["recall"])
    assert (best, score) == (w_best, float(w_score))
    assert np.array(means, np.float32).tobytes() == np.array(w_means, np.float32).tobytes()
    assert np.array(stds, np.float32).tobytes() == np.array(w_stds, np.float32).tobytes()
    assert all(type(x) is float for row in means for x in row)


def test_fold_scores_of_a_tiny_set_by_enumeration():
    # user 0 has three test candidates and users 1, 2 fewer: the fold score is the mean over
    # distinct users (not pairs), and each metric name selects its own lane for best_score
    users = [0, 0, 0, 1, 1, 2]
    items = [0, 1, 2, 0, 3, 1]
    data = (users, items, [1.0] * 6, 3, 4)
    for metric, lane in LANES.items():
        r = _tolvex.cross_validate_als(*als_args(*data, [config(factors=2)], n_folds=2, k=2, metric=metric))
        want = als_by_hand(*data, config(factors=2), 2, 7, 2)
        np.testing.assert_allclose(r[4][0], want, rtol=2e-6, atol=1e-7)
        assert r[1] == pytest.approx(float(np.mean(np.array(want, np.float32)[:, lane])), rel=1e-6)


def test_more_folds_than_interactions_and_aggregation():
    data = ([0, 1, 2], [1, 2, 0], [1.0, 1.0, 1.0], 3, 3)
    _, _, means, stds, folds = _tolvex.cross_validate_als(*als_args(*data, [config()], n_folds=5, k=2))
    # folds 0..3 have no test pairs; the last holds all three with an empty training part
    assert folds[0][:4] == [[0.0] * 4] * 4
    last = np.array(folds[0][4], np.float32)
    assert last.tolist() == np.array(als_by_hand(*data, config(), 5, 7, 2)[4], np.float32).tolist()
    np.testing.assert_array_equal(np.array(means[0], np.float32), last / F(5))


def test_best_is_first_strict_maximum_and_zip_of_lists():
    data = dataset()
    a, b = config(), config(factors=5, seed=99)
    # identical configurations tie: the first wins; lists longer than factors_list are cut
    args = list(als_args(*data, [a, a, b]))
    args[5] = args[5][:2]
    best, score, means, _, folds = _tolvex.cross_validate_als(*args)
    # (per-user sums run in hash-map order, so equal models may differ in the last bit)
    assert len(means) == 2
    np.testing.assert_allclose(folds[0], folds[1], rtol=1e-6)
    assert best == (1 if means[1][2] > means[0][2] else 0)
    assert score == means[best][2]
    # zip, not product: configuration c takes element c of each list
    r = _tolvex.cross_validate_als(*als_args(*data, [a, b]))
    np.testing.assert_allclose(r[4][1], _tolvex.cross_validate_als(*als_args(*data, [b]))[4][0], rtol=1e-6)


def test_empty_grid_and_exact_tie():
    assert _tolvex.cross_validate_als(*als_args(*dataset(), [])) == (0, -1.0, [], [], [])
    # k = 0 scores every fold 0: an exact tie, won by the first configuration
    best, score, means, stds, _ = _tolvex.cross_validate_als(*als_args(*dataset(), [config(), config()], k=0))
    assert (best, score, means, stds) == (0, 0.0, [[0.0] * 4] * 2, [[0.0] * 4] * 2)


def test_population_std():
    # two folds: the std is half the distance between the fold scores
    data = dataset()
    _, _, means, stds, folds = _tolvex.cross_validate_als(*als_args(*data, [config()], n_folds=2))
    f = np.array(folds[0], np.float32)
    np.testing.assert_allclose(stds[0], np.abs(f[0] - f[1]) / 2, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(means[0], (f[0] + f[1]) / 2, rtol=1e-6)


@pytest.mark.parametrize("metric", ["NDCG", "ndcg ", "precision@5", "", "hit_rate"])
def test_unknown_metric_is_checked_before_folds(metric):
    with pytest.raises(ValueError) as ei:
        _tolvex.cross_validate_als(*als_args(*dataset(), [config()], n_folds=0, metric=metric))
    assert str(ei.value) == f"Unknown metric: {metric}. Must be one of: precision, recall, ndcg, hr."


@pytest.mark.parametrize("change, message", [
    (dict(n_folds=0), "attempt to divide by zero"),
    (dict(items=[0, 1]), "index out of bounds: the len is 2 but the index is {first_short}"),
    (dict(values=[1.0] * 5), "index out of bounds: the len is 5 but the index is {first_short_v}"),
    (dict(regularization_list=[0.1]), "index out of bounds: the len is 1 but the index is 1"),
    (dict(seed_list=[1]), "index out of bounds: the len is 1 but the index is 1"),
    # a bad user id fails where fold 0 first reads it: its training matrix (len n_users) or its
    # evaluation (len n_users + 1)
    (dict(users=[0, 1, 9, 2, 1, 0, 2, 1]), "index out of bounds: the len is {user_len} but the index is 9"),
    (dict(users=[0, 1, -1, 2, 1, 0, 2, 1]),
     "index out of bounds: the len is {user_len} but the index is 18446744073709551615"),
    (dict(items=[0, 1, 7, 2, 1, 0, 2, 1]), "index out of bounds: the len is 3 but the index is 7"),
    (dict(users=[0, 1, 3, 2, 1, 0, 2, 1], n_folds=1), "index out of bounds: the len is 4 but the index is 4"),
])
def test_panics(change, message):
    kw = dict(users=[0, 1, 2, 2, 1, 0, 2, 1], items=[0, 1, 2, 0, 2, 1, 1, 0], values=[1.0] * 8, n_users=3,
              n_items=3, factors_list=[2, 3], regularization_list=[0.1, 0.2], alpha_list=[1.0, 1.0],
              iterations_list=[2, 2], use_eals_list=[False, False], eals_iters_list=[1, 1], cg_iters_list=[3, 3],
              use_cholesky_list=[False, False], seed_list=[1, 2], n_folds=2, k=2, metric="hr", fold_seed=3,
              verbose=False)
    kw.update(change)
    perm = cv_ref.fold_permutation(len(kw["users"]), 3)
    message = message.format(first_short=next((i for i in perm if i >= 2), None),
                             first_short_v=next((i for i in perm if i >= 5), None),
                             user_len=4 if perm.index(2) < len(perm) // 2 else 3)
    assert panics(_tolvex.cross_validate_als, **kw) == message


@pytest.mark.parametrize("name, value, exc, text", [
    ("users", "abc", TypeError, "argument 'users': Can't extract `str` to `Vec`"),
    ("users", [2 ** 31], OverflowError, "out of range integral type conversion attempted"),
    ("factors_list", [-1], OverflowError, "can't convert negative int to unsigned"),
    ("use_eals_list", [1], TypeError, "argument 'use_eals_list'"),
    ("metric", 3, TypeError, "argument 'metric'"),
    ("verbose", 1, TypeError, "argument 'verbose'"),
])
def test_conversion_errors(name, value, exc, text):
    names = ["users", "items", "values", "n_users", "n_items", "factors_list", "regularization_list", "alpha_list",
             "iterations_list", "use_eals_list", "eals_iters_list", "cg_iters_list", "use_cholesky_list",
             "seed_list", "n_folds", "k", "metric", "fold_seed", "verbose"]
    kw = dict(zip(names, als_args(*dataset(), [config()])))
    kw[name] = value
    with pytest.raises(exc) as ei:
        _tolvex.cross_validate_als(**kw)
    assert str(ei.value).startswith(text)


CHILD = textwrap.dedent("""
    import _tolvex
    r = _tolvex.cross_validate_als([0, 0, 1, 1, 2, 2, 3], [0, 1, 1, 2, 0, 2, 3], [1.0] * 7, 4, 4,
                                   FACTORS, [0.1, 0.1], [1.0, 1.0], [2, 2], [False, False], [1, 1], [3, 3],
                                   [False, False], [1, 2], 2, 3, "hr", 5, VERBOSE)
    import sys
    sys.stdout.flush()
    print(repr(r[:2]), file=sys.stderr if STDERR_RESULT else sys.stdout)
""")


def child(factors, verbose, stderr_result=False):
    return (CHILD.replace("FACTORS", repr(factors)).replace("VERBOSE", repr(verbose))
            .replace("STDERR_RESULT", repr(stderr_result)))


@pytest.mark.parametrize("factors", [[2, 3], []])
def test_final_line_on_stdout_and_nothing_on_stderr(factors):
    r = run_python(child(factors, True))
    assert r.returncode == 0, r.stderr
    line, result = r.stdout.split("\n  Best: ")[0], r.stdout
    best, score = eval(result.strip().splitlines()[-1])
    assert line == ""
    assert result.startswith(f"\n  Best: hr@3={score:.4f}  config #{best + 1}\n")
    assert r.stderr == ""


def test_quiet_run_writes_nothing():
    r = run_python(child([2, 3], False, stderr_result=True))
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr.count("\n") == 1  # only the child's own result line


def run_on_terminal(code):
    """Runs code with standard error on a pseudo-terminal; returns (stdout, terminal output)."""
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=slave, env=dict(os.environ))
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    out, _ = p.communicate(timeout=60)
    os.close(master)
    assert p.returncode == 0
    return out.decode(), b"".join(chunks).decode()


TINY = "[0, 0, 1, 1, 2, 2, 3], [0, 1, 1, 2, 0, 2, 3], [1.0] * 7, 4, 4"


@pytest.mark.parametrize("call, bar, line", [
    ("cross_validate_als(" + TINY + ", [2], [0.1], [1.0], [2], [False], [1], [3], [False], [1], 2, 3, 'hr', 5, V)",
     "Cross-validation (ALS)",
     "  [1/1] factors=2 alpha=1 reg=0.1 iter=2 eals=false  fold {f}/2  "
     "precision@3={s[0]:.4f}  recall@3={s[1]:.4f}  ndcg@3={s[2]:.4f}  hr@3={s[3]:.4f}"),
    ("cross_validate_generic('lightgcn', " + TINY + ", [2], [0.1], [2], [1], [1.0], [False], [1], [3], [False], "
     "[0.05], [2], 2, 3, 'hr', 5, V)",
     "Cross-validation (lightgcn)",
     "  [1/1] kind=lightgcn factors=2 reg=0.1 iter=2 lr=0.05  fold {f}/2  "
     "p@3={s[0]:.4f}  r@3={s[1]:.4f}  n@3={s[2]:.4f}  h@3={s[3]:.4f}"),
])
def test_bar_and_fold_lines_on_a_terminal(call, bar, line):
    out, err = run_on_terminal("import _tolvex\n_tolvex." + call.replace("V)", "True)"))
    folds = eval("_tolvex." + call.replace("V)", "False)"))[4][0]
    assert bar in err
    for f, s in enumerate(folds):
        assert line.format(f=f + 1, s=s) in err
    assert "\n  Best: hr@3=" in out


@pytest.mark.parametrize("n_folds", [10 ** 12, 2 ** 64 - 1])
def test_unholdable_fold_count_is_memory_error(n_folds):
    # a result of that many fold lists could never be built: refused before training
    with pytest.raises(MemoryError):
        _tolvex.cross_validate_als(*als_args(*dataset(), [config()], n_folds=n_folds))


def test_many_empty_folds_share_one_model():
    # with more folds than interactions the empty test folds all score zero
    _, _, means, _, folds = _tolvex.cross_validate_als(*als_args([0, 1], [1, 0], [1.0, 1.0], 2, 2, [config()],
                                                                 n_folds=100_000, k=1))
    assert len(folds[0]) == 100_000 and folds[0][:-1] == [[0.0] * 4] * 99_999


# ---------------------------------------------------------------------------------------------
# Model grids

KINDS = ["als", "bpr", "svd", "svdpp", "lightgcn"]


def generic_args(kind, users, items, values, n_users, n_items, configs, n_folds=3, k=4, metric="ndcg", fold_seed=7,
                 verbose=False):
    col = lambda key: [c[key] for c in configs]  # noqa: E731
    return (kind, users, items, values, n_users, n_items, col("factors"), col("reg"), col("iters"), col("seed"),
            col("alpha"), col("eals"), col("eals_iters"), col("cg"), col("chol"), col("lr"), col("layers"), n_folds, k,
            metric, fold_seed, verbose)


def gconfig(lr=0.05, layers=2, **kw):
    return dict(config(**kw), lr=lr, layers=layers)


# The SGD trainers let concurrent chunks overwrite each other's updates, so the comparison with the
# trainers called by hand runs on one thread, where every run is reproducible.
BY_HAND_CHILD = r'''
import json, sys
import numpy as np
sys.path[:0] = TESTS
import _tolvex
from oracles import cv_ref
from test_cross_validate import dataset, generic_args, gconfig, recommend

def fit(kind, indptr, ind, dat, n_users, n_items, c):
    if kind == "bpr":
        return _tolvex.bpr_fit_implicit(indptr, ind, n_users, n_items, c["factors"], c["lr"], c["reg"], c["iters"],
                                        c["seed"], False)
    if kind in ("svd", "svdpp"):
        out = getattr(_tolvex, kind + "_fit")(indptr, ind, dat, n_users, n_items, c["factors"], c["lr"], c["reg"],
                                              c["iters"], c["seed"], False)
        return out[0].reshape(n_users, -1), out[1].reshape(n_items, -1)
    if kind == "lightgcn":
        t = np.argsort(ind, kind="stable")
        rows = np.repeat(np.arange(n_users, dtype=np.int32), np.diff(indptr))
        i_ptr = np.concatenate([[0], np.cumsum(np.bincount(ind, minlength=n_items))]).astype(np.int64)
        return _tolvex.lightgcn_fit(indptr, ind, i_ptr, rows[t], n_users, n_items, c["factors"], c["layers"],
                                    c["lr"], c["reg"], c["iters"], c["seed"], False)
    return _tolvex.als_fit_implicit(indptr, ind, dat, n_users, n_items, c["factors"], c["reg"], c["alpha"],
                                    c["iters"], c["seed"], False, c["cg"], c["chol"], 0, c["eals"], c["eals_iters"])

out = {}
data = dataset()
cfgs = [gconfig(), gconfig(factors=2, reg=0.02, lr=0.1, layers=1, iters=2, seed=5)]
for kind in KINDS:
    got = _tolvex.cross_validate_generic(*generic_args(kind, *data, cfgs))[4]
    want = []
    for c in cfgs:
        folds = []
        for tr_u, tr_i, tr_v, te_u, te_i in cv_ref.fold_splits(*data[:3], 3, 7):
            indptr, ind, dat = cv_ref.coo_to_csr(tr_u, tr_i, tr_v, data[3])
            u_f, i_f = fit(kind, indptr, ind, dat, data[3], data[4], c)
            u_f, i_f = np.ascontiguousarray(u_f, np.float32), np.ascontiguousarray(i_f, np.float32)
            folds.append([float(x) for x in cv_ref.fold_scores(u_f, i_f, te_u, te_i, indptr, ind, 4, recommend)])
        want.append(folds)
    out[kind] = [got, want]
print(json.dumps(out))
'''


def test_generic_kinds_match_training_by_hand():
    import json
    here = os.path.dirname(os.path.abspath(__file__))
    tests = [here, os.path.dirname(here)]
    code = BY_HAND_CHILD.replace("TESTS", repr(tests)).replace("KINDS", repr(KINDS))
    r = run_python(code, {"TOLVEX_NUM_THREADS": "1"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    for kind, (got, want) in out.items():
        np.testing.assert_allclose(np.array(got, np.float32), np.array(want, np.float32), rtol=2e-6, atol=1e-7,
                                   err_msg=kind)
        assert np.array(got).any(), kind  # some hits, so the comparison means something


def test_generic_als_is_cross_validate_als():
    data = dataset()
    cfgs = [gconfig(), gconfig(factors=2, chol=True), gconfig(eals=True, eals_iters=2)]
    g = _tolvex.cross_validate_generic(*generic_args("als", *data, cfgs, metric="precision"))
    a = _tolvex.cross_validate_als(*als_args(*data, cfgs, metric="precision"))
    np.testing.assert_allclose(np.array(g[4], np.float32), np.array(a[4], np.float32), rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("kind, metric, message", [
    ("ALS", "ndcg", "Unknown model kind: ALS. Must be one of: als, bpr, svd, svdpp, lightgcn."),
    ("svd++", "hr", "Unknown model kind: svd++. Must be one of: als, bpr, svd, svdpp, lightgcn."),
    ("", "hr", "Unknown model kind: . Must be one of: als, bpr, svd, svdpp, lightgcn."),
    ("ALS", "Recall", "Unknown metric: Recall. Must be one of: precision, recall, ndcg, hr."),
])
def test_unknown_kind_and_metric(kind, metric, message):
    with pytest.raises(ValueError) as ei:
        _tolvex.cross_validate_generic(*generic_args(kind, *dataset(), [gconfig()], n_folds=0, metric=metric))
    assert str(ei.value) == message


def test_kind_is_converted_first():
    args = list(generic_args("bpr", *dataset(), [gconfig()]))
    args[0], args[1] = 3, "abc"
    with pytest.raises(TypeError, match="^argument 'kind'"):
        _tolvex.cross_validate_generic(*args)


@pytest.mark.parametrize("kind", KINDS)
def test_generic_errors(kind):
    data = dataset()
    # every list must cover every configuration, whether the kind uses it or not
    args = list(generic_args(kind, *data, [gconfig(), gconfig()]))
    args[10] = args[10][:1]  # alpha_list
    assert panics(_tolvex.cross_validate_generic, *args) == "index out of bounds: the len is 1 but the index is 1"
    # an item id beyond n_items fails in every kind, whatever the trainer samples
    items = list(data[1])
    items[0] = data[4] + 3
    args = generic_args(kind, data[0], items, *data[2:], [gconfig()], n_folds=2)
    assert panics(_tolvex.cross_validate_generic, *args) == f"index out of bounds: the len is {data[4]} " \
                                                           f"but the index is {data[4] + 3}"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n_folds", [1, 200])  # one fold, or more folds than the 70 interactions
def test_empty_training_parts_score_the_initial_model(kind, n_folds):
    data = dataset()
    cfg = gconfig()
    got = _tolvex.cross_validate_generic(*generic_args(kind, *data, [cfg], n_folds=n_folds))[4][0]
    assert len(got) == n_folds
    if kind != "svd":
        return
    # the fold whose training part is empty is scored with SVD's initial factors
    empty_ip, empty_ix = np.zeros(data[3] + 1, np.int64), np.zeros(0, np.int32)
    out = _tolvex.svd_fit(empty_ip, empty_ix, np.zeros(0, np.float32), data[3], data[4], cfg["factors"], cfg["lr"],
                          cfg["reg"], 0, cfg["seed"], False)
    u_f, i_f = out[0].reshape(data[3], -1), out[1].reshape(data[4], -1)
    tr_u, tr_i, tr_v, te_u, te_i = cv_ref.fold_splits(*data[:3], n_folds, 7)[-1]
    assert len(tr_u) == 0
    want = cv_ref.fold_scores(u_f, i_f, te_u, te_i, empty_ip, empty_ix, 4, recommend)
    np.testing.assert_allclose(got[-1], want, rtol=1e-6)
