"""Device failures through the Python module: one exception type per cause,
an instance left as it was by a failed allocation, sticky faults that raise on
every later device call of the instance (never ending the process) while host
instances go on, and the device's own memory as the limit of device windows
and requests. Failures are injected into the emulated device; on a real GPU
these tests skip."""

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

MODES = ["FullWalk", "NodeGrouped"]
REQUESTS = {
    "get_walks": lambda g, mode: g.get_walks(max_walk_len=5, num_walks_per_node=5, kernel_mode=mode, seed=3),
    "get_walks_for_nodes": lambda g, mode: g.get_walks_for_nodes(
        [0, 3, -1, 7, 7], max_walk_len=5, walk_bias="Linear", kernel_mode=mode, seed=3
    ),
    "get_walks_for_last_batch": lambda g, mode: g.get_walks_for_last_batch(
        max_walk_len=5, direction="Backward", walk_bias="TemporalNode2Vec", kernel_mode=mode, seed=3
    ),
    "get_walks_global": lambda g, mode: g.get_walks_global(
        20, max_walk_len=5, start_bias="ExponentialIndex", kernel_mode=mode, seed=3
    ),
}


@pytest.fixture
def emulator(device):
    if device.emulator is None:
        pytest.skip("failure injection needs the emulated device")
    return device.emulator


@pytest.fixture(params=[False, True], ids=["faults-at-launch-check", "faults-deferred"])
def fault_mode(request, emulator):
    was = emulator.deferred_kernel_faults()
    emulator.set_deferred_kernel_faults(request.param)
    yield request.param
    emulator.set_deferred_kernel_faults(was)


def batch(seed, n, t0, t1):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 30, n).astype(np.int32)
    dst = rng.integers(0, 30, n).astype(np.int32)
    ts = rng.integers(t0, t1, n).astype(np.int64)
    return src, dst, ts, np.stack([src, dst]).T.astype(np.float32)


FIRST = batch(1, 200, 0, 20)
NEXT = batch(2, 50, 5, 28)


def add(g, b):
    g.add_edges(b[0], b[1], b[2], features=b[3])


def make(engine, use_gpu):
    g = engine.Strellis(True, use_gpu=use_gpu, max_time_capacity=15, enable_node2vec=True)
    add(g, FIRST)
    return g


def state(g):
    edges = g.get_edges()
    return {
        **{k: v.tolist() for k, v in edges.items()},
        "node_ids": g.get_node_ids().tolist(),
        "last_batch": (g.last_batch_sources.tolist(), g.last_batch_targets.tolist()),
        "feature_dim": g.feature_dim,
        "features": g.get_walks_for_nodes(edges["sources"][:8], max_walk_len=2, seed=1)["edge_features"].tolist(),
    }


OPERATIONS = [("add_edges", None)] + [(name, mode) for name in REQUESTS for mode in MODES]


def run(op, g):
    name, mode = op
    if name == "add_edges":
        add(g, NEXT)
    else:
        REQUESTS[name](g, mode)


@pytest.mark.parametrize("op", OPERATIONS, ids=[f"{n}-{m}" if m else n for n, m in OPERATIONS])
@pytest.mark.parametrize("k", [1, 2, 5])
def test_out_of_device_memory_raises_device_memory_error_and_changes_nothing(device, emulator, op, k):
    g = make(device.engine, True)
    before = state(g)
    # An empty pool: every allocation of the call is a real one that can fail.
    g.release_device_pool()
    emulator.set_device_alloc_countdown(k)
    with pytest.raises(device.engine.DeviceMemoryError) as info:
        run(op, g)
    emulator.set_device_alloc_countdown(0)
    assert isinstance(info.value, MemoryError) and isinstance(info.value, RuntimeError)
    assert isinstance(info.value, device.engine.DeviceError)
    message = str(info.value)
    assert message.startswith("CUDA error at ") and message.endswith(": out of memory"), message
    assert state(g) == before
    run(op, g)  # and then it goes through


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_batches_failing_after_the_store_made_room_change_nothing(device, emulator, directed):
    # Ten edges a batch, one per time unit, into a window of a hundred: the
    # store's arrays fill, grow once into larger ones, and then every few
    # batches the live edges move to the front of their arrays. Each batch
    # fails at each of its allocations in turn (the index build comes after
    # the move) before it goes through, and must leave everything as it was.
    engine = device.engine
    ledger = engine._ledger
    g = engine.Strellis(directed, use_gpu=True, max_time_capacity=100, enable_node2vec=True)
    reference = engine.Strellis(directed, use_gpu=True, max_time_capacity=100, enable_node2vec=True)
    rng = np.random.default_rng(4)
    moves = []
    t = 0
    for b in range(11):
        n = 80 if b == 0 else 10
        ts = np.arange(t, t + n, dtype=np.int64)
        t += n
        src = rng.integers(0, 30, n).astype(np.int32)
        dst = rng.integers(0, 30, n).astype(np.int32)
        features = rng.random((n, 2), dtype=np.float32)
        before = state(g) if b > 0 else None
        copies = 0  # device-to-device, over the attempts: a move made before a failure stays made
        for k in range(1, 200):
            g.release_device_pool()
            ledger.reset()
            emulator.set_device_alloc_countdown(k)
            try:
                g.add_edges(src, dst, ts, features=features)
                failed = False
            except engine.DeviceMemoryError:
                failed = True
            finally:
                emulator.set_device_alloc_countdown(0)
            copies += ledger.read()["d2d_copies"]
            if not failed:
                break
            if before is not None:
                assert state(g) == before, (b, k)
        moves.append(copies)
        reference.add_edges(src, dst, ts, features=features)
        assert state(g) == state(reference), b
    # The stream moved the store both ways: into larger arrays (one copy per
    # array) and, in steps, to the front of its own.
    assert 3 in moves and max(moves) > 3, moves


