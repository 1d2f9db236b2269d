"""What a small call costs beyond its work: each entry point called once per item (one query, one row,
one user, one small batch) against the same items done inside one batched call, at TOLVEX_NUM_THREADS
1 and 8 (each in its own interpreter); then one AnnIndex query per call against annoy's
get_nns_by_vector, each at its cheapest search setting that reaches recall@10 >= 0.9 on 1000 held-out
queries, on the MNIST sample and the two mammoth point clouds.

    python bench/runtime/bench_call_overhead.py [--quick] [--threads 1 8] [--only kneighbors pca_transform]

Columns of the first table (microseconds, best of the rounds): the work of one item (per item inside one
batched call on one thread: one query, row or user cannot be split between threads), then for each
thread count the time per call, its overhead (time per call less that work) and the per-item time of
the batched call at that thread count. A call without a batched form shows "-": its time per call is
the whole figure. IncrementalPCA's batched row folds its batches into one, which costs less than the
small batches it stands for (its overhead is an upper bound). In the second table the ratio is annoy's
time per query / ours (above 1: ours is faster).
"""
import argparse
import gzip
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from benchkit import QUICK, data_file, peer, ratio  # noqa: E402

ROUNDS = 3 if QUICK else 7


def best_per_item(fn, items, rounds=ROUNDS, min_time=0.05):
    """Best time per item over the rounds of fn(); each round repeats fn() for at least min_time."""
    best = float("inf")
    for _ in range(rounds):
        reps, t0 = 0, time.perf_counter()
        while True:
            fn()
            reps += 1
            elapsed = time.perf_counter() - t0
            if elapsed >= min_time:
                break
        best = min(best, elapsed / (reps * items))
    return best


def calls(np, t):
    """name -> (one call per item, number of items, one batched call or None)."""
    rng = np.random.default_rng(7)
    n = 200 if QUICK else 1000
    out = {}

    x = rng.standard_normal((20000, 32)).astype(np.float32)
    ix = t.AnnIndex(x, n_trees=10)
    q = rng.standard_normal((n, 32)).astype(np.float32)
    qs = [q[i:i + 1] for i in range(n)]
    out["AnnIndex.kneighbors 1 query, 20000 x 32, k=10"] = (
        lambda: [ix.kneighbors(v, 10) for v in qs], n, lambda: ix.kneighbors(q, 10))

    rows = rng.standard_normal((n, 64)).astype(np.float32)
    mean = rows.mean(0).astype(np.float32)
    comps = np.ascontiguousarray(rng.standard_normal((8, 64)).astype(np.float32))
    rs = [rows[i:i + 1] for i in range(n)]
    out["pca_transform 1 row, 64 -> 8"] = (
        lambda: [t.pca_transform(r, mean, comps) for r in rs], n, lambda: t.pca_transform(rows, mean, comps))

    n_feat, factors, per_row = 5000, 16, 20
    w = rng.standard_normal(n_feat).astype(np.float32)
    v = rng.standard_normal((n_feat, factors)).astype(np.float32)
    ids = rng.integers(0, n_feat, n * per_row).astype(np.int32)
    indptr = np.arange(0, n * per_row + 1, per_row, dtype=np.int64)
    one = [(np.array([0, per_row], np.int64), ids[i * per_row:(i + 1) * per_row].copy()) for i in range(n)]
    out["fm_predict 1 row, 20 features, 16 factors"] = (
        lambda: [t.fm_predict(p, i, 0.1, w, v, factors, 1) for p, i in one], n,
        lambda: t.fm_predict(indptr, ids, 0.1, w, v, factors, n))

    users = rng.standard_normal((n, 32)).astype(np.float32)
    items = rng.standard_normal((500, 32)).astype(np.float32)
    e_ip, e_ix = np.zeros(n + 1, np.int64), np.zeros(0, np.int32)
    out["als_recommend_items 1 user, 500 items, n=10"] = (
        lambda: [t.als_recommend_items(users, items, u, 10, e_ip, e_ix) for u in range(n)], n,
        lambda: t.als_recommend_all(users, items, 10, e_ip, e_ix))

    b = 10
    batches = rng.standard_normal((n * b, 64)).astype(np.float32)
    small = [np.ascontiguousarray(batches[i * b:(i + 1) * b]) for i in range(n)]

    def ipca_small():
        m = t.VemoIncrementalPCA(8, 64)
        for s in small:
            m.partial_fit(s)

    def ipca_batched():
        t.VemoIncrementalPCA(8, 64).partial_fit(batches)

    out["VemoIncrementalPCA.partial_fit 10 rows x 64"] = (ipca_small, n, ipca_batched)

    emb = rng.standard_normal((1001, 32)).astype(np.float32)
    pos = rng.standard_normal((20, 32)).astype(np.float32)
    seqs = [list(rng.integers(1, 1001, 20)) for _ in range(n)]
    out["sasrec_encode 1 sequence of 20, d=32"] = (
        lambda: [t.sasrec_encode(emb, pos, [s], 20) for s in seqs], n, lambda: t.sasrec_encode(emb, pos, seqs, 20))

    n_items, per_user = 2000, 30
    u_ip = np.arange(0, n * per_user + 1, per_user, dtype=np.int64)
    u_ix = np.sort(rng.integers(0, n_items, (n, per_user)), axis=1).ravel().astype(np.int32)
    u_dv = np.ones(len(u_ix), np.float32)
    sim_ip = np.arange(0, n_items * 20 + 1, 20, dtype=np.int64)
    sim_ix = rng.integers(0, n_items, n_items * 20).astype(np.int32)
    sim_dv = rng.random(n_items * 20).astype(np.float32)
    out["itemknn_recommend_items 1 user, 30 items, k=20"] = (
        lambda: [t.itemknn_recommend_items(sim_ip, sim_ix, sim_dv, u_ip, u_ix, u_dv, u, 10, e_ip, e_ix, n_items)
                 for u in range(n)], n, None)

    ease_w = rng.standard_normal((500, 500)).astype(np.float32)
    e_uix = np.sort(rng.integers(0, 500, (n, per_user)), axis=1).ravel().astype(np.int32)
    out["ease_recommend_items 1 user, 500 items"] = (
        lambda: [t.ease_recommend_items(ease_w, u_ip, e_uix, u_dv, u, 10, e_ip, e_ix) for u in range(n)], n, None)

    one_user = [users[u:u + 1] for u in range(n)]
    e1 = np.zeros(2, np.int64)
    out["pipeline_batch_recommend 1 user, 500 items"] = (
        lambda: [t.pipeline_batch_recommend([uf], [items], 1, [500], [32], 10, 50, 0, e1, e_ix) for uf in one_user],
        n, lambda: t.pipeline_batch_recommend([users], [items], n, [500], [32], 10, 50, 0, e_ip, e_ix))
    return out


