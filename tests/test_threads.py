"""Host threads: the thread count and walks in flight per thread, one object
shared by Python threads, the interpreter lock released during requests, and
Ctrl-C during a long request."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import strellis
from strellis.datasets import synthetic_temporal_graph


@pytest.fixture
def threads():
    yield strellis.set_num_threads
    strellis.set_num_threads(0)


def graph_with_edges(n=20_000, **kw):
    src, dst, ts = synthetic_temporal_graph(num_edges=n, num_nodes=500, seed=2)
    g = strellis.Strellis(is_directed=True, **kw)
    g.add_edges(src, dst, ts)
    return g, (src, dst, ts)


@pytest.mark.parametrize("env, setter, expected", [
    ({"STRELLIS_NUM_THREADS": "3"}, None, 3),
    ({"STRELLIS_NUM_THREADS": "3"}, 5, 5),
    ({"STRELLIS_NUM_THREADS": "junk"}, None, os.cpu_count()),
    ({}, 0, os.cpu_count()),
])
def test_thread_count_from_setter_then_environment(env, setter, expected):
    code = "import strellis\n"
    if setter is not None:
        code += f"strellis.set_num_threads({setter})\n"
    code += "print(strellis.get_num_threads())"
    full_env = {k: v for k, v in os.environ.items() if k != "STRELLIS_NUM_THREADS"}
    full_env.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == expected


def test_walks_in_flight_setting_refuses_values_above_the_limit():
    default = strellis.get_walks_in_flight()
    try:
        strellis.set_walks_in_flight(5)
        assert strellis.get_walks_in_flight() == 5
        with pytest.raises(ValueError, match="at most 64"):
            strellis.set_walks_in_flight(65)
        assert strellis.get_walks_in_flight() == 5  # refused: nothing changed
        strellis.set_walks_in_flight(0)
        assert strellis.get_walks_in_flight() == default
    finally:
        strellis.set_walks_in_flight(0)


def test_shared_object_readers_see_whole_states_while_a_writer_replaces_them(threads):
    threads(2)
    g, (src, dst, ts) = graph_with_edges()
    request = dict(max_walk_len=12, num_walks_per_node=2, walk_bias="Linear", seed=4)
    full = g.get_walks(**request)["nodes"]
    states = {b"": "empty", full.tobytes(): "full"}
    seen, errors, stop = set(), [], threading.Event()

    def reader():
        try:
            while not stop.is_set():
                nodes = g.get_walks(**request)["nodes"]
                assert nodes.tobytes() in states, "a walk request saw a half-replaced graph"
                seen.add(states[nodes.tobytes()])
                assert g.edge_count() in (0, len(src))
        except BaseException as e:  # reported by the main thread
            errors.append(e)
            stop.set()

    workers = [threading.Thread(target=reader) for _ in range(3)]
    for w in workers:
        w.start()
    for _ in range(30):
        g.clear()
        g.add_edges(src, dst, ts)
    stop.set()
    for w in workers:
        w.join()
    assert errors == []
    assert "full" in seen


def test_requests_release_the_interpreter_lock(threads):
    threads(1)
    g, _ = graph_with_edges(200_000)
    ticks, done = [], threading.Event()

    def request():
        for _ in range(3):
            g.get_walks(max_walk_len=40, num_walks_per_node=20, seed=1)
        done.set()

    t = threading.Thread(target=request)
    t.start()
    while not done.is_set():  # runs only if the request leaves the lock free
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    t.join()
    assert len(ticks) > 5


CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import strellis
    # A hub with many edges at distinct times: every Node2Vec hop from it weighs them all.
    n = 60_000
    src = np.zeros(n, dtype=np.int32); dst = (np.arange(n) % 50 + 1).astype(np.int32)
    ts = np.arange(n, dtype=np.int64)
    back_src = dst.copy(); back_dst = np.zeros(n, dtype=np.int32)
    g = strellis.Strellis(is_directed=True, enable_node2vec=True, node2vec_p=0.5, node2vec_q=2.0)
    g.add_edges(np.concatenate([src, back_src]), np.concatenate([dst, back_dst]), np.concatenate([ts, ts + 1]))
    starts = np.zeros(200_000, dtype=np.int32)
    print("ready", flush=True)
    try:
        g.get_walks_for_nodes(starts, max_walk_len=80, walk_bias="TemporalNode2Vec", start_bias="Uniform", seed=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    w = g.get_walks_for_nodes(np.array([1], dtype=np.int32), max_walk_len=3, seed=2)
    print("usable", int(w["walk_lens"][0]), g.edge_count(), flush=True)
""")


@pytest.mark.parametrize("threads_env", ["1", "2"])
def test_ctrl_c_interrupts_a_long_request_and_leaves_the_object_usable(threads_env):
    env = dict(os.environ, STRELLIS_NUM_THREADS=threads_env)
    with subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True, env=env) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().strip()
            latency = time.perf_counter() - sent
            rest = child.stdout.read().split()
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
    assert line == "interrupted"
    assert latency < 5.0  # the uninterrupted request runs for minutes
    assert rest[0] == "usable" and int(rest[1]) >= 2 and int(rest[2]) == 120_000
    assert child.returncode == 0
