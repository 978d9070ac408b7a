"""Hostile input: every bad argument raises a clear error naming what is wrong
and leaves store, index, features and last-batch sets exactly as they were;
every value that fits is stored exactly as given."""

import os
import pathlib

import numpy as np
import pytest

from strellis import Strellis

I32_MAX = 2**31 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def machine_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def needs_less_memory_than(gigabytes):
    """Skips a memory-limit row on a machine big enough to grant the request."""
    return pytest.mark.skipif(machine_memory() >= gigabytes * 1e9, reason="machine has enough memory")


def snapshot(g):
    """Everything a caller can observe: store, index (node ids, counts, walks), features, last batch."""
    walks = g.get_walks(max_walk_len=4, num_walks_per_node=2, seed=7, shuffle_walks=False)
    back = g.get_walks_for_last_batch(max_walk_len=3, direction="Backward", seed=3)
    return {
        "edges": {k: v.tolist() for k, v in g.get_edges().items()},
        "node_ids": g.get_node_ids().tolist(),
        "counts": (g.edge_count(), g.node_count(), g.feature_dim),
        "last_batch": (g.last_batch_sources.tolist(), g.last_batch_targets.tolist()),
        "walks": {k: None if v is None else v.tolist() for k, v in walks.items()},
        "backward": {k: None if v is None else v.tolist() for k, v in back.items()},
    }


@pytest.fixture
def graph():
    """Directed, windowed, with two-wide features, after two batches."""
    g = Strellis(True, max_time_capacity=100)
    g.add_edges([0, 1, 2], [1, 2, 3], [10, 20, 30], features=np.arange(6, dtype=np.float32).reshape(3, 2))
    g.add_edges([3, 1], [4, 3], [40, 25], features=[[6, 7], [8, 9]])
    return g


GOOD = dict(sources=[1, 4], targets=[4, 0], timestamps=[50, 60], features=np.ones((2, 2), np.float32))


def batch(**changes):
    return {**GOOD, **changes}


NO_FEATURES = (
    "add_edges: graph already has edge features; every add_edges call must provide features of the same "
    "dimension"
)

