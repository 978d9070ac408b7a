"""Walk requests on both GPU strategies (the emulated device in CI).

Exact walks derived from the random words are tested in C++
(tests/cpp/test_gpu_walks.cpp); here: properties, distributions and the
agreement of the two strategies through the Python module.
"""

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

BIASES = ["Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"]
MODES = ["FullWalk", "NodeGrouped"]


@pytest.fixture
def Strellis(device):
    return device.engine.Strellis


def random_graph(Strellis, directed, seed=7, n_nodes=50, n_edges=700, features=False, node2vec=True):
    """A device graph with few timestamps, so groups hold several edges; some
    edges at time -1.

    With features, each edge's feature row is (src, dst, t), which names it.
    """
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n_nodes, n_edges).astype(np.int32)
    dst = rng.integers(0, n_nodes, n_edges).astype(np.int32)
    ts = rng.integers(-1, 30, n_edges).astype(np.int64)
    g = Strellis(directed, use_gpu=True, enable_node2vec=node2vec, node2vec_p=0.5, node2vec_q=2.0)
    feats = np.stack([src, dst, ts]).T.astype(np.float32) if features else None
    g.add_edges(src, dst, ts, feats)
    return g


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("direction", ["Forward", "Backward"])
@pytest.mark.parametrize("bias", BIASES)
@pytest.mark.parametrize("directed", [True, False])
def test_walks_are_time_respecting_stored_edges_with_their_features(Strellis, directed, bias, direction, mode, hops):
    g = random_graph(Strellis, directed, features=True)
    w = g.get_walks(
        max_walk_len=6, num_walks_per_node=6, walk_bias=bias, start_bias=bias, direction=direction,
        kernel_mode=mode, seed=11,
    )
    backward = direction == "Backward"
    src, dst, t, mask = hops(w, backward=backward)
    assert mask.any()
    # Each hop is a stored edge: its gathered feature row names (src, dst, t).
    feat = w["edge_features"][mask]
    if directed:
        np.testing.assert_array_equal(feat, np.stack([src, dst, t]).T.astype(np.float32))
    else:
        np.testing.assert_array_equal(feat[:, 2], t.astype(np.float32))
        assert (np.minimum(feat[:, 0], feat[:, 1]) == np.minimum(src, dst)).all()
        assert (np.maximum(feat[:, 0], feat[:, 1]) == np.maximum(src, dst)).all()
    # Strictly increasing edge times along every row (rows read forward in time).
    lens = w["walk_lens"]
    edge_ts = w["timestamps"][:, :-1] if backward else w["timestamps"][:, 1:]
    for row, n in zip(edge_ts, lens):
        assert (np.diff(row[: max(n - 1, 0)]) > 0).all()
    # Unreached slots are padded and their feature rows zero.
    width = w["nodes"].shape[1]
    pad = np.arange(width)[None, :] >= lens[:, None]
    assert (w["nodes"][pad] == -1).all()
    assert not w["edge_features"][~mask].any()


@pytest.mark.parametrize("mode", MODES)
def test_same_seed_repeats_and_seed_zero_draws_afresh(Strellis, mode):
    g = random_graph(Strellis, True)
    kw = dict(max_walk_len=8, num_walks_per_node=5, kernel_mode=mode, walk_bias="Linear")
    a, b = g.get_walks(seed=42, **kw), g.get_walks(seed=42, **kw)
    for key in ("nodes", "timestamps", "walk_lens"):
        np.testing.assert_array_equal(a[key], b[key])
    fresh = [g.get_walks(seed=0, **kw)["nodes"] for _ in range(2)]
    assert not np.array_equal(fresh[0], fresh[1])


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("direction", ["Forward", "Backward"])
def test_shuffled_request_is_a_permutation_of_the_start_list(Strellis, mode, direction):
    # A ring in both directions: every node has later and earlier edges.
    n = 40
    ids = np.arange(n, dtype=np.int32)
    g = Strellis(True, use_gpu=True)
    g.add_edges(np.concatenate([ids, (ids + 1) % n]), np.concatenate([(ids + 1) % n, ids]),
                np.concatenate([np.full(n, 5), np.full(n, 5)]).astype(np.int64))
    start_list = np.repeat(ids, 3)
    kw = dict(max_walk_len=2, direction=direction, kernel_mode=mode, seed=3)
    plain = g.get_walks_for_nodes(start_list, shuffle_walks=False, **kw)
    shuffled = g.get_walks_for_nodes(start_list, shuffle_walks=True, **kw)
    col = 1 if direction == "Backward" else 0
    np.testing.assert_array_equal(plain["nodes"][:, col], start_list)
    assert sorted(shuffled["nodes"][:, col]) == sorted(start_list)
    assert not np.array_equal(shuffled["nodes"][:, col], start_list)
    one = g.get_walks_for_nodes(start_list[:1], shuffle_walks=True, **kw)
    assert one["nodes"][0, col] == start_list[0]


def first_hop_distribution(g, bias, n_walks, mode=None):
    """Where walks that reached the hub (node 1) go next: the node at position 2."""
    kw = dict(max_walk_len=3, walk_bias=bias, start_bias="Uniform", seed=2024, shuffle_walks=False)
    if mode:
        kw["kernel_mode"] = mode
    w = g.get_walks_for_nodes(np.zeros(n_walks, np.int32), **kw)
    via_hub = w["nodes"][:, 1] == 1
    assert via_hub.sum() > n_walks // 3
    assert (w["walk_lens"][via_hub] == 3).all()
    return np.bincount(w["nodes"][via_hub, 2], minlength=40) / via_hub.sum()


