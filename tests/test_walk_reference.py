"""Walk outputs pinned to digests recorded from the original single-threaded
engine: any change of the sampling, the seeding or the index layout that moves
a single walk shows up here, whatever the thread count."""

import hashlib

import numpy as np
import pytest

import strellis
from strellis.datasets import synthetic_temporal_graph


def digest(walks):
    h = hashlib.sha256()
    for key in ("nodes", "timestamps", "walk_lens"):
        h.update(np.ascontiguousarray(walks[key]).tobytes())
    if walks["edge_features"] is not None:
        h.update(np.ascontiguousarray(walks["edge_features"]).tobytes())
    return h.hexdigest()[:16]


def stream(directed, node2vec, features, hubs=False):
    """A windowed stream of out-of-order batches, so merge and eviction both run.
    With hubs, four nodes take part in a third of the edges, so their group
    tables span many cache lines and walks keep returning to them."""
    src, dst, ts = synthetic_temporal_graph(num_edges=6000, num_nodes=400, seed=11)
    rng = np.random.default_rng(5)
    if hubs:
        pick = np.random.default_rng(8)
        src = np.where(pick.random(src.size) < 0.35, pick.integers(0, 4, src.size), src).astype(np.int32)
        dst = np.where(pick.random(dst.size) < 0.35, pick.integers(0, 4, dst.size), dst).astype(np.int32)
    ts = ts + rng.integers(-400, 400, ts.size)  # batches overlap in time
    span = int(ts.max() - ts.min())
    g = strellis.Strellis(is_directed=directed, max_time_capacity=span // 2, enable_node2vec=node2vec,
                          node2vec_p=0.5, node2vec_q=2.0)
    feats = rng.random((ts.size, 3), dtype=np.float32) if features else None
    for lo in range(0, ts.size, 1500):
        hi = lo + 1500
        g.add_edges(src[lo:hi], dst[lo:hi], ts[lo:hi], None if feats is None else feats[lo:hi])
    return g


GRAPHS = {
    "directed": dict(directed=True, node2vec=False, features=False),
    "directed_n2v_features": dict(directed=True, node2vec=True, features=True),
    "undirected_n2v": dict(directed=False, node2vec=True, features=False),
    "directed_hubs": dict(directed=True, node2vec=False, features=False, hubs=True),
    "undirected_hubs_n2v": dict(directed=False, node2vec=True, features=False, hubs=True),
}
BIASES = ["Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"]