ADD_EDGES_ROWS = [
    # ids that do not fit, fractions, NaN and inf
    ("id 2**32+5", batch(sources=np.array([1, 2**32 + 5])), ValueError,
     "sources: 4294967301 at index 1 does not fit in int32"),
    ("id 3e9", batch(targets=np.array([3 * 10**9, 1], np.int64)), ValueError,
     "targets: 3000000000 at index 0 does not fit in int32"),
    ("uint64 id", batch(sources=np.array([1, 2**63], np.uint64)), ValueError,
     "sources: 9223372036854775808 at index 1 does not fit in int32"),
    ("id below int32", batch(sources=np.array([-(2**31) - 1, 1])), ValueError,
     "sources: -2147483649 at index 0 does not fit in int32"),
    ("Python int beyond 64 bits", batch(targets=[1, 2**70]), ValueError,
     "targets: 1180591620717411303424 at index 1 does not fit in int32"),
    ("fractional id", batch(sources=np.array([1.0, 1.9])), ValueError, "sources: 1.9 at index 1 is not an integer"),
    ("NaN id", batch(targets=[np.nan, 1.0]), ValueError, "targets: nan at index 0 is not an integer"),
    ("inf id", batch(sources=[1.0, -np.inf]), ValueError, "sources: -inf at index 1 is not an integer"),
    ("float id above int32", batch(sources=[1.0, 2.0**31]), ValueError,
     "sources: 2147483648.0 at index 1 does not fit in int32"),
    ("negative id", batch(sources=[1, -1]), RuntimeError,
     r"add_edges: node ids must be non-negative \(source -1 at index 1\)"),
    # timestamps: non-finite, beyond int64
    ("NaN timestamp", batch(timestamps=[50.0, np.nan]), ValueError, "timestamps: nan at index 1 is not finite"),
    ("+inf timestamp", batch(timestamps=[np.inf, 50.0]), ValueError, "timestamps: inf at index 0 is not finite"),
    ("-inf timestamp", batch(timestamps=[-np.inf, 50.0]), ValueError, "timestamps: -inf at index 0 is not finite"),
    ("1e30 timestamp", batch(timestamps=[50.0, 1e30]), ValueError,
     r"timestamps: 1e\+30 at index 1 does not fit in int64"),
    ("2**63 as float", batch(timestamps=[50.0, 2.0**63]), ValueError,
     r"timestamps: 9.223372036854776e\+18 at index 1 does not fit in int64"),
    ("uint64 timestamp above 2**63", batch(timestamps=np.array([50, 2**63 + 1], np.uint64)), ValueError,
     "timestamps: 9223372036854775809 at index 1 does not fit in int64"),
    ("Python int timestamp beyond 64 bits", batch(timestamps=[50, 2**64]), ValueError,
     "timestamps: 18446744073709551616 at index 1 does not fit in int64"),
    # features: beyond float32, non-finite, wrong kind, shape or width
    ("feature beyond float32", batch(features=[[1.0, 2.0], [1e39, 0.0]]), ValueError,
     r"features: 1e\+39 at row 1, column 0 does not fit in float32"),
    ("Python int feature beyond float32", batch(features=[[1, 2], [3, 10**39]]), ValueError,
     "features: 1000000000000000000000000000000000000000 at row 1, column 1 does not fit in float32"),
    ("NaN feature", batch(features=np.array([[1, 2], [3, np.nan]], np.float32)), ValueError,
     "features: nan at row 1, column 1 is not finite"),
    ("inf feature, flat", batch(features=[1.0, 2.0, np.inf, 4.0]), ValueError,
     "features: inf at index 2 is not finite"),
    ("complex features", batch(features=np.ones((2, 2), complex)), ValueError,
     "features: could not convert an array of dtype complex128 to float32"),
    ("string features", batch(features=[["a", "b"], ["c", "d"]]), ValueError,
     "features: could not convert an array of dtype <U1 to float32"),
    ("object features", batch(features=[[1.0, None], [2.0, 3.0]]), ValueError,
     "features: could not convert an array of dtype object to float32"),
    ("feature rows", batch(features=np.ones((3, 2))), RuntimeError, "^features row count must match edge count$"),
    ("3-D features", batch(features=np.ones((2, 1, 2))), RuntimeError, "^features must be 1D or 2D$"),
    ("flat features", batch(features=np.ones(5)), RuntimeError,
     "^1D features length must be a multiple of edge count$"),
    ("0-d features", batch(features=np.float64(1.0)), RuntimeError, "^features must be 1D or 2D$"),
    ("wider features later", batch(features=np.ones((2, 3))), RuntimeError,
     "^add_edges: feature_dim mismatch with previously stored features$"),
    ("no features later", batch(features=None), RuntimeError, f"^{NO_FEATURES}$"),
    # shapes and kinds of the edge arrays
    ("lengths differ", batch(timestamps=[50]), RuntimeError,
     "^sources, targets, and timestamps must have the same length$"),
    ("2-D sources", batch(sources=[[1, 4]]), RuntimeError, "^All arrays must be 1-dimensional$"),
    ("0-d targets", batch(targets=np.int32(4)), RuntimeError, "^All arrays must be 1-dimensional$"),
    ("object ids", batch(sources=[1, None]), TypeError, "sources must hold numbers, got an array of dtype object"),
    ("string ids", batch(targets=np.array(["4", "0"])), TypeError,
     "targets must hold numbers, got an array of dtype <U1"),
    ("string timestamps", batch(timestamps=["50", "60"]), TypeError,
     "timestamps must hold numbers, got an array of dtype <U2"),
    ("complex timestamps", batch(timestamps=np.array([50, 60], complex)), TypeError,
     "timestamps must hold numbers, got an array of dtype complex128"),
    ("NaT timestamp", batch(timestamps=np.array([50, "NaT"], "datetime64[s]")), ValueError,
     "timestamps: NaT at index 1 is not a time"),
    ("datetime ids", batch(sources=np.array([1, 4], "datetime64[s]")), TypeError,
     r"sources must hold numbers, got an array of dtype datetime64\[s\]"),
    # ids whose dense index would not fit in memory (needs far more than the machine has)
    pytest.param("id 10**9", batch(sources=[1, 10**9]), MemoryError,
                 r"node ids up to 1000000000 needs about .* GB, more than this machine's memory .*dense node ids"
                 r".*strellis\.read_edges", marks=needs_less_memory_than(40), id="id 10**9"),
    pytest.param("id at the int32 limit", batch(targets=[I32_MAX, 0]), MemoryError,
                 r"node ids up to 2147483647 needs about .*dense node ids", marks=needs_less_memory_than(90),
                 id="id at the int32 limit"),
]


