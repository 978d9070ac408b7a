"""DistributedStrellis on a local Ray cluster of two workers: the same walks,
windows and errors as one Strellis fed the same batches, and replicas killed
mid-stream rebuilt without changing any result."""

import os
import signal
import time

import numpy as np
import pytest

# A local runtime that listens on loopback only; set before Ray is imported.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
# CI installs the engine: a missing one must fail there, not skip.
ray = pytest.importorskip("ray") if not os.environ.get("CI") else __import__("ray")

from strellis import Strellis  # noqa: E402
from strellis.distributed import DistributedStrellis, ReplicasLostError  # noqa: E402

GRAPHS = {
    # directed, features, a window that evicts, Node2Vec on
    "directed": dict(is_directed=True, max_time_capacity=120, enable_node2vec=True, node2vec_p=0.5,
                     node2vec_q=2.0, timescale_bound=2.0),
    "undirected": dict(is_directed=False),
}
FEATURES = {"directed": 3, "undirected": None}


def batches(width, count=3, size=400, seed=1):
    """Bursty batches over 60 nodes; later batches overlap earlier times."""
    rng = np.random.default_rng(seed)
    out = []
    for b in range(count):
        src = rng.integers(0, 60, size, dtype=np.int32)
        dst = rng.integers(0, 60, size, dtype=np.int32)
        ts = (b * 70 + rng.integers(0, 100, size)).astype(np.int64)
        feats = None if width is None else rng.random((size, width), dtype=np.float32)
        out.append((src, dst, ts, feats))
    return out


def feed(graphs, name, seed=1, count=3):
    for src, dst, ts, feats in batches(FEATURES[name], count=count, seed=seed):
        for g in graphs:
            g.add_edges(src, dst, ts, features=feats)


def make_pair(name, seed=1, count=3):
    local = Strellis(**GRAPHS[name])
    dist = DistributedStrellis(num_workers=2, **GRAPHS[name])
    feed([local, dist], name, seed=seed, count=count)
    return local, dist


def assert_same_walks(got, want):
    assert list(got) == list(want)
    for key, w in want.items():
        if w is None:
            assert got[key] is None, key
        else:
            assert got[key].dtype == w.dtype and got[key].shape == w.shape, key
            np.testing.assert_array_equal(got[key], w, err_msg=key)


def assert_same_window(dist, local):
    for key, arr in local.get_edges().items():
        np.testing.assert_array_equal(dist.get_edges()[key], arr, err_msg=key)
    np.testing.assert_array_equal(dist.get_node_ids(), local.get_node_ids())
    assert (dist.edge_count(), dist.node_count(), dist.feature_dim) == (
        local.edge_count(), local.node_count(), local.feature_dim)
    np.testing.assert_array_equal(dist.last_batch_sources, local.last_batch_sources)
    np.testing.assert_array_equal(dist.last_batch_targets, local.last_batch_targets)


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=8, include_dashboard=False)
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def pairs(cluster):
    made = {name: make_pair(name) for name in GRAPHS}
    yield made
    for _, dist in made.values():
        dist.close()


GIVEN = [5, -1, 17, 17, 1000, 0, -1, 33, 5, 59, 2, 41, -1]

WALK_CASES = [
    ("get_walks", "directed", dict(max_walk_len=6, num_walks_per_node=3, walk_bias="ExponentialIndex", seed=11)),
    ("get_walks", "undirected", dict(max_walk_len=5, walk_bias="TemporalNode2Vec", direction="Backward",
                                     seed=2**63 + 5, shuffle_walks=False)),
    ("get_walks", "directed", dict(max_walk_len=0, seed=1)),  # the empty answer
    ("get_walks_for_last_batch", "directed", dict(max_walk_len=7, num_walks_per_node=2, walk_bias="Linear",
                                                  start_bias="ExponentialIndex", direction="Backward_In_Time",
                                                  seed=3, padding_value=-9)),
    ("get_walks_for_last_batch", "undirected", dict(walk_bias="ReservoirExponential", seed=4)),
    ("get_walks_global", "directed", dict(num_walks_total=101, walk_bias="TemporalNode2Vec",
                                          start_bias="TemporalNode2Vec", seed=5)),
    ("get_walks_global", "undirected", dict(num_walks_total=1, max_walk_len=4, direction="Backward", seed=6)),
    ("get_walks_for_nodes", "directed", dict(node_ids=GIVEN, max_walk_len=5, kernel_mode="FullWalk", seed=7)),
    ("get_walks_for_nodes", "undirected", dict(node_ids=np.array(GIVEN, np.int64), max_walk_len=1, seed=8)),
]


