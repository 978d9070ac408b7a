"""Edge-list loading: text files and pandas DataFrames to the int32/int64
arrays the engine takes, with node ids mapped to dense int32 ids.
"""

from __future__ import annotations

import io
import os
import re
import warnings
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

Column = Union[int, str]

_INT32_MAX = 2**31 - 1
_INT64_LIMIT = 2.0**63
# Header names that mark the time column when none is chosen.
_TIME_NAMES = {"t", "ts", "time", "timestamp", "unix_time", "datetime"}
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z")
_BLOCK_BYTES = 16 << 20
_PROGRESS_BYTES = 64 << 20


class EdgeListError(ValueError):
    """An edge list that cannot be read; the message is meant for the user."""


@dataclass
class EdgeList:
    """Edges ready for :meth:`Strellis.add_edges`, in file order.

    ``node_ids[k]`` is the original id of dense node ``k`` (int64 or str
    values); it is None when ids were kept as they are.
    """

    sources: np.ndarray  # int32
    targets: np.ndarray  # int32
    timestamps: np.ndarray  # int64
    features: Optional[np.ndarray] = None  # float32 [n, d]
    node_ids: Optional[np.ndarray] = None

    def __len__(self) -> int:
        return len(self.sources)

    @property
    def num_nodes(self) -> int:
        if self.node_ids is not None:
            return len(self.node_ids)
        if len(self.sources) == 0:
            return 0
        return int(max(self.sources.max(), self.targets.max())) + 1

    def original_ids(self, dense: Any) -> np.ndarray:
        """Original ids of dense ids (an array of any shape)."""
        dense = np.asarray(dense)
        return dense.copy() if self.node_ids is None else np.asarray(self.node_ids[dense])

    def dense_ids(self, original: Sequence[Any]) -> np.ndarray:
        """Dense int32 ids of original ids; raises KeyError for an unknown id."""
        if self.node_ids is None:
            return np.asarray(original, dtype=np.int32)
        lookup = {v: i for i, v in enumerate(self.node_ids.tolist())}
        try:
            return np.asarray([lookup[_as_key(v, self.node_ids.dtype)] for v in original], dtype=np.int32)
        except KeyError as e:
            raise KeyError(f"unknown node id {e.args[0]!r}") from None


def _as_key(value: Any, dtype: np.dtype) -> Any:
    if dtype.kind in "iu":
        try:
            return int(value)
        except (TypeError, ValueError):
            return value
    return str(value)


# ---------------------------------------------------------------- columns


def _resolve(column: Column, header: Optional[List[str]], what: str) -> int:
    if isinstance(column, (int, np.integer)) and not isinstance(column, bool):
        if column < 0:
            raise EdgeListError(f"the {what} column index must be non-negative, got {column}")
        return int(column)
    if header is None:
        raise EdgeListError(f"the {what} column is named {column!r} but the file has no header")
    names = [h.strip() for h in header]
    if column not in names:
        raise EdgeListError(f"no {what} column named {column!r}; the header has {', '.join(names)}")
    return names.index(str(column))


def _default_time(header: Optional[List[str]]) -> int:
    if header is not None:
        for i, name in enumerate(header):
            if i >= 2 and name.strip().lower() in _TIME_NAMES:
                return i
    return 2


# ---------------------------------------------------------------- values


def _node_column(values: np.ndarray) -> np.ndarray:
    """Integer ids as int64 when every value is an integer, else the strings
    (bytes stay bytes: cheaper to sort, decoded once per distinct id)."""
    if values.dtype.kind in "iu":
        return values.astype(np.int64, copy=False)
    if values.dtype.kind == "f":
        values = values.astype(str)
    try:
        return values.astype(np.int64)
    except (ValueError, OverflowError):
        return values if values.dtype.kind == "S" else values.astype(str)


