"""Seeded synthetic implicit-feedback data: power-law item popularity, log-normal user activity and
planted low-rank preferences.

    python bench/gen_implicit.py            # prints the shape of the default set

`generate(n_users, n_items, n_interactions, rank, seed)` returns (indptr int64, indices int32,
data float32), rows sorted by item id, without repeated (user, item) pairs.
"""
import numpy as np


def generate(n_users=100_000, n_items=20_000, n_interactions=5_000_000, rank=16, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n_users, rank)).astype(np.float32)
    q = rng.normal(size=(n_items, rank)).astype(np.float32)
    # popularity: Zipf-like over a random ranking of the items
    pop = 1.0 / np.arange(1, n_items + 1) ** 0.9
    pop = pop[rng.permutation(n_items)]
    pop /= pop.sum()
    # activity: log-normal, at least 2 interactions per user
    act = rng.lognormal(0.0, 1.0, n_users)
    want = np.maximum(2, np.round(act / act.sum() * n_interactions)).astype(np.int64)
    want = np.minimum(want, n_items // 4)
    # three popularity-drawn candidates per wanted interaction, each scored by the planted taste plus
    # Gumbel noise; a user keeps its best `want` distinct candidates
    n_cand = 3 * want
    users = np.repeat(np.arange(n_users, dtype=np.int64), n_cand)
    items = rng.choice(n_items, size=len(users), p=pop).astype(np.int64)
    key = users * n_items + items
    key, first = np.unique(key, return_index=True)
    users, items = users[first], items[first]
    score = np.einsum("ij,ij->i", p[users], q[items]) / np.sqrt(rank) + rng.gumbel(size=len(users)).astype(np.float32)
    order = np.lexsort((-score, users))
    users, items = users[order], items[order]
    starts = np.searchsorted(users, np.arange(n_users))
    rank_in_user = np.arange(len(users)) - starts[users]
    keep = rank_in_user < want[users]
    users, items = users[keep], items[keep]
    order = np.lexsort((items, users))
    users, items = users[order], items[order]
    data = (1 + rng.geometric(0.5, len(users)) - 1).astype(np.float32)
    indptr = np.zeros(n_users + 1, dtype=np.int64)
    np.add.at(indptr, users + 1, 1)
    indptr = np.cumsum(indptr)
    return indptr, items.astype(np.int32), data


if __name__ == "__main__":
    ip, ix, d = generate()
    print(f"users {len(ip) - 1}, items {ix.max() + 1}, interactions {len(ix)}")
