"""Device walks pinned to digests recorded before the node-grouped kernels
served walks in tiles of sorted positions and cached only where it pays: the
layout of a step, the cache and the order of the device's threads may change
how walks are computed, never a single walk. Both strategies, every bias, both
directions, with and without start grouping, on graphs with hubs whose walks
span several tiles and one node whose groups exceed the cache."""

import hashlib

import numpy as np
import pytest

pytestmark = pytest.mark.gpu


def digest(walks):
    h = hashlib.sha256()
    for key in ("nodes", "timestamps", "walk_lens"):
        h.update(np.ascontiguousarray(walks[key]).tobytes())
    return h.hexdigest()[:16]


def build(engine, directed, node2vec):
    rng = np.random.default_rng(21)
    n = 4000
    src = rng.integers(0, 300, n)
    dst = rng.integers(0, 300, n)
    hub = rng.random(n) < 0.3  # three hubs take part in a third of the edges
    src = np.where(hub, rng.integers(0, 3, n), src)
    ts = rng.integers(0, 400, n)
    # Node 299 has more timestamp groups than the cache holds.
    big = np.arange(2100)
    src = np.concatenate([src, np.full(big.size, 299), rng.integers(0, 300, 60)])
    dst = np.concatenate([dst, rng.integers(0, 300, big.size), np.full(60, 299)])
    ts = np.concatenate([ts, big, rng.integers(0, 50, 60)])
    g = engine.Strellis(directed, use_gpu=True, enable_node2vec=node2vec, node2vec_p=0.5, node2vec_q=2.0)
    g.add_edges(src.astype(np.int32), dst.astype(np.int32), ts.astype(np.int64))
    return g


GRAPHS = {"directed": (True, False), "undirected_n2v": (False, True)}
BIASES = ["Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"]
HUB_STARTS = np.concatenate([np.repeat(np.arange(3), 300), np.full(40, 299), np.arange(3, 300, 2)]).astype(np.int32)


def run(g, request, mode, bias, direction):
    kw = dict(max_walk_len=12, walk_bias=bias, start_bias=bias, direction=direction, kernel_mode=mode, seed=77)
    if request == "all_nodes_grouped":
        return g.get_walks(num_walks_per_node=6, **kw)
    if request == "hub_starts":
        return g.get_walks_for_nodes(HUB_STARTS, **kw)
    return g.get_walks_global(500, **kw)


CASES = [
    (graph, request, mode, bias, direction)
    for graph in GRAPHS
    for request in ("all_nodes_grouped", "hub_starts", "global")
    for mode in ("NodeGrouped", "FullWalk")
    for bias in BIASES
    for direction in ("Forward", "Backward")
]


def case_id(case):
    return "-".join(case)