def load_sets(np):
    sets = []
    path = data_file("mnist_5k.csv.gz")
    if path is not None:
        with gzip.open(path, "rt") as f:
            x = np.loadtxt(f, delimiter=",", dtype=np.float32)
        sets.append(("MNIST 5000 x 784", np.ascontiguousarray(x[:, :-1])))
    for size in ("10k", "50k"):
        path = data_file(f"mammoth_3d_{size}.json")
        if path is not None:
            sets.append((f"mammoth {size} x 3", np.ascontiguousarray(np.array(json.loads(path.read_text()), np.float32))))
    return sets


def exact_knn(np, x, queries, k):
    x64 = x.astype(np.float64)
    sq = (x64 * x64).sum(1)
    q = queries.astype(np.float64)
    d2 = (q * q).sum(1)[:, None] - 2 * q @ x64.T + sq[None, :]
    return np.argsort(d2, axis=1)[:, :k]


def recall(found, exact):
    return sum(len(set(f) & set(e)) for f, e in zip(found, exact)) / exact.size


# search_k settings tried, cheapest first (ours counts tree nodes, annoy counts candidate points)
GRID = (10, 15, 20, 30, 50, 70, 100, 150, 200, 300, 500, 700, 1000, 1500, 2000, 3000, 5000, 10000, 20000)


def annoy_rows(np, t):
    annoy = peer("annoy")
    rows = []
    for name, x in load_sets(np):
        rng = np.random.default_rng(2)
        held = rng.choice(len(x), 1000, replace=False)
        base = np.ascontiguousarray(np.delete(x, held, axis=0))
        queries = np.ascontiguousarray(x[held])
        qs = [queries[i:i + 1] for i in range(len(queries))]
        exact = exact_knn(np, base, queries, 10)
        ix = t.AnnIndex(base, n_trees=10)
        ours = None
        for sk in GRID:
            r = recall(ix.kneighbors(queries, 10, sk)[0].tolist(), exact)
            if r >= 0.9:
                ours = (sk, r)
                break
        row = {"set": name}
        if ours:
            sk = ours[0]
            row.update(ours_sk=sk, ours_recall=ours[1],
                       ours_us=1e6 * best_per_item(lambda: [ix.kneighbors(v, 10, sk) for v in qs], len(qs)),
                       ours_batched_us=1e6 * best_per_item(lambda: ix.kneighbors(queries, 10, sk), len(qs)))
        if annoy:
            a = annoy.AnnoyIndex(base.shape[1], "euclidean")
            for i, v in enumerate(base):
                a.add_item(i, v)
            a.build(10, n_jobs=1)
            vs = [v.tolist() for v in queries]
            for sk in GRID:
                r = recall([a.get_nns_by_vector(v, 10, search_k=sk) for v in vs], exact)
                if r >= 0.9:
                    row.update(annoy_sk=sk, annoy_recall=r,
                               annoy_us=1e6 * best_per_item(
                                   lambda: [a.get_nns_by_vector(v, 10, search_k=sk) for v in vs], len(vs)))
                    break
        rows.append(row)
    return rows