@pytest.mark.parametrize("fast", [False, True])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("bias", BIASES)
def test_first_hop_distribution_agrees_with_host_walks(Strellis, bias, mode, fast):
    # Walks start at 0 and half of them reach the hub 1 at time 0. The hub's
    # later edges form groups of 1 to 3 edges at times 1..8; one edge returns
    # to 0 and two lead to 0's other neighbours, which Node2Vec weighs apart.
    src, dst, ts = [0, 0, 0, 1], [1, 10, 11, 0], [0, 50, 50, 9]
    target = 10
    for t in range(1, 9):
        for _ in range(1 + t % 3):
            src.append(1)
            dst.append(target)
            ts.append(t)
            target += 1

    def build(use_gpu):
        g = Strellis(True, use_gpu=use_gpu, enable_node2vec=True, node2vec_p=0.5, node2vec_q=3.0,
                     timescale_bound=2.0, fast_sampling=fast)
        g.add_edges(np.array(src, np.int32), np.array(dst, np.int32), np.array(ts, np.int64))
        return g

    n = 40000
    host = first_hop_distribution(build(False), bias, n)
    device = first_hop_distribution(build(True), bias, n, mode)
    assert 0.5 * np.abs(host - device).sum() < 0.04  # total variation


@pytest.mark.parametrize("direction", ["Forward", "Backward"])
@pytest.mark.parametrize("directed", [True, False])
def test_node_grouped_rows_start_like_full_walk_rows(Strellis, directed, direction):
    g = random_graph(Strellis, directed)
    kw = dict(max_walk_len=5, num_walks_per_node=7, direction=direction, walk_bias="ReservoirExponential",
              start_bias="Linear", seed=5150)
    full = g.get_walks(kernel_mode="FullWalk", **kw)
    grouped = g.get_walks(kernel_mode="NodeGrouped", **kw)
    lens = full["walk_lens"]
    np.testing.assert_array_equal(lens > 0, grouped["walk_lens"] > 0)
    for r in np.flatnonzero(lens):
        if direction == "Forward":
            np.testing.assert_array_equal(full["nodes"][r, :2], grouped["nodes"][r, :2])
        else:  # the start sits last, its first edge just before it
            a, b = lens[r], grouped["walk_lens"][r]
            np.testing.assert_array_equal(full["nodes"][r, a - 2 : a], grouped["nodes"][r, b - 2 : b])


@pytest.mark.parametrize("shuffle", [False, True], ids=["in-order", "shuffled"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("per_node", [1, 4, 5])
def test_every_node_walks_like_the_same_list_given(Strellis, per_node, mode, shuffle):
    # get_walks builds its start list on the device from the active flags;
    # after the window moved on, the active ids have gaps.
    rng = np.random.default_rng(3)
    g = Strellis(False, use_gpu=True, max_time_capacity=40, enable_node2vec=True, node2vec_p=0.5, node2vec_q=2.0)
    g.add_edges(rng.integers(0, 60, 400).astype(np.int32), rng.integers(0, 60, 400).astype(np.int32),
                rng.integers(0, 30, 400).astype(np.int64))
    evens = np.arange(40, 120, 2, dtype=np.int32)
    g.add_edges(evens, np.roll(evens, 1), np.arange(40, 80, dtype=np.int64) + 10)
    ids = g.get_node_ids()
    assert len(ids) < ids.max() + 1 and ids.max() == 118
    kw = dict(max_walk_len=6, walk_bias="TemporalNode2Vec", start_bias="ReservoirExponential", seed=77,
              kernel_mode=mode, shuffle_walks=shuffle)
    grouped = g.get_walks(num_walks_per_node=per_node, **kw)
    ungrouped = g.get_walks_for_nodes(np.repeat(g.get_node_ids(), per_node).astype(np.int32), **kw)
    for key in ("nodes", "timestamps", "walk_lens"):
        np.testing.assert_array_equal(grouped[key], ungrouped[key])


@pytest.mark.parametrize("mode", MODES)
def test_every_request_runs_on_the_device(Strellis, mode):
    g = random_graph(Strellis, True, features=True)
    kw = dict(max_walk_len=4, kernel_mode=mode, seed=9)
    assert g.get_walks(num_walks_per_node=2, **kw)["nodes"].shape == (2 * len(g.get_node_ids()), 4)
    assert g.get_walks_for_nodes([0, 1, 2], **kw)["nodes"].shape == (3, 4)
    assert g.get_walks_for_last_batch(**kw)["walk_lens"].shape[0] > 0
    w = g.get_walks_global(num_walks_total=33, **kw)
    assert w["nodes"].shape == (33, 4) and (w["walk_lens"] >= 2).all()
    assert w["edge_features"].shape == (33, 3, 3)
    assert g.get_walks(max_walk_len=0, kernel_mode=mode)["nodes"].shape == (0, 0)


@pytest.mark.parametrize("mode", MODES)
def test_demo_walks_on_the_device(Strellis, mode, capsys, monkeypatch):
    import strellis.demo
    from strellis.__main__ import main

    monkeypatch.setattr(strellis.demo, "Strellis", Strellis)

    args = ["demo", "--gpu", "--kernel-mode", mode, "--num-edges", "3000", "--batches", "3", "--walk-len", "4"]
    assert main(args) == 0
    out = capsys.readouterr().out
    assert f"(GPU, {mode})" in out.splitlines()[0]