@pytest.mark.parametrize("request_name, graph, kwargs", WALK_CASES)
def test_walks_equal_one_process(pairs, request_name, graph, kwargs):
    local, dist = pairs[graph]
    want = getattr(local, request_name)(**kwargs)
    got = getattr(dist, request_name)(**kwargs)
    assert_same_walks(got, want)
    if kwargs.get("max_walk_len", 10) > 1:
        assert (want["walk_lens"] > 1).any()  # the comparison is not between empty walks
    got["nodes"][:] = 0  # owned arrays, not views into the object store


def test_seed_zero_draws_a_new_seed_per_request(pairs):
    """Seed 0: two calls differ, and the rows still come in the request's order."""
    local, dist = pairs["directed"]
    a = dist.get_walks(max_walk_len=6, num_walks_per_node=4, shuffle_walks=False)
    b = dist.get_walks(max_walk_len=6, num_walks_per_node=4, shuffle_walks=False)
    assert not np.array_equal(a["nodes"], b["nodes"])
    ids = local.get_node_ids()
    np.testing.assert_array_equal(a["nodes"][a["walk_lens"] > 0][:, 0],
                                  np.repeat(ids, 4)[a["walk_lens"] > 0])


def test_windows_equal_one_process(pairs):
    for local, dist in pairs.values():
        assert_same_window(dist, local)
    assert (dist.is_directed, dist.max_time_capacity, dist.enable_node2vec, dist.use_gpu) == (
        local.is_directed, local.max_time_capacity, local.enable_node2vec, local.use_gpu)


