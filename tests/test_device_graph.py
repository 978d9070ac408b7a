"""The device edge store and index against the host build, through _strellis_testing."""

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

NOT_BUILT = "not implemented in this build yet"


def batch(src, dst, ts):
    return np.asarray(src, np.int32), np.asarray(dst, np.int32), np.asarray(ts, np.int64)


def random_batches(seed, count, size, nodes, t_span):
    rng = np.random.default_rng(seed)
    t0 = 0
    out = []
    for _ in range(count):
        ts = t0 + rng.integers(0, t_span, size)  # many ties, arrival order not time order
        out.append(batch(rng.integers(0, nodes, size), rng.integers(0, nodes, size), ts))
        t0 += t_span // 2
    return out


# (name, is_directed, max_time_capacity, enable_node2vec, batches)
SCENARIOS = [
    ("directed ties self-loop id gaps", True, -1, False,
     [batch([5, 0, 5, 9], [0, 5, 5, 2], [3, 1, 3, 3]), batch([2, 9], [9, 2], [1, 7])]),
    ("undirected ties self-loop", False, -1, False,
     [batch([5, 0, 5, 9], [0, 5, 5, 2], [3, 1, 3, 3]), batch([2, 9], [9, 2], [1, 7])]),
    ("window evicts across batches", True, 10, False,
     [batch([0, 1, 2], [1, 2, 3], [0, 5, 10]), batch([3, 4], [4, 0], [12, 15]), batch([7], [1], [40])]),
    ("late edges fall outside the window", False, 5, True,
     [batch([0, 1], [1, 2], [100, 101]), batch([2, 3, 4], [3, 4, 0], [90, 104, 50])]),
    ("empty batch keeps everything", True, -1, True, [batch([0, 1], [1, 0], [1, 2]), batch([], [], [])]),
    ("random directed node2vec", True, 300, True, random_batches(1, 4, 400, 60, 200)),
    ("random undirected", False, -1, False, random_batches(2, 3, 500, 40, 50)),
]


def snapshot(graph):
    return {"edges": graph.edges(), "order": graph.last_sort_order(), "evicted": graph.last_evicted_count(),
            "index": graph.index()}


def assert_same(device_state, host_state, where):
    for part in ("edges", "index"):
        for key, host_value in host_state[part].items():
            dev_value = device_state[part][key]
            if isinstance(host_value, np.ndarray):
                assert dev_value.dtype == host_value.dtype, f"{where}: {key}"
                np.testing.assert_array_equal(dev_value, host_value, err_msg=f"{where}: {key}")
            else:
                assert dev_value == host_value, f"{where}: {key}"
    np.testing.assert_array_equal(device_state["order"], host_state["order"], err_msg=f"{where}: sort order")
    assert device_state["evicted"] == host_state["evicted"], f"{where}: evicted count"


def device_add(graph, b):
    try:
        graph.add_edges(*b)
    except RuntimeError as e:
        if NOT_BUILT in str(e):
            pytest.skip(f"device edge store: {e}")
        raise


def require_testing(device):
    if device.testing is None:
        pytest.skip("needs the test-only _strellis_testing module of the same build")
    return device.testing


@pytest.mark.parametrize("name,directed,window,node2vec,batches", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_device_store_and_index_equal_the_host_build(device, name, directed, window, node2vec, batches):
    testing = require_testing(device)
    host = testing.Graph(directed, False, window, node2vec)
    dev = testing.Graph(directed, True, window, node2vec)
    for i, b in enumerate(batches):
        host.add_edges(*b)
        device_add(dev, b)
        assert_same(snapshot(dev), snapshot(host), f"{name}, after batch {i}")


def test_refused_device_allocations_leave_the_graph_as_it_was(device):
    testing = require_testing(device)
    if not device.emulated:
        pytest.skip("allocation failures are injected on the emulated device only")
    first, second = random_batches(3, 2, 300, 30, 100)
    host = testing.Graph(True, False, 120, True)
    host.add_edges(*first)
    host.add_edges(*second)
    dev = testing.Graph(True, True, 120, True)
    device_add(dev, first)
    before = snapshot(dev)
    for k in range(1, 200):
        testing.set_device_alloc_countdown(k)
        try:
            dev.add_edges(*second)
        except RuntimeError as e:
            assert str(e).startswith("CUDA error at ") and str(e).endswith(": out of memory"), str(e)
            assert_same(snapshot(dev), before, f"allocation {k} refused")
            continue
        finally:
            testing.set_device_alloc_countdown(0)
        break
    else:
        pytest.fail("the batch never succeeded")
    assert k > 1, "the batch allocated no device memory"
    assert_same(snapshot(dev), snapshot(host), "after the batch succeeded")


REQUESTS = [
    ("get_walks", lambda g, mode: g.get_walks(max_walk_len=5, kernel_mode=mode)),
    ("get_walks_for_nodes", lambda g, mode: g.get_walks_for_nodes(np.array([], np.int32), kernel_mode=mode)),
    ("get_walks_for_last_batch", lambda g, mode: g.get_walks_for_last_batch(kernel_mode=mode)),
    ("get_walks_global", lambda g, mode: g.get_walks_global(7, kernel_mode=mode)),
]


@pytest.mark.parametrize("mode", ["NodeGrouped", "FullWalk"])
@pytest.mark.parametrize("name,request_walks", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_requests_without_walks_answer_empty_on_the_device_engine(device, mode, name, request_walks):
    g = device.engine.Strellis(is_directed=True, use_gpu=True)
    g.add_edges(np.array([], np.int32), np.array([], np.int32), np.array([], np.int64))
    walks = request_walks(g, mode)
    assert walks["nodes"].dtype == np.int32 and walks["nodes"].shape[0] == 0
    assert walks["timestamps"].dtype == np.int64 and walks["timestamps"].shape[0] == 0
    assert walks["walk_lens"].dtype == np.int64 and walks["walk_lens"].shape == (0,)
    assert walks["edge_features"] is None
    assert g.edge_count() == 0 and g.get_edges()["sources"].shape == (0,)
