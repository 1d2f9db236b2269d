"""References for the sequential-pattern miner."""
from itertools import combinations

import numpy as np


def to_csr(seqs):
    """Lists of ids -> (indptr uint64, indices uint32)."""
    indptr = np.zeros(len(seqs) + 1, dtype=np.uint64)
    indptr[1:] = np.cumsum([len(s) for s in seqs])
    flat = [x for s in seqs for x in s]
    return indptr, np.array(flat, dtype=np.uint32)


def frequent_subsequences(seqs, min_count, max_len=None):
    """Brute force: every distinct subsequence of every sequence, counted once per sequence that
    contains it; returns {pattern tuple: support} for supports >= min_count (min_count >= 1)."""
    counts = {}
    for s in seqs:
        longest = len(s) if max_len is None else min(len(s), max_len)
        subs = {tuple(s[i] for i in idx) for n in range(1, longest + 1) for idx in combinations(range(len(s)), n)}
        for p in subs:
            counts[p] = counts.get(p, 0) + 1
    return {p: c for p, c in counts.items() if c >= min_count}


def prefixspan_order(seqs, min_count, max_len=None):
    """The documented emission order, for inputs where no prefix has more than 20 frequent
    extensions: depth first, extensions by count descending, ties in first-seen order of the
    projected suffixes; returns (supports, patterns)."""
    supports, patterns = [], []

    def grow(prefix, db):
        if max_len is not None and len(prefix) >= max_len:
            return
        counts = {}
        for s, start in db:
            for x in dict.fromkeys(seqs[s][start:]):
                counts[x] = counts.get(x, 0) + 1
        kept = [(x, c) for x, c in counts.items() if c >= min_count]
        assert len(kept) <= 20, "tie order is only fixed for at most 20 extensions"
        kept.sort(key=lambda xc: -xc[1])  # stable: first-seen order among equal counts
        for x, c in kept:
            supports.append(c)
            patterns.append(prefix + [x])
            nxt = []
            for s, start in db:
                rest = seqs[s][start:]
                if x in rest and start + rest.index(x) + 1 < len(seqs[s]):
                    nxt.append((s, start + rest.index(x) + 1))
            if nxt:
                grow(prefix + [x], nxt)

    grow([], [(i, 0) for i, s in enumerate(seqs) if s])
    return supports, patterns


def random_sequences(rng, n, alphabet, max_length):
    return [rng.integers(0, alphabet, size=rng.integers(0, max_length + 1)).tolist() for _ in range(n)]
