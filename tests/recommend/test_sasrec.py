"""SASRec: training against a float32 step-by-step NumPy reference (weights, encoder blocks, negative
draws, updates), the verbose lines, failures, and the last-position sequence encoding."""
import re

import numpy as np
import pytest

import _tolvex
from oracles import sasrec_ref as ref

SEQS = [[1, 2, 3, 4, 5], [3, 1], [2], [], [5, 4, 3, 2, 1, 6, 7], [7, 7, 7], [6, 0, 2]]


def fit(seqs, n_items=7, d=4, n_layers=1, max_seq=3, lr=0.1, lam=0.01, iterations=3, seed=42, verbose=False):
    return _tolvex.sasrec_fit(seqs, n_items, d, n_layers, max_seq, lr, lam, iterations, seed, verbose)


def panics(fn, *args):
    with pytest.raises(BaseException) as ei:
        fn(*args)
    assert not isinstance(ei.value, Exception), repr(ei.value)
    return str(ei.value)


@pytest.mark.parametrize("seed", [0, 5, 2**64 - 1])
def test_initial_item_matrix(seed):
    std = np.sqrt(np.float32(1 / 3))
    e = fit(SEQS, n_items=9, d=3, n_layers=2, iterations=0, seed=seed)
    assert e.shape == (10, 3) and e.dtype == np.float32 and e.flags.c_contiguous and e.flags.writeable
    np.testing.assert_allclose(e.ravel(), ref.gaussian_vector(30, seed + 1, std), rtol=1e-6, atol=1e-7)
    # a longer matrix continues the same stream; a zero seed is replaced by a fixed state
    assert np.array_equal(fit(SEQS, n_items=10, d=3, iterations=0, seed=seed)[:10], e)
    if seed == 2**64 - 1:
        assert np.array_equal(e, fit(SEQS, n_items=9, d=3, iterations=0, seed=0xDEADBEEF - 1))


@pytest.mark.parametrize("seqs, n_items, d, n_layers, max_seq, lam, iterations", [
    (SEQS, 7, 4, 0, 3, 0.01, 3),       # no blocks: h is the last input row
    (SEQS, 7, 4, 1, 3, 0.01, 3),
    (SEQS, 7, 4, 2, 3, 0.0, 2),        # two stacked blocks
    (SEQS, 7, 3, 3, 10, 0.05, 2),      # windows shorter than max_seq + 1
    (SEQS, 7, 4, 1, 1, 0.01, 2),       # one input per window
    ([[1, 2], [2, 1], [1, 2, 1]], 2, 3, 1, 4, 0.01, 3),  # every item in the sequence: unchecked sixth draw
    ([[0, 3, 0, 3], [3, 0]], 3, 2, 1, 2, 0.01, 2),        # id 0 as input and target
])
def test_training_matches_reference(seqs, n_items, d, n_layers, max_seq, lam, iterations, capfd):
    e = fit(seqs, n_items, d, n_layers, max_seq, 0.2, lam, iterations, 11, True)
    e_ref, losses = ref.train(seqs, n_items, d, n_layers, max_seq, 0.2, lam, iterations, 11)
    np.testing.assert_allclose(e, e_ref, rtol=1e-5, atol=1e-6)
    assert np.array_equal(e, fit(seqs, n_items, d, n_layers, max_seq, 0.2, lam, iterations, 11))
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == iterations
    for t, (line, loss) in enumerate(zip(lines, losses)):
        m = re.fullmatch(r"SASRec iter (.{3})/(\d+) \| loss=(\d+\.\d{4}) \| \d+\.\d\ds", line)
        assert m, line
        assert m.group(1) == f"{t + 1:>3}" and int(m.group(2)) == iterations
        assert abs(float(m.group(3)) - loss) <= 1e-4


