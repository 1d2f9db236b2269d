"""FPMC on the FIFA World Cup click sequences (../shared/data/FIFA_sequences.txt): fit time, the
pairwise loss reached and next-item hit rate, beside two NumPy baselines (item popularity and a
first-order Markov chain of transition counts).

    python bench/recommend/bench_fpmc.py            # factors 32 and 64, 30 epochs

The last item of every sequence of three or more is held out; the models train on the rest. The loss is
a NumPy reference: the mean of -log(sigmoid(x_uij)) over a fixed sample of training transitions
(u, l, i) with random negatives j, before and after training. Hit@10: the held-out item among the ten
best-scored items after the user's last training item (items of the sequence not excluded).
"""
import sys
from pathlib import Path

import numpy as np

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
from bench_als import timed  # noqa: E402
from benchkit import QUICK, data_file  # noqa: E402

LR, REG, EPOCHS = 0.05, 0.001, 30


def load(path):
    seqs = [[int(t) for t in line.split()] for line in path.read_text().splitlines() if line.strip()]
    _, flat = np.unique(np.concatenate([np.array(s) for s in seqs]), return_inverse=True)
    out, pos = [], 0
    for s in seqs:
        out.append(flat[pos:pos + len(s)])
        pos += len(s)
    return out, int(flat.max()) + 1


def to_csr(rows):
    ip = np.zeros(len(rows) + 1, np.int64)
    ip[1:] = np.cumsum([len(r) for r in rows])
    return ip, np.concatenate(rows).astype(np.int32)


def pairwise_loss(model, quads):
    vui, viu, vil, vli = (m.astype(np.float64) for m in model)
    u, l, i, j = quads.T
    x = ((vui[u] * viu[i]).sum(1) + (vil[i] * vli[l]).sum(1)) - ((vui[u] * viu[j]).sum(1) + (vil[j] * vli[l]).sum(1))
    return float(np.mean(np.logaddexp(0.0, -x)))


def hit_at_10(score_rows, held):
    top = np.argpartition(-score_rows, 10, axis=1)[:, :10]
    return float(np.mean([h in t for h, t in zip(held, top)]))


def markov_counts(ix, inside, n_items):
    counts = np.zeros((n_items, n_items), np.float32)
    np.add.at(counts, (ix[:-1][inside], ix[1:][inside]), 1)
    return counts


def main():
    path = data_file("FIFA_sequences.txt")
    if path is None:
        return
    seqs, n_items = load(path)
    keep = [s for s in seqs if len(s) >= 3]
    train = [s[:-1] for s in keep]
    held = np.array([s[-1] for s in keep])
    last = np.array([s[-1] for s in train])
    ip, ix = to_csr(train)
    n_users = len(train)
    rng = np.random.default_rng(0)
    users = rng.integers(n_users, size=20000)
    t = np.array([rng.integers(len(train[u]) - 1) for u in users])
    quads = np.stack([users, [train[u][k] for u, k in zip(users, t)], [train[u][k + 1] for u, k in zip(users, t)],
                      rng.integers(n_items, size=len(users))], axis=1)
    print(f"users {n_users}, items {n_items}, training transitions {len(ix) - n_users}")
    print(f"{'model':<24}{'fit s':>8}{'loss start':>12}{'loss end':>10}{'hit@10':>9}")
    eval_users = np.arange(min(n_users, 5000))
    for factors in (32,) if QUICK else (32, 64):
        start = _tolvex.fpmc_fit(ip, ix, n_users, n_items, factors, LR, REG, 0, 42, False)
        t_fit, model = timed(lambda: _tolvex.fpmc_fit(ip, ix, n_users, n_items, factors, LR, REG, EPOCHS, 42, False))
        vui, viu, vil, vli = model
        scores = vui[eval_users] @ viu.T + vli[last[eval_users]] @ vil.T
        print(f"{f'fpmc_fit f={factors} x{EPOCHS}':<24}{t_fit:>8.2f}{pairwise_loss(start, quads):>12.4f}"
              f"{pairwise_loss(model, quads):>10.4f}{hit_at_10(scores, held[eval_users]):>9.4f}", flush=True)
    inside = np.ones(len(ix) - 1, bool)
    inside[ip[1:-1] - 1] = False  # no pair across two sequences
    t_mc, counts = timed(lambda: markov_counts(ix, inside, n_items))
    pop = np.bincount(ix, minlength=n_items).astype(np.float32)
    print(f"{'Markov chain counts':<24}{t_mc:>8.2f}{'':>22}{hit_at_10(counts[last[eval_users]], held[eval_users]):>9.4f}")
    print(f"{'popularity':<24}{'':>30}{hit_at_10(np.tile(pop, (len(eval_users), 1)), held[eval_users]):>9.4f}")


if __name__ == "__main__":
    main()
