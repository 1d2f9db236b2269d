"""PrefixSpan against the `prefixspan` package (PyPI) on the FIFA, SIGN and MSNBC sequences: same
patterns and supports, times and ratios.

    python bench/mining/bench_prefixspan.py           # all sets
    python bench/mining/bench_prefixspan.py SIGN      # some sets

Each library gets its own input form already in memory (ours: uint64 offsets and uint32 ids; the
package: a list of lists); only the mining call is timed. Ours is the best of three runs; the package
runs once. Its default pattern length cap (1000) is far above anything these supports reach.
"""
import sys
import time
from pathlib import Path

import numpy as np

import _tolvex

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import benchkit  # noqa: E402
from benchkit import QUICK, data_file, ratio  # noqa: E402

# minimum support as a fraction of the sequences: the package needs seconds to tens of seconds here
SETS = [("FIFA", "FIFA_sequences.txt", 0.20), ("SIGN", "SIGN_sequences.txt", 0.20),
        ("MSNBC", "MSNBC_sequences.txt", 0.03)]
QUICK_SETS = ("SIGN",)


def read_sequences(path):
    with open(path) as f:
        return [[int(t) for t in line.split()] for line in f if line.strip()]


def to_csr(seqs):
    indptr = np.zeros(len(seqs) + 1, dtype=np.uint64)
    indptr[1:] = np.cumsum([len(s) for s in seqs])
    indices = np.fromiter((x for s in seqs for x in s), dtype=np.uint32, count=int(indptr[-1]))
    return indptr, indices


def timed(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    if benchkit.peer("prefixspan") is None:
        return
    from prefixspan import PrefixSpan
    wanted = sys.argv[1:]
    print(f"{'set':<7}{'seqs':>7}{'minsup':>8}{'count':>7}{'patterns':>10}{'longest':>8}{'ours':>10}"
          f"{'prefixspan':>12}{'ratio':>8}  agreement")
    worst = float("inf")
    for name, fname, frac in SETS:
        if wanted and name not in wanted or QUICK and name not in QUICK_SETS:
            continue
        path = data_file(fname)
        if path is None:
            continue
        seqs = read_sequences(path)
        indptr, indices = to_csr(seqs)
        min_count = int(np.ceil(frac * len(seqs)))
        t_ours, (supports, patterns) = timed(lambda: _tolvex.prefixspan_mine_py(indptr, indices, min_count), 3)
        ours = {tuple(p): s for s, p in zip(supports, patterns)}
        t_peer, found = timed(lambda: PrefixSpan(seqs).frequent(min_count), 1)
        peer = {tuple(p): s for s, p in found}
        if ours == peer and len(ours) == len(patterns):
            agree = "same patterns and supports"
        else:
            agree = (f"DIFFERS: {len(set(peer) - set(ours))} missing, {len(set(ours) - set(peer))} extra, "
                     f"{sum(1 for k in ours.keys() & peer.keys() if ours[k] != peer[k])} other supports")
        longest = max(map(len, patterns), default=0)
        worst = min(worst, t_peer / t_ours)
        print(f"{name:<7}{len(seqs):>7}{frac:>8.0%}{min_count:>7}{len(patterns):>10}{longest:>8}"
              f"{t_ours * 1e3:>8.1f}ms{t_peer:>11.2f}s{t_peer / t_ours:>7.0f}x  {agree}", flush=True)
        ratio(f"{name} prefixspan_mine_py", t_ours, t_peer, "prefixspan")
    print(f"smallest ratio: {worst:.0f}x")


if __name__ == "__main__":
    main()
