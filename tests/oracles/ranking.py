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