def error_of(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("call", [
    lambda g: g.add_edges([1, 2], [2, 3], [5]),
    lambda g: g.add_edges([1], [2], [500], features=np.ones((1, 5), np.float32)),
    lambda g: g.add_edges([-1], [2], [500], features=np.ones((1, 3), np.float32)),
    lambda g: g.add_edges([1.5], [2], [500], features=np.ones((1, 3), np.float32)),
    lambda g: g.add_edges(["1"], [2], [500], features=np.ones((1, 3), np.float32)),
    lambda g: g.get_walks(walk_bias="uniform"),
    lambda g: g.get_walks_global(num_walks_total=3, direction="sideways"),
    lambda g: g.get_walks_for_nodes(np.zeros((2, 2), np.int32), walk_bias="nope"),
    # start nodes are converted as one process converts them, never cast
    lambda g: g.get_walks_for_nodes([1.5, 2]),
    lambda g: g.get_walks_for_nodes(["1"]),
    lambda g: g.get_walks_for_nodes([2**32 + 1]),
    lambda g: g.get_walks_for_nodes(np.array([1, 2**40], np.int64), walk_bias="nope"),
    # walk counts, and integers the engine cannot take
    lambda g: g.get_walks(num_walks_per_node=0),
    lambda g: g.get_walks_for_last_batch(num_walks_per_node=-1, walk_bias="nope"),
    lambda g: g.get_walks_global(num_walks_total=0),
    lambda g: g.get_walks(max_walk_len=2**31),
    lambda g: g.get_walks_for_nodes([1], seed=-1),
], ids=lambda call: str(call.__code__.co_firstlineno))
def test_errors_and_unchanged_windows_as_in_one_process(pairs, call):
    local, dist = pairs["directed"]
    got, want = error_of(lambda: call(dist)), error_of(lambda: call(local))
    assert got[0] is want[0]
    if "incompatible function arguments" not in want[1]:  # the binding library's text names the function
        assert got[1] == want[1]
    assert_same_window(dist, local)


def replica_pids(dist):
    return ray.get([r.pid.remote() for r in dist._replicas])


def kill(pid):
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


WALK = dict(max_walk_len=6, num_walks_per_node=2, walk_bias="TemporalNode2Vec", seed=21)


@pytest.mark.parametrize("victim", [0, 1])  # 0 also prepares start lists and answers queries
@pytest.mark.parametrize("next_call", ["walks", "batch", "clear"])
def test_killed_replica_is_rebuilt_with_identical_results(cluster, victim, next_call):
    local, dist = make_pair("directed", seed=3, count=2)
    try:
        before = replica_pids(dist)
        kill(before[victim])
        if next_call == "walks":
            assert_same_walks(dist.get_walks(**WALK), local.get_walks(**WALK))
        elif next_call == "batch":
            feed([local, dist], "directed", seed=4, count=1)
        else:
            dist.clear()
            local.clear()
        after = replica_pids(dist)
        assert after[victim] != before[victim] and after[1 - victim] == before[1 - victim]
        # The rebuilt replica carries the window on: later batches and every request agree.
        feed([local, dist], "directed", seed=5, count=1)
        assert_same_window(dist, local)
        for request_name, _, kwargs in WALK_CASES:
            if _ == "directed":
                assert_same_walks(getattr(dist, request_name)(**kwargs), getattr(local, request_name)(**kwargs))
    finally:
        dist.close()


def test_losing_every_replica_is_a_clear_error(cluster):
    local, dist = make_pair("undirected", count=1)
    try:
        for pid in replica_pids(dist):
            kill(pid)
        for call in (lambda: dist.get_walks(seed=1), lambda: dist.edge_count(),
                     lambda: dist.add_edges([1], [2], [3])):
            with pytest.raises(ReplicasLostError, match="every replica .* was lost"):
                call()
    finally:
        dist.close()


def test_replica_failing_where_others_succeed_is_rebuilt(cluster):
    """A replica that diverged (here: fed a batch behind the cluster's back) fails
    a batch the others take; it must be replaced, not left different."""
    local = Strellis(**GRAPHS["directed"])
    dist = DistributedStrellis(num_workers=2, **GRAPHS["directed"])
    try:
        ray.get(dist._replicas[1].add_edges.remote(([1], [2], [3], None)))
        pid = replica_pids(dist)[1]
        feed([local, dist], "directed", count=2)  # features: refused by the diverged replica only
        assert replica_pids(dist)[1] != pid
        assert_same_window(dist, local)
        assert_same_walks(dist.get_walks(**WALK), local.get_walks(**WALK))
    finally:
        dist.close()


def request_size(graph, fraction):
    """num_walks_per_node for a get_walks whose output needs about `fraction` of this machine's memory."""
    per_walk = Strellis._walk_memory_bytes(1, 80, graph.feature_dim)
    return int(fraction * Strellis._machine_memory_bytes() / per_walk / graph.node_count()) + 1


def test_requests_beyond_memory_are_refused_before_any_replica_walks(pairs):
    local, dist = pairs["directed"]
    pids = replica_pids(dist)
    # The whole output does not fit here: refused as one process refuses it.
    beyond = dict(max_walk_len=80, num_walks_per_node=request_size(local, 1.2), seed=1)
    want = error_of(lambda: local.get_walks(**beyond))
    assert want[0] is MemoryError and "more than this machine's memory" in want[1]
    assert error_of(lambda: dist.get_walks(**beyond)) == want
    # The whole fits, but not with the two replicas' shares on this same node.
    shares = dict(max_walk_len=80, num_walks_per_node=request_size(local, 0.6), seed=1)
    with pytest.raises(MemoryError, match=r"on one node \(2 replica\(s\) and this process\), more than its memory"):
        dist.get_walks(**shares)
    # Nothing ran out of memory, and the instance goes on as before.
    assert replica_pids(dist) == pids
    assert_same_walks(dist.get_walks(**WALK), local.get_walks(**WALK))


KILLED_FOR_MEMORY = object()  # what the stand-in's calls return instead of an object ref


class KilledForMemory:
    """Stands in for a replica's handle: its next call kills the replica's process, and
    every call is reported as Ray reports the tasks of an actor its memory monitor killed."""

    def __init__(self, pid):
        self.pid = pid

    def __getattr__(self, method):
        return self

    def options(self, **_):
        return self

    def remote(self, *args, **kwargs):
        kill(self.pid)
        return KILLED_FOR_MEMORY


def test_replica_killed_for_memory_is_rebuilt_and_its_request_refused(cluster, monkeypatch):
    local, dist = make_pair("directed", seed=3, count=2)
    real_get = ray.get

    def get(refs, *args, **kwargs):
        if refs is KILLED_FOR_MEMORY:
            raise ray.exceptions.OutOfMemoryError("Task was killed due to the node running low on memory.")
        return real_get(refs, *args, **kwargs)

    try:
        monkeypatch.setattr(ray, "get", get)
        pids = replica_pids(dist)
        dist._replicas[1] = KilledForMemory(pids[1])
        with pytest.raises(MemoryError, match="a replica ran out of memory walking its share .* rebuilt"):
            dist.get_walks(**WALK)
        after = replica_pids(dist)
        assert after[0] == pids[0] and after[1] not in pids
        # The rebuilt replica carries the window on: later batches and requests agree.
        feed([local, dist], "directed", seed=6, count=1)
        assert_same_window(dist, local)
        assert_same_walks(dist.get_walks(**WALK), local.get_walks(**WALK))
        # A replica found dead that way by a batch or a query is rebuilt and the call completes.
        for call in (lambda g: g.add_edges([1, 2], [2, 3], [400, 401], features=np.ones((2, 3), np.float32)),
                     lambda g: g.edge_count()):
            victim = replica_pids(dist)[0]
            dist._replicas[0] = KilledForMemory(victim)
            assert call(dist) == call(local)
            assert victim not in replica_pids(dist)
        assert_same_window(dist, local)
    finally:
        dist.close()
