"""fast_sampling: time-weighted choices from cumulative weights (the distribution
checks are C++ tests; these cover the option as callers meet it)."""

import numpy as np
import pytest

from strellis import Strellis


def hub_stream(g, batches=30, seed=4):
    """A hub (0) with neighbours 1..9, fed in time order with a window of 40."""
    rng = np.random.default_rng(seed)
    t = 0
    for _ in range(batches):
        n = int(rng.integers(5, 30))
        t += int(rng.integers(1, 4))
        ts = t + np.sort(rng.integers(0, 6, n))
        src = np.where(rng.random(n) < 0.5, 0, rng.integers(1, 10, n)).astype(np.int32)
        dst = rng.integers(0, 10, n).astype(np.int32)
        dst[dst == src] = (dst[dst == src] + 1) % 10
        g.add_edges(src, dst, ts.astype(np.int64))
        t = int(ts[-1])
    return g


def engine(fast, directed=True, node2vec=True, bound=1.0):
    return hub_stream(Strellis(directed, max_time_capacity=40, enable_node2vec=node2vec, node2vec_p=0.25,
                               node2vec_q=4.0, timescale_bound=bound, fast_sampling=fast))


def walks(g, bias, direction, seed=11, n=2000):
    return g.get_walks_for_nodes(np.zeros(n, np.int32), max_walk_len=6, walk_bias=bias,
                                 start_bias="ReservoirExponential", direction=direction, seed=seed)


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("direction", ["Forward", "Backward"])
@pytest.mark.parametrize("bias", ["ReservoirExponential", "TemporalNode2Vec"])
def test_fast_walks_respect_time_and_reproduce(directed, direction, bias):
    g = engine(True, directed)
    a, b = walks(g, bias, direction), walks(g, bias, direction)
    for key in ("nodes", "timestamps", "walk_lens"):
        np.testing.assert_array_equal(a[key], b[key])
    lens = a["walk_lens"]
    assert (lens >= 2).all()
    # Rows read forward in time: strictly increasing over the edges' slots.
    ts = a["timestamps"]
    for row, n in zip(ts, lens):
        edge_ts = row[1:n] if direction == "Forward" else row[: n - 1]
        assert (np.diff(edge_ts) > 0).all()
    # Other draws than the exact pickers, for the same seed.
    assert not np.array_equal(a["nodes"], walks(engine(False, directed), bias, direction)["nodes"])


@pytest.mark.parametrize("bias", ["Uniform", "Linear", "ExponentialIndex"])
@pytest.mark.parametrize("direction", ["Forward", "Backward"])
def test_rank_pickers_keep_their_walks(bias, direction):
    fast, exact = engine(True), engine(False)
    w_fast = fast.get_walks(max_walk_len=6, walk_bias=bias, start_bias=bias, direction=direction, seed=3)
    w_exact = exact.get_walks(max_walk_len=6, walk_bias=bias, start_bias=bias, direction=direction, seed=3)
    for key in ("nodes", "timestamps", "walk_lens"):
        np.testing.assert_array_equal(w_fast[key], w_exact[key])


def test_first_hop_frequencies_match_the_exact_pickers():
    """A coarse check through the module: the hub's first-hop timestamps."""
    counts = []
    for fast in (False, True):
        g = engine(fast, bound=20.0)
        w = g.get_walks_for_nodes(np.zeros(40000, np.int32), max_walk_len=2, start_bias="ReservoirExponential",
                                  seed=8)
        stamps, n = np.unique(w["timestamps"][:, 1], return_counts=True)
        counts.append(dict(zip(stamps.tolist(), (n / n.sum()).tolist())))
    keys = set(counts[0]) | set(counts[1])
    tv = sum(abs(counts[0].get(k, 0) - counts[1].get(k, 0)) for k in keys) / 2
    assert tv < 0.03
