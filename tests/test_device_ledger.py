"""The device cost ledger: every allocation, free, copy, launch and Thrust
call an engine call makes on the device is counted, checked against the
emulated device's own bookkeeping where it has one."""

import numpy as np
import pytest

pytestmark = pytest.mark.gpu

MODES = ["FullWalk", "NodeGrouped"]


@pytest.fixture
def ledger(device):
    led = getattr(device.engine, "_ledger", None)
    if led is None:
        pytest.fail("a device build must expose _ledger")
    return led


def graph(engine, n=400, seed=5):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 40, n).astype(np.int32)
    dst = rng.integers(0, 40, n).astype(np.int32)
    ts = rng.integers(0, 50, n).astype(np.int64)
    g = engine.Strellis(True, use_gpu=True, enable_node2vec=True)
    g.add_edges(src, dst, ts)
    return g


def measured(ledger, call):
    ledger.reset()
    out = call()
    return out, ledger.read()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("bias", ["Uniform", "ExponentialIndex", "TemporalNode2Vec"])
def test_a_walk_request_is_counted(device, ledger, mode, bias):
    g = graph(device.engine)
    starts = np.arange(0, 40, dtype=np.int32)
    ledger.reset()
    held = ledger.read()["live_bytes"]
    walks, c = measured(
        ledger, lambda: g.get_walks_for_nodes(starts, max_walk_len=12, walk_bias=bias, kernel_mode=mode, seed=7)
    )
    matrices = walks["nodes"].size * 4 + walks["timestamps"].size * 8
    assert c["launches"] > 0 and c["mallocs"] > 0
    # The start list goes to the device, the walk matrices come back.
    assert c["h2d_bytes"] >= starts.nbytes
    assert c["d2h_bytes"] >= matrices
    assert c["peak_bytes"] >= held + matrices
    assert c["syncs"] >= c["thrust_calls"] + c["frees"] + c["h2d_copies"] + c["d2h_copies"]


def test_counts_agree_with_the_emulated_devices_allocations(device, ledger):
    if device.emulator is None:
        pytest.skip("the emulated device's bookkeeping is the reference")
    emu = device.emulator
    live_before = emu.live_device_allocations()
    ledger.reset()
    held_before = ledger.read()["live_bytes"]
    g = graph(device.engine)
    g.get_walks(max_walk_len=6, num_walks_per_node=3, kernel_mode="NodeGrouped", seed=1)
    c = ledger.read()
    assert c["mallocs"] - c["frees"] == emu.live_device_allocations() - live_before > 0
    assert c["live_bytes"] - held_before == c["malloc_bytes"] - c["free_bytes"] > 0
    del g
    c = ledger.read()
    assert emu.live_device_allocations() == live_before
    assert c["mallocs"] == c["frees"] and c["malloc_bytes"] == c["free_bytes"]
    assert c["live_bytes"] == held_before


def test_reset_zeroes_the_counts_and_restarts_the_peak_from_what_is_held(device, ledger):
    g = graph(device.engine)
    g.get_walks(max_walk_len=5, num_walks_per_node=2, seed=2)
    ledger.reset()
    c = ledger.read()
    assert c["live_bytes"] > 0  # the graph's store and index
    assert c["peak_bytes"] == c["live_bytes"]
    assert all(v == 0 for k, v in c.items() if k not in ("live_bytes", "peak_bytes"))


def test_a_batch_copies_its_edges_to_the_device_once(device, ledger):
    g = graph(device.engine)
    n = 300
    rng = np.random.default_rng(9)
    src = rng.integers(0, 40, n).astype(np.int32)
    dst = rng.integers(0, 40, n).astype(np.int32)
    ts = rng.integers(50, 80, n).astype(np.int64)
    _, c = measured(ledger, lambda: g.add_edges(src, dst, ts))
    assert c["h2d_bytes"] >= src.nbytes + dst.nbytes + ts.nbytes
    assert c["h2d_bytes"] < 2 * (src.nbytes + dst.nbytes + ts.nbytes)
    assert c["launches"] > 0 and c["thrust_calls"] > 0

