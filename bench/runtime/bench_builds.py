"""Two builds of the module side by side: every workload timed in each, in one run, as a ratio
(new / old). For changes that touch what every call stands on (the allocator, the pool, the frame),
where the peer comparisons of the other scripts would hide a few percent.

    git worktree add /tmp/old <commit> && cmake -S /tmp/old -B /tmp/old/build/dev -G Ninja \\
        && ninja -C /tmp/old/build/dev                      # the old build (portable, as the default)
    cmake -S . -B build/dev -G Ninja && ninja -C build/dev  # the new one
    python bench/runtime/bench_builds.py --old /tmp/old/build/dev --new build/dev
    python bench/runtime/bench_builds.py ... --only prefixspan hupm --rounds 5

Each configuration runs in its own interpreter; the rounds alternate the builds, and each cell is the
best time over all rounds. The workloads are those of bench_kernel_sets.py and the calls below: the
miners that grow trees and search stacks, the calls that take lists of lists, SASRec and item-kNN.
The machine may be shared: on a loaded one single cells are noisy, so compare rows that agree.
"""
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
from bench_kernel_sets import SETUP_FIMI, SETUP_PCA, SETUP_POINTS, WORKLOADS, run, two_builds  # noqa: E402
from benchkit import data_dir  # noqa: E402

MINING = str(HERE.parent / "mining")
SETUP_SEQS = """
def read(name):
    with open({data!r} + '/' + name) as f:
        return [[int(t) for t in line.split()] for line in f if line.strip()]
seqs = read('FIFA_sequences.txt')
sp = np.zeros(len(seqs) + 1, np.uint64); sp[1:] = np.cumsum([len(s) for s in seqs])
sx = np.fromiter((x for s in seqs for x in s), np.uint32, int(sp[-1]))
"""
SETUP_UTILITY = """
items, utils = [], []
with open({data!r} + '/foodmart_utility.txt') as f:
    for line in f:
        its, _, us = line.strip().split(':')
        items.append([int(x) for x in its.split()]); utils.append([float(x) for x in us.split()])
"""
SETUP_RULES = SETUP_FIMI.format(mining=MINING, bench=str(HERE.parent), file="mushroom.dat", frac=0.3) + """
sup, off, it = _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, mc)
sets = [it[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
sup = (sup / len(rows)).tolist()
"""
SETUP_SASREC = """
rng = np.random.default_rng(6)
seqs = [rng.integers(1, 2001, rng.integers(5, 60)).tolist() for _ in range(3000)]
many = seqs * 10
"""
SETUP_KNN = """
rng = np.random.default_rng(7)
n, k = 20_000, 50
w_ip = np.arange(0, n * k + 1, k, dtype=np.int64)
w_ix = rng.integers(0, n, n * k).astype(np.int32); w_d = rng.random(n * k).astype(np.float32)
u_ip = np.arange(0, 2000 * 40 + 1, 40, dtype=np.int64)
u_ix = rng.integers(0, n, 2000 * 40).astype(np.int32); u_d = np.ones(2000 * 40, np.float32)
e_ip, e_ix = np.zeros(2001, np.int64), np.zeros(0, np.int32)
def knn():
    for u in range(2000):
        _tolvex.itemknn_recommend_items(w_ip, w_ix, w_d, u_ip, u_ix, u_d, u, 10, e_ip, e_ix, n)
"""

EXTRA = {}
for _file, _frac in (("chess.dat", 0.6), ("mushroom.dat", 0.05), ("T10I4D100K.dat", 0.0005)):
    for _algo in ("fin", "negfin", "lcm"):
        EXTRA[f"{_algo} {_file.split('.')[0]} {_frac}"] = (
            SETUP_FIMI.format(mining=MINING, bench=str(HERE.parent), file=_file, frac=_frac),
            f"_tolvex.{_algo}_from_csr(indptr, indices, n_cols, mc)")