# (graph, request, keywords) -> digest of the original engine's output.
EXPECTED = {
    'directed-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': 'ac4c2b048b82fec3',
    'directed-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '8cb4381503113324',
    'directed-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'cc3598abcc1366b9',
    'directed-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'a4d40aad40bf1968',
    'directed-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '23c1bb4d637b6df1',
    'directed-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': 'ac2a84efa54f3c28',
    'directed-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '6e81dc1894bfd667',
    'directed-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '579781982b32e4e7',
    'directed-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '6e81dc1894bfd667',
    'directed-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '579781982b32e4e7',
    'directed-global-direction=Forward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '9c25158b91f85d6d',
    'directed-global-direction=Forward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '490c563d8d0d4df2',
    'directed-global-direction=Backward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '6965150fb0e42649',
    'directed-global-direction=Backward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '4aa47464290c0b03',
    'directed-nodes-max_walk_len=1-shuffle_walks=False-walk_bias=Linear': '887dc5bd78498ea2',
    'directed-nodes-max_walk_len=2-shuffle_walks=False-walk_bias=Linear': '7811cc47bfc05304',
    'directed-nodes-max_walk_len=80-shuffle_walks=False-walk_bias=Linear': '6ebf1447c4c20518',
    'directed-get_walks-max_walk_len=5-padding_value=-9-shuffle_walks=False': '6ec5f8f1da7b83e5',
    'directed_n2v_features-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '2a10023ee6db5e46',
    'directed_n2v_features-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '6390e0de162d5fc6',
    'directed_n2v_features-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': '64b250d87d22ff41',
    'directed_n2v_features-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': '45fba967bdb808de',
    'directed_n2v_features-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '102aa4d9ccab9949',
    'directed_n2v_features-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '6a98d46460cc2c91',
    'directed_n2v_features-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '2e9751afffdc595a',
    'directed_n2v_features-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '75422194d35d103e',
    'directed_n2v_features-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '0aa4ae3a97aabc50',
    'directed_n2v_features-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '27d808c5999bdc6a',
    'directed_n2v_features-global-direction=Forward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '83def7de2409a73a',
    'directed_n2v_features-global-direction=Forward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': 'a672ba2da4e312da',
    'directed_n2v_features-global-direction=Backward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '7ba81780beedb0c2',
    'directed_n2v_features-global-direction=Backward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': 'd8e314f697e3e9f6',
    'directed_n2v_features-nodes-max_walk_len=1-shuffle_walks=False-walk_bias=Linear': '887dc5bd78498ea2',
    'directed_n2v_features-nodes-max_walk_len=2-shuffle_walks=False-walk_bias=Linear': '980eb93710a08006',
    'directed_n2v_features-nodes-max_walk_len=80-shuffle_walks=False-walk_bias=Linear': '8996b1b54f8e9041',
    'directed_n2v_features-get_walks-max_walk_len=5-padding_value=-9-shuffle_walks=False': 'f20e1ab75897b35e',
    'undirected_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '82db402c30b20229',
    'undirected_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': 'c05a77f7a17fb4e3',
    'undirected_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'e031c93aa3e3d8c8',
    'undirected_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': '428a2e3ff0cc611d',
    'undirected_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '4d0b4abf33d921cf',
    'undirected_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': 'ac22f64142b90e72',
    'undirected_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '0345f19c235a09db',
    'undirected_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': 'a804b72eef870c79',
    'undirected_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': 'fcd603bce7743e1b',
    'undirected_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '210a3580a5e7e6f3',
    'undirected_n2v-global-direction=Forward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '62e55f90db1a23a6',
    'undirected_n2v-global-direction=Forward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '910027dbf6106159',
    'undirected_n2v-global-direction=Backward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': 'f337365c4e2402eb',
    'undirected_n2v-global-direction=Backward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '89059f2f14a79829',
    'undirected_n2v-nodes-max_walk_len=1-shuffle_walks=False-walk_bias=Linear': '887dc5bd78498ea2',
    'undirected_n2v-nodes-max_walk_len=2-shuffle_walks=False-walk_bias=Linear': '104ef47cae1b1467',
    'undirected_n2v-nodes-max_walk_len=80-shuffle_walks=False-walk_bias=Linear': '6b69b5e5023c3032',
    'undirected_n2v-get_walks-max_walk_len=5-padding_value=-9-shuffle_walks=False': 'ed8ddb424fbf6358',
    'directed-last_batch-direction=Forward-max_walk_len=20-walk_bias=Uniform': 'fdff15e876ea8a2c',
    'directed-last_batch-direction=Backward-max_walk_len=20-walk_bias=ExponentialIndex': '34ab65f982916b44',
    'directed_n2v_features-last_batch-direction=Forward-max_walk_len=20-walk_bias=Uniform': 'af718c96b2fcd089',
    'directed_n2v_features-last_batch-direction=Backward-max_walk_len=20-walk_bias=ExponentialIndex': '3123921621bf6b20',
    'undirected_n2v-last_batch-direction=Forward-max_walk_len=20-walk_bias=Uniform': '2c3b513455384858',
    'undirected_n2v-last_batch-direction=Backward-max_walk_len=20-walk_bias=ExponentialIndex': '09f857b9fcafae67',
    'directed_hubs-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '0a2033f4b8fd4761',
    'directed_hubs-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '8066b6fc6f83e953',
    'directed_hubs-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'ffd58b4cd2c2cff4',
    'directed_hubs-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': '96e086eb0a284764',
    'directed_hubs-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '9756a0dcbede93cd',
    'directed_hubs-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '00d520162aa38f61',
    'directed_hubs-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '63e26a477b915cb4',
    'directed_hubs-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '867efdc784ca2357',
    'directed_hubs-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '63e26a477b915cb4',
    'directed_hubs-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': '867efdc784ca2357',
    'directed_hubs-global-direction=Forward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '2a621c9342da2f40',
    'directed_hubs-global-direction=Forward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '440dc240ff48dd90',
    'directed_hubs-global-direction=Backward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': '8658cc58d1f6b7fc',
    'directed_hubs-global-direction=Backward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': '4b4a12077e74e0d0',
    'directed_hubs-nodes-max_walk_len=1-shuffle_walks=False-walk_bias=Linear': '887dc5bd78498ea2',
    'directed_hubs-nodes-max_walk_len=2-shuffle_walks=False-walk_bias=Linear': '9a15ea6e75185605',
    'directed_hubs-nodes-max_walk_len=80-shuffle_walks=False-walk_bias=Linear': 'b10881b6b192f5f0',
    'directed_hubs-get_walks-max_walk_len=5-padding_value=-9-shuffle_walks=False': '90ee51fb01d1789f',
    'directed_hubs-last_batch-direction=Forward-max_walk_len=20-walk_bias=Uniform': 'b10c64e402da0ec2',
    'directed_hubs-last_batch-direction=Backward-max_walk_len=20-walk_bias=ExponentialIndex': '555fdedf8213ce75',
    'undirected_hubs_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': 'd964c78d7ffb3945',
    'undirected_hubs_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Uniform-walk_bias=Uniform': '5365aa8e26fe9169',
    'undirected_hubs_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'bb96b7339e123628',
    'undirected_hubs_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=Linear-walk_bias=Linear': 'e06867a953f01f9b',
    'undirected_hubs_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': 'b7871420c16bcbe4',
    'undirected_hubs_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ExponentialIndex-walk_bias=ExponentialIndex': '81b40688913f7ae9',
    'undirected_hubs_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': '010397fe57650821',
    'undirected_hubs_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=ReservoirExponential-walk_bias=ReservoirExponential': 'bc880b12b8a9b6e6',
    'undirected_hubs_n2v-get_walks-direction=Forward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': 'ee66616fa7d3f537',
    'undirected_hubs_n2v-get_walks-direction=Backward-max_walk_len=30-num_walks_per_node=3-start_bias=TemporalNode2Vec-walk_bias=TemporalNode2Vec': 'c15c4a2d06443c47',
    'undirected_hubs_n2v-global-direction=Forward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': 'fb19f8706c8e190c',
    'undirected_hubs_n2v-global-direction=Forward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': 'c02524f8d47547ff',
    'undirected_hubs_n2v-global-direction=Backward-max_walk_len=12-start_bias=Uniform-walk_bias=TemporalNode2Vec': 'e7decb03b3d61072',
    'undirected_hubs_n2v-global-direction=Backward-max_walk_len=12-start_bias=ReservoirExponential-walk_bias=TemporalNode2Vec': 'c8c54a1b27438c09',
    'undirected_hubs_n2v-nodes-max_walk_len=1-shuffle_walks=False-walk_bias=Linear': '887dc5bd78498ea2',
    'undirected_hubs_n2v-nodes-max_walk_len=2-shuffle_walks=False-walk_bias=Linear': '40301bb352d548ab',
    'undirected_hubs_n2v-nodes-max_walk_len=80-shuffle_walks=False-walk_bias=Linear': 'a449d4efd7730f78',
    'undirected_hubs_n2v-get_walks-max_walk_len=5-padding_value=-9-shuffle_walks=False': '8934f2ab71bfcd92',
    'undirected_hubs_n2v-last_batch-direction=Forward-max_walk_len=20-walk_bias=Uniform': '4d6e23533336bd8b',
    'undirected_hubs_n2v-last_batch-direction=Backward-max_walk_len=20-walk_bias=ExponentialIndex': '009c1a87ba5d1e34',
}


