"""Plain-Python references of the bitset miners' emission order (ECLAT, NegFIN, LCM) on small inputs.

Both rank the frequent items by count descending, ties by ascending id (the rule for at most 20
frequent items), and search with Python sets as row lists. Exponential in places; small data only.
"""


def ranked_items(counts, min_count):
    return sorted((i for i in range(len(counts)) if counts[i] >= min_count), key=lambda i: -counts[i])


def item_rows(rows, items):
    return [(i, frozenset(r for r, row in enumerate(rows) if i in row)) for i in items]


def eclat_order(rows, counts, min_count, max_len=None):
    """ECLAT's itemsets as (support, items) in emission order: pre-order within rank order."""
    out = []

    def extend(prefix, members):
        for idx, (m, t) in enumerate(members):
            if len(t) < min_count or (max_len is not None and len(prefix) >= max_len):
                continue
            out.append((len(t), prefix + [m]))
            if max_len is not None and len(prefix) + 1 >= max_len:
                continue
            cls = [(u, t & tu) for u, tu in members[idx + 1:] if len(t & tu) >= min_count]
            extend(prefix + [m], cls)

    extend([], item_rows(rows, ranked_items(counts, min_count)))
    return out


def negfin_order(rows, counts, min_count, max_len=None):
    """NegFIN's itemsets as (support, items) in emission order, visiting every subset mask."""

    def emit_subsets(x, s, equal, res):
        for mask in range(1 << len(equal)):
            its = x + [equal[j] for j in range(len(equal)) if mask >> j & 1]
            if max_len is None or len(its) <= max_len:
                res.append((s, its))

    def extend(prefix, members):
        res = []
        for idx, (m, t) in enumerate(members):
            s = len(t)
            if s < min_count:
                continue
            equal, cls = [], []
            for u, tu in members[idx + 1:]:
                c = len(t & tu)
                if c < min_count:
                    continue
                if c == s:
                    equal.append(u)
                else:
                    cls.append((u, t & tu))
            emit_subsets(prefix + [m], s, equal, res)
            if (max_len is None or len(prefix) + 1 < max_len) and cls:
                below = extend(prefix + [m], cls)
                if not equal:
                    res.extend(below)
                else:
                    for rs, ri in below:
                        emit_subsets(ri, rs, equal, res)
        return res

    return extend([], item_rows(rows, ranked_items(counts, min_count)))


def lcm_order(rows, counts, min_count, max_len=None):
    """LCM's closed itemsets as (support, items) in emission order: prefix-preserving closure
    extension over the rank order, depth first, first-level positions in rank order."""
    items = item_rows(rows, ranked_items(counts, min_count))
    n = len(items)
    out = []

    def fits(length):
        return max_len is None or length <= max_len

    def extend(p_items, p_pos, t, core):
        for k in range(core + 1, n):
            if k in p_pos:
                continue
            q = t & items[k][1]
            if len(q) < min_count:
                continue
            if any(p not in p_pos and q <= items[p][1] for p in range(k)):
                continue
            add = [j for j in range(k + 1, n) if j not in p_pos and q <= items[j][1]]
            q_pos = p_pos | {k} | set(add)
            q_items = p_items + [items[k][0]] + [items[j][0] for j in add]
            if not fits(len(q_items)):
                continue
            out.append((len(q), q_items))
            if max_len is None or len(q_items) < max_len:
                extend(q_items, q_pos, q, k)

    for s in range(n):
        t = items[s][1]
        if len(t) < min_count or any(t <= items[p][1] for p in range(s)):
            continue
        add = [j for j in range(s + 1, n) if t <= items[j][1]]
        p_items = [items[s][0]] + [items[j][0] for j in add]
        if not fits(len(p_items)):
            continue
        out.append((len(t), p_items))
        if max_len is None or len(p_items) < max_len:
            extend(p_items, {s} | set(add), t, s)
    return out
