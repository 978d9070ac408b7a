"""The device engine of the build under test (emulated or real), through the `device` fixture."""

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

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
