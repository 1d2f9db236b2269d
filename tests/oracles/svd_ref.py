"""Single-precision NumPy references of the SVD and SVD++ trainers (as one sequential chunk runs them)
and of their scoring: every operation rounded to float32 in the trainers' order, so a one-thread run
of the module must agree bit for bit."""
import numpy as np

from oracles.sgd_ref import Gen, dot8, inv_sqrt, uniform

f32 = np.float32


def shuffle(order, seed, epoch):
    if len(order) < 2:
        return
    rng = Gen(seed + 999 + epoch)
    for i in range(len(order) - 1, 0, -1):
        j = rng.next() % (i + 1)
        order[i], order[j] = order[j], order[i]


def global_mean(data):
    s = -0.0
    for v in data:
        s += float(v)
    return f32(s / len(data)) if len(data) else f32(0)


def initial_model(n_users, n_items, factors, seed, with_y=False):
    scale = inv_sqrt(factors)
    out = dict(
        user_factors=uniform(n_users, factors, seed, scale),
        item_factors=uniform(n_items, factors, seed + 1, scale),
        user_biases=np.zeros(n_users, np.float32),
        item_biases=np.zeros(n_items, np.float32),
    )
    if with_y:
        out["y_factors"] = uniform(n_items, factors, seed + 2, scale)
    return out


def svd_train(indptr, indices, data, n_users, n_items, factors, lr, reg, iterations, seed):
    """Returns (model dict, global mean, per-epoch training RMSE)."""
    lr, reg = f32(lr), f32(reg)
    h = f32(lr * reg)
    mu = global_mean(data)
    m = initial_model(n_users, n_items, factors, seed)
    P, Q, bu, bi = m["user_factors"], m["item_factors"], m["user_biases"], m["item_biases"]
    triples = [(u, int(indices[k]), f32(data[k])) for u in range(n_users) for k in range(indptr[u], indptr[u + 1])]
    order = list(range(len(data)))
    rmses = []
    for e in range(iterations):
        shuffle(order, seed, e)
        total = f32(0)
        for t in order:
            u, i, r = triples[t]
            err = f32(r - f32(f32(f32(mu + bu[u]) + bi[i]) + dot8(P[u], Q[i])))
            bu[u] = f32(f32(f32(err - f32(reg * bu[u])) * lr) + bu[u])
            bi[i] = f32(f32(f32(err - f32(reg * bi[i])) * lr) + bi[i])
            g = f32(lr * err)
            p, q = P[u].copy(), Q[i].copy()
            P[u] = (g * q + p) - h * p
            Q[i] = (g * p + q) - h * q
            total = f32(total + f32(err * err))
        rmses.append(np.sqrt(float(total) / len(data)))
    return m, mu, rmses


def _implicit_sum(Y, items, norm, factors):
    s = np.zeros(factors, np.float32)
    if norm > 0:
        for j in items:
            s = s + Y[j]
        s = s * norm
    return s


def svdpp_train(indptr, indices, data, n_users, n_items, factors, lr, reg, iterations, seed):
    """Returns (model dict with y_factors, global mean, per-epoch RMSE of the model after the epoch)."""
    lr, reg = f32(lr), f32(reg)
    h = f32(reg * lr)
    mu = global_mean(data)
    m = initial_model(n_users, n_items, factors, seed, with_y=True)
    P, Q, Y, bu, bi = m["user_factors"], m["item_factors"], m["y_factors"], m["user_biases"], m["item_biases"]
    rows = [list(range(indptr[u], indptr[u + 1])) for u in range(n_users)]
    items = [[int(indices[k]) for k in r] for r in rows]
    norms = [f32(1) / np.sqrt(f32(len(r))) if r else f32(0) for r in rows]
    work = [u for u in range(n_users) if rows[u]]
    rmses = []
    for e in range(iterations):
        shuffle(work, seed, e)
        for u in work:
            norm = norms[u]
            s = _implicit_sum(Y, items[u], norm, factors)
            for k in rows[u]:
                i, r = int(indices[k]), f32(data[k])
                err = f32(r - f32(dot8(Q[i], P[u] + s) + f32(f32(mu + bu[u]) + bi[i])))
                g = f32(err * lr)
                bu[u] = f32(f32(f32(err - f32(reg * bu[u])) * lr) + bu[u])
                bi[i] = f32(f32(f32(err - f32(reg * bi[i])) * lr) + bi[i])
                p, q = P[u].copy(), Q[i].copy()
                Q[i] = (q + (s + p) * g) - q * h
                P[u] = (p + q * g) - p * h
                if norm > 0:
                    c = f32(norm * g)
                    for j in items[u]:
                        d = Q[i] * c - h * Y[j]
                        Y[j] = Y[j] + d
                        s = d * norm + s
        acc = 0.0
        for u in range(n_users):
            s = _implicit_sum(Y, items[u], norms[u], factors)
            for k in rows[u]:
                i = int(indices[k])
                err = f32(f32(data[k]) - f32(dot8(Q[i], s + P[u]) + f32(f32(bu[u] + mu) + bi[i])))
                acc += float(err) ** 2
        rmses.append(np.sqrt(acc / len(data)) if len(data) else float("nan"))
    return m, mu, rmses


def user_vector(p, Y, n_u):
    """SVD++ augmented user vector: every y_j scaled by 1/sqrt|N(u)| and added on its own."""
    z = np.array(p, np.float32)
    if len(n_u) == 0 or len(z) == 0:
        return z
    c = f32(1) / np.sqrt(f32(len(n_u)))
    for j in n_u:
        z = z + Y[j] * c
    return z


def scores(p, Q, mu, bu, bi):
    """dot8(p, q_i) + ((mu + b_u) + b_i) for every row of Q."""
    mu = f32(mu)
    return np.array([f32(dot8(p, Q[i]) + f32(f32(mu + f32(bu)) + bi[i])) for i in range(len(Q))], np.float32)


def top_n(s, n, excluded=()):
    """(ids, scores) of the n best non-excluded entries, best first (ties by id; the tests avoid ties)."""
    ex = {int(x) for x in excluded}
    cand = [i for i in range(len(s)) if i not in ex]
    cand.sort(key=lambda i: (-s[i], i))
    cand = cand[:n]
    return np.array(cand, np.int32), np.array([s[i] for i in cand], np.float32)