def child(only, with_annoy):
    import numpy as np
    import _tolvex as t
    out = {"calls": [], "annoy": []}
    for name, (single, n, batched) in calls(np, t).items():
        if only and not any(o in name for o in only):
            continue
        single()  # warm up: the pool, first-touch of the buffers
        per_call = best_per_item(single, n)
        per_item = None
        if batched is not None:
            batched()
            per_item = best_per_item(batched, n)
        out["calls"].append([name, 1e6 * per_call, None if per_item is None else 1e6 * per_item])
    if with_annoy:
        out["annoy"] = annoy_rows(np, t)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--only", nargs="+")
    ap.add_argument("--no-annoy", action="store_true")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        return child(args.only, not args.no_annoy)
    results = {}
    for threads in args.threads:
        env = dict(os.environ, TOLVEX_NUM_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child"] + (["--only", *args.only] if args.only else [])
        # one query per call against annoy at the largest thread count only (a query is sequential)
        if threads != max(args.threads) or args.no_annoy:
            cmd.append("--no-annoy")
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout, r.stderr, file=sys.stderr)
            return 1
        results[threads] = json.loads(r.stdout.strip().splitlines()[-1])

    print("per call against the work of one item (per item inside one batched call on one thread), microseconds")
    w = max(len(name) for res in results.values() for name, *_ in res["calls"]) + 2
    base_threads = min(results)
    head = f"{f'work T={base_threads}':>11}" + "".join(f"{f'T={th} call':>11}{'overhead':>10}{'batched':>9}"
                                                         for th in results)
    print(f"{'call':<{w}}{head}")
    names = [name for name, *_ in next(iter(results.values()))["calls"]]
    for name in names:
        work = next(c for c in results[base_threads]["calls"] if c[0] == name)[2]
        cells = [f"{work:>11.1f}" if work is not None else f"{'-':>11}"]
        for res in results.values():
            _, per_call, per_item = next(c for c in res["calls"] if c[0] == name)
            cells.append(f"{per_call:>11.1f}" + (f"{per_call - work:>10.1f}" if work is not None else f"{'-':>10}")
                         + (f"{per_item:>9.1f}" if per_item is not None else f"{'-':>9}"))
        print(f"{name:<{w}}{''.join(cells)}")

    rows = results[max(results)]["annoy"]
    if rows:
        print(f"\none AnnIndex query per call against annoy, recall@10 >= 0.9, 10 trees, 1000 held-out queries"
              f" (T={max(results)})")
        print(f"{'data':<20}{'ours us':>9}{'search_k':>10}{'recall':>8}{'batched':>9}{'annoy us':>10}{'search_k':>10}"
              f"{'recall':>8}{'ratio':>8}")
        for r in rows:
            ours = (f"{r['ours_us']:>9.1f}{r['ours_sk']:>10}{r['ours_recall']:>8.3f}{r['ours_batched_us']:>9.1f}"
                    if "ours_us" in r else f"{'-':>36}")
            theirs = (f"{r['annoy_us']:>10.1f}{r['annoy_sk']:>10}{r['annoy_recall']:>8.3f}" if "annoy_us" in r
                      else f"{'-':>28}")
            x = f"{r['annoy_us'] / r['ours_us']:>8.2f}" if "ours_us" in r and "annoy_us" in r else f"{'-':>8}"
            print(f"{r['set']:<20}{ours}{theirs}{x}")
            if "ours_us" in r and "annoy_us" in r:
                ratio(f"{r['set']} one query per call", r["ours_us"] * 1e-6, r["annoy_us"] * 1e-6,
                      "annoy get_nns_by_vector")
    return 0


if __name__ == "__main__":
    sys.exit(main())
