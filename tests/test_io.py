"""Edge-list loading: formats, column choice, id mapping, errors, engines."""

import importlib.util
import warnings

import numpy as np
import pytest

import strellis
from strellis import EdgeListError, edges_from_frame, read_edges
from strellis import io as strellis_io

HAVE_PANDAS = importlib.util.find_spec("pandas") is not None
ENGINES = ["python", pytest.param("pandas", marks=pytest.mark.skipif(not HAVE_PANDAS, reason="pandas is not installed"))]


def _edges(e):
    ids = (lambda a: a.tolist()) if e.node_ids is None else (lambda a: e.node_ids[a].tolist())
    return list(zip(ids(e.sources), ids(e.targets), e.timestamps.tolist()))


FORMATS = [
    # name, text, options, expected (original ids, truncated times)
    ("spaces", "1 2 10\n2 3 20\n\n3 1 30\n", {}, [(1, 2, 10), (2, 3, 20), (3, 1, 30)]),
    ("tabs and CRLF", "1\t2\t10\r\n2\t3\t20\r\n", {}, [(1, 2, 10), (2, 3, 20)]),
    ("mixed tab and space", "1 2\t1 21574\n1 3\t1 21578\n", {"time": 3}, [(1, 2, 21574), (1, 3, 21578)]),
    ("comma with spaces", "5, 6, 7\n6, 5, 8\n", {}, [(5, 6, 7), (6, 5, 8)]),
    ("header names time", "from,to,rating,time\n6,2,4,1289241911.72836\n6,5,2,-3.9\n", {},
     [(6, 2, 1289241911), (6, 5, -3)]),
    ("comments", "% konect\n# more\n4 5 6\n# inside\n5 4 7\n", {}, [(4, 5, 6), (5, 4, 7)]),
    ("string ids", "alice bob 3\nbob carol 4\ncarol alice 5\n", {},
     [("alice", "bob", 3), ("bob", "carol", 4), ("carol", "alice", 5)]),
    ("sparse ids", "1000000000 7 1\n7 4000000000 2\n", {}, [(1000000000, 7, 1), (7, 4000000000, 2)]),
    ("columns by name", "t,dst,src\n10,b,a\n11,a,b\n", {"source": "src", "target": "dst", "time": "t"},
     [("a", "b", 10), ("b", "a", 11)]),
    ("time scale", "1 2 1.2345\n2 1 -0.0015\n", {"time_scale": 1000}, [(1, 2, 1234), (2, 1, -1)]),
    ("extra ragged columns", "1 2 3 x\n2 3 4\n3 1 5 y z\n", {}, [(1, 2, 3), (2, 3, 4), (3, 1, 5)]),
    ("explicit separator", "1;2;3\n2;1;4\n", {"sep": ";"}, [(1, 2, 3), (2, 1, 4)]),
    ("comma separator, spaces in ids", "ann lee,bo,3\nbo,ann lee,4\n", {"sep": ","},
     [("ann lee", "bo", 3), ("bo", "ann lee", 4)]),
    ("byte-order mark", "\ufeff1,2,3\n2,1,4\n", {}, [(1, 2, 3), (2, 1, 4)]),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name, text, options, expected", FORMATS, ids=[f[0] for f in FORMATS])
def test_formats(tmp_path, engine, name, text, options, expected):
    path = tmp_path / "edges.txt"
    path.write_bytes(text.encode())
    e = read_edges(path, engine=engine, **options)
    assert (e.sources.dtype, e.targets.dtype, e.timestamps.dtype) == (np.int32, np.int32, np.int64)
    assert _edges(e) == expected
    # dense ids 0..k-1, sorted by original id
    assert sorted(set(e.sources.tolist()) | set(e.targets.tolist())) == list(range(e.num_nodes))
    assert e.node_ids.tolist() == sorted(e.node_ids.tolist())


@pytest.mark.parametrize("engine", ENGINES)
def test_features_and_kept_ids(tmp_path, engine):
    path = tmp_path / "edges.csv"
    path.write_text("src,dst,w,t,x\n3,9,0.5,100,1\n9,3,1.5,101,2\n")
    e = read_edges(path, time="t", features=["w", 4], relabel=False, engine=engine)
    assert e.node_ids is None and e.sources.tolist() == [3, 9] and e.num_nodes == 10
    assert e.features.dtype == np.float32 and e.features.tolist() == [[0.5, 1.0], [1.5, 2.0]]
    g = strellis.Strellis(is_directed=True)
    g.add_edges(e.sources, e.targets, e.timestamps, e.features)
    assert g.feature_dim == 2


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "text, options, message",
    [
        ("1 2 3\n4 5 6\na b\n", {}, "line 3: expected 'src dst t', got: 'a b'"),
        ("1 2 3\n4 5 x\n", {}, "line 2: expected 'src dst t', got: '4 5 x'"),
        ("# c\n\n1 2 3\n4 5 6 \n7 8 1e400\n", {}, "line 5: timestamp out of range"),
        ("1 2 3\n4 5 6\n", {"time": 3}, "line 1: expected 'src dst ... t' with t in column 4"),
        ("1 2 3 0.5\n4 5 6 z\n", {"features": [3]}, "line 2: expected source, target and time in fields 1, 2 and 3"),
        ("1 2 3\n-4 5 6\n", {"relabel": False}, "line 2: node ids must lie in 0..2147483647"),
        ("1 2 3\n4.5 5 6\n", {"relabel": False}, "line 2: node ids must be integers"),
        ("src dst t\n", {}, "no edges found"),
        ("# only a comment\n", {}, "no edges found"),
        ("a,b,c\n1,2,3\n", {"time": "time"}, "no time column named 'time'; the header has a, b, c"),
        ("1 2 3\n", {"time": "t"}, "no time column named 't'"),
    ],
)
def test_errors_name_the_line(tmp_path, engine, text, options, message):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(EdgeListError, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        read_edges(path, engine=engine, **options)


def test_missing_file_and_bad_arguments(tmp_path):
    with pytest.raises(EdgeListError, match="cannot read .*nope.txt: No such file"):
        read_edges(tmp_path / "nope.txt")
    path = tmp_path / "e.txt"
    path.write_text("1 2 3\n")
    with pytest.raises(ValueError, match="engine"):
        read_edges(path, engine="fast")
    with pytest.raises(ValueError, match="time_scale"):
        read_edges(path, time_scale=0)


def test_lines_across_blocks(tmp_path, monkeypatch):
    # Tiny blocks: every line straddles a block boundary somewhere.
    monkeypatch.setattr(strellis_io, "_BLOCK_BYTES", 7)
    rng = np.random.default_rng(3)
    rows = [(int(a), int(b), int(t)) for a, b, t in zip(rng.integers(0, 10**6, 300), rng.integers(0, 10**6, 300),
                                                         rng.integers(0, 10**9, 300))]
    lines = ["src dst t", "# note"] + [f"{a} {b}\t{t}" for a, b, t in rows]
    path = tmp_path / "edges.txt"
    path.write_text("\r\n".join(lines) + "\r\n")
    assert _edges(read_edges(path, engine="python")) == rows
    lines[150] = "1 2"
    path.write_text("\n".join(lines))  # and no final newline
    with pytest.raises(EdgeListError, match="line 151: expected 'src dst t', got: '1 2'"):
        read_edges(path, engine="python")


def test_constant_time_column_warns(tmp_path, data_file):
    path = tmp_path / "contact.edges"
    path.write_text("1 2\t1 21574\n1 3\t1 21578\n")
    with pytest.warns(UserWarning, match=r"every timestamp is 1 \(field 3\); is the time in another column"):
        read_edges(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert read_edges(path, time=3).timestamps.tolist() == [21574, 21578]
        single = tmp_path / "single.txt"
        single.write_text("1 2 5\n")
        read_edges(single)  # one edge is not a constant column
    with pytest.warns(UserWarning, match="every timestamp is 1"):
        e = read_edges(data_file("ia-contact.edges"))
    assert len(e) == 28_244 and e.num_nodes == 274


def test_engines_agree_on_the_shared_data_sets(data_file):
    pytest.importorskip("pandas")
    for name, options in [("soc-sign-bitcoinotc.csv", {"features": ["feature"]}), ("CollegeMsg.txt", {}),
                          ("ia-contact.edges", {"time": 3})]:
        a = read_edges(data_file(name), engine="python", **options)
        b = read_edges(data_file(name), engine="pandas", **options)
        for field in ("sources", "targets", "timestamps", "node_ids", "features"):
            x, y = getattr(a, field), getattr(b, field)
            assert (x is None and y is None) or np.array_equal(x, y), (name, field)


def test_id_mapping_round_trip(tmp_path):
    path = tmp_path / "e.txt"
    path.write_text("zed amy 1\namy bo 2\n")
    e = read_edges(path)
    assert e.node_ids.tolist() == ["amy", "bo", "zed"]
    assert e.dense_ids(["bo", "zed"]).tolist() == [1, 2]
    assert e.original_ids(np.array([[2, 0]])).tolist() == [["zed", "amy"]]
    with pytest.raises(KeyError, match="unknown node id 'cy'"):
        e.dense_ids(["cy"])
    path.write_text("70 9000000000 1\n")
    e = read_edges(path)
    assert e.dense_ids([9000000000, "70"]).tolist() == [1, 0]


def test_from_a_data_frame():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"who": ["a", "b", "c"], "whom": ["b", "c", "a"], "when": [3.7, 1.0, 2.0], "w": [1, 2, 3]})
    e = edges_from_frame(frame, source="who", target="whom", time="when", features=["w"])
    assert _edges(e) == [("a", "b", 3), ("b", "c", 1), ("c", "a", 2)]
    assert e.features.tolist() == [[1.0], [2.0], [3.0]]
    assert _edges(edges_from_frame(frame[["who", "whom", "when"]])) == _edges(e)  # by position
    with pytest.raises(EdgeListError, match="row 1: missing time"):
        edges_from_frame(frame.assign(when=[1.0, None, 2.0]), source="who", target="whom", time="when")
    with pytest.raises(EdgeListError, match="row 'y': the time must be a number|row 'y': expected"):
        edges_from_frame(frame.assign(when=["1", "x", "2"]).set_axis(["x", "y", "z"]), source="who",
                         target="whom", time="when")
    with pytest.raises(EdgeListError, match="no time column 'then'"):
        edges_from_frame(frame, time="then")


@pytest.mark.parametrize("engine", ENGINES)
def test_comment_characters_inside_lines_are_data(tmp_path, engine):
    path = tmp_path / "e.txt"
    path.write_text("# header comment\na#1 b 3\n# 7 8 9\nb a%2 4 # trailing\n")
    e = read_edges(path, engine=engine)
    assert _edges(e) == [("a#1", "b", 3), ("b", "a%2", 4)]