def _dense_ids(src: np.ndarray, dst: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Distinct ids in sorted order and each id's index among them."""
    if src.dtype.kind != dst.dtype.kind:  # integers on one side only: all become text
        src, dst = (c.astype(str) if c.dtype.kind != "S" else np.char.decode(c, "utf-8", errors="replace")
                    for c in (src, dst))
    node_ids, dense = np.unique(np.concatenate([src, dst]), return_inverse=True)
    if node_ids.dtype.kind == "S":  # UTF-8 byte order is code point order
        node_ids = np.char.decode(node_ids, "utf-8", errors="replace")
    return node_ids, dense


def _time_column(values: np.ndarray, time_scale: float) -> np.ndarray:
    """Timestamps times ``time_scale``, truncated toward zero to int64."""
    if values.dtype.kind in "iu" and time_scale == 1:
        return values.astype(np.int64, copy=False)
    if values.dtype.kind in "iuf":
        floats = values.astype(np.float64)
    else:
        try:
            return values.astype(np.int64) if time_scale == 1 else _time_column(values.astype(np.float64), time_scale)
        except (ValueError, OverflowError):
            floats = values.astype(np.float64)  # raises ValueError on a non-number
    floats = floats * time_scale
    bad = ~(np.abs(floats) < _INT64_LIMIT)
    if bad.any():
        raise _RowError(int(np.argmax(bad)), "timestamp out of range")
    return np.trunc(floats).astype(np.int64)


class _RowError(Exception):
    def __init__(self, row: int, message: str) -> None:
        super().__init__(message)
        self.row, self.message = row, message


def _finish(
    src: np.ndarray,
    dst: np.ndarray,
    times: np.ndarray,
    feats: Optional[np.ndarray],
    *,
    relabel: bool,
    time_scale: float,
    where: str,
    time_label: str,
    expected: str,
    stacklevel: int = 5,
) -> EdgeList:
    """Typed arrays from raw columns; a bad row raises _RowError (the first
    bad row when several are)."""
    errors: List[Tuple[int, str]] = []
    timestamps = np.zeros(0, dtype=np.int64)
    try:
        timestamps = _time_column(times, time_scale)
    except ValueError:
        errors.append((_first(times, lambda v: not _NUMBER.match(_text(v))), f"expected {expected}"))
    except _RowError as e:
        errors.append((e.row, e.message))
    src, dst = _node_column(src), _node_column(dst)
    node_ids: Optional[np.ndarray] = None
    sources: np.ndarray = np.zeros(0, dtype=np.int32)
    targets: np.ndarray = sources
    if relabel:
        node_ids, dense = _dense_ids(src, dst)
        if len(node_ids) > _INT32_MAX:
            raise EdgeListError(f"{where}: more than {_INT32_MAX} distinct nodes")
        dense = dense.reshape(-1).astype(np.int32)
        sources, targets = dense[: len(src)], dense[len(src) :]
    else:
        for column in (src, dst):
            if column.dtype.kind not in "iu":
                row = _first(column, lambda v: not _is_int(v))
                value = _text(column[row])
                errors.append((row, "node ids must be integers" if _NUMBER.match(value) else f"expected {expected}"))
                continue
            out = (column < 0) | (column > _INT32_MAX)
            if out.any():
                errors.append((int(np.argmax(out)), f"node ids must lie in 0..{_INT32_MAX}"))
        if not errors:
            sources, targets = src.astype(np.int32), dst.astype(np.int32)
    features = None
    if feats is not None:
        try:
            features = np.ascontiguousarray(feats, dtype=np.float32)
        except ValueError:
            bad = _first(feats, lambda row: not all(_NUMBER.match(_text(v)) for v in row))
            errors.append((bad, f"expected {expected}"))
    if errors:
        row, message = min(errors)
        raise _RowError(row, message)
    if len(timestamps) > 1 and timestamps.min() == timestamps.max():
        warnings.warn(
            f"{where}: every timestamp is {timestamps[0]} ({time_label}); is the time in another column?",
            UserWarning,
            stacklevel=stacklevel,
        )
    return EdgeList(sources, targets, timestamps, features, node_ids)


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace").strip()
    return str(value).strip()


def _first(values: np.ndarray, bad: Any) -> int:
    return next(i for i, v in enumerate(values.tolist()) if bad(v))


def _is_int(value: Any) -> bool:
    try:
        int(value)
        return True
    except (TypeError, ValueError):
        return False


# ---------------------------------------------------------------- files


def _is_skipped(line: str, comments: str) -> bool:
    stripped = line.strip()
    return not stripped or stripped[0] in comments


def _fields(line: str, sep: Optional[str]) -> List[str]:
    if sep is None:
        return line.replace(",", " ").split()
    if sep.isspace():
        return line.split()
    return [f.strip() for f in line.strip().split(sep)]


def _open(path: Union[str, "os.PathLike[str]"]) -> io.TextIOWrapper:
    try:
        return open(path, encoding="utf-8-sig", errors="replace", newline=None)
    except OSError as e:
        raise EdgeListError(f"cannot read {os.fspath(path)}: {e.strerror or e}") from None


def _progress(path: Union[str, "os.PathLike[str]"], progress: Optional[bool]) -> Any:
    size = os.path.getsize(path)
    if progress is None:
        import sys

        progress = size >= _PROGRESS_BYTES and sys.stderr.isatty()
    if not progress:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=size, unit="B", unit_scale=True, desc=f"reading {os.path.basename(os.fspath(path))}", leave=False)


