"""SASRec on the FIFA World Cup click sequences (../shared/data/FIFA_sequences.txt).

    python bench/recommend/bench_sasrec.py

- sasrec_fit: seconds per epoch, beside a vectorised NumPy forward pass of the same encoder blocks over the
  same training windows (forward only, no update, so the ratio flatters NumPy), and next-item hit rate.
- sasrec_encode: all sequences at once, beside NumPy's gather of the same last-position rows (from the last
  ids alone, and after reading every id into an array as sasrec_encode does; converting the Python lists
  is most of either time).

The last item of every sequence of three or more is held out; training sees the rest. Hit@10: the held-out
item among the ten items whose rows score highest against the encoded sequence (sasrec_encode with a zero
positional matrix, as sasrec_fit returns only the item matrix), beside item popularity and the untrained
matrix.
"""
import sys
from pathlib import Path

import numpy as np

import _tolvex

BENCH = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(BENCH)] + [str(d) for d in sorted(BENCH.iterdir()) if d.is_dir()]
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from bench_als import timed  # noqa: E402
from benchkit import data_file, ratio  # noqa: E402
from oracles import sasrec_ref as ref  # noqa: E402

D, LAYERS, MAX_SEQ, LR, LAM, EPOCHS, SEED = 32, 2, 50, 0.05, 1e-4, 3, 42


def load(path):
    seqs = [[int(t) for t in line.split()] for line in path.read_text().splitlines() if line.strip()]
    ids, flat = np.unique(np.concatenate([np.array(s) for s in seqs]), return_inverse=True)
    out, pos = [], 0
    for s in seqs:
        out.append((flat[pos:pos + len(s)] + 1).tolist())  # ids from 1
        pos += len(s)
    return out, len(ids)


def numpy_forward(windows, e, p, blocks, scale):
    f32 = np.float32
    for w in windows:
        t = len(w)
        x = e[w] + p[t - 1::-1]
        for b in blocks:
            q, k, v = x @ b["q"], x @ b["k"], x @ b["v"]
            s = (q @ k.T) * scale
            s[np.triu_indices(t, 1)] = -np.inf
            a = np.exp(s - s.max(1, keepdims=True))
            a /= a.sum(1, keepdims=True)
            r = x + a @ v
            h = (r - r.mean(1, keepdims=True)) / np.sqrt(r.var(1, keepdims=True) + f32(1e-8))
            f = h + np.maximum(h @ b["ff1"], 0) @ b["ff2"]
            x = (f - f.mean(1, keepdims=True)) / np.sqrt(f.var(1, keepdims=True) + f32(1e-8))
    return x


def hit_at_10(vectors, e, held):
    scores = vectors @ e.T
    scores[:, 0] = -np.inf  # padding row
    top = np.argpartition(-scores, 10, axis=1)[:, :10]
    return float(np.mean([h in t for h, t in zip(held, top)]))


def main():
    path = data_file("FIFA_sequences.txt")
    if path is None:
        return
    seqs, n_items = load(path)
    train = [s[:-1] if len(s) >= 3 else s for s in seqs]
    keep = [i for i, s in enumerate(seqs) if len(s) >= 3]
    held = np.array([seqs[i][-1] for i in keep])
    tr_keep = [train[i] for i in keep]
    n_windows = sum(len(s) >= 2 for s in train)
    print(f"FIFA: {len(seqs)} sequences, {n_items} items, {n_windows} training windows; d={D} layers={LAYERS} "
          f"max_seq={MAX_SEQ}")

    t_fit, e = timed(lambda: _tolvex.sasrec_fit(train, n_items, D, LAYERS, MAX_SEQ, LR, LAM, EPOCHS, SEED, False))
    e0 = _tolvex.sasrec_fit(train, n_items, D, LAYERS, MAX_SEQ, LR, LAM, 0, SEED, False)

    # the same blocks and windows in NumPy (forward only)
    std = np.sqrt(np.float32(1.0 / D))
    p = ref.gaussian_vector(MAX_SEQ * D, SEED + 3, std).reshape(MAX_SEQ, D)
    blocks = ref.make_blocks(LAYERS, D, SEED)
    windows = [np.array(s[:min(len(s), MAX_SEQ + 1) - 1]) for s in train if len(s) >= 2]
    t_np, _ = timed(lambda: numpy_forward(windows, e0, p, blocks, np.float32(D) ** np.float32(-0.5)))
    per_epoch = t_fit / EPOCHS
    print(f"{'':32} {'ours s':>9} {'numpy s':>9} {'ratio':>7}")
    print(f"{'fit epoch vs fwd pass':32} {per_epoch:9.3f} {t_np:9.3f} {t_np / per_epoch:6.1f}x")
    ratio("FIFA sasrec_fit epoch", per_epoch, t_np, "NumPy forward pass only")

    zeros = np.zeros((MAX_SEQ, D), np.float32)  # a window needs one positional row per item
    reps = 20
    t_enc, _ = timed(lambda: [_tolvex.sasrec_encode(e, zeros, train, MAX_SEQ) for _ in range(reps)])
    t_npe, _ = timed(lambda: [e[np.array([s[-1] for s in train])] + zeros[0] for _ in range(reps)])
    print(f"{'encode vs last-id gather':32} {t_enc / reps:9.4f} {t_npe / reps:9.4f} {t_npe / t_enc:6.1f}x")
    ratio("FIFA sasrec_encode", t_enc / reps, t_npe / reps, "NumPy gather of last ids")

    def numpy_reading_every_id():
        lens = np.fromiter((len(s) for s in train), np.int64, len(train))
        flat = np.concatenate([np.asarray(s, np.int64) for s in train])
        return e[flat[np.cumsum(lens) - 1]] + zeros[0]

    t_npf, _ = timed(lambda: [numpy_reading_every_id() for _ in range(3)])
    print(f"{'encode vs gather, all ids read':32} {t_enc / reps:9.4f} {t_npf / 3:9.4f} {t_npf / 3 / (t_enc / reps):6.1f}x")

    pop = np.bincount(np.concatenate([np.array(s) for s in train]), minlength=n_items + 1).astype(np.float64)
    pop[0] = -1
    pop_top = np.argsort(-pop)[:10]
    print("\nhit@10 on the held-out last item:")
    print(f"  popularity          {np.mean(np.isin(held, pop_top)):.4f}")
    print(f"  untrained matrix    {hit_at_10(_tolvex.sasrec_encode(e0, zeros, tr_keep, MAX_SEQ), e0, held):.4f}")
    print(f"  sasrec_fit, {EPOCHS} ep    {hit_at_10(_tolvex.sasrec_encode(e, zeros, tr_keep, MAX_SEQ), e, held):.4f}")


if __name__ == "__main__":
    main()
