"""References for the ranking metrics at k (binary relevance, single precision) and for
recommendation results."""
import math

import numpy as np

F = np.float32


def gain(i):
    """1 / log2(i + 2) in float32."""
    return F(1.0) / F(math.log2(float(F(i) + F(2.0))))


def metrics_at_k(actual, predicted, k):
    """(precision, recall, ndcg, hit_rate) as float32, computed position by position."""
    if not actual or not predicted or k == 0:
        return F(0), F(0), F(0), F(0)
    rel = set(actual)
    m = min(len(predicted), k)
    hit_pos = [i for i in range(m) if predicted[i] in rel]
    hits = len(hit_pos)
    dcg = F(0)
    for i in hit_pos:
        dcg = F(dcg + gain(i))
    idcg = F(0)
    for i in range(min(len(rel), m)):
        idcg = F(idcg + gain(i))
    return F(F(hits) / F(k)), F(F(hits) / F(len(rel))), F(dcg / idcg), F(1.0 if hits else 0.0)


def _key(s):
    """Ranking key: higher score first, NaN after every number."""
    s = float(s)
    return (1, 0.0) if math.isnan(s) else (0, -s)


def check_top_n(ids, scores, ref_scores, candidates, n):
    """Checks a recommendation (ids, scores) against reference scores (id -> float32 score) over the
    given candidate ids: min(n, len(candidates)) distinct candidates, scores equal to the reference
    bit for bit, best first, and nothing left out that ranks strictly before the last one kept. The
    order among equal scores is free."""
    ids, scores = np.asarray(ids), np.asarray(scores)
    assert ids.dtype == np.int32 and scores.dtype == np.float32
    candidates = list(candidates)
    assert len(ids) == len(scores) == min(n, len(candidates))
    assert len(set(ids.tolist())) == len(ids)
    assert set(ids.tolist()) <= set(candidates)
    want = np.array([ref_scores[i] for i in ids.tolist()], np.float32)
    assert scores.tobytes() == want.tobytes()
    keys = [_key(s) for s in scores]
    assert keys == sorted(keys)
    if len(ids):
        kept = set(ids.tolist())
        worst = keys[-1]
        assert all(_key(ref_scores[c]) >= worst for c in candidates if c not in kept)