def _blocks(path: Union[str, "os.PathLike[str]"], progress: Optional[bool]) -> Iterator[Tuple[int, bytes]]:
    """Blocks of whole lines, each with the number of its first line."""
    bar = _progress(path, progress)
    try:
        with open(path, "rb") as f:
            number, rest = 1, b""
            while True:
                data = f.read(_BLOCK_BYTES)
                if bar is not None:
                    bar.update(len(data))
                if not data:
                    if rest:
                        yield number, rest
                    return
                data = rest + data
                if number == 1 and not rest and data.startswith(b"\xef\xbb\xbf"):
                    data = data[3:]  # UTF-8 byte-order mark
                cut = data.rfind(b"\n") + 1
                if cut == 0:
                    rest = data
                    continue
                block, rest = data[:cut], data[cut:]
                yield number, block
                number += block.count(b"\n")
    except OSError as e:
        raise EdgeListError(f"cannot read {os.fspath(path)}: {e.strerror or e}") from None
    finally:
        if bar is not None:
            bar.close()


def _tokenize(
    block: bytes, first: int, cols: List[int], skip_to: int, comments: bytes
) -> Optional[Tuple[List[np.ndarray], np.ndarray]]:
    """The chosen fields of a block split on whitespace and commas, as bytes
    arrays, with the line number of each row. None when some data line lacks
    a chosen field (the line-by-line reader then names it)."""
    data = np.frombuffer(block, dtype=np.uint8)
    newline = data == 10
    sep = newline | (data == 32) | (data == 9) | (data == 13) | (data == 44) | (data == 11) | (data == 12)
    before = np.concatenate(([True], sep[:-1]))
    after = np.concatenate((sep[1:], [True]))
    starts = np.flatnonzero(~sep & before)
    ends = np.flatnonzero(~sep & after) + 1
    line = np.searchsorted(np.flatnonzero(newline), starts) + first  # a token's line number
    leading = np.concatenate(([True], line[1:] != line[:-1]))
    lead_index = np.maximum.accumulate(np.where(leading, np.arange(len(starts)), 0))
    field = np.arange(len(starts)) - lead_index
    dropped = line <= skip_to
    if comments:
        marks = np.frombuffer(comments, dtype=np.uint8)
        commented = leading & np.isin(data[starts], marks)
        if commented.any():
            dropped |= np.isin(line, line[commented])
    if dropped.any():
        keep = ~dropped
        line, field, starts, ends, leading = line[keep], field[keep], starts[keep], ends[keep], leading[keep]
    numbers = line[leading]
    columns = []
    for c in cols:
        chosen = field == c
        if chosen.sum() != len(numbers):
            return None
        s, e = starts[chosen], ends[chosen]
        width = int((e - s).max()) if len(s) else 1
        index = s[:, None] + np.arange(width)[None, :]
        chars = np.where(index < e[:, None], data[np.minimum(index, len(data) - 1)], 0).astype(np.uint8)
        columns.append(np.ascontiguousarray(chars).view(f"S{width}").reshape(-1))
    return columns, numbers


