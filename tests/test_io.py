"""Edge-list loading: formats, column choice, id mapping, errors, engines."""

import importlib.util
import re
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import strellis
from strellis import EdgeList, EdgeListError, edges_from_frame, read_edges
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
        ("1 2 3\n4 5 6\na b\n", {}, "line 3, column 4: expected 'src dst t', got: 'a b'"),
        ("1 2 3\n4 5 x\n", {}, "line 2, column 5: expected 'src dst t', got: '4 5 x'"),
        ("# c\n\n1 2 3\n4 5 6 \n7 8 1e400\n", {}, "line 5, column 5: timestamp out of range"),
        # Python's messages count columns from 0, as its arguments do
        ("1 2 3\n4 5 6\n", {"time": 3}, "line 1, column 6: expected 'src dst ... t' with t in column 3"),
        ("1 2 3 0.5\n4 5 6 z\n", {"features": [3]},
         "line 2, column 7: expected source, target and time in columns 0, 1 and 2 and numeric features in column 3"),
        ("1 2 3\n-4 5 6\n", {"relabel": False}, "line 2, column 1: node ids must lie in 0..2147483647"),
        ("1 2 3\n4.5 5 6\n", {"relabel": False}, "line 2, column 1: node ids must be integers"),
        ("src dst t\n", {}, "no edges found"),
        ("# only a comment\n", {}, "no edges found"),
        ("a,b,c\n1,2,3\n", {"time": "time"}, "no time column named 'time'; the header has a, b, c"),
        ("1 2 3\n", {"time": "t"}, "the time column is named 't' but the first line (1, 2, 3) is data, not a header"),
        ("1 2 3\n", {"time": "t", "header": True}, "no time column named 't'; the header has 1, 2, 3"),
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
    with pytest.raises(EdgeListError, match="line 151, column 4: expected 'src dst t', got: '1 2'"):
        read_edges(path, engine="python")


def test_constant_time_column_warns(tmp_path, data_file):
    path = tmp_path / "contact.edges"
    path.write_text("1 2\t1 21574\n1 3\t1 21578\n")
    with pytest.warns(UserWarning, match=r"every timestamp is 1 \(column 2\); is the time in another column"):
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


def _outcome(path, engine, options):
    """What a parser makes of a file: its edges in original ids, or its error."""
    try:
        e = read_edges(path, engine=engine, **options)
    except EdgeListError as error:
        return ("error", str(error))
    features = None if e.features is None else e.features.tolist()
    ids = None if e.node_ids is None else e.node_ids.tolist()
    return ("edges", _edges(e), ids, features)


