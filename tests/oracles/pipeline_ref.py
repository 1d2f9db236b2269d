"""Reference of the batch recommendation pipeline in NumPy: dense scores per retriever, the best
unexcluded items per user, the merge rules, the eight-product blocked rerank dot and the cut."""
import numpy as np

F32 = np.float32


def excluded(exclude_indptr, exclude_indices, u):
    """User u's exclusion row as a set of uint32 ids."""
    row = exclude_indices[exclude_indptr[u]:exclude_indptr[u + 1]]
    return set(row.astype(np.int64).astype(np.uint32).tolist())


def retrieve(user_f, item_f, exclude_indptr, exclude_indices, retrieve_k):
    """Per user: [(item, score)] best first, from float32 dense scores."""
    scores = (user_f.astype(F32) @ item_f.astype(F32).T).astype(F32)
    out = []
    for u in range(len(user_f)):
        skip = excluded(exclude_indptr, exclude_indices, u)
        cand = [j for j in range(item_f.shape[0]) if j not in skip]
        cand.sort(key=lambda j: -scores[u, j])
        out.append([(j, scores[u, j]) for j in cand[:retrieve_k]])
    return out


def merge(lists, code):
    """Merged (item -> score) of one user's candidate lists, float32, in retriever order."""
    if len(lists) == 1:
        return dict(lists[0])
    score, count = {}, {}
    for lst in lists:
        for item, s in lst:
            s = F32(s)
            if item not in score:
                score[item], count[item] = (F32(-np.inf) if code == 0 else F32(0.0)), F32(0.0)
            if code == 0:
                if s > score[item]:
                    score[item] = s
            else:
                score[item] = F32(score[item] + s)
            count[item] = F32(count[item] + F32(1.0))
    if code == 2:
        return {i: F32(score[i] / count[i]) for i in score}
    return score


def rerank_dot(a, b):
    """Products in index order; blocks of eight summed left to right, each added to the total; then the
    remaining products one at a time (all float32)."""
    p = (np.asarray(a, F32) * np.asarray(b, F32)).astype(F32)
    total = F32(0.0)
    k = len(p)
    full = k // 8 * 8
    for b0 in range(0, full, 8):
        block = p[b0]
        for j in range(1, 8):
            block = F32(block + p[b0 + j])
        total = F32(total + block)
    for j in range(full, k):
        total = F32(total + p[j])
    return total