def _lines_of(block: bytes, first: int, cols: List[int], sep: Optional[str], skip_to: int,
              comments: str, where: str, expected: str) -> Tuple[List[np.ndarray], np.ndarray]:
    """Line-by-line split of a block; raises EdgeListError for a short line."""
    columns: List[List[bytes]] = [[] for _ in cols]
    numbers: List[int] = []
    width = max(cols) + 1
    for number, raw in enumerate(block.decode("utf-8", errors="replace").splitlines(), start=first):
        if number <= skip_to or _is_skipped(raw, comments):
            continue
        fields = _fields(raw, sep)
        if len(fields) < width:
            raise EdgeListError(f"{where}: line {number}: expected {expected}, got: {raw.strip()!r}")
        for column, c in zip(columns, cols):
            column.append(fields[c].encode())
        numbers.append(number)
    return [np.array(c, dtype=bytes) for c in columns], np.asarray(numbers, dtype=np.int64)


def read_edges(
    path: Union[str, "os.PathLike[str]"],
    *,
    source: Column = 0,
    target: Column = 1,
    time: Optional[Column] = None,
    features: Optional[Sequence[Column]] = None,
    sep: Optional[str] = None,
    header: Optional[bool] = None,
    comments: str = "#%",
    time_scale: float = 1.0,
    relabel: bool = True,
    engine: str = "auto",
    progress: Optional[bool] = None,
) -> EdgeList:
    """Read a temporal edge list, one edge per line.

    Fields are separated by whitespace, tabs or commas (``sep=None``) or by
    ``sep``. Blank lines and lines starting with a character of ``comments``
    are skipped; CRLF line ends are fine. ``header=None`` takes the first line
    as a header when its time field is not a number (or a column is chosen by
    name). Columns are chosen by 0-based index or header name: ``source`` and
    ``target`` (default 0 and 1), ``time`` (default: the column the header
    names t, ts, time or timestamp, else 2), ``features`` (float32 per-edge
    features). Extra columns are ignored.

    Timestamps are multiplied by ``time_scale`` and truncated toward zero to
    int64 (``1289241911.7`` becomes ``1289241911``; ``time_scale=1000`` keeps
    milliseconds). With ``relabel`` (default) node ids, integers or any
    strings, are mapped to dense int32 ids ``0..k-1`` in sorted order of the
    original ids, and ``EdgeList.node_ids`` maps them back; without it ids
    must be integers in 0..2**31-1 and are kept.

    ``engine`` is ``"pandas"`` (pandas' C parser for numeric files; text
    and malformed files go to the plain parser), ``"python"`` (the plain
    NumPy parser) or ``"auto"`` (pandas when installed). Either way a malformed line
    raises EdgeListError naming its line number. ``progress`` shows a tqdm bar
    (default: on for large files on a terminal). Warns when every timestamp is
    the same, which usually means the wrong time column.
    """
    where = os.fspath(path)
    if engine not in ("auto", "pandas", "python"):
        raise ValueError(f"engine must be 'auto', 'pandas' or 'python', got {engine!r}")
    if not time_scale > 0 or not np.isfinite(time_scale):
        raise ValueError(f"time_scale must be a positive number, got {time_scale}")
    first = _first_data_line(path, comments)
    if first is None:
        raise EdgeListError(f"{where}: no edges found")
    first_number, first_line = first
    head = _fields(first_line, sep)
    if header is None:
        header = _is_header(head, [source, target, time, *(features or [])])
    names = head if header else None
    cols = [_resolve(source, names, "source"), _resolve(target, names, "target")]
    cols.append(_default_time(names) if time is None else _resolve(time, names, "time"))
    cols += [_resolve(c, names, "feature") for c in (features or [])]
    time_label = f"field {cols[2] + 1}"
    if names and cols[2] < len(names):
        time_label += f" '{names[cols[2]].strip()}'"
    if cols[:2] == [0, 1] and len(cols) == 3:
        expected = "'src dst t'" if cols[2] == 2 else f"'src dst ... t' with t in column {cols[2] + 1}"
    else:
        expected = f"source, target and time in fields {cols[0] + 1}, {cols[1] + 1} and {cols[2] + 1}"
        if len(cols) > 3:
            expected += " and numeric features in fields " + ", ".join(str(c + 1) for c in cols[3:])
    skip_to = first_number if header else first_number - 1
    context: Tuple[Any, ...] = (relabel, time_scale, where, time_label, expected)

    if engine != "python":
        try:
            import pandas  # noqa: F401
        except ImportError:
            if engine == "pandas":
                raise
        else:
            result = _read_with_pandas(path, cols, sep, skip_to, comments, context)
            if result is not None:
                return result
    return _read_plain(path, cols, sep, skip_to, comments, context, progress)