# Every row runs on both parsers; they must agree, edge for edge or word for word.
LOADER_ROWS = [
    # name, file bytes, options, expected edges (original ids, times) or the error's pattern
    ("no-break space after a number", b"1 2 3\n4 5 6\xc2\xa0\n", {}, r"line 2, column 5: expected 'src dst t'"),
    ("Arabic-Indic digits", "1 2 3\n4 5 \u0661\u0662\n".encode(), {}, r"line 2, column 5: expected 'src dst t'"),
    ("fullwidth digits", "1 2 3\n\uff11 5 6\n".encode(), {"relabel": False}, r"line 2, column 1: expected 'src dst t'"),
    ("unit separator after a number", b"1 2 3\n4 5 6\x1c\n7 8 9\n", {},
     r"line 2, column 6: control character '\\x1c' \(U\+001C\) is not allowed"),
    ("kept id at 2**63", b"1 2 3\n9223372036854775808 5 6\n", {"relabel": False},
     r"line 2, column 1: node ids must lie in 0\.\.2147483647"),
    ("no-break space inside a string id", "a\u00a0b c 1\nc a\u00a0b 2\n".encode(), {},
     [("a\u00a0b", "c", 1), ("c", "a\u00a0b", 2)]),
    ("underscores are not digits", b"1 2 3\n1 2 1_000\n", {}, r"line 2, column 5: expected 'src dst t'"),
    ("ids beyond int64 stay apart", b"18446744073709551615 1 3\n-1 2 4\n", {},
     [(18446744073709551615, 1, 3), (-1, 2, 4)]),
    ("time at 2**63", b"1 2 9223372036854775808\n2 3 5\n", {}, r"line 1, column 5: timestamp out of range"),
    ("time at the int64 limits", b"1 2 -9223372036854775808\n2 3 9223372036854775807\n", {},
     [(1, 2, -(2**63)), (2, 3, 2**63 - 1)]),
    ("time below int64", b"1 2 3\n1 2 -9223372036854775809\n", {}, r"line 2, column 5: timestamp out of range"),
    ("stray quote in an extra column", b'1 2 3 "x\n2 3 4 y\n3 4 5 z"\n4 5 6 w\n', {},
     [(1, 2, 3), (2, 3, 4), (3, 4, 5), (4, 5, 6)]),
    ("quoted time is not a number", b'1,2,3\n"1","2","3"\n', {}, r"line 2, column 9: expected 'src dst t'"),
    ("quotes belong to ids", b'"a",b,1\nb,"a",2\n', {"sep": ","}, [('"a"', "b", 1), ("b", '"a"', 2)]),
    ("CR-only line ends", b"a b 5\rb c 6\rc d 7\rd e 8\r", {}, [("a", "b", 5), ("b", "c", 6), ("c", "d", 7), ("d", "e", 8)]),
    ("CR-only, bad third line", b"a b 5\rb c 6\rc d x\rd e 8", {}, r"line 3, column 5: expected 'src dst t'"),
    ("CRLF and CR mixed", b"1 2 3\r\n2 3 4\r3 4 5\n", {}, [(1, 2, 3), (2, 3, 4), (3, 4, 5)]),
    ("one fractional time keeps the others exact", b"1 2 1700000000123456789\n2 3 1700000000123456790\n3 4 1.5\n",
     {}, [(1, 2, 1700000000123456789), (2, 3, 1700000000123456790), (3, 4, 1)]),
    ("exponents and negative fractions", b"1 2 1.5e3\n2 3 -2.7\n3 1 -0.5\n4 1 .25E+2\n", {},
     [(1, 2, 1500), (2, 3, -2), (3, 1, 0), (4, 1, 25)]),
    ("scaled times in decimal", b"1 2 0.29\n2 1 1700000000.123\n", {"time_scale": 100},
     [(1, 2, 29), (2, 1, 170000000012)]),
    ("huge exponent", b"1 2 1e999999999\n", {}, r"line 1, column 5: timestamp out of range"),
    ("NUL after a number", b"1 2 6\x00\n2 3 7\n", {}, r"line 1, column 6: control character '\\x00'"),
    ("separator and a control character", b"1;2;3\n1;2\x1c;3\n1;2;3\n1;2;x\n", {"sep": ";"},
     r"line 2, column 4: control character '\\x1c'"),
    ("separator, bad value on the last CR line", b"1;2;3\r1;2;3\r1;2;3\r1;2;x\r", {"sep": ";"},
     r"line 4, column 5: expected 'src dst t' separated by ';'"),
    ("tab separator on a comma file", b"1,2,3\n", {"sep": "\t"}, r"line 1, column 6: expected 'src dst t' separated by tabs"),
    ("space separator keeps tabs inside fields", b"a\tb c 1\n", {"sep": " "}, [("a\tb", "c", 1)]),
    ("empty field between separators", b"1,,3\n", {"sep": ","}, r"line 1, column 3: empty field"),
    ("separator of several characters", b"1::2::3\n2 :: 3 :: 4\n", {"sep": "::"}, [(1, 2, 3), (2, 3, 4)]),
    ("feature beyond float32", b"1 2 3 1e39\n", {"features": [3]}, r"line 1, column 7: feature does not fit in float32"),
]


@pytest.mark.parametrize("name, content, options, expected", LOADER_ROWS, ids=[r[0] for r in LOADER_ROWS])
def test_parsers_agree_on_every_row(tmp_path, name, content, options, expected):
    pytest.importorskip("pandas")
    path = tmp_path / "edges.txt"
    path.write_bytes(content)
    plain, fast = _outcome(path, "python", options), _outcome(path, "pandas", options)
    assert plain == fast
    if isinstance(expected, str):
        assert plain[0] == "error" and plain[1].startswith(f"{path}: ") and re.search(expected, plain[1]), plain
    else:
        assert plain[0] == "edges" and plain[1] == expected, plain


def test_integer_ids_of_any_size_sort_as_numbers(tmp_path):
    path = tmp_path / "e.txt"
    path.write_text("18446744073709551615 1 3\n-1 2 4\n")
    e = read_edges(path)
    assert e.node_ids.tolist() == [-1, 1, 2, 18446744073709551615]
    assert e.dense_ids([18446744073709551615, "-1"]).tolist() == [3, 0]


