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


def graph(engine, n=400, seed=5, features=False):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 40, n).astype(np.int32)
    dst = rng.integers(0, 40, n).astype(np.int32)
    ts = rng.integers(0, 50, n).astype(np.int64)
    g = engine.Strellis(True, use_gpu=True, enable_node2vec=True)
    g.add_edges(src, dst, ts, rng.random((n, 3), dtype=np.float32) if features else None)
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
    # Every free and copy waits for the device; a Thrust call may (see the budget tests below).
    waits = c["frees"] + c["h2d_copies"] + c["d2h_copies"]
    assert waits <= c["syncs"] <= waits + c["thrust_calls"]


def test_counts_agree_with_the_emulated_devices_allocations(device, ledger):
    if device.emulator is None:
        pytest.skip("the emulated device's bookkeeping is the reference")
    emu = device.emulator
    live_before = emu.live_device_allocations()
    ledger.reset()
    assert ledger.read()["live_bytes"] == emu.device_bytes_in_use()
    g = graph(device.engine)
    g.get_walks(max_walk_len=6, num_walks_per_node=3, kernel_mode="NodeGrouped", seed=1)
    c = ledger.read()
    assert c["live_bytes"] == emu.device_bytes_in_use() > 0
    assert c["peak_bytes"] >= c["live_bytes"]
    assert c["mallocs"] > 0
    del g
    assert ledger.read()["live_bytes"] == emu.device_bytes_in_use()
    assert emu.live_device_allocations() == live_before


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


# The instance's caching pool: walk requests reuse device memory instead of
# paying cudaMalloc and cudaFree (each synchronises the device) again.