def _is_header(fields: List[str], chosen: List[Any]) -> bool:
    """A first line is a header when a column is chosen by name, its time
    field is not a number, or it is not all numbers and names a usual column."""
    if any(isinstance(c, str) for c in chosen):
        return True
    t = chosen[2]
    if t is None:
        t = _default_time(fields) if _looks_like_header(fields) else 2
    if t < len(fields) and not _NUMBER.match(fields[t]):
        return True
    return not all(_NUMBER.match(x) for x in fields) and _looks_like_header(fields)


def _looks_like_header(fields: List[str]) -> bool:
    return any(f.strip().lower() in _TIME_NAMES | {"src", "dst", "source", "target", "from", "to"} for f in fields)


def _first_data_line(path: Union[str, "os.PathLike[str]"], comments: str) -> Optional[Tuple[int, str]]:
    with _open(path) as f:
        for number, raw in enumerate(f, start=1):
            if not _is_skipped(raw, comments):
                return number, raw
    return None


def _read_plain(
    path: Union[str, "os.PathLike[str]"],
    cols: List[int],
    sep: Optional[str],
    skip_to: int,
    comments: str,
    context: Tuple[Any, ...],
    progress: Optional[bool],
) -> EdgeList:
    relabel, time_scale, where, time_label, expected = context
    fast = sep is None or sep.isspace()
    marks = comments.encode()
    parts: List[List[np.ndarray]] = []
    numbers: List[np.ndarray] = []
    for first, block in _blocks(path, progress):
        split = _tokenize(block, first, cols, skip_to, marks) if fast else None
        if split is None:
            split = _lines_of(block, first, cols, sep, skip_to, comments, where, expected)
        parts.append(split[0])
        numbers.append(split[1])
    rows = np.concatenate(numbers) if numbers else np.zeros(0, dtype=np.int64)
    if len(rows) == 0:
        raise EdgeListError(f"{where}: no edges found")
    arrays = [np.concatenate([p[i] for p in parts]) for i in range(len(cols))]
    feats = np.stack(arrays[3:], axis=1) if len(cols) > 3 else None
    try:
        return _finish(
            arrays[0], arrays[1], arrays[2], feats,
            relabel=relabel, time_scale=time_scale, where=where, time_label=time_label, expected=expected,
        )
    except _RowError as e:
        number = int(rows[e.row])
        raise EdgeListError(f"{where}: line {number}: {e.message}, got: {_line(path, number)!r}") from None


