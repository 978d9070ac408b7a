"""Reaching a cluster: a clear error for an address nothing answers on, a local
runtime started and stopped by the instance itself, and rejected arguments."""

import os
import socket
import time

import numpy as np
import pytest

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")  # a local runtime on loopback only
ray = pytest.importorskip("ray") if not os.environ.get("CI") else __import__("ray")

from strellis import Strellis  # noqa: E402
from strellis.distributed import DistributedStrellis  # noqa: E402


@pytest.fixture
def no_runtime():
    if ray.is_initialized():
        pytest.skip("a Ray runtime is already running in this process")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("scheme", ["", "ray://"])
def test_unreachable_cluster_is_a_clear_error(no_runtime, scheme):
    address = f"{scheme}127.0.0.1:{closed_port()}"
    started = time.monotonic()
    with pytest.raises(ConnectionError, match=f"cannot reach the Ray cluster at '{address}'"):
        DistributedStrellis(num_workers=2, address=address, is_directed=True, connect_timeout=2)
    assert time.monotonic() - started < 30
    assert not ray.is_initialized()


@pytest.mark.parametrize("kwargs, error", [
    (dict(num_workers=0, is_directed=True), ValueError),
    (dict(num_workers=1.5, is_directed=True), ValueError),
    (dict(num_workers=True, is_directed=True), ValueError),
    (dict(num_workers=2), TypeError),  # is_directed is required, as for Strellis
    (dict(num_workers=2, is_directed=True, node2vec_p="x"), TypeError),
])
def test_bad_arguments_fail_before_any_cluster_work(no_runtime, kwargs, error):
    with pytest.raises(error):
        DistributedStrellis(**kwargs)
    assert not ray.is_initialized()


def test_starts_and_stops_a_local_runtime(no_runtime):
    dist = DistributedStrellis(num_workers=1, is_directed=True, max_time_capacity=50)
    try:
        assert ray.is_initialized() and dist.num_workers == 1
        local = Strellis(True, max_time_capacity=50)
        for g in (local, dist):
            g.add_edges(np.arange(30, dtype=np.int32) % 7, np.arange(1, 31, dtype=np.int32) % 9,
                        np.arange(30, dtype=np.int64) * 3)
        kwargs = dict(max_walk_len=4, num_walks_per_node=3, seed=9)
        got, want = dist.get_walks(**kwargs), local.get_walks(**kwargs)
        for key in ("nodes", "timestamps", "walk_lens"):
            np.testing.assert_array_equal(got[key], want[key])
        with pytest.raises(RuntimeError, match="already initialised"):
            DistributedStrellis(num_workers=1, address="127.0.0.1:1", is_directed=True)
    finally:
        dist.close()
    assert not ray.is_initialized()