def test_training_changes_only_target_and_negative_rows():
    # one sequence, one iteration: only the target row and one negative row move
    e0 = fit([[1, 2, 3]], n_items=20, iterations=0)
    e1 = fit([[1, 2, 3]], n_items=20, iterations=1)
    changed = np.flatnonzero(np.any(e0 != e1, axis=1))
    assert len(changed) == 2 and 3 in changed and not {1, 2} & set(changed)


def test_items_after_the_window_only_block_negatives():
    # window [1, 2] (max_seq 1); later items are never checked but keep out of the negative draw
    e = fit([[1, 2, 3, 4, 5, 6]], n_items=7, max_seq=1, iterations=2)
    e_ref, _ = ref.train([[1, 2, 3, 4, 5, 6]], 7, 4, 1, 1, 0.1, 0.01, 2, 42)
    np.testing.assert_allclose(e, e_ref, rtol=1e-5, atol=1e-6)
    fit([[1, 2, 99]], n_items=7, max_seq=1, iterations=2)


@pytest.mark.parametrize("seqs, n_items, d, max_seq, loss", [
    ([], 5, 4, 3, "0.0000"),
    ([[1], [], [2]], 5, 4, 3, "0.0000"),
    (SEQS, 7, 4, 0, "0.0000"),         # max_seq 0: no window has an input
    (SEQS, 7, 0, 3, "0.6931"),         # zero width: every score difference is 0
])
def test_nothing_trained(seqs, n_items, d, max_seq, loss, capfd):
    e = fit(seqs, n_items, d, 0, max_seq, iterations=2, verbose=True)
    assert e.shape == (n_items + 1, d)
    assert np.array_equal(e, fit(seqs, n_items, d, 0, max_seq, iterations=0))
    out = capfd.readouterr().out
    assert [l.split(" | ")[1] for l in out.splitlines()] == [f"loss={loss}"] * 2
    fit(seqs, n_items, d, 0, max_seq, iterations=0, verbose=True)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("seqs, n_items, d, n_layers, max_seq, iterations, msg", [
    ([[1, 2]], 0, 4, 1, 3, 1, "attempt to calculate the remainder with a divisor of zero"),
    ([[1, 2]], 0, 4, 1, 0, 1, "attempt to calculate the remainder with a divisor of zero"),
    ([[1, 2]], 5, 0, 1, 3, 1, "attempt to divide by zero"),
    # inputs checked from the most recent backwards
    ([[9, 8, 1]], 5, 2, 1, 3, 1, "index out of bounds: the len is 12 but the index is 16"),
    ([[1, 2, 6]], 5, 2, 0, 3, 1, "range end index 14 out of range for slice of length 12"),
    ([[1, 2, 9]], 5, 2, 2, 3, 1, "range start index 18 out of range for slice of length 12"),
    ([[1, 2 ** 63]], 5, 2, 1, 3, 1, "range start index"),
])
def test_training_failures(seqs, n_items, d, n_layers, max_seq, iterations, msg):
    assert msg in panics(fit, seqs, n_items, d, n_layers, max_seq, 0.1, 0.01, iterations, 1, False)


def test_training_accepts_what_it_never_reads():
    assert fit([[1, 2]], n_items=0, iterations=0).shape == (1, 4)
    assert fit([[1]], n_items=0, iterations=2).shape == (1, 4)
    assert fit([[1, 2]], n_items=3, d=0, n_layers=2, iterations=0).shape == (4, 0)
    # a huge window length draws only the positional rows that can be used
    assert fit([[1, 2, 3]], n_items=3, max_seq=10**12, iterations=1).shape == (4, 4)


@pytest.mark.parametrize("bad, exc", [
    ("abc", TypeError), ([["a"]], TypeError), (["12"], TypeError), ([[-1]], OverflowError), ([3], TypeError),
])
def test_malformed_sequences(bad, exc):
    for call in (lambda: fit(bad), lambda: _tolvex.sasrec_encode(np.ones((3, 2), np.float32),
                                                                 np.ones((3, 2), np.float32), bad, 2)):
        with pytest.raises(exc, match="argument 'sequences'" if exc is TypeError else None):
            call()


