"""Pure-Python reference of the streaming miner's store and its compact matrix."""
import math
from collections import defaultdict

import numpy as np


def min_count(min_support, n_transactions):
    """max(1, ceil(min_support * t)) with a saturating float-to-int conversion."""
    x = min_support * float(n_transactions)
    if not x > 0:  # NaN, zero, negative
        return 1
    if x >= 2.0 ** 64:
        return 2 ** 64 - 1
    return max(1, math.ceil(x))


class Store:
    """The transaction map: txn id -> item ids in arrival order (ids outside [0, n_items) dropped)."""

    def __init__(self, n_items):
        self.n_items = n_items
        self.txns = defaultdict(list)
        self.n_rows = 0

    def add(self, txn_ids, item_ids):
        self.n_rows += len(txn_ids)
        for t, v in zip(np.asarray(txn_ids).tolist(), np.asarray(item_ids).tolist()):
            if 0 <= v < self.n_items:
                self.txns[t].append(v)

    def dedup_rows(self):
        """(txn ids ascending, rows as sorted distinct item ids)."""
        keys = sorted(self.txns)
        return keys, [sorted(set(self.txns[k])) for k in keys]

    def compact(self, mc):
        """(indptr, indices, compact_to_item) as int32 arrays, or None when no pair count reaches mc.

        Compact ids follow ascending pair count, ties by ascending item id."""
        counts = defaultdict(int)
        for items in self.txns.values():
            for v in items:
                counts[v] += 1
        rec = sorted((c, v) for v, c in counts.items() if c >= mc)
        if not rec:
            return None
        c2i = [v for _, v in rec]
        to_c = {v: i for i, v in enumerate(c2i)}
        indptr, indices = [0], []
        for k in sorted(self.txns):
            row = sorted({to_c[v] for v in self.txns[k] if v in to_c})
            indices.extend(row)
            indptr.append(len(indices))
        return (np.array(indptr, dtype=np.int32), np.array(indices, dtype=np.int32), c2i)

    def mine_via_csr(self, csr_miner, min_support, max_len):
        """What a mining method returns, computed with the module's CSR miner on the compact matrix."""
        if not self.txns:
            return (0, [], [], [])
        mc = min_count(min_support, len(self.txns))
        comp = self.compact(mc)
        if comp is None:
            return (0, [], [], [])
        indptr, indices, c2i = comp
        sup, off, items = csr_miner(indptr, indices, len(c2i), mc, max_len)
        return (len(self.txns), sup.tolist(), off.tolist(), [c2i[c] for c in items.tolist()])


def as_dict(result):
    """Mining 4-tuple -> {frozenset(items): support}."""
    _, sup, off, items = result
    return {frozenset(items[off[i]:off[i + 1]]): s for i, s in enumerate(sup)}