def run(g, request, kw):
    if request == "get_walks":
        return g.get_walks(seed=7, **kw)
    if request == "global":
        return g.get_walks_global(num_walks_total=700, seed=9, **kw)
    if request == "last_batch":
        return g.get_walks_for_last_batch(num_walks_per_node=2, seed=21, **kw)
    nodes = np.array([3, -1, 10_000, -5, 17, 17, 250, 0] * 40, dtype=np.int32)
    return g.get_walks_for_nodes(nodes, seed=13, **kw)


CASES = []
for graph in GRAPHS:
    for bias in BIASES:
        for direction in ("Forward", "Backward"):
            CASES.append((graph, "get_walks", dict(max_walk_len=30, num_walks_per_node=3, walk_bias=bias,
                                                    start_bias=bias, direction=direction)))
    for direction in ("Forward", "Backward"):
        for start in ("Uniform", "ReservoirExponential"):
            CASES.append((graph, "global", dict(max_walk_len=12, start_bias=start, direction=direction,
                                                 walk_bias="TemporalNode2Vec")))
    for length in (1, 2, 80):
        CASES.append((graph, "nodes", dict(max_walk_len=length, walk_bias="Linear", shuffle_walks=False)))
    CASES.append((graph, "get_walks", dict(max_walk_len=5, shuffle_walks=False, padding_value=-9)))
    for direction, bias in (("Forward", "Uniform"), ("Backward", "ExponentialIndex")):
        CASES.append((graph, "last_batch", dict(max_walk_len=20, direction=direction, walk_bias=bias)))


@pytest.fixture(scope="module")
def graphs():
    return {name: stream(**params) for name, params in GRAPHS.items()}


def case_id(case):
    graph, request, kw = case
    return "-".join([graph, request] + [f"{k}={v}" for k, v in sorted(kw.items())])


# (threads, walks in flight per thread): one walk at a time, and several
# widths, odd ones included, that the rows and chunks do not divide evenly.
@pytest.mark.parametrize("threads, in_flight", [(1, 1), (2, 1), (3, 1), (1, 2), (1, 16), (2, 7), (3, 64)])
def test_walks_match_the_original_engine(graphs, threads, in_flight):
    strellis.set_num_threads(threads)
    strellis.set_walks_in_flight(in_flight)
    try:
        got = {case_id(c): digest(run(graphs[c[0]], c[1], c[2])) for c in CASES}
    finally:
        strellis.set_num_threads(0)
        strellis.set_walks_in_flight(0)
    mismatched = sorted(k for k in EXPECTED if got[k] != EXPECTED[k])
    assert mismatched == []
    assert set(got) == set(EXPECTED)
