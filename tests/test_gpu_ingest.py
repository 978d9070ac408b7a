"""Ingestion on the device store: a use_gpu instance and a host instance fed
the same batches answer every query about edges and nodes identically."""

import importlib

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

NO_DEVICE = "built without CUDA support"


@pytest.fixture(scope="module")
def Strellis():
    """The module's class; the emulated build's `_strellis`, when it is on the path, wins."""
    try:
        module = importlib.import_module("_strellis")
    except ImportError:
        module = importlib.import_module("strellis._strellis")
    probe = module.Strellis(True, use_gpu=True)
    try:
        probe.add_edges([0], [1], [0])
    except RuntimeError as e:
        if NO_DEVICE in str(e):
            pytest.skip("this build has no device backend")
        raise
    return module.Strellis


def answers(g):
    edges = g.get_edges()
    return {
        "edges": {k: v.tolist() for k, v in edges.items()},
        "dtypes": {k: v.dtype.str for k, v in edges.items()},
        "node_ids": g.get_node_ids().tolist(),
        "node_count": g.node_count(),
        "edge_count": g.edge_count(),
        "feature_dim": g.feature_dim,
        "last_batch": (g.last_batch_sources.tolist(), g.last_batch_targets.tolist()),
    }


@pytest.mark.parametrize(
    "directed, capacity, node2vec, with_features",
    [
        (True, -1, False, True),
        (False, 8, True, True),
        (True, 3, True, False),
        (False, 0, False, False),
    ],
)
def test_device_instance_answers_like_host(Strellis, directed, capacity, node2vec, with_features):
    rng = np.random.default_rng(7)
    host = Strellis(directed, use_gpu=False, max_time_capacity=capacity, enable_node2vec=node2vec)
    dev = Strellis(directed, use_gpu=True, max_time_capacity=capacity, enable_node2vec=node2vec)
    for b in range(10):
        if b == 6:
            for g in (host, dev):
                g.clear()
            assert answers(dev) == answers(host)
        n = int(rng.integers(0, 30))
        src = rng.choice([0, 1, 4, 9, 30], n).astype(np.int32)
        dst = np.where(rng.random(n) < 0.2, src, rng.integers(0, 40, n)).astype(np.int32)
        ts = rng.integers(-10, 10, n) + 2 * b
        feats = np.arange(n * 3, dtype=np.float32).reshape(n, 3) + 1000 * b if with_features else None
        for g in (host, dev):
            g.add_edges(src, dst, ts, features=feats)
        assert answers(dev) == answers(host), f"batch {b}"


@pytest.mark.parametrize(
    "src, dst, message",
    [
        ([1, -2], [0, 3], "source -2 at index 1"),
        ([1, 2], [0, -2**31], "target -2147483648 at index 1"),
    ],
)
def test_negative_ids_rejected_without_change(Strellis, src, dst, message):
    g = Strellis(True, use_gpu=True, max_time_capacity=5)
    g.add_edges([0, 1], [1, 2], [3, 4], features=np.ones((2, 2), np.float32))
    before = answers(g)
    with pytest.raises(RuntimeError, match=message):
        g.add_edges(src, dst, [5, 6], features=np.ones((2, 2), np.float32))
    assert answers(g) == before


def test_walk_requests_raise_a_clear_error(Strellis):
    g = Strellis(True, use_gpu=True)
    g.add_edges([0, 1], [1, 2], [1, 2])
    with pytest.raises(RuntimeError, match="use_gpu"):
        g.get_walks()