@pytest.mark.parametrize("engine", ENGINES)
def test_memory_stays_near_the_file_size(tmp_path, engine):
    # One id of a million characters used to size every id of the file.
    path = tmp_path / "long.txt"
    with open(path, "w") as f:
        f.write("a" * 1_000_000 + " b 1\n" + "".join(f"n{i} m{i} {i}\n" for i in range(20_000)))
    tracemalloc.start()
    try:
        e = read_edges(path, engine=engine)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(e) == 20_001 and e.num_nodes == 40_002 and len(e.node_ids[e.sources[0]]) == 1_000_000
    assert peak < 64 * path.stat().st_size


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_ids_turn_to_text_in_a_later_block(tmp_path, monkeypatch, engine, newline):
    # Integer ids for many blocks, then a string id: every id is read again as text.
    monkeypatch.setattr(strellis_io, "_BLOCK_BYTES", 16)
    lines = [f"{i:03d} {i + 1} {i}" for i in range(40)] + ["x 7 99"]
    path = tmp_path / "e.txt"
    path.write_text(newline.join(lines), newline="")
    e = read_edges(path, engine=engine)
    assert _edges(e)[0] == ("000", "1", 0) and _edges(e)[-1] == ("x", "7", 99)
    path.write_text(newline.join(lines[:20] + ["1 2 x"] + lines[20:]), newline="")
    with pytest.raises(EdgeListError, match="line 21, column 5: expected 'src dst t', got: '1 2 x'"):
        read_edges(path, engine=engine)


def test_frames_with_unsigned_columns():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"s": np.array([2**64 - 1, 1], np.uint64), "d": np.array([-1, 2]), "t": [5, 6]})
    e = edges_from_frame(frame)
    assert _edges(e) == [(2**64 - 1, -1, 5), (1, 2, 6)] and e.num_nodes == 4
    with pytest.raises(EdgeListError, match="row 1: timestamp out of range"):
        edges_from_frame(frame.assign(t=np.array([5, 2**63], np.uint64)))
    with pytest.raises(EdgeListError, match="row 0: node ids must lie in 0..2147483647"):
        edges_from_frame(frame, relabel=False)


def test_edge_lists_select_like_arrays():
    e = EdgeList.from_arrays(["b", "a", "c", "a"], ["a", "c", "b", "b"], [30, 10, 20, 10],
                             features=np.arange(8).reshape(4, 2), relabel=True)
    assert e.node_ids.tolist() == ["a", "b", "c"]
    for key, rows in [(slice(1, 3), [1, 2]), (e.timestamps < 25, [1, 2, 3]), (np.array([3, 0]), [3, 0]),
                      ([True, False, False, True], [0, 3]), (slice(None, None, -1), [3, 2, 1, 0])]:
        part = e[key]
        assert part.node_ids is e.node_ids
        assert _edges(part) == [_edges(e)[r] for r in rows]
        assert part.features.tolist() == [e.features[r].tolist() for r in rows]
    with pytest.raises(TypeError, match=r"e\.g\. edges\[2:2 \+ 1\]"):
        e[2]
    with pytest.raises(IndexError, match="one entry per edge"):
        e[np.array([True, False])]
    with pytest.raises(TypeError, match="1-d index array"):
        e[np.array([0.5])]
    prefix = e.time_prefix(until=20)  # time order, ties in file order, until inclusive
    assert _edges(prefix) == [("a", "c", 10), ("a", "b", 10), ("c", "b", 20)]
    assert _edges(e.time_prefix(fraction=0.5)) == [("a", "c", 10), ("a", "b", 10)]
    assert len(e.time_prefix(until=5)) == 0
    with pytest.raises(ValueError, match="fraction"):
        e.time_prefix(fraction=0)


@pytest.mark.parametrize(
    "arrays, options, message",
    [
        (([0, 1], [1], [5, 6]), {}, "sources, targets and timestamps must be 1-d and of the same length"),
        (([0, 2**31], [1, 0], [5, 6]), {}, "index 1: node ids must lie in 0..2147483647"),
        (([0, 1.5], [1, 0], [5, 6]), {}, "index 1: node ids must be integers"),
        (([0, 1], [1, 0], [5, 2**63]), {}, "index 1: timestamp out of range"),
        (([0, 1], [1, 0], [5.0, np.nan]), {}, "index 1: missing time"),
        (([0, 1], [1, 0], ["5", "x"]), {}, "index 1: the time must be a number"),
        (([0, 1], [1, 0], [5, 6], [[1.0], [1e39]]), {}, "index 1: feature does not fit in float32"),
        (([0, 3], [1, 0], [5, 6]), {"node_ids": ["a", "b"]}, "ids must index node_ids"),
    ],
)
def test_edge_lists_from_arrays_refuse_bad_values(arrays, options, message):
    with pytest.raises(EdgeListError, match=re.escape(message)):
        EdgeList.from_arrays(*arrays, **options)


