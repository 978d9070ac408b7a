"""Every cell of every returned walk array is written: the output is allocated
without being filled, so each row must get its walk and then its padding.

The instance first serves a request with other padding and longer rows, so that
memory the engine reuses (the host heap, the device pool) holds values a
forgotten cell would show; the emulated device also hands out fresh memory
holding a pattern, never zeros."""

import numpy as np
import pytest

from strellis import Strellis

PAD = -9
DIRTY_PAD = 1234567
FEATURE_DIM = 2


def add_graph(g):
    rng = np.random.default_rng(11)
    n = 600
    src = rng.integers(0, 60, n).astype(np.int32)
    dst = rng.integers(0, 60, n).astype(np.int32)
    ts = rng.integers(0, 40, n).astype(np.int64)
    # Column 0 is the edge's timestamp: a feature row names the edge time it belongs to.
    features = np.stack([ts.astype(np.float32), np.full(n, 1.0, np.float32)], axis=1)
    g.add_edges(src, dst, ts, features)
    # A second batch, so that the last batch is a real subset of the nodes.
    g.add_edges(np.array([3, 70], np.int32), np.array([70, 71], np.int32), np.array([41, 42], np.int64),
                np.array([[41.0, 1.0], [42.0, 1.0]], np.float32))


REQUESTS = {
    # Unknown ids, a negative entry, a sink and -1 (a global start) among the starts.
    "for_nodes": lambda g, **kw: g.get_walks_for_nodes(
        np.array([3, 500, -4, 71, -1, 5, 70, 3], np.int32), **kw
    ),
    "all_nodes": lambda g, **kw: g.get_walks(num_walks_per_node=2, **kw),
    "last_batch": lambda g, **kw: g.get_walks_for_last_batch(num_walks_per_node=3, **kw),
    "global": lambda g, **kw: g.get_walks_global(50, **kw),
}


def check_fully_written(w, pad, backward):
    nodes, ts, lens, feats = w["nodes"], w["timestamps"], w["walk_lens"], w["edge_features"]
    num_walks, L = nodes.shape
    assert lens.shape == (num_walks,)
    assert ((lens == 0) | ((lens >= 2) & (lens <= L))).all(), lens
    past = np.arange(L)[None, :] >= lens[:, None]
    assert (nodes[past] == pad).all() and (ts[past] == pad).all()
    assert (nodes[~past] >= 0).all()
    walked = np.flatnonzero(lens >= 2)
    edgeless = np.zeros((num_walks, L), bool)
    edgeless[walked, lens[walked] - 1 if backward else 0] = True
    assert (ts[edgeless] == pad).all()
    assert (ts[~past & ~edgeless] >= 0).all()  # edge times of this graph
    if L < 2:
        assert feats is None
        return
    assert feats.shape == (num_walks, L - 1, FEATURE_DIM)
    hop = np.arange(L - 1)[None, :] < (lens - 1)[:, None]
    assert (feats[~hop] == 0).all()
    edge_ts = ts[:, :-1] if backward else ts[:, 1:]
    assert np.array_equal(feats[hop][:, 0], edge_ts[hop].astype(np.float32))
    assert (feats[hop][:, 1] == 1).all()


def run_checked(g, kind, direction, L, **kw):
    # Leaves other values behind in whatever the engine reuses.
    dirty = REQUESTS[kind](g, max_walk_len=L + 5, direction=direction, seed=2, padding_value=DIRTY_PAD, **kw)
    del dirty
    w = REQUESTS[kind](g, max_walk_len=L, direction=direction, seed=3, padding_value=PAD, **kw)
    check_fully_written(w, PAD, direction == "Backward")
    assert len(w["walk_lens"]) > 0 and (L < 2 or w["walk_lens"].max() >= 2)
    return w


CASES = [(kind, direction, L) for kind in sorted(REQUESTS) for direction in ("Forward", "Backward") for L in (1, 2, 7)]


@pytest.mark.parametrize("kind, direction, L", CASES)
def test_host_rows_are_fully_written(kind, direction, L):
    g = Strellis(True)
    add_graph(g)
    run_checked(g, kind, direction, L)


@pytest.mark.gpu
@pytest.mark.parametrize("mode", ["FullWalk", "NodeGrouped"])
@pytest.mark.parametrize("kind, direction, L", CASES)
def test_device_rows_are_fully_written(device, mode, kind, direction, L):
    g = device.engine.Strellis(True, use_gpu=True)
    add_graph(g)
    run_checked(g, kind, direction, L, kernel_mode=mode)
