"""References for association rules (NumPy metric formulas) and high-utility itemsets (brute force)."""
from itertools import combinations

import numpy as np
import pytest

METRICS = ["antecedent support", "consequent support", "support", "confidence", "lift", "representativity",
           "leverage", "conviction", "zhangs_metric", "jaccard", "certainty", "kulczynski"]


def rule_candidates(itemset):
    """(antecedent, consequent) pairs of one itemset: antecedent sizes ascending, positions lexicographic."""
    m = len(itemset)
    for k in range(1, m):
        for pos in combinations(range(m), k):
            ante = [itemset[p] for p in pos]
            cons = [x for x in itemset if x not in ante]
            yield ante, cons


def metric_columns(a, b, c, d):
    """The twelve metrics as NumPy columns for rule supports a, antecedent supports b, consequent supports c."""
    a, b, c = (np.asarray(v, dtype=np.float64) for v in (a, b, c))
    d = np.float64(d)
    inf = np.inf
    with np.errstate(all="ignore"):
        conf = np.where(b * d == 0, inf, (a * d) / (b * d))
        lift = np.where(c == 0, inf, conf / c)
        rep = np.full_like(a, d / d)
        lev = a - b * c
        conv = np.where(conf >= 1, inf, (1 - c) / (1 - conf))
        x, y = (1 - b) * a, (c - a) * b
        z = np.where(np.isnan(x), y, np.where(y > x, y, x))
        zhang = np.where(z == 0, 0.0, (a - b * c) / z)
        j = (b + c) - a
        jac = np.where(j == 0, 0.0, a / j)
        cert = np.where(1 - c == 0, 0.0, (conf - c) / (1 - c))
        r = np.where(c * d == 0, inf, (a * d) / (c * d))
        kulc = (r + conf) * 0.5
    return dict(zip(METRICS, [b, c, a, conf, lift, rep, lev, conv, zhang, jac, cert, kulc]))


def reference_rules(itemsets, supports, num_itemsets, metric, min_threshold, return_metrics):
    """Rules as association_rules_inner returns them, outside support-only mode, in plain Python and NumPy;
    the first missing support raises the same KeyError."""
    smap = {}
    for s, sup in zip(itemsets, supports):
        smap[tuple(sorted(s))] = sup
    def lookup(side, items):
        key = tuple(sorted(items))
        if key not in smap:
            raise KeyError(f"Missing support for {side} {list(key)}. You are likely getting this error because the "
                           "DataFrame is missing antecedent and/or consequent information. You can try using the "
                           "`support_only=True` option")
        return smap[key]

    rows = []
    for s, sup in zip(itemsets, supports):
        for ante, cons in rule_candidates(list(s)):
            rows.append((ante, cons, sup, lookup("antecedent", ante), lookup("consequent", cons)))
    if not rows:
        return [], [], [[] for _ in return_metrics]
    cols = metric_columns([r[2] for r in rows], [r[3] for r in rows], [r[4] for r in rows], num_itemsets)
    with np.errstate(invalid="ignore"):
        keep = cols[metric] >= min_threshold
    ante = [r[0] for r, k in zip(rows, keep) if k]
    cons = [r[1] for r, k in zip(rows, keep) if k]
    return ante, cons, [cols[m][keep].tolist() for m in return_metrics]


def high_utility_itemsets(items_list, utils_list, min_utility):
    """Every non-empty itemset (sorted tuple) whose total utility reaches min_utility, in lexicographic
    order. Transactions must not repeat an id; utilities must make the float32 sums exact."""
    txns = [dict(zip(items, utils)) for items, utils in zip(items_list, utils_list)]
    universe = sorted(set().union(*[t.keys() for t in txns])) if txns else []
    out = []
    for k in range(1, len(universe) + 1):
        for cand in combinations(universe, k):
            u = sum(sum(t[x] for x in cand) for t in txns if all(x in t for x in cand))
            if any(all(x in t for x in cand) for t in txns) and u >= min_utility:
                out.append((cand, float(u)))
    out.sort()
    return out


def raises_exactly(call, exc, msg=None):
    """call() raises exactly exc, whose text starts with msg; an OverflowError names no parameter."""
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value).startswith(msg), str(e.value)
    if exc is OverflowError:
        assert "argument" not in str(e.value)