def test_edge_lists_from_arrays():
    e = EdgeList.from_arrays(np.array([0, 1], np.int64), [1, 2], [1.9, -0.5], time_scale=10)
    assert (e.sources.dtype, e.timestamps.tolist(), e.node_ids) == (np.int32, [19, -5], None)
    e = EdgeList.from_arrays([0, 1], [1, 0], [5, 6], node_ids=np.array(["x", "y"]))
    assert e.original_ids(e.sources).tolist() == ["x", "y"]
    e = EdgeList.from_arrays([2**64 - 1, "a"], [7, 7], [1, 2], relabel=True)
    assert e.node_ids.tolist() == ["18446744073709551615", "7", "a"]  # mixed ids are all text
    g = strellis.Strellis(is_directed=True)
    g.add_edges(e.sources, e.targets, e.timestamps)
    assert g.edge_count() == 2


def test_warnings_point_at_the_caller_in_python_numbering(tmp_path):
    path = tmp_path / "e.txt"
    path.write_text("1 2 5 0\n2 3 5 0\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        read_edges(path); line = sys._getframe().f_lineno  # noqa: E702
        EdgeList.from_arrays([0, 1], [1, 0], [4, 4]); line2 = sys._getframe().f_lineno  # noqa: E702
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line), (__file__, line2)]
    assert str(caught[0].message).endswith("every timestamp is 5 (column 2); is the time in another column? "
                                           "choose it with time=")
    scores = tmp_path / "scores.txt"
    scores.write_text("".join(f"{i} {i + 1} {i % 21 - 10}\n" for i in range(60)))
    with pytest.warns(UserWarning, match=r"every timestamp lies within -10\.\.10 \(column 2\), like a signed score"):
        read_edges(scores)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scores.write_text("".join(f"{i} {i + 1} {i % 21}\n" for i in range(60)))  # no negative: not a score
        read_edges(scores)


def test_the_number_rule_on_random_fields():
    # The rule stated once more as a regular expression, against the vectorised reading of random fields;
    # values against Python's decimal arithmetic.
    from decimal import Decimal, localcontext

    from strellis import _text

    rule = re.compile(rb"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
    rng = np.random.default_rng(11)
    alphabet = np.frombuffer(b"0123456789000+-..eE x\xc2\xa0_", dtype=np.uint8)
    fields = [bytes(rng.choice(alphabet, rng.integers(0, 8))) for _ in range(20_000)]
    fields += [b"9223372036854775807", b"-9223372036854775808", b"9223372036854775808", b"0" * 30 + b"12",
               b"-0", b"+.5e-3", b"1e25", b"12345678901234567890", b"-1.99999999999999999999999999999"]
    data = np.frombuffer(b" ".join(fields) + b" ", dtype=np.uint8)
    lengths = np.array([len(f) for f in fields])
    starts = np.concatenate(([0], np.cumsum(lengths + 1)[:-1]))
    ends = starts + lengths
    kinds = _text.classify(data, starts, ends)
    assert [bool(k) for k in kinds] == [bool(rule.match(f)) for f in fields]
    numbers = np.flatnonzero(kinds)
    values, _, fits = _text.scaled_times(data, starts[numbers], ends[numbers], 1.0)
    for i, value, ok in zip(numbers.tolist(), values.tolist(), fits.tolist()):
        exact = int(Decimal(fields[i].decode()))
        assert ok == (-(2**63) <= exact < 2**63) and (not ok or value == exact), fields[i]
    scaled, _, fits = _text.scaled_times(data, starts[numbers], ends[numbers], 0.7)
    for i, value, ok in zip(numbers.tolist(), scaled.tolist(), fits.tolist()):
        with localcontext() as context:
            context.prec = 100
            exact = int(Decimal(fields[i].decode()) * Decimal("0.7"))
        assert ok == (-(2**63) <= exact < 2**63) and (not ok or value == exact), fields[i]