# ---------------------------------------------------------------------------------------------
# Encoding

@pytest.fixture
def mats():
    rng = np.random.default_rng(3)
    return rng.standard_normal((8, 5)).astype(np.float32), rng.standard_normal((4, 5)).astype(np.float32)


@pytest.mark.parametrize("max_seq", [0, 1, 2, 4, 100])
def test_encode_matches_reference(mats, max_seq):
    items, pos = mats
    seqs = [[1, 2, 3], [7], [], [0, 0, 5, 6], [4, 4]]
    if max_seq == 100:
        pos = np.tile(pos, (30, 1))
    out = _tolvex.sasrec_encode(items, pos, seqs, max_seq)
    assert out.shape == (5, 5) and out.dtype == np.float32 and out.flags.c_contiguous
    assert np.array_equal(out, ref.encode(items, pos, seqs, max_seq))


def test_encode_large_batch_in_order(mats):
    items, pos = mats
    seqs = [[i % 8, (3 * i) % 8] for i in range(5000)]
    assert np.array_equal(_tolvex.sasrec_encode(items, pos, seqs, 2), ref.encode(items, pos, seqs, 2))


def test_encode_shapes(mats):
    items, pos = mats
    assert _tolvex.sasrec_encode(items, pos, [], 3).shape == (0, 5)
    assert _tolvex.sasrec_encode(np.zeros((0, 0), np.float32), pos, [[99, 7]], 3).shape == (1, 0)
    # positional matrix read as rows of d values whatever its own width
    flat = pos.reshape(2, 10)
    assert np.array_equal(_tolvex.sasrec_encode(items, flat, [[1, 2, 3]], 3), ref.encode(items, pos, [[1, 2, 3]], 3))
    # the result comes from the training output directly
    e = fit(SEQS)
    assert _tolvex.sasrec_encode(e, e[:3], SEQS, 3).shape == (len(SEQS), 4)


@pytest.mark.parametrize("seqs, max_seq, pos_rows, msg", [
    ([[1, 8]], 2, 4, "index out of bounds: the len is 40 but the index is 40"),
    ([[8, 1]], 2, 4, "index out of bounds: the len is 40 but the index is 40"),   # earlier window item
    ([[9, 8]], 2, 4, "index out of bounds: the len is 40 but the index is 40"),   # most recent first
    ([[1, 2, 3]], 5, 2, "index out of bounds: the len is 10 but the index is 10"),  # too few positional rows
    ([[2 ** 64 - 1]], 1, 4, "index out of bounds: the len is 40 but the index is"),
])
def test_encode_failures(mats, seqs, max_seq, pos_rows, msg):
    items, pos = mats
    assert msg in panics(_tolvex.sasrec_encode, items, pos[:pos_rows], seqs, max_seq)


def test_encode_checks_only_the_window(mats):
    items, pos = mats
    # ids before the window and positional rows beyond it are never read
    out = _tolvex.sasrec_encode(items, pos[:1], [[99, 1000, 3]], 1)
    assert np.array_equal(out[0], items[3] + pos[0])
    # a positional matrix whose size is not a multiple of d fails at its first missing value
    part = np.ascontiguousarray(pos.ravel()[:7].reshape(1, 7))
    assert "the len is 7 but the index is 7" in panics(_tolvex.sasrec_encode, items, part, [[1, 2]], 2)


def test_encode_layout_errors(mats):
    items, pos = mats
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.sasrec_encode(np.asfortranarray(items), pos, [[1]], 1)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _tolvex.sasrec_encode(items, np.asfortranarray(pos), [[1]], 1)
    with pytest.raises(TypeError, match="argument 'item_emb_matrix'"):
        _tolvex.sasrec_encode(items.astype(np.float64), pos, [[1]], 1)
    with pytest.raises(OverflowError):
        _tolvex.sasrec_encode(items, pos, [[1]], -1)
