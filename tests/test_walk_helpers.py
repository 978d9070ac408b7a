"""Walk helpers: padding removed, original ids restored, length filter, and the
batched stream from an edge list."""

import numpy as np
import pytest

from strellis import EdgeList, Strellis, walk_sentences, walk_sequences
from strellis.pipeline import batch_bounds, stream_walks

WALKS = {
    "nodes": np.array([[0, 1, 2, -1], [2, -1, -1, -1], [-1, -1, -1, -1], [1, 0, 1, 2]], dtype=np.int32),
    "timestamps": np.zeros((4, 4), dtype=np.int64),
    "walk_lens": np.array([3, 1, 0, 4], dtype=np.int64),
    "edge_features": None,
}
NAMES = np.array(["ann", "bob", "cy"])


@pytest.mark.parametrize(
    "min_length, node_ids, expected",
    [
        (1, None, [[0, 1, 2], [2], [1, 0, 1, 2]]),
        (0, None, [[0, 1, 2], [2], [1, 0, 1, 2]]),  # empty walks never appear
        (2, None, [[0, 1, 2], [1, 0, 1, 2]]),
        (4, NAMES, [["bob", "ann", "bob", "cy"]]),
        (5, None, []),
    ],
)
def test_sequences_list_and_flat_agree(min_length, node_ids, expected):
    seqs = walk_sequences(WALKS, node_ids, min_length=min_length)
    assert [s.tolist() for s in seqs] == expected
    tokens, offsets = walk_sequences(WALKS, node_ids, min_length=min_length, flat=True)
    assert offsets[0] == 0 and offsets.dtype == np.int64 and len(offsets) == len(expected) + 1
    assert [tokens[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == expected
    assert walk_sentences(WALKS, node_ids, min_length=min_length) == [[str(x) for x in s] for s in expected]


def test_sentences_drop_single_nodes_by_default():
    assert walk_sentences(WALKS, NAMES) == [["ann", "bob", "cy"], ["bob", "ann", "bob", "cy"]]


def test_bad_walk_input():
    with pytest.raises(ValueError, match="min_length"):
        walk_sequences(WALKS, min_length=-1)
    with pytest.raises(ValueError, match="'nodes'"):
        walk_sequences({"nodes": np.zeros(3), "walk_lens": np.zeros(3)})


@pytest.mark.parametrize("direction", ["Forward", "Backward"])
def test_engine_walks_without_padding(direction):
    rng = np.random.default_rng(0)
    g = Strellis(is_directed=True)
    src, dst = rng.integers(0, 30, 400, dtype=np.int32), rng.integers(0, 30, 400, dtype=np.int32)
    g.add_edges(src, dst, rng.integers(0, 50, 400))
    walks = g.get_walks(max_walk_len=8, num_walks_per_node=3, direction=direction, seed=5, padding_value=-7)
    names = np.array([f"n{i}" for i in range(30)])
    seqs = walk_sequences(walks, names, min_length=2)
    lens = walks["walk_lens"]
    assert [len(s) for s in seqs] == lens[lens >= 2].tolist()
    linked = set(zip(src.tolist(), dst.tolist()))
    for s in seqs:
        ids = [int(x[1:]) for x in s]
        assert all((a, b) in linked for a, b in zip(ids, ids[1:]))  # real edges, no padding inside


def test_batch_bounds():
    ts = np.array([0, 1, 2, 3, 10, 10, 20], dtype=np.int64)
    assert batch_bounds(ts).tolist() == [0, 7]
    assert batch_bounds(ts, batches=2).tolist() == [0, 4, 7]
    assert batch_bounds(ts, batch_size=3).tolist() == [0, 3, 6, 7]
    assert batch_bounds(np.zeros(0, dtype=np.int64), batches=3).tolist() == [0, 0, 0, 0]
    with pytest.raises(ValueError):
        batch_bounds(ts, batches=0)


def _chain(n=40):
    # 0 -> 1 -> 2 ... one edge per time step, ids as strings
    names = np.array([f"v{i:02d}" for i in range(n + 1)])
    src = np.arange(n, dtype=np.int32)
    return EdgeList(src, src + 1, np.arange(n, dtype=np.int64) * 10, None, names)


@pytest.mark.parametrize(
    "options, walks_per_batch",
    [
        (dict(request="all", batches=4), [11, 21, 31, 41]),  # every active node
        (dict(request="last-batch", batch_size=10), [10, 10, 10, 10]),
        (dict(request="global", batches=2, num_walks_total=7), [7, 7]),
        (dict(request="nodes", batches=2, start_nodes=["v03", "v03", "v00"]), [3, 3]),
    ],
)
def test_stream_walks_requests(options, walks_per_batch):
    edges = _chain()
    walks = stream_walks(edges, max_walk_len=5, num_walks_per_node=1, seed=9, **options)
    assert np.bincount(walks["batch"]).tolist() == walks_per_batch
    assert walks["nodes"].shape == (sum(walks_per_batch), 5) and walks["node_ids"] is edges.node_ids
    for seq in walk_sequences(walks, walks["node_ids"]):
        assert [int(x[1:]) for x in seq] == list(range(int(seq[0][1:]), int(seq[0][1:]) + len(seq)))
    again = stream_walks(edges, max_walk_len=5, num_walks_per_node=1, seed=9, **options)
    assert np.array_equal(again["nodes"], walks["nodes"])


def test_stream_walks_window_and_checks():
    edges = _chain()
    walks = stream_walks(edges, window=50, batch_size=10, max_walk_len=20, seed=1, shuffle_walks=False)
    assert walks["walk_lens"].max() <= 7  # at most 6 edges fit a window of 50 time units
    with pytest.raises(KeyError, match="unknown node id 'nope'"):
        stream_walks(edges, request="nodes", start_nodes=["nope"])
    with pytest.raises(ValueError, match="num_walks_total"):
        stream_walks(edges, request="global")
    with pytest.raises(ValueError, match="request must be one of"):
        stream_walks(edges, request="some")
