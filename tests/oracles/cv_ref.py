"""References for cross-validation: the seeded fold permutation, the fold splits, the per-fold
training matrix, fold scores computed from the module's trainers and recommenders plus the
NumPy metric reference, and the float32 aggregation over folds."""
from collections import OrderedDict

import numpy as np

from .als_ref import xorshift64
from .ranking import metrics_at_k

F = np.float32


def fold_permutation(n, seed):
    """perm of 0..n-1: for i = n-1 down to 1, one xorshift step, j = state mod (i + 1), swap."""
    perm = list(range(n))
    if n >= 2:
        gen = xorshift64(seed)
        for i in range(n - 1, 0, -1):
            j = next(gen) % (i + 1)
            perm[i], perm[j] = perm[j], perm[i]
    return perm


def fold_bounds(n, n_folds):
    size = n // n_folds
    return [(f * size, n if f == n_folds - 1 else (f + 1) * size) for f in range(n_folds)]


def fold_splits(users, items, values, n_folds, seed):
    """[(train_users, train_items, train_values, test_users, test_items)] per fold."""
    perm = fold_permutation(len(users), seed)
    out = []
    for t, (b, e) in enumerate(fold_bounds(len(users), n_folds)):
        test = perm[b:e]
        train = perm[:b] + perm[e:]
        out.append(([users[i] for i in train], [items[i] for i in train], [values[i] for i in train],
                    [users[i] for i in test], [items[i] for i in test]))
    return out


def coo_to_csr(rows, cols, vals, n_rows):
    """(indptr int64, indices int32, data float32): rows in input order, each stably sorted by column."""
    per_row = [[] for _ in range(n_rows)]
    for r, c, v in zip(rows, cols, vals):
        per_row[r].append((c, v))
    indptr, ind, dat = [0], [], []
    for row in per_row:
        row.sort(key=lambda cv: cv[0])  # stable
        ind += [c for c, _ in row]
        dat += [v for _, v in row]
        indptr.append(len(ind))
    return np.array(indptr, np.int64), np.array(ind, np.int32), np.array(dat, np.float32)


def fold_scores(user_factors, item_factors, test_users, test_items, indptr, indices, k, recommend):
    """Mean over distinct test users of (precision, recall, ndcg, hr); recommend(U, V, u, k, indptr,
    indices) -> ranked ids with the user's training row excluded."""
    groups = OrderedDict()
    for u, i in zip(test_users, test_items):
        groups.setdefault(u, []).append(i)
    if not groups:
        return [F(0)] * 4
    total = np.zeros(4, np.float32)
    for u, actual in groups.items():
        ids = recommend(user_factors, item_factors, u, k, indptr, indices)
        total += np.array(metrics_at_k(actual, [int(x) for x in ids], k), np.float32)
    return list(total / F(len(groups)))


def aggregate(per_config, lane):
    """(best_index, best_score, means, stds) in float32, population std, first strict maximum wins."""
    means, stds = [], []
    for folds in per_config:
        a = np.array(folds, np.float32).reshape(-1, 4)
        n = F(a.shape[0])
        m = np.zeros(4, np.float32)
        for row in a:
            m += row
        m = m / n
        var = np.zeros(4, np.float32)
        for row in a:
            var += (row - m) * (row - m)
        means.append(m)
        stds.append(np.sqrt(var / n))
    best, score = 0, F(-1.0)
    for c, m in enumerate(means):
        if m[lane] > score:
            best, score = c, m[lane]
    return best, score, means, stds
