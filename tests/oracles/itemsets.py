"""Brute-force references for the itemset miners."""
from itertools import combinations

import numpy as np


def rows_from_dense(x):
    return [frozenset(np.flatnonzero(r).tolist()) for r in x]


def rows_from_csr(indptr, indices, n_cols):
    rows = []
    for i in range(len(indptr) - 1):
        rows.append(frozenset(int(v) for v in indices[indptr[i]:indptr[i + 1]] if 0 <= v < n_cols))
    return rows


def frequent_itemsets(rows, min_count, max_len=None):
    """Every itemset (as frozenset) whose transaction support is at least min_count (min_count >= 1)."""
    items = sorted(set().union(*rows)) if rows else []
    out = {}
    level = [frozenset([i]) for i in items]
    size = 1
    while level and (max_len is None or size <= max_len):
        nxt = set()
        for s in level:
            sup = sum(1 for r in rows if s <= r)
            if sup >= min_count:
                out[s] = sup
        frequent = [s for s in level if s in out]
        fset = set(frequent)
        for a, b in combinations(frequent, 2):
            u = a | b
            if len(u) == size + 1 and all(frozenset(c) in fset for c in combinations(u, size)):
                nxt.add(u)
        level = list(nxt)
        size += 1
    return out


def closed_itemsets(rows, min_count, max_len=None):
    """Closed frequent itemsets (min_count >= 1): the frequent itemsets equal to the intersection of
    the rows that hold them, so that no item outside occurs in all of those rows and no superset has
    the same support. A closed itemset longer than max_len is left out whole, never cut."""
    out = {}
    for s, sup in frequent_itemsets(rows, min_count).items():
        if max_len is not None and len(s) > max_len:
            continue
        if frozenset.intersection(*(r for r in rows if s <= r)) == s:
            out[s] = sup
    return out


def closed_among(frequent):
    """The closed itemsets of a complete {itemset: support} table of frequent itemsets: those that no
    itemset one item larger matches in support (such a superset is frequent, so it is in the table)."""
    not_closed = {t - {i} for t, sup in frequent.items() for i in t if frequent.get(t - {i}) == sup}
    return {s: sup for s, sup in frequent.items() if s not in not_closed}


def table_to_dict(result):
    """(supports, offsets, items) arrays -> {frozenset(items): support}; checks no duplicate itemsets."""
    supports, offsets, items = result
    items = np.asarray(items)
    out = {}
    for i, sup in enumerate(supports):
        s = frozenset(items[offsets[i]:offsets[i + 1]].tolist())
        assert len(s) == offsets[i + 1] - offsets[i], "repeated item within an itemset"
        assert s not in out, f"itemset {sorted(s)} reported twice"
        out[s] = int(sup)
    return out


def table_to_list(result):
    """(supports, offsets, items) arrays -> [(support, [items in stored order]), ...] in emission order."""
    supports, offsets, items = result
    items = np.asarray(items)
    return [(int(sup), items[offsets[i]:offsets[i + 1]].tolist()) for i, sup in enumerate(supports)]


def rank_of_items(rows, n_cols):
    """Count-descending rank of every item that occurs (ties: smaller id first), as {item: rank}."""
    counts = {}
    for r in rows:
        for i in r:
            counts[i] = counts.get(i, 0) + 1
    order = sorted(counts, key=lambda i: (-counts[i], i))
    return {i: k for k, i in enumerate(order)}


def random_transactions(rng, n_rows, n_cols, density):
    return (rng.random((n_rows, n_cols)) < density).astype(np.uint8)


def dense_to_csr(x):
    indptr = [0]
    indices = []
    for r in x:
        nz = np.flatnonzero(r)
        indices.extend(nz.tolist())
        indptr.append(len(indices))
    return np.array(indptr, dtype=np.int32), np.array(indices, dtype=np.int32)