def _line(path: Union[str, "os.PathLike[str]"], number: int) -> str:
    with _open(path) as f:
        for n, raw in enumerate(f, start=1):
            if n == number:
                return raw.strip()
    return ""


def _read_with_pandas(
    path: Union[str, "os.PathLike[str]"],
    cols: List[int],
    sep: Optional[str],
    skip_to: int,
    comments: str,
    context: Tuple[Any, ...],
) -> Optional[EdgeList]:
    """The pandas C parser on a well-formed file; None sends the file to the
    plain reader, which finds and names the bad line."""
    import pandas as pd

    relabel, time_scale, where, time_label, expected = context

    if sep is None:
        with _open(path) as f:
            sample = "".join(line for _, line in zip(range(skip_to + 64), f))
        sep = "," if "," in sample else r"\s+"
    elif sep.isspace():
        sep = r"\s+"
    try:
        frame = pd.read_csv(
            path,
            sep=sep,
            header=None,
            skiprows=skip_to,
            usecols=sorted(set(cols)),
            comment=None,  # pandas would also cut lines at a comment character inside them
            skip_blank_lines=True,
            engine="c",
            encoding="utf-8-sig",
            encoding_errors="replace",
            low_memory=False,
            skipinitialspace=True,
        )
    except Exception:  # any parse trouble: let the plain reader name the line
        return None
    if len(frame) == 0 or frame.isna().any().any():
        return None
    arrays = [frame[c].to_numpy() for c in cols]
    # Text anywhere (string ids, a comment line read as data, a bad number) or
    # float ids: the plain reader, which is also the faster one on string ids.
    if any(a.dtype.kind not in "iuf" for a in arrays) or any(a.dtype.kind == "f" for a in arrays[:2]):
        return None
    feats = np.stack(arrays[3:], axis=1) if len(cols) > 3 else None
    try:
        return _finish(
            arrays[0], arrays[1], arrays[2], feats,
            relabel=relabel, time_scale=time_scale, where=where, time_label=time_label, expected=expected,
        )
    except _RowError:
        return None


def edges_from_frame(
    frame: Any,
    *,
    source: Column = 0,
    target: Column = 1,
    time: Column = 2,
    features: Optional[Sequence[Column]] = None,
    time_scale: float = 1.0,
    relabel: bool = True,
) -> EdgeList:
    """Edges from a pandas DataFrame, columns by name or else by position;
    otherwise as :func:`read_edges`. Errors name the offending row label."""
    labels = list(frame.columns)

    def column(c: Column, what: str) -> np.ndarray:
        if c in labels:
            return np.asarray(frame[c].to_numpy())
        if isinstance(c, (int, np.integer)) and 0 <= c < len(labels):
            return np.asarray(frame.iloc[:, int(c)].to_numpy())
        raise EdgeListError(f"no {what} column {c!r}; the frame has {', '.join(map(str, labels))}")

    arrays = [column(source, "source"), column(target, "target"), column(time, "time")]
    feats = np.stack([column(c, "feature") for c in features], axis=1) if features else None
    if len(frame) == 0:
        raise EdgeListError("the frame has no edges")
    for values, what in zip(arrays, ("source", "target", "time")):
        missing = np.asarray([v is None or v != v for v in values.tolist()])
        if missing.any():
            raise EdgeListError(f"row {frame.index[int(np.argmax(missing))]!r}: missing {what}")
    try:
        return _finish(
            arrays[0], arrays[1], arrays[2], feats,
            relabel=relabel, time_scale=time_scale, where="frame", time_label=f"column {time!r}", stacklevel=4,
            expected="numbers in the time and feature columns",
        )
    except _RowError as e:
        raise EdgeListError(f"row {frame.index[e.row]!r}: {e.message}") from None