@pytest.mark.parametrize(
    "name, kwargs, error, message", [r if hasattr(r, "values") else pytest.param(*r, id=r[0]) for r in ADD_EDGES_ROWS]
)
def test_bad_batches_are_refused_and_change_nothing(graph, name, kwargs, error, message):
    before = snapshot(graph)
    with pytest.raises(error, match=message):
        graph.add_edges(**kwargs)
    assert snapshot(graph) == before
    graph.add_edges(**GOOD)  # the graph still takes a good batch afterwards
    assert graph.edge_count() == 7


WALK_ROWS = [
    ("node id above int32", "get_walks_for_nodes", dict(node_ids=np.array([1, 2**31])), ValueError,
     "node_ids: 2147483648 at index 1 does not fit in int32"),
    ("fractional node id", "get_walks_for_nodes", dict(node_ids=[0.5]), ValueError,
     "node_ids: 0.5 at index 0 is not an integer"),
    ("NaN node id", "get_walks_for_nodes", dict(node_ids=[1.0, np.nan]), ValueError,
     "node_ids: nan at index 1 is not an integer"),
    ("string node ids", "get_walks_for_nodes", dict(node_ids=["1"]), TypeError,
     "node_ids must hold numbers, got an array of dtype <U1"),
    ("0-d node ids", "get_walks_for_nodes", dict(node_ids=np.int64(1)), RuntimeError,
     "^node_ids must be 1-dimensional$"),
    ("longest walks", "get_walks_for_nodes", dict(node_ids=[1, 2, 3], max_walk_len=I32_MAX), MemoryError,
     r"walk request: 3 walks of max_walk_len 2147483647 need about .* GB, more than this machine's memory"),
    ("most walks per node", "get_walks", dict(num_walks_per_node=I32_MAX, max_walk_len=I32_MAX), MemoryError,
     "walk request: 10737418235 walks of max_walk_len 2147483647"),
    ("most walks of the last batch", "get_walks_for_last_batch",
     dict(num_walks_per_node=I32_MAX, max_walk_len=1000), MemoryError, "fewer or shorter walks"),
    ("most global walks", "get_walks_global", dict(num_walks_total=I32_MAX, max_walk_len=I32_MAX), MemoryError,
     "walk request: 2147483647 walks"),
    ("no walks per node", "get_walks", dict(num_walks_per_node=0), ValueError,
     "^num_walks_per_node must be at least 1, got 0$"),
    ("negative walks per node", "get_walks_for_last_batch", dict(num_walks_per_node=-3), ValueError,
     "^num_walks_per_node must be at least 1, got -3$"),
    ("no global walks", "get_walks_global", dict(num_walks_total=0), ValueError,
     "^num_walks_total must be at least 1, got 0$"),
    ("negative global walks", "get_walks_global", dict(num_walks_total=-(2**31)), ValueError,
     "^num_walks_total must be at least 1, got -2147483648$"),
]


