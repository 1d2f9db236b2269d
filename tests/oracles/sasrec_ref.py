"""Float32 NumPy reference of the SASRec model: seeded Gaussian weights, the encoder block, one
training run step by step (every sum in the stated order), and the last-position encoding."""
import numpy as np

M64 = (1 << 64) - 1
f32 = np.float32


def xorshift(state):
    state ^= (state << 13) & M64
    state ^= state >> 7
    state ^= (state << 17) & M64
    return state


def gaussian_vector(count, seed, std):
    state = seed & M64 or 0xDEADBEEF
    out = np.empty(count, f32)
    for i in range(count):
        state = xorshift(state)
        a = f32(state & 0xFFFFFF)
        state = xorshift(state)
        b = f32(state & 0xFFFFFF)
        u1 = (a / f32(16777215.0)) * f32(0.9999999) + f32(1e-7)
        u2 = (b / f32(16777215.0)) * f32(6.2831855) + f32(0.0)
        out[i] = np.sqrt(np.log(u1) * f32(-2.0)) * np.cos(u2) * f32(std)
    return out


def make_blocks(n_layers, d, seed):
    std = np.sqrt(f32(1.0) / f32(d))
    base = (seed + 3) & M64
    blocks = []
    for l in range(n_layers):
        b = dict(
            q=gaussian_vector(d * d, base + 10 * l + 13, std).reshape(d, d),
            k=gaussian_vector(d * d, base + 20 * l + 27, std).reshape(d, d),
            v=gaussian_vector(d * d, base + 30 * l + 42, std).reshape(d, d),
            ff1=gaussian_vector(4 * d * d, base + 40 * l + 58, std).reshape(d, 4 * d),
        )
        base = (base + 50 * l + 75) & M64
        b["ff2"] = gaussian_vector(4 * d * d, base, std).reshape(4 * d, d)
        blocks.append(b)
    return blocks


def layer_norm(r):
    d = f32(r.shape[-1])
    mu = r.sum(dtype=f32) / d
    var = ((r - mu) * (r - mu)).sum(dtype=f32) / d
    return (r - mu) * (f32(1.0) / np.sqrt(var + f32(1e-8)))


def block_forward(x, b, scale):
    t = x.shape[0]
    q, k, v = x @ b["q"], x @ b["k"], x @ b["v"]
    s = np.full((t, t), -np.inf, f32)
    for i in range(t):
        for j in range(i + 1):
            s[i, j] = (q[i] @ k[j]) * scale
    e = np.exp(s - s.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True, dtype=f32)
    h = np.stack([layer_norm(row) for row in x + p @ v])
    u = np.maximum(h @ b["ff1"], f32(0.0))
    return np.stack([layer_norm(row) for row in h + u @ b["ff2"]])


def embed_window(items, e, p):
    t = len(items)
    return np.stack([e[items[r]] + p[t - 1 - r] for r in range(t)])


def train(sequences, n_items, d, n_layers, max_seq, lr, lam, iterations, seed):
    """Returns (E, loss per iteration)."""
    std = np.sqrt(f32(1.0) / f32(d))
    e = gaussian_vector((n_items + 1) * d, seed + 1, std).reshape(n_items + 1, d)
    p = gaussian_vector(max_seq * d, seed + 3, std).reshape(max_seq, d)
    blocks = make_blocks(n_layers, d, seed)
    scale = np.power(f32(d), f32(-0.5))
    lr, lam = f32(lr), f32(lam)
    losses = []
    for t in range(iterations):
        lr_t = lr / (f32(t) * f32(0.01) + f32(1.0))
        loss_sum, trained = 0.0, 0
        for qi, seq in enumerate(sequences):
            if len(seq) < 2:
                continue
            state = (seed + t * 997 + qi * 131) & M64 or 0xDEADBEEF
            w = min(len(seq), max_seq + 1)
            target = seq[w - 1]
            for _ in range(5):
                state = xorshift(state)
                neg = state % n_items + 1
                if neg not in seq:
                    break
            else:
                state = xorshift(state)
                neg = state % n_items + 1
            if w < 2:
                continue
            ln = w - 1
            x = embed_window(seq[:ln], e, p)
            for b in blocks:
                x = block_forward(x, b, scale)
            h = x[ln - 1].copy()
            xs = (h @ e[target]) - (h @ e[neg])
            with np.errstate(over="ignore"):
                loss = np.log(np.exp(-xs) + f32(1.0))
                g = f32(1.0) / (np.exp(xs) + f32(1.0))
            for k in range(d):
                gh = h[k] * g
                ep, en = e[target, k], e[neg, k]
                e[target, k] = ep - lr_t * (lam * ep - gh)
                ev = e[neg, k]
                e[neg, k] = ev - lr_t * (lam * ev + gh)
                p[ln - 1, k] = p[ln - 1, k] - ((ep - en) * (-g)) * lr_t
            loss_sum += float(loss)
            trained += 1
        losses.append(loss_sum / max(trained, 1))
    return e, losses


def encode(item_emb, pos_emb, sequences, max_seq):
    d = item_emb.shape[1]
    pos = pos_emb.reshape(-1)[: (pos_emb.size // d) * d].reshape(-1, d) if d else pos_emb
    out = np.zeros((len(sequences), d), f32)
    for i, seq in enumerate(sequences):
        if min(max_seq, len(seq)) > 0 and d:
            out[i] = item_emb[seq[-1]] + pos[0]
    return out