REQUESTS = {
    "for_nodes": lambda g, mode, seed, n=40: g.get_walks_for_nodes(
        np.arange(n, dtype=np.int32) % 40, max_walk_len=30, walk_bias="Linear", kernel_mode=mode, seed=seed
    ),
    "all_nodes": lambda g, mode, seed: g.get_walks(
        max_walk_len=30, num_walks_per_node=2, walk_bias="TemporalNode2Vec", kernel_mode=mode, seed=seed
    ),
    "global": lambda g, mode, seed: g.get_walks_global(
        60, max_walk_len=30, walk_bias="ExponentialIndex", direction="Backward", kernel_mode=mode, seed=seed
    ),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", sorted(REQUESTS))
def test_a_request_on_a_graph_that_served_one_makes_no_device_allocation(device, ledger, mode, kind):
    g = graph(device.engine)
    first = REQUESTS[kind](g, mode, 1)
    again, c = measured(ledger, lambda: REQUESTS[kind](g, mode, 2))
    assert c["mallocs"] == 0 and c["frees"] == 0, c
    assert again["nodes"].shape == first["nodes"].shape
    # Pooling changes no walk: a fresh instance draws the same.
    fresh = REQUESTS[kind](graph(device.engine), mode, 2)
    for key in ("nodes", "timestamps", "walk_lens"):
        assert np.array_equal(again[key], fresh[key]), key


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", sorted(REQUESTS))
@pytest.mark.parametrize("features", [False, True], ids=["plain", "features"])
def test_a_request_copies_its_start_list_once_and_each_returned_array_once(device, ledger, mode, kind, features):
    g = graph(device.engine, features=features)
    walks, c = measured(ledger, lambda: REQUESTS[kind](g, mode, 3))
    num_walks, width = walks["nodes"].shape
    # To the device: the start list (int32, one entry per row), nothing else;
    # the padding is written there. Every active node's walks start from a
    # list the device builds from its own flags.
    want = (0, 0) if kind == "all_nodes" else (1, 4 * num_walks)
    assert (c["h2d_copies"], c["h2d_bytes"]) == want, c
    # Back: each returned array once; the edge ids too when features are
    # gathered from them on the host, else they stay on the device.
    back = [walks["nodes"].nbytes, walks["timestamps"].nbytes, walks["walk_lens"].nbytes]
    if features:
        assert walks["edge_features"] is not None
        back.append(num_walks * (width - 1) * 8)
    assert (c["d2h_copies"], c["d2h_bytes"]) == (len(back), sum(back)), c


def chain(engine, links=120):
    """Edges i -> i + 1 at time i (two parallel ones, and a branch to a dead
    end every seventh node): a walk from node j lives until the chain ends,
    forward or backward, so every step of a long request has live walks."""
    src = np.concatenate([np.arange(links), np.arange(links), np.arange(0, links, 7)]).astype(np.int32)
    dst = np.concatenate([np.arange(1, links + 1), np.arange(1, links + 1), np.arange(0, links, 7) + 1000])
    ts = np.concatenate([np.arange(links), np.arange(links), np.arange(0, links, 7)]).astype(np.int64)
    g = engine.Strellis(True, use_gpu=True, enable_node2vec=True)
    g.add_edges(src, dst.astype(np.int32), ts)
    return g


@pytest.mark.parametrize("direction", ["Forward", "Backward"])
@pytest.mark.parametrize("bias", ["Uniform", "TemporalNode2Vec"])
def test_a_node_grouped_step_waits_for_the_device_once_and_allocates_and_copies_in_nothing(
    device, ledger, direction, bias
):
    def request(g, length):
        return measured(
            ledger,
            lambda: g.get_walks(max_walk_len=length, num_walks_per_node=5, walk_bias=bias, direction=direction,
                                kernel_mode="NodeGrouped", seed=4),
        )

    short_len, long_len = 10, 50
    cold = {length: request(chain(device.engine), length)[1] for length in (short_len, long_len)}
    g = chain(device.engine)
    request(g, long_len)  # warms the instance's pool
    (_, short), (walks, long) = request(g, short_len), request(g, long_len)
    assert walks["walk_lens"].max() == long_len  # every step ran
    steps = long_len - short_len
    assert long["syncs"] - short["syncs"] <= steps, (short, long)
    assert long["h2d_copies"] == short["h2d_copies"] and long["d2h_copies"] == short["d2h_copies"]
    assert long["mallocs"] == long["frees"] == 0
    # A cold instance allocates the same arrays for any number of steps.
    assert cold[long_len]["mallocs"] <= cold[short_len]["mallocs"] + 2
    assert cold[long_len]["h2d_copies"] == cold[short_len]["h2d_copies"]


def test_the_pool_is_trimmed_to_what_recent_requests_used_and_released_by_clear_and_deletion(device, ledger):
    ledger.reset()
    base = ledger.read()["live_bytes"]
    for end in ("clear", "del"):
        g = graph(device.engine)
        held_by_graph = ledger.read()["live_bytes"]
        REQUESTS["for_nodes"](g, "NodeGrouped", 1, n=20_000)
        held_after_big = ledger.read()["live_bytes"] - held_by_graph
        for seed in range(6):
            REQUESTS["for_nodes"](g, "NodeGrouped", seed, n=40)
        held_after_small = ledger.read()["live_bytes"] - held_by_graph
        assert held_after_big > 0
        assert held_after_small * 20 < held_after_big
        if end == "clear":
            g.clear()
        else:
            del g
        assert ledger.read()["live_bytes"] == base, end


# Batches: the store, its index and the build's temporaries come from the
# instance's pool too, so a stream of batches reuses its device memory.


def stream(n_batches, size, directed, node2vec, window, seed=13, ids=500):
    """Batches of `size` edges, each later than the one before."""
    rng = np.random.default_rng(seed)
    for b in range(n_batches):
        src = rng.integers(0, ids, size).astype(np.int32)
        dst = rng.integers(0, ids, size).astype(np.int32)
        ts = np.sort(rng.integers(0, 40, size)).astype(np.int64) + 40 * b
        if b % 3 == 1:  # now and then a batch out of order within itself
            perm = rng.permutation(size)
            src, dst, ts = src[perm], dst[perm], ts[perm]
        yield src, dst, ts


STREAMS = [
    pytest.param(True, False, 200, id="directed-window"),
    pytest.param(False, True, 200, id="undirected-node2vec-window"),
    pytest.param(True, True, -1, id="directed-node2vec-growing"),
]


@pytest.mark.parametrize("directed,node2vec,window", STREAMS)
def test_device_allocations_per_batch_do_not_grow_with_the_batches_before(device, ledger, directed, node2vec, window):
    ledger.reset()
    base = ledger.read()["live_bytes"]
    g = device.engine.Strellis(directed, use_gpu=True, max_time_capacity=window, enable_node2vec=node2vec)
    mallocs = []
    for src, dst, ts in stream(60, 300, directed, node2vec, window):
        _, c = measured(ledger, lambda: g.add_edges(src, dst, ts))
        mallocs.append(c["mallocs"])
    # What the pool keeps for the next batch is about one index and its
    # scratch, not the blocks of every smaller store before.
    held = ledger.read()["live_bytes"] - base
    g.release_device_pool()
    stored = ledger.read()["live_bytes"] - base
    assert held <= 2.5 * stored, (held, stored)
    # A growing store allocates again when it outgrows its blocks, never more
    # than the first batch did on a cold instance, however many came before;
    # a full window reuses them.
    assert max(mallocs[1:]) <= mallocs[0], mallocs
    if window > 0:
        assert sum(mallocs[30:]) <= 3, mallocs


@pytest.mark.parametrize("directed,node2vec,window", STREAMS + [pytest.param(False, False, 200, id="undirected")])
def test_a_batch_holds_the_old_and_the_new_store_and_little_else(device, ledger, directed, node2vec, window):
    # A failed batch leaves the store as it was, so the old edges and index
    # stay until the new ones are complete; beyond both, the build holds at
    # most two words per index entry of one direction (Thrust's scratch
    # included, as the pool rounds it).
    g = device.engine.Strellis(directed, use_gpu=True, max_time_capacity=window, enable_node2vec=node2vec)
    g.release_device_pool()
    ledger.reset()
    base = ledger.read()["live_bytes"]
    before = 0
    for b, (src, dst, ts) in enumerate(stream(16, 2000, directed, node2vec, window)):
        _, c = measured(ledger, lambda: g.add_edges(src, dst, ts))
        g.release_device_pool()  # what remains is the store
        after = ledger.read()["live_bytes"] - base
        entries = g.edge_count() * (1 if directed else 2)
        assert c["peak_bytes"] - base - before - after <= 2 * 8 * entries * 1.125 + 64 * 512, b
        before = after