@pytest.mark.parametrize("name, method, kwargs, error, message", WALK_ROWS, ids=[r[0] for r in WALK_ROWS])
def test_bad_walk_requests_are_refused_and_change_nothing(graph, name, method, kwargs, error, message):
    before = snapshot(graph)
    with pytest.raises(error, match=message):
        getattr(graph, method)(**kwargs)
    assert snapshot(graph) == before


@pytest.mark.parametrize("name", ["node2vec_p", "node2vec_q", "timescale_bound"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_parameters_are_refused_at_construction(name, value):
    with pytest.raises(ValueError, match=f"^{name} must be a finite number, got {value}$"):
        Strellis(True, enable_node2vec=True, **{name: value})


@pytest.mark.parametrize("p, q, bound", [(1e-300, 1e300, 1e300), (1.0, 1.0, 0.0), (0.5, 2.0, -3.0)])
def test_extreme_finite_parameters_keep_walks_going(p, q, bound):
    # Tiny or huge weights still give walks; a non-positive bound means no scaling.
    g = Strellis(True, enable_node2vec=True, node2vec_p=p, node2vec_q=q, timescale_bound=bound)
    g.add_edges([0, 1, 2, 3], [1, 2, 3, 4], [1, 2, 3, 4])
    for bias in ("TemporalNode2Vec", "ReservoirExponential"):
        walks = g.get_walks_for_nodes([0], max_walk_len=5, walk_bias=bias, seed=1)
        assert walks["nodes"].tolist() == [[0, 1, 2, 3, 4]], bias


@pytest.mark.parametrize("p, q, message", [
    (0.0, 1.0, "node2vec_p must be greater than 0 when enable_node2vec is set, got 0"),
    (-0.0, 0.0, "node2vec_p must be greater than 0 when enable_node2vec is set, got -0"),
    (1.0, -2.0, "node2vec_q must be greater than 0 when enable_node2vec is set, got -2"),
    (-1.0, 5e-324, "node2vec_p must be greater than 0"),
])
def test_node2vec_weights_at_or_below_zero(p, q, message):
    # With Node2Vec on they divide the weights: refused rather than read as 1.
    with pytest.raises(ValueError, match=f"^{message}"):
        Strellis(True, enable_node2vec=True, node2vec_p=p, node2vec_q=q)
    # Without it they are never used: accepted, and the walks are those of the defaults.
    off, default = Strellis(False, node2vec_p=p, node2vec_q=q), Strellis(False)
    for g in (off, default):
        g.add_edges([0, 1, 2, 1, 3], [1, 2, 0, 3, 0], [1, 2, 3, 4, 5])
    kwargs = dict(max_walk_len=6, num_walks_per_node=5, walk_bias="TemporalNode2Vec", seed=4)
    np.testing.assert_array_equal(off.get_walks(**kwargs)["nodes"], default.get_walks(**kwargs)["nodes"])


@pytest.mark.parametrize("capacity", [0, -1, -5, I64_MIN])
def test_a_window_of_zero_or_less_keeps_every_edge(capacity):
    g = Strellis(True, max_time_capacity=capacity)
    g.add_edges([0, 1], [1, 2], [I64_MIN, 0])
    g.add_edges([2, 3], [3, 4], [10**6, I64_MAX])
    assert g.get_edges()["timestamps"].tolist() == [I64_MIN, 0, 10**6, I64_MAX]
    assert g.max_time_capacity == capacity


def test_the_window_rule_is_documented_where_users_look():
    # README's API section and the engine's stubs say what 0 and negative windows do.
    repo = pathlib.Path(__file__).resolve().parents[1]
    readme = " ".join((repo / "README.md").read_text().split())
    stub = " ".join((repo / "python" / "_strellis-stubs" / "__init__.pyi").read_text().split())
    for text in (readme, stub):
        assert "0 or any negative value keeps every edge" in text
    assert "max_time_capacity: window length in timestamp units" in stub


ACCEPTED = [
    # (what, sources, targets, timestamps, stored sources, targets, timestamps)
    ("int8/uint16/uint64 that fit", np.array([1, 2], np.int8), np.array([3, 65535], np.uint16),
     np.array([5, 2**63 - 1], np.uint64), [1, 2], [3, 65535], [5, I64_MAX]),
    ("integral floats, floats truncated toward zero", np.array([1.0, 65536.0]), np.array([0.0, -0.0]),
     np.array([-3.9, 3.9]), [1, 65536], [0, 0], [-3, 3]),
    ("float32 and float16", np.array([7, 8], np.float32), np.array([9, 10], np.float16),
     np.array([-2.0**63, 2.0**62], np.float32), [7, 8], [9, 10], [I64_MIN, 2**62]),
    ("lists and Python ints at the limits", [70000, 0], [0, 1], [I64_MIN, I64_MAX],
     [70000, 0], [0, 1], [I64_MIN, I64_MAX]),
    ("object array of Python ints and floats", np.array([1, 2.0], object), np.array([3, 4], object),
     np.array([2**62, -5.5], object), [1, 2], [3, 4], [2**62, -5]),
    ("bools", [True, False], [False, True], [True, True], [1, 0], [0, 1], [1, 1]),
    ("datetime64 and timedelta64 counts", [1, 2], [3, 4], np.array(["1970-01-01T00:00:05", "2026-01-01"], "M8[s]"),
     [1, 2], [3, 4], [5, 1767225600]),
    ("byte-swapped timedelta64", [1, 2], [3, 4], np.array([-7, 9], ">m8[ms]"), [1, 2], [3, 4], [-7, 9]),
    ("byte-swapped", np.array([1, 2], ">i4"), np.array([3, 4], ">i8"), np.array([5, 6], ">i8"),
     [1, 2], [3, 4], [5, 6]),
    ("strided and reversed views", np.arange(10, dtype=np.int32)[::3][:2], np.arange(10, dtype=np.int64)[::-4][:2],
     np.arange(20, dtype=np.int64)[1::5][:2], [0, 3], [9, 5], [1, 6]),
    ("Fortran-order columns", np.asfortranarray(np.array([[1, 2], [3, 4]], np.int32))[:, 0],
     np.asfortranarray(np.array([[5, 6], [7, 8]], np.int32))[:, 1], np.asfortranarray(np.eye(2, dtype=np.int64))[0],
     [1, 3], [6, 8], [1, 0]),
]


@pytest.mark.parametrize("what, src, dst, ts, want_src, want_dst, want_ts", ACCEPTED, ids=[r[0] for r in ACCEPTED])
def test_values_that_fit_are_stored_exactly(what, src, dst, ts, want_src, want_dst, want_ts):
    g = Strellis(True)
    g.add_edges(src, dst, ts)
    order = np.argsort(np.asarray(want_ts, dtype=object).astype(float), kind="stable")
    e = g.get_edges()
    assert e["sources"].tolist() == [want_src[i] for i in order]
    assert e["targets"].tolist() == [want_dst[i] for i in order]
    assert e["timestamps"].tolist() == [want_ts[i] for i in order]
    assert g.last_batch_sources.tolist() == sorted(set(want_src))


@pytest.mark.parametrize(
    "features",
    [
        np.asfortranarray(np.arange(6, dtype=np.float64).reshape(3, 2)),
        np.repeat(np.arange(6, dtype=np.float32).reshape(3, 2), 2, axis=1)[:, ::2],
        np.arange(6, dtype=np.int64).reshape(3, 2),
        np.arange(6, dtype=np.float16),
        [[0, 1], [2, 3], [4.0, 5]],
        np.array([[0, 1], [2, 3], [4, 5]], dtype=object),
        np.array([[0.0, 1], [2, 3], [4, 5]], dtype=">f4"),
    ],
    ids=["Fortran float64", "strided float32", "int64", "flat float16", "nested list", "object", "byte-swapped"],
)
def test_feature_arrays_of_any_layout_are_converted_row_by_row(features):
    # values of a batch without rows are never stored, so they are not checked either
    Strellis(True).add_edges([], [], [], features=[np.nan])
    g = Strellis(True)
    g.add_edges([0, 1, 2], [1, 2, 3], [1, 2, 3], features=features)
    walk = g.get_walks_for_nodes([0], max_walk_len=4, seed=1)
    np.testing.assert_array_equal(walk["edge_features"][0], np.arange(6, dtype=np.float32).reshape(3, 2))
    # float32's extremes are finite and kept; so is a Python int beyond 64 bits that float32 holds
    big = float(np.finfo(np.float32).max)
    g.add_edges([3, 4], [4, 5], [4, 5], features=[[big, -big], [2**70, -(2**70)]])
    rows = g.get_walks_for_nodes([3], max_walk_len=3, seed=1)["edge_features"][0]
    assert rows.tolist() == [[big, -big], [2.0**70, -(2.0**70)]]


@pytest.mark.parametrize(
    "capacity, timestamps, kept",
    [
        (I64_MAX, [I64_MIN, -1, 0, I64_MAX], [0, I64_MAX]),  # cutoff I64_MAX - I64_MAX = 0
        (I64_MAX, [I64_MIN, I64_MIN + 1, -1], [I64_MIN, I64_MIN + 1, -1]),  # cutoff -1 - I64_MAX = I64_MIN
        (1, [I64_MAX - 2, I64_MAX - 1, I64_MAX], [I64_MAX - 1, I64_MAX]),
        (2**62, [I64_MIN, I64_MIN + 1], [I64_MIN, I64_MIN + 1]),  # cutoff clamped at the int64 minimum
        (-1, [I64_MIN, I64_MAX], [I64_MIN, I64_MAX]),
    ],
)
@pytest.mark.parametrize("directed", [True, False])
def test_timestamps_at_the_int64_limits(capacity, timestamps, kept, directed, hops):
    g = Strellis(directed, max_time_capacity=capacity, enable_node2vec=True)
    n = len(timestamps)
    g.add_edges(list(range(n)), list(range(1, n + 1)), timestamps)
    assert g.get_edges()["timestamps"].tolist() == kept
    for bias in ("Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"):
        for direction in ("Forward", "Backward"):
            walks = g.get_walks(max_walk_len=n + 2, walk_bias=bias, start_bias=bias, direction=direction, seed=5)
            src, dst, t, _ = hops(walks, backward=direction == "Backward")
            assert set(t.tolist()) <= set(kept)
            if directed:
                assert np.all(dst == src + 1)
            # a chain at rising times: the walk from its first node runs to its end
            assert walks["walk_lens"].max() == len(kept) + 1, (bias, direction)
        glob = g.get_walks_global(8, max_walk_len=n + 2, start_bias=bias, seed=9)
        assert np.all(glob["walk_lens"] >= 2)


def test_ids_near_the_int32_limit_never_index_past_the_arrays():
    g = Strellis(False, enable_node2vec=True)
    g.add_edges([0, 1], [1, 2], [1, 2])
    starts = np.array([I32_MAX, I32_MAX - 1, -(2**31), -1, 2], dtype=object)
    for node_ids in (starts, starts.astype(np.int64), starts.astype(np.float64)):
        walks = g.get_walks_for_nodes(node_ids, max_walk_len=3, seed=1, walk_bias="TemporalNode2Vec",
                                      shuffle_walks=False)
        assert walks["walk_lens"].tolist()[:3] == [0, 0, 0]
        assert walks["nodes"][:3].tolist() == [[-1] * 3] * 3
        assert walks["walk_lens"][3] >= 2 and walks["walk_lens"][4] == 2  # a global start, then node 2