EXTRA.update({
    "fpgrowth_from_dense chess": (SETUP_FIMI.format(mining=MINING, bench=str(HERE.parent), file="chess.dat",
                                                    frac=0.6) +
                                  "x = np.zeros((len(rows), n_cols), np.uint8)\n"
                                  "x[np.repeat(np.arange(len(rows)), np.diff(indptr)), indices] = 1\n",
                                  "_tolvex.fpgrowth_from_dense(x, mc)"),
    "prefixspan FIFA 0.2": (SETUP_SEQS, "_tolvex.prefixspan_mine_py(sp, sx, int(0.2 * len(seqs)))"),
    "hupm foodmart": (SETUP_UTILITY, "_tolvex.hupm_mine_py(items, utils, 3000.0)"),
    "association_rules mushroom 0.3": (SETUP_RULES, "_tolvex.association_rules_inner(sets, sup, len(sets), "
                                                    "'confidence', 0.9, False, ['lift'])"),
    "sasrec_fit 3000 seqs": (SETUP_SASREC, "_tolvex.sasrec_fit(seqs, 2000, 32, 2, 50, 0.01, 0.0, 2, 1, False)"),
    "sasrec_encode 30000 seqs": (SETUP_SASREC + "E, P = np.ones((2001, 32), np.float32), np.ones((50, 32), np.float32)",
                                "_tolvex.sasrec_encode(E, P, many, 50)"),
    "itemknn_recommend_items x2000": (SETUP_KNN, "knn()"),
    # millisecond calls, where a reading of the memory left at the start of a call would show
    "association_rules retail 0.001": (
        SETUP_FIMI.format(mining=MINING, bench=str(HERE.parent), file="retail.dat", frac=0.001) + """
sup, off, it = _tolvex.fpgrowth_from_csr(indptr, indices, n_cols, mc)
sets = [it[off[i]:off[i + 1]].tolist() for i in range(len(sup))]
sup = (sup / len(rows)).tolist()
""", "_tolvex.association_rules_inner(sets, sup, len(sets), 'confidence', 0.5, False, ['lift'])"),
    "pca_transform 1 row x1000": (SETUP_PCA + """
comp, _, _, _, mean = _tolvex.pca_fit(tall[:5000], 50, 'full')
row = tall[:1].copy()
""", "for _ in range(1000): _tolvex.pca_transform(row, mean, comp)"),
    "AnnIndex 1 query x1000": (SETUP_POINTS + "q = queries[:1].copy()\n",
                               "for _ in range(1000): index.kneighbors(q, 10)"),
    "als_recommend_items 1 user x1000": ("""
rng = np.random.default_rng(5)
U, I = rng.standard_normal((50, 4), dtype=np.float32), rng.standard_normal((60, 4), dtype=np.float32)
E, X = np.zeros(51, np.int64), np.zeros(0, np.int32)
""", "for u in range(1000): _tolvex.als_recommend_items(U, I, u % 50, 10, E, X)"),
    # short calls whose arguments and results are lists of lists
    "hupm 3 rows x1000": ("", "for _ in range(1000): _tolvex.hupm_mine_py([[2, 1], [1, 3], [1]], "
                              "[[5.0, 1.0], [2.0, 4.0], [1.0]], 3.0)"),
    "prefixspan 3 seqs x1000": ("ip, ix = np.array([0, 3, 5, 7], np.uint64), np.array([1, 2, 3, 1, 3, 2, 3], np.uint32)",
                                "for _ in range(1000): _tolvex.prefixspan_mine_py(ip, ix, 2)"),
})


def main():
    a = two_builds(__doc__, ("old", "old module"), ("new", "new module"))
    if a is None:
        return
    data = data_dir()
    print(f"threads: {os.environ.get('TOLVEX_NUM_THREADS', 'default')}; rounds {a.rounds} x {a.runs} timed runs")
    print(f"{'workload':<34}{'old s':>10}{'new s':>10}{'new/old':>9}")
    for name, (setup, stmt) in {**WORKLOADS, **EXTRA}.items():
        if a.only and not any(name.startswith(o) for o in a.only):
            continue
        if ("read_fimi" in setup or "{data" in setup) and not data.is_dir():
            print(f"{name:<34}skipped: no data folder {data} (set TOLVEX_DATA)")
            continue
        setup = setup.replace("{data!r}", repr(str(data)))
        best = {"old": float("inf"), "new": float("inf")}
        for _ in range(a.rounds):
            for label, build in (("old", a.old), ("new", a.new)):
                best[label] = min(best[label], run(build, None, setup, stmt, a.runs)["t"])
        print(f"{name:<34}{best['old']:>10.4f}{best['new']:>10.4f}{best['new'] / best['old']:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
