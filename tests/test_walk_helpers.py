"""Walk helpers: padding removed, original ids restored, length filter, and the
batched stream from an edge list."""

import numpy as np
import pytest

from strellis import EdgeList, Strellis, WalkSummary, walk_sentences, walk_sequences, walk_summary
from strellis.pipeline import batch_bounds, batch_seed, batch_slices, stream_walks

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


def _row_starts(walks, backward):
    """The start node of each row read from the walk (-1 for empty rows):
    rows read forward in time, so a backward walk starts at its last node."""
    lens = walks["walk_lens"]
    at = np.maximum(lens - 1, 0) if backward else np.zeros(len(lens), dtype=np.int64)
    return np.where(lens > 0, walks["nodes"][np.arange(len(lens)), at], -1)


def _order_graph(Strellis, use_gpu=False):
    # node 5 has no edge at all, 4 only receives, 0 only sends: some rows stay empty
    g = Strellis(True, use_gpu=use_gpu)
    g.add_edges([0, 1, 2, 0, 3, 1], [1, 2, 3, 2, 4, 4], [1, 2, 3, 4, 5, 6])
    g.add_edges([2, 6], [1, 1], [7, 8])
    return g


def _check_row_order(g):
    k = 3
    for direction in ("Forward", "Backward"):
        backward = direction == "Backward"
        requests = [
            (g.get_walks(num_walks_per_node=k, direction=direction, shuffle_walks=False, seed=4),
             np.repeat(g.get_node_ids(), k)),
            (g.get_walks_for_nodes([4, 0, 5, 1, 0], direction=direction, shuffle_walks=False, seed=4),
             np.array([4, 0, 5, 1, 0])),
            (g.get_walks_for_last_batch(num_walks_per_node=k, direction=direction, shuffle_walks=False, seed=4),
             np.repeat(g.last_batch_targets if backward else g.last_batch_sources, k)),
        ]
        kinds = set()
        for walks, starts in requests:
            seen = _row_starts(walks, backward)
            assert len(seen) == len(starts)
            filled = walks["walk_lens"] > 0
            assert np.array_equal(seen[filled], starts[filled])
            kinds |= set(filled.tolist())
        assert kinds == {True, False}  # rows with walks and empty rows both occur


def test_unshuffled_rows_follow_the_start_list():
    _check_row_order(_order_graph(Strellis))


@pytest.mark.gpu
@pytest.mark.parametrize("mode", ["NodeGrouped", "FullWalk"])
def test_unshuffled_rows_follow_the_start_list_on_the_device(device, mode):
    g = _order_graph(device.engine.Strellis, use_gpu=True)
    original = g.get_walks

    def walks(**kw):
        return original(kernel_mode=mode, **kw)

    g_walks = type("Graph", (), {})()
    for name in ("get_node_ids", "get_walks_for_nodes", "get_walks_for_last_batch", "last_batch_sources",
                 "last_batch_targets"):
        setattr(g_walks, name, getattr(g, name))
    g_walks.get_walks = walks
    g_walks.get_walks_for_nodes = lambda nodes, **kw: g.get_walks_for_nodes(nodes, kernel_mode=mode, **kw)
    g_walks.get_walks_for_last_batch = lambda **kw: g.get_walks_for_last_batch(kernel_mode=mode, **kw)
    _check_row_order(g_walks)


@pytest.mark.parametrize("request_kind", ["all", "last-batch", "global", "nodes"])
@pytest.mark.parametrize("direction", ["Forward", "Backward"])
@pytest.mark.parametrize("shuffle", [True, False])
def test_stream_walks_names_each_row_start(request_kind, direction, shuffle):
    edges = _chain(12)
    walks = stream_walks(edges, request=request_kind, direction=direction, batch_size=4, max_walk_len=4,
                         num_walks_per_node=2, num_walks_total=5, start_nodes=["v03", "v12", "v00"], seed=3,
                         shuffle_walks=shuffle)
    backward = direction == "Backward"
    seen = _row_starts(walks, backward)
    filled = walks["walk_lens"] > 0
    assert len(walks["start"]) == len(seen) and walks["start"].dtype == np.int32
    assert np.array_equal(walks["start"][filled], seen[filled])
    # On a chain fed 4 edges at a time, forward walks cannot leave the newest node of a batch and backward
    # ones v00; a requested node not yet in the window has no edge either.
    dead = {"v00"} if backward else {"v04", "v08", "v12"}
    if request_kind == "nodes":
        dead |= {"v12"}
    names = set(edges.node_ids[walks["start"][~filled]].tolist())
    assert names <= dead and (bool(names) or request_kind in ("last-batch", "global"))


def test_both_directions_cover_every_node():
    # one node sends to twenty: one forward walk from it reaches only one of them
    leaves = np.arange(1, 21, dtype=np.int32)
    edges = EdgeList(np.zeros(20, np.int32), leaves, np.arange(20, dtype=np.int64))
    one = stream_walks(edges, max_walk_len=4, num_walks_per_node=1, seed=2)
    both = stream_walks(edges, max_walk_len=4, num_walks_per_node=1, seed=2, both_directions=True)
    covered = lambda w: set(w["nodes"][w["walk_lens"] >= 2].ravel().tolist()) - {-1}  # noqa: E731
    assert len(covered(one)) < edges.num_nodes and covered(both) == set(range(edges.num_nodes))
    assert len(both["walk_lens"]) == 2 * len(one["walk_lens"])


def test_walk_summary():
    s = walk_summary(WALKS)
    assert s == WalkSummary(walks=4, with_hops=2, without_hops=2, mean_length=3.5)
    assert walk_summary({"walk_lens": np.zeros(0)}) == WalkSummary(0, 0, 0, 0.0)


@pytest.mark.parametrize("batches", [1, 2, 3, 7, 40, 1000])
def test_batch_slices_are_the_non_empty_batches(batches):
    rng = np.random.default_rng(batches)
    ts = np.sort(rng.integers(-50, 1000, 300))
    bounds = batch_bounds(ts, batches=batches)
    cuts, numbers = batch_slices(ts, batches=batches)
    filled = np.flatnonzero(np.diff(bounds))
    assert numbers.tolist() == filled.tolist()
    assert cuts.tolist() == bounds[filled].tolist() + [len(ts)]


def test_many_batches_need_no_memory_per_batch():
    ts = np.array([0, 10**18, 2 * 10**18, 2 * 10**18], dtype=np.int64)
    cuts, numbers = batch_slices(ts, batches=2**31 - 1)
    assert cuts.tolist() == [0, 1, 2, 4] and numbers.tolist() == [0, (2**31 - 2) // 2, 2**31 - 2]
    walks = stream_walks(EdgeList(np.array([0, 1, 2, 3], np.int32), np.array([1, 2, 3, 0], np.int32), ts),
                         batches=2**31 - 1, seed=1, max_walk_len=3, num_walks_per_node=1)
    assert sorted(set(walks["batch"].tolist())) == numbers.tolist()


@pytest.mark.parametrize("seed, batch, expected", [(0, 5, 0), (7, 2, 9), (2**64 - 1, 1, 1), (2**64 - 2, 3, 2)])
def test_batch_seeds_wrap(seed, batch, expected):
    assert batch_seed(seed, batch) == expected