# case -> digest of the device walks before the change.
EXPECTED = {
    'directed-all_nodes_grouped-NodeGrouped-Uniform-Forward': 'ac50684049d178cf',
    'directed-all_nodes_grouped-NodeGrouped-Uniform-Backward': '1d826d92b86ec50d',
    'directed-all_nodes_grouped-NodeGrouped-Linear-Forward': 'ac866921f4335f46',
    'directed-all_nodes_grouped-NodeGrouped-Linear-Backward': 'eedd7cb62f7ce9e9',
    'directed-all_nodes_grouped-NodeGrouped-ExponentialIndex-Forward': 'e5b61b076794704c',
    'directed-all_nodes_grouped-NodeGrouped-ExponentialIndex-Backward': '122f9c655ce5bf81',
    'directed-all_nodes_grouped-NodeGrouped-ReservoirExponential-Forward': '88cec2f82f31620d',
    'directed-all_nodes_grouped-NodeGrouped-ReservoirExponential-Backward': '3b0c77756886184f',
    'directed-all_nodes_grouped-NodeGrouped-TemporalNode2Vec-Forward': '88cec2f82f31620d',
    'directed-all_nodes_grouped-NodeGrouped-TemporalNode2Vec-Backward': '3b0c77756886184f',
    'directed-all_nodes_grouped-FullWalk-Uniform-Forward': '2311f0ab3f96d8f5',
    'directed-all_nodes_grouped-FullWalk-Uniform-Backward': '746cc2559e0fd6d9',
    'directed-all_nodes_grouped-FullWalk-Linear-Forward': 'cfc34016577fdcbb',
    'directed-all_nodes_grouped-FullWalk-Linear-Backward': 'c2f7e686b2f52931',
    'directed-all_nodes_grouped-FullWalk-ExponentialIndex-Forward': '90ce25d3c3309679',
    'directed-all_nodes_grouped-FullWalk-ExponentialIndex-Backward': '0dd202ab2044eddc',
    'directed-all_nodes_grouped-FullWalk-ReservoirExponential-Forward': '991f34e158cc662b',
    'directed-all_nodes_grouped-FullWalk-ReservoirExponential-Backward': '01400f45ff920af4',
    'directed-all_nodes_grouped-FullWalk-TemporalNode2Vec-Forward': '991f34e158cc662b',
    'directed-all_nodes_grouped-FullWalk-TemporalNode2Vec-Backward': '01400f45ff920af4',
    'directed-hub_starts-NodeGrouped-Uniform-Forward': '72da8a18015a0907',
    'directed-hub_starts-NodeGrouped-Uniform-Backward': '965c64a2f566e75b',
    'directed-hub_starts-NodeGrouped-Linear-Forward': 'b7b14f33d2f2fbf3',
    'directed-hub_starts-NodeGrouped-Linear-Backward': '3c3289418c28e82f',
    'directed-hub_starts-NodeGrouped-ExponentialIndex-Forward': '6161f33cd5501218',
    'directed-hub_starts-NodeGrouped-ExponentialIndex-Backward': 'f537631aa56f4d5b',
    'directed-hub_starts-NodeGrouped-ReservoirExponential-Forward': '934d81cd2fe26c5e',
    'directed-hub_starts-NodeGrouped-ReservoirExponential-Backward': 'ba66962a7e089e93',
    'directed-hub_starts-NodeGrouped-TemporalNode2Vec-Forward': '934d81cd2fe26c5e',
    'directed-hub_starts-NodeGrouped-TemporalNode2Vec-Backward': 'ba66962a7e089e93',
    'directed-hub_starts-FullWalk-Uniform-Forward': 'b3059394d97eea9b',
    'directed-hub_starts-FullWalk-Uniform-Backward': 'ca11bf501ec4d67e',
    'directed-hub_starts-FullWalk-Linear-Forward': 'dd5646974492ce90',
    'directed-hub_starts-FullWalk-Linear-Backward': '5fb630e8af12f13d',
    'directed-hub_starts-FullWalk-ExponentialIndex-Forward': '488566f750408dc1',
    'directed-hub_starts-FullWalk-ExponentialIndex-Backward': '85549e041dc4cfdc',
    'directed-hub_starts-FullWalk-ReservoirExponential-Forward': '5fcaabfb3116d333',
    'directed-hub_starts-FullWalk-ReservoirExponential-Backward': '0ad79e20bdf132d0',
    'directed-hub_starts-FullWalk-TemporalNode2Vec-Forward': '5fcaabfb3116d333',
    'directed-hub_starts-FullWalk-TemporalNode2Vec-Backward': '0ad79e20bdf132d0',
    'directed-global-NodeGrouped-Uniform-Forward': 'cd33a31257a4c2be',
    'directed-global-NodeGrouped-Uniform-Backward': '5284e11bd1cf5e2b',
    'directed-global-NodeGrouped-Linear-Forward': '416758dab5ae493a',
    'directed-global-NodeGrouped-Linear-Backward': '8a973a9769c791bd',
    'directed-global-NodeGrouped-ExponentialIndex-Forward': '2eb4615389a31a2b',
    'directed-global-NodeGrouped-ExponentialIndex-Backward': 'f562f309ad5679f9',
    'directed-global-NodeGrouped-ReservoirExponential-Forward': '63b42f8afd91eb39',
    'directed-global-NodeGrouped-ReservoirExponential-Backward': 'b3a554985b0c6bb0',
    'directed-global-NodeGrouped-TemporalNode2Vec-Forward': '63b42f8afd91eb39',
    'directed-global-NodeGrouped-TemporalNode2Vec-Backward': 'b3a554985b0c6bb0',
    'directed-global-FullWalk-Uniform-Forward': 'a7c1c16765944774',
    'directed-global-FullWalk-Uniform-Backward': 'f22d8acbc05df524',
    'directed-global-FullWalk-Linear-Forward': '646f49918daf6f96',
    'directed-global-FullWalk-Linear-Backward': '3efbe414c1dd3149',
    'directed-global-FullWalk-ExponentialIndex-Forward': '785a8a522c473362',
    'directed-global-FullWalk-ExponentialIndex-Backward': 'bfd97ccff8155a70',
    'directed-global-FullWalk-ReservoirExponential-Forward': '0f82216085b057b5',
    'directed-global-FullWalk-ReservoirExponential-Backward': 'b875ce987f048f79',
    'directed-global-FullWalk-TemporalNode2Vec-Forward': '0f82216085b057b5',
    'directed-global-FullWalk-TemporalNode2Vec-Backward': 'b875ce987f048f79',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-Uniform-Forward': 'bc54d4f2d19f7961',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-Uniform-Backward': '55aef7ac30297bd7',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-Linear-Forward': '9a614787281dcaa1',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-Linear-Backward': 'fe6dade7a3e0f6a3',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-ExponentialIndex-Forward': 'e0270d5b5033559a',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-ExponentialIndex-Backward': 'ce96daeace2516c5',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-ReservoirExponential-Forward': 'f8ac819715991e7a',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-ReservoirExponential-Backward': '554327ebc11db4f2',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-TemporalNode2Vec-Forward': 'da8eeac09b0a0c3d',
    'undirected_n2v-all_nodes_grouped-NodeGrouped-TemporalNode2Vec-Backward': '36bcd0bf31a631aa',
    'undirected_n2v-all_nodes_grouped-FullWalk-Uniform-Forward': 'efb385e2ab2e53af',
    'undirected_n2v-all_nodes_grouped-FullWalk-Uniform-Backward': '535c141cfc1ca896',
    'undirected_n2v-all_nodes_grouped-FullWalk-Linear-Forward': 'f0386281973b7082',
    'undirected_n2v-all_nodes_grouped-FullWalk-Linear-Backward': '94a447ae86c3501c',
    'undirected_n2v-all_nodes_grouped-FullWalk-ExponentialIndex-Forward': '563881d678e36179',
    'undirected_n2v-all_nodes_grouped-FullWalk-ExponentialIndex-Backward': '6032eb35ddb78dbf',
    'undirected_n2v-all_nodes_grouped-FullWalk-ReservoirExponential-Forward': '195e96673890f634',
    'undirected_n2v-all_nodes_grouped-FullWalk-ReservoirExponential-Backward': 'ba202af1b211eb1a',
    'undirected_n2v-all_nodes_grouped-FullWalk-TemporalNode2Vec-Forward': 'acde48848913399d',
    'undirected_n2v-all_nodes_grouped-FullWalk-TemporalNode2Vec-Backward': 'b38be06f1cf49337',
    'undirected_n2v-hub_starts-NodeGrouped-Uniform-Forward': 'ca08e5dfa9d512e4',
    'undirected_n2v-hub_starts-NodeGrouped-Uniform-Backward': '487854f0b104b89b',
    'undirected_n2v-hub_starts-NodeGrouped-Linear-Forward': 'e30ae214ffabf2ff',
    'undirected_n2v-hub_starts-NodeGrouped-Linear-Backward': '652da4d82c531282',
    'undirected_n2v-hub_starts-NodeGrouped-ExponentialIndex-Forward': 'a29110c9ee164d73',
    'undirected_n2v-hub_starts-NodeGrouped-ExponentialIndex-Backward': '7f78f09df0dd88b5',
    'undirected_n2v-hub_starts-NodeGrouped-ReservoirExponential-Forward': 'cd73dbf01b08475d',
    'undirected_n2v-hub_starts-NodeGrouped-ReservoirExponential-Backward': 'c85f072d26ad6be7',
    'undirected_n2v-hub_starts-NodeGrouped-TemporalNode2Vec-Forward': '4898d4d9c4441a79',
    'undirected_n2v-hub_starts-NodeGrouped-TemporalNode2Vec-Backward': '24243a9c7c4b7a48',
    'undirected_n2v-hub_starts-FullWalk-Uniform-Forward': '188e0bf1aa3ae172',
    'undirected_n2v-hub_starts-FullWalk-Uniform-Backward': '8d9e6c0ea11192c2',
    'undirected_n2v-hub_starts-FullWalk-Linear-Forward': 'dcc52d27463e1ff7',
    'undirected_n2v-hub_starts-FullWalk-Linear-Backward': '218e7fb5c3acb8bc',
    'undirected_n2v-hub_starts-FullWalk-ExponentialIndex-Forward': '2a143f238ada44fa',
    'undirected_n2v-hub_starts-FullWalk-ExponentialIndex-Backward': 'b35de16c9412fd67',
    'undirected_n2v-hub_starts-FullWalk-ReservoirExponential-Forward': '14dc863b562f6ed5',
    'undirected_n2v-hub_starts-FullWalk-ReservoirExponential-Backward': 'e017530e873fc3fb',
    'undirected_n2v-hub_starts-FullWalk-TemporalNode2Vec-Forward': '2b1057e8d7742058',
    'undirected_n2v-hub_starts-FullWalk-TemporalNode2Vec-Backward': 'e12fb11515520826',
    'undirected_n2v-global-NodeGrouped-Uniform-Forward': '690fdd53ac3825e3',
    'undirected_n2v-global-NodeGrouped-Uniform-Backward': 'ab54ae9bda778ed1',
    'undirected_n2v-global-NodeGrouped-Linear-Forward': '1291ba11c190549d',
    'undirected_n2v-global-NodeGrouped-Linear-Backward': '5e88f9488b1790a6',
    'undirected_n2v-global-NodeGrouped-ExponentialIndex-Forward': 'b5548eec92a48665',
    'undirected_n2v-global-NodeGrouped-ExponentialIndex-Backward': '41cde90d1324ed20',
    'undirected_n2v-global-NodeGrouped-ReservoirExponential-Forward': '1a14c831614f1a80',
    'undirected_n2v-global-NodeGrouped-ReservoirExponential-Backward': '7d0ce57614a703a6',
    'undirected_n2v-global-NodeGrouped-TemporalNode2Vec-Forward': '256918163cfcd3bb',
    'undirected_n2v-global-NodeGrouped-TemporalNode2Vec-Backward': '2efe51fcf94676a7',
    'undirected_n2v-global-FullWalk-Uniform-Forward': 'a0606e583f847e1d',
    'undirected_n2v-global-FullWalk-Uniform-Backward': 'b36a797bcee00e8d',
    'undirected_n2v-global-FullWalk-Linear-Forward': '34196de33d878722',
    'undirected_n2v-global-FullWalk-Linear-Backward': '61e8cc3d63ba3ca0',
    'undirected_n2v-global-FullWalk-ExponentialIndex-Forward': '78fb17ae84f2a369',
    'undirected_n2v-global-FullWalk-ExponentialIndex-Backward': '0a4c444c4944c976',
    'undirected_n2v-global-FullWalk-ReservoirExponential-Forward': '1197637d333624a8',
    'undirected_n2v-global-FullWalk-ReservoirExponential-Backward': 'ad33f0451b0fba9e',
    'undirected_n2v-global-FullWalk-TemporalNode2Vec-Forward': 'fcf6b2dcac1af8f5',
    'undirected_n2v-global-FullWalk-TemporalNode2Vec-Backward': 'c73bcbebb0dbc41e',
}


@pytest.fixture(scope="module")
def graphs(device):
    return {name: build(device.engine, *params) for name, params in GRAPHS.items()}


@pytest.mark.parametrize("graph", sorted(GRAPHS))
def test_device_walks_match_those_recorded_before(graphs, graph):
    got = {case_id(c): digest(run(graphs[c[0]], *c[1:])) for c in CASES if c[0] == graph}
    expected = {k: v for k, v in EXPECTED.items() if k.startswith(graph + "-")}
    assert set(got) == set(expected)
    assert sorted(k for k in expected if got[k] != expected[k]) == []


if __name__ == "__main__":  # prints the table from the module on PYTHONPATH
    import _strellis

    gs = {name: build(_strellis, *params) for name, params in GRAPHS.items()}
    for c in CASES:
        print(f"    {case_id(c)!r}: {digest(run(gs[c[0]], *c[1:]))!r},")
