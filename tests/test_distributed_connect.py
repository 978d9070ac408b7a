"""Reaching a cluster: a clear error for an address nothing answers on, a local
runtime started by the class, shared by the instances of a process, stopped by
the last one closed and reachable from this machine only, closed instances that
refuse every call, and rejected arguments."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")  # a local runtime on loopback only
ray = pytest.importorskip("ray") if not os.environ.get("CI") else __import__("ray")

from strellis import Strellis  # noqa: E402
from strellis.distributed import DistributedStrellis, ReplicasLostError  # noqa: E402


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
    # Closed: every call refuses at once, and none brings a runtime back.
    for call in CALLS:
        with pytest.raises(ReplicasLostError, match="was closed"):
            call(dist)
    assert not ray.is_initialized() and dist.closed and dist.num_workers == 0
    dist.close()  # closing twice is harmless


CALLS = [
    lambda g: g.add_edges([1], [2], [3]),
    lambda g: g.clear(),
    lambda g: g.get_walks(seed=1),
    lambda g: g.get_walks_for_nodes([1, 2]),
    lambda g: g.get_walks_for_last_batch(),
    lambda g: g.get_walks_global(3),
    lambda g: g.get_edges(),
    lambda g: g.get_node_ids(),
    lambda g: g.edge_count(),
    lambda g: g.node_count(),
    lambda g: g.feature_dim,
    lambda g: g.last_batch_sources,
    lambda g: g.is_directed,
    lambda g: g.max_time_capacity,
]


def test_instances_share_the_runtime_the_class_started(no_runtime):
    """Side by side in one process: neither waits for the other's replicas, and
    closing one never stops the runtime the other still uses."""
    local = Strellis(True)
    first = DistributedStrellis(num_workers=2, is_directed=True, ready_timeout=90)
    second = None
    try:
        second = DistributedStrellis(num_workers=2, is_directed=True, ready_timeout=90)
        kwargs = dict(max_walk_len=5, num_walks_per_node=2, seed=3)
        for g in (local, first, second):
            g.add_edges(np.arange(40, dtype=np.int32) % 11, np.arange(3, 43, dtype=np.int32) % 13,
                        np.arange(40, dtype=np.int64))
        want = local.get_walks(**kwargs)["nodes"]
        for g in (first, second):
            np.testing.assert_array_equal(g.get_walks(**kwargs)["nodes"], want)
        first.close()
        assert ray.is_initialized()
        np.testing.assert_array_equal(second.get_walks(**kwargs)["nodes"], want)
        assert second.edge_count() == 40
    finally:
        first.close()
        if second is not None:
            second.close()
    assert not ray.is_initialized()


# Starts the class's runtime in a fresh process (nothing of this one's Ray
# settings) and prints every TCP address its processes listen on.
LISTENERS = textwrap.dedent("""
    import json, os, socket
    from strellis.distributed import DistributedStrellis

    def children(pid):
        out = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
        return out

    def sockets(pid):
        found = set()
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    found.add(target[8:-1])
        except OSError:
            pass
        return found

    def address(hexaddr):
        raw = bytes.fromhex(hexaddr)
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
        return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)

    g = DistributedStrellis(num_workers=2, is_directed=True)
    g.add_edges([0, 1], [1, 2], [1, 2])
    g.get_walks(seed=1)
    pids, todo = [], [os.getpid()]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo += children(pid)
    inodes = set().union(*(sockets(p) for p in pids))
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:
                    host, port = local.split(":")
                    listening.append(address(host))
    print(json.dumps({"processes": len(pids), "listening": listening}))
    g.close()
""")


def test_the_runtime_the_class_starts_listens_on_loopback_only():
    import ipaddress

    env = {k: v for k, v in os.environ.items() if not k.startswith("RAY_")}
    proc = subprocess.run([sys.executable, "-c", LISTENERS], env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    found = json.loads(proc.stdout.strip().splitlines()[-1])
    # The control store, the node manager, the driver and both replicas at least.
    assert found["processes"] >= 4 and len(found["listening"]) >= 4, found
    for text in found["listening"]:
        ip = ipaddress.ip_address(text)
        ip = getattr(ip, "ipv4_mapped", None) or ip
        assert ip.is_loopback, found
