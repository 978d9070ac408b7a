"""Streaming scenarios pinned to digests recorded from the engine that rebuilt
its whole index after every batch: small batches in time order (timestamp
groups spanning two batches, duplicates, self-loops), evictions that move the
cutoff across many nodes, batches older than the window and now and then one
reaching into the past. After every batch the window's state (edges in store
order, node ids, counts, last-batch sets, feature rows) must match, and at
checkpoints every walk request kind, bias, direction and seed."""

import hashlib

import numpy as np
import pytest

import strellis
from strellis.datasets import synthetic_temporal_graph

BIASES = ["Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"]
KINDS = ["get_walks", "last_batch", "global", "nodes"]


def _h(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        if a is None:
            h.update(b"none")
        elif isinstance(a, (int, np.integer)):
            h.update(str(int(a)).encode())
        else:
            h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def state_digest(g):
    w = g._window_state()
    return _h(w["sources"], w["targets"], w["timestamps"], w["features"], g.get_node_ids(), g.edge_count(),
              g.node_count(), g.last_batch_sources, g.last_batch_targets, w["latest_timestamp"],
              int(w["has_timestamp"]), g.feature_dim)


def walk_digest(walks):
    return _h(walks["nodes"], walks["timestamps"], walks["walk_lens"], walks["edge_features"])


def request(g, kind, bias, direction, seed):
    kw = dict(max_walk_len=9, walk_bias=bias, start_bias=bias, direction=direction, seed=seed)
    if kind == "get_walks":
        return g.get_walks(num_walks_per_node=2, **kw)
    if kind == "last_batch":
        return g.get_walks_for_last_batch(num_walks_per_node=3, **kw)
    if kind == "global":
        return g.get_walks_global(num_walks_total=300, **kw)
    nodes = np.array([0, 5, -1, 77, 149, 3, 2, 40, 10_000] * 12, dtype=np.int32)
    return g.get_walks_for_nodes(nodes, **kw)


def batches(seed, num_edges, num_nodes, coarse, sizes, loops, late_every):
    """Time-ordered batches of a bursty power-law stream; timestamps divided by
    `coarse` so that runs of equal timestamps span batch boundaries."""
    src, dst, ts = synthetic_temporal_graph(num_edges=num_edges, num_nodes=num_nodes, seed=seed)
    rng = np.random.default_rng(seed)
    ts = (ts - ts[0]) // coarse
    if loops:
        pick = rng.random(num_edges) < 0.05
        dst = np.where(pick, src, dst).astype(np.int32)
    out = []
    lo = 0
    k = 0
    while lo < num_edges:
        n = int(rng.choice(sizes))
        hi = min(num_edges, lo + n)
        b = [src[lo:hi].copy(), dst[lo:hi].copy(), ts[lo:hi].copy()]
        if len(b[2]) > 1 and rng.random() < 0.3:  # unsorted inside the batch, never before the stored edges
            perm = rng.permutation(len(b[2]))
            b = [x[perm] for x in b]
        k += 1
        if late_every and k % late_every == 0 and lo > 0:
            b[2] = b[2] - int(rng.integers(1, 40))  # reaches into the past: the full rebuild path
        out.append(b)
        lo = hi
    return out


SCENARIOS = {
    # name: engine settings, stream settings, feature width, checkpoints (batch numbers)
    "directed_window_features": dict(
        engine=dict(is_directed=True, max_time_capacity=400), stream=dict(
            seed=1, num_edges=4000, num_nodes=150, coarse=3, sizes=[1, 7, 40, 90, 150], loops=True, late_every=0),
        width=2),
    "undirected_n2v_small_window": dict(
        engine=dict(is_directed=False, max_time_capacity=60, enable_node2vec=True, node2vec_p=0.5,
                    node2vec_q=2.0), stream=dict(
            seed=2, num_edges=3000, num_nodes=120, coarse=2, sizes=[3, 25, 60, 200], loops=True, late_every=0),
        width=0),
    "directed_n2v_unbounded_late": dict(
        engine=dict(is_directed=True, max_time_capacity=-1, enable_node2vec=True, node2vec_p=2.0,
                    node2vec_q=0.25), stream=dict(
            seed=3, num_edges=2500, num_nodes=150, coarse=5, sizes=[10, 50, 100], loops=False, late_every=7),
        width=3),
    "undirected_no_window": dict(
        engine=dict(is_directed=False, max_time_capacity=0), stream=dict(
            seed=4, num_edges=2500, num_nodes=100, coarse=1, sizes=[2, 30, 80], loops=True, late_every=0),
        width=1),
    "directed_cutoff_jumps": dict(
        engine=dict(is_directed=True, max_time_capacity=3), stream=dict(
            seed=5, num_edges=3000, num_nodes=150, coarse=40, sizes=[20, 100, 300], loops=True, late_every=0),
        width=0),
    "undirected_large_window_late": dict(
        engine=dict(is_directed=False, max_time_capacity=100_000, enable_node2vec=True), stream=dict(
            seed=6, num_edges=3000, num_nodes=150, coarse=1, sizes=[5, 50, 120], loops=True, late_every=5),
        width=0),
}
CHECKPOINTS = (6, 1_000)  # the 6th batch and the last one


def play(name):
    """Yields (label, digest) pairs for one scenario."""
    sc = SCENARIOS[name]
    g = strellis.Strellis(**sc["engine"])
    rng = np.random.default_rng(99)
    chain = hashlib.sha256()
    stream = batches(**sc["stream"])
    for k, (s, d, t) in enumerate(stream, start=1):
        feats = rng.random((len(s), sc["width"]), dtype=np.float32) if sc["width"] else None
        g.add_edges(s, d, t, feats)
        if k == 9:  # a batch entirely older than the window (evicted on arrival when there is one)
            g.add_edges(np.array([1, 2], np.int32), np.array([2, 2], np.int32),
                        np.array([-10**6, -10**6], np.int64), None if feats is None else feats[:2])
        chain.update(state_digest(g).encode())
        if k in CHECKPOINTS or k == len(stream):
            yield f"{name}-batch{k}-state", chain.hexdigest()[:16]
            for kind in KINDS:
                h = hashlib.sha256()
                for bias in BIASES:
                    for direction in ("Forward", "Backward"):
                        for seed in (7, 123456789):
                            h.update(walk_digest(request(g, kind, bias, direction, seed)).encode())
                yield f"{name}-batch{k}-{kind}", h.hexdigest()[:16]


# label -> digest of the engine that rebuilt the whole index after every batch.
EXPECTED = {
    'directed_cutoff_jumps-batch6-state': 'b762a83c4fcc496f',
    'directed_cutoff_jumps-batch6-get_walks': '36f1bacac226329c',
    'directed_cutoff_jumps-batch6-last_batch': '4495aa655c904ac6',
    'directed_cutoff_jumps-batch6-global': 'e1f26fc6bcdf2a35',
    'directed_cutoff_jumps-batch6-nodes': 'd90031b5785b8e25',
    'directed_cutoff_jumps-batch19-state': '2ed178c8cc7cd9af',
    'directed_cutoff_jumps-batch19-get_walks': '245cf208dd075f5e',
    'directed_cutoff_jumps-batch19-last_batch': '0dee5af202e26647',
    'directed_cutoff_jumps-batch19-global': '9ca9bd0fb1031d54',
    'directed_cutoff_jumps-batch19-nodes': '352e0d51c83e421f',
    'directed_n2v_unbounded_late-batch6-state': '8ebfc9037314a2ae',
    'directed_n2v_unbounded_late-batch6-get_walks': 'b6fd898480534c99',
    'directed_n2v_unbounded_late-batch6-last_batch': 'a0d7e5f213b090c2',
    'directed_n2v_unbounded_late-batch6-global': '2be0175081b0e636',
    'directed_n2v_unbounded_late-batch6-nodes': 'afd61c78b4769dbb',
    'directed_n2v_unbounded_late-batch48-state': 'c9932a1ef401c3bf',
    'directed_n2v_unbounded_late-batch48-get_walks': 'eec7adb8929e4a46',
    'directed_n2v_unbounded_late-batch48-last_batch': '87bdbf2928d191a7',
    'directed_n2v_unbounded_late-batch48-global': 'a867688e6aa7d08f',
    'directed_n2v_unbounded_late-batch48-nodes': 'f31f6ec2a216a9a4',
    'directed_window_features-batch6-state': 'ae81cc188878f83f',
    'directed_window_features-batch6-get_walks': 'b17161375df5799d',
    'directed_window_features-batch6-last_batch': '0038c8abe8b1b2aa',
    'directed_window_features-batch6-global': 'bc8f9f151fd9db42',
    'directed_window_features-batch6-nodes': 'd79893f7526581c9',
    'directed_window_features-batch76-state': '9cf4040440f1d113',
    'directed_window_features-batch76-get_walks': 'f1084778fe5500f7',
    'directed_window_features-batch76-last_batch': '1058515726b0a77c',
    'directed_window_features-batch76-global': '92d89165d25d94a1',
    'directed_window_features-batch76-nodes': '71c6dc2e5e9a5e54',
    'undirected_large_window_late-batch6-state': 'bbd1007db0ebc7de',
    'undirected_large_window_late-batch6-get_walks': '7c9bd7d78c2714ca',
    'undirected_large_window_late-batch6-last_batch': '602e5543e4f06dcb',
    'undirected_large_window_late-batch6-global': '2a695e1d39b2d383',
    'undirected_large_window_late-batch6-nodes': 'adc060523ebe145d',
    'undirected_large_window_late-batch51-state': '5357826b61a272bf',
    'undirected_large_window_late-batch51-get_walks': 'ae1a30b04708499b',
    'undirected_large_window_late-batch51-last_batch': 'c3508da908a55705',
    'undirected_large_window_late-batch51-global': '57e61f920b24de7d',
    'undirected_large_window_late-batch51-nodes': '891713e07dfbbf29',
    'undirected_n2v_small_window-batch6-state': '630021ac9d7008b0',
    'undirected_n2v_small_window-batch6-get_walks': 'a65b890f44ae13c5',
    'undirected_n2v_small_window-batch6-last_batch': '715d0ebf1c26b1c8',
    'undirected_n2v_small_window-batch6-global': '3cd216370bfde100',
    'undirected_n2v_small_window-batch6-nodes': 'b33c4de9e693562b',
    'undirected_n2v_small_window-batch48-state': '21415c481b1ea90c',
    'undirected_n2v_small_window-batch48-get_walks': 'a5b12ac5f70f4d00',
    'undirected_n2v_small_window-batch48-last_batch': '659fdd7ff2debdfa',
    'undirected_n2v_small_window-batch48-global': 'bc83a99051d51045',
    'undirected_n2v_small_window-batch48-nodes': '2b6d73422ab52b9d',
    'undirected_no_window-batch6-state': 'd6c616d0f7bf8b41',
    'undirected_no_window-batch6-get_walks': '8e2be1c5616931cb',
    'undirected_no_window-batch6-last_batch': '0088438719ec572f',
    'undirected_no_window-batch6-global': '8434211eb3b2e8a8',
    'undirected_no_window-batch6-nodes': '43b8f48c25eff4d4',
    'undirected_no_window-batch71-state': 'f2253ff5f586e466',
    'undirected_no_window-batch71-get_walks': '5df5fdf4d3d8b8bf',
    'undirected_no_window-batch71-last_batch': 'fe77d19fcc0a3bae',
    'undirected_no_window-batch71-global': 'd272dac2d8e23bb8',
    'undirected_no_window-batch71-nodes': '93253d4766451e09',
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_stream_matches_the_rebuilding_engine(name):
    got = dict(play(name))
    want = {k: v for k, v in EXPECTED.items() if k.startswith(name + "-")}
    assert sorted(k for k in want if got.get(k) != want[k]) == []
    assert set(got) == set(want)


if __name__ == "__main__":  # prints the table above for the engine on the path
    for scenario in sorted(SCENARIOS):
        for label, value in play(scenario):
            print(f"    {label!r}: {value!r},")