@pytest.mark.parametrize("op", OPERATIONS, ids=[f"{n}-{m}" if m else n for n, m in OPERATIONS])
# 10: late in the call (the shortest requests, FullWalk ones, make ten runtime calls).
@pytest.mark.parametrize("when", ["before", 1, 4, 10])
def test_sticky_fault_before_or_during_a_call_raises_on_every_later_device_call(
    device, emulator, fault_mode, op, when
):
    engine = device.engine
    g = make(engine, True)
    host = make(engine, False)
    if when == "before":
        emulator.set_device_fault()
    else:
        emulator.set_device_fault_countdown(when)
    with pytest.raises(engine.DeviceFaultError) as info:
        run(op, g)
    assert str(info.value).startswith("CUDA error at ")
    assert "an illegal memory access was encountered" in str(info.value)
    later = [
        lambda: add(g, NEXT),
        lambda: g.get_walks(max_walk_len=4),
        lambda: g.get_walks_global(5, kernel_mode="FullWalk"),
        lambda: g.get_node_ids(),
        lambda: g.get_edges(),
    ]
    for call in later:
        with pytest.raises(engine.DeviceFaultError):
            call()
    # Host instances in the same process never touch the device.
    add(host, NEXT)
    assert host.get_walks(max_walk_len=4)["nodes"].shape[0] > 0
    # The instance's device data is gone even once the device is back.
    emulator.clear_device_fault()
    with pytest.raises(engine.DeviceFaultError, match="device data was lost"):
        g.get_edges()
    g.clear()
    add(g, NEXT)
    assert g.get_walks(max_walk_len=4, kernel_mode="NodeGrouped")["nodes"].shape[0] > 0


def test_device_memory_bounds_device_windows_and_requests_before_any_change(device, emulator):
    engine = device.engine
    emulator.set_device_memory_bytes(64 << 20)
    g = make(engine, True)
    before = state(g)
    # Node ids up to five million: a dense index of hundreds of megabytes.
    far = (np.array([5_000_000], np.int32), np.array([0], np.int32), np.array([19], np.int64),
           np.ones((1, 2), np.float32))
    # Any device allocation would fail as DeviceMemoryError: the refusal comes first.
    emulator.set_device_alloc_countdown(1)
    with pytest.raises(MemoryError, match="of device memory, more than the device has") as info:
        add(g, far)
    assert not isinstance(info.value, engine.DeviceError)
    starts = np.zeros(300_000, np.int32)
    for mode in MODES:
        with pytest.raises(MemoryError, match="of device memory besides the graph's"):
            g.get_walks_for_nodes(starts, max_walk_len=50, kernel_mode=mode)
    emulator.set_device_alloc_countdown(0)
    assert state(g) == before
    # The host's memory is the host instance's limit.
    host = make(engine, False)
    add(host, far)
    assert host.get_node_ids()[-1] == 5_000_000


@pytest.mark.parametrize("mode", MODES)
def test_a_warm_pool_hides_no_failed_allocation_and_releases_after_a_sticky_fault(device, emulator, mode):
    engine = device.engine
    live = emulator.live_device_allocations()
    g = make(engine, True)
    small = lambda: g.get_walks_for_nodes([0, 3, 7], max_walk_len=5, kernel_mode=mode, seed=3)  # noqa: E731
    expected = small()
    # Served from the pool: no real allocation, so nothing to fail.
    emulator.set_device_alloc_countdown(1)
    assert np.array_equal(small()["nodes"], expected["nodes"])
    # A request the pool cannot hold needs real allocations; their failure shows.
    with pytest.raises(engine.DeviceMemoryError):
        g.get_walks_for_nodes(np.zeros(5_000, np.int32), max_walk_len=5, kernel_mode=mode, seed=3)
    emulator.set_device_alloc_countdown(0)
    assert np.array_equal(small()["nodes"], expected["nodes"])
    # After a sticky fault the pool's blocks are given back without an exception.
    emulator.set_device_fault()
    failures = emulator.release_failures()
    g.clear()
    assert emulator.release_failures() > failures
    emulator.clear_device_fault()
    del g
    assert emulator.live_device_allocations() == live
