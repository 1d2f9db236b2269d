"""References for item-kNN pruning and scoring."""
import numpy as np

F = np.float32


def prune_row_reference(cols, sims, i, k):
    """The non-diagonal entries of row i and the similarities a top-k must keep (descending)."""
    entries = [(int(c), F(s)) for c, s in zip(cols, sims) if int(c) != i]
    top = sorted((s for _, s in entries), reverse=True)[:k]
    return entries, top


def score_reference(w_indptr, w_indices, w_data, hist_ids, hist_vals, n_items):
    """float32 accumulation in history order, then W-row order: score[c] += w * r."""
    score = np.zeros(n_items, F) if n_items <= 1 << 20 else {}
    for j, r in zip(hist_ids, hist_vals):
        for q in range(int(w_indptr[j]), int(w_indptr[j + 1])):
            c = int(w_indices[q])
            prod = F(F(w_data[q]) * F(r))
            score[c] = F(F(score[c] if isinstance(score, np.ndarray) else score.get(c, F(0))) + prod)
    items = range(n_items) if isinstance(score, np.ndarray) else sorted(score)
    return {c: F(score[c]) for c in items}
