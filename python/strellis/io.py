"""Edge-list loading: text files and pandas DataFrames to the int32/int64
arrays the engine takes, with node ids mapped to dense int32 ids.
"""

from __future__ import annotations

import csv
import io
import os
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _text
from ._text import Lines, Separator, TextError

Column = Union[int, str]

_INT32_MAX = 2**31 - 1
# Header names that mark the time column when none is chosen.
_TIME_NAMES = {"t", "ts", "time", "timestamp", "unix_time", "datetime"}
_BLOCK_BYTES = _text.BLOCK_BYTES
_PROGRESS_BYTES = 64 << 20
# A time column whose values all lie within this range over at least this
# many edges, some of them negative, looks like a score or a rating.
_SCORE_RANGE = 100
_SCORE_LINES = 50
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_COMMA_TO_SPACE = bytes.maketrans(b",", b" ")


class EdgeListError(ValueError):
    """An edge list that cannot be read; the message is meant for the user."""


@dataclass
class EdgeList:
    """Edges ready for :meth:`Strellis.add_edges`, in file order.

    ``node_ids[k]`` is the original id of dense node ``k`` (int64, str or,
    for integers beyond int64, Python int values); it is None when ids were
    kept as they are. ``edges[2:10]``, ``edges[edges.timestamps < t]`` and
    ``edges[index_array]`` select edges and keep the same ``node_ids``.
    """

    sources: np.ndarray  # int32
    targets: np.ndarray  # int32
    timestamps: np.ndarray  # int64
    features: Optional[np.ndarray] = None  # float32 [n, d]
    node_ids: Optional[np.ndarray] = None

    def __len__(self) -> int:
        return len(self.sources)

    def __getitem__(self, key: Any) -> "EdgeList":
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            raise TypeError(f"select edges with a slice, a boolean mask or an index array, e.g. edges[{key}:{key} + 1]")
        if not isinstance(key, slice):
            key = np.asarray(key)
            if key.dtype == bool:
                if key.shape != (len(self),):
                    raise IndexError(f"a boolean mask must have one entry per edge ({len(self)}), got shape {key.shape}")
            elif key.dtype.kind not in "iu" or key.ndim != 1:
                raise TypeError(f"select edges with a slice, a boolean mask or a 1-d index array, got {key.dtype} "
                                f"of shape {key.shape}")
        return EdgeList(
            self.sources[key], self.targets[key], self.timestamps[key],
            None if self.features is None else self.features[key], self.node_ids,
        )

    @classmethod
    def from_arrays(
        cls,
        sources: Any,
        targets: Any,
        timestamps: Any,
        features: Any = None,
        *,
        node_ids: Any = None,
        relabel: bool = False,
        time_scale: float = 1.0,
    ) -> "EdgeList":
        """Edges from arrays or lists, checked and converted exactly.

        Without ``relabel`` the ids are the engine's ids (integers in
        0..2**31-1; with ``node_ids`` they index it). With ``relabel`` ids may
        be integers of any size or strings and are mapped to dense ids as
        :func:`read_edges` does. Timestamps are integers or numbers, times
        ``time_scale`` truncated toward zero to int64; ``features`` is float32
        ``[n, d]``. A bad value raises EdgeListError naming its index.
        """
        arrays = [np.asarray(a) for a in (sources, targets, timestamps)]
        if any(a.ndim != 1 for a in arrays) or len({len(a) for a in arrays}) != 1:
            raise EdgeListError("sources, targets and timestamps must be 1-d and of the same length, got shapes "
                                + ", ".join(str(a.shape) for a in arrays))
        feats: Optional[List[np.ndarray]] = None
        if features is not None:
            matrix = np.asarray(features)
            if matrix.ndim != 2 or len(matrix) != len(arrays[0]):
                raise EdgeListError(f"features must have shape [{len(arrays[0])}, d], got {matrix.shape}")
            feats = [matrix[:, i] for i in range(matrix.shape[1])]
        if node_ids is not None and relabel:
            raise EdgeListError("give node_ids or relabel, not both")
        edges = _from_columns(arrays, feats, relabel=relabel, time_scale=time_scale, where="arrays",
                              label=lambda row: f"index {row}", time_label="timestamps")
        if node_ids is not None:
            ids = np.asarray(node_ids)
            if len(edges) and max(int(edges.sources.max()), int(edges.targets.max())) >= len(ids):
                raise EdgeListError(f"ids must index node_ids (length {len(ids)}); the largest is "
                                    f"{max(int(edges.sources.max()), int(edges.targets.max()))}")
            edges.node_ids = ids
        return edges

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

    def time_prefix(self, until: Optional[int] = None, fraction: Optional[float] = None) -> "EdgeList":
        """The edges in time order (ties in file order) up to time ``until``
        (inclusive) and/or the first ``fraction`` of them (0 < fraction <= 1)."""
        order = np.argsort(self.timestamps, kind="stable")
        if until is not None:
            order = order[: int(np.searchsorted(self.timestamps[order], until, side="right"))]
        if fraction is not None:
            if not 0 < fraction <= 1:
                raise ValueError(f"fraction must lie in (0, 1], got {fraction}")
            order = order[: int(fraction * len(self))]
        return self[order]


def _as_key(value: Any, dtype: np.dtype) -> Any:
    if dtype.kind in "iuO":
        try:
            return int(value)
        except (TypeError, ValueError):
            return value
    return str(value)


# ---------------------------------------------------------------- messages


@dataclass
class _Naming:
    """How messages name columns: Python's 0-based indices or the command
    line's 1-based field numbers."""

    base: int = 0
    time_option: str = ""

    def one(self, index: int) -> str:
        return f"field {index + 1}" if self.base else f"column {index}"

    def many(self, indices: Sequence[int]) -> str:
        if len(indices) == 1:
            return self.one(indices[0])
        numbers = [str(i + self.base) for i in indices]
        return ("fields " if self.base else "columns ") + ", ".join(numbers[:-1]) + " and " + numbers[-1]

    def option(self, what: str) -> str:
        if what == "time" and self.time_option:
            return self.time_option
        return f"--{what}" if self.base else f"{what}="


def _warn(message: str) -> None:
    """A UserWarning pointing at the first caller outside this package."""
    level, frame = 2, sys._getframe(1)  # stacklevel 2 is the caller of _warn
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(message, UserWarning, stacklevel=level)


# ---------------------------------------------------------------- columns


def _resolve(column: Column, header: Optional[List[str]], what: str, naming: _Naming) -> int:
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


def _is_header(fields: List[str], chosen: List[Any]) -> bool:
    """A first line is a header when a column is chosen by name, its time
    field is not a number, or it is not all numbers and names a usual column."""
    if any(isinstance(c, str) for c in chosen):
        return True
    t = chosen[2]
    if t is None:
        t = _default_time(fields) if _looks_like_header(fields) else 2
    if t < len(fields) and not _text.is_number(fields[t]):
        return True
    return not all(_text.is_number(x) for x in fields) and _looks_like_header(fields)


def _looks_like_header(fields: List[str]) -> bool:
    return any(f.strip().lower() in _TIME_NAMES | {"src", "dst", "source", "target", "from", "to"} for f in fields)


# ---------------------------------------------------------------- reading


@dataclass
class _Plan:
    where: str
    cols: List[int]
    separator: Separator
    skip_to: int
    comments: bytes
    relabel: bool
    time_scale: float
    expected: str
    time_label: str
    naming: _Naming


class _Columns:
    """Parsed columns of the blocks read so far."""

    def __init__(self, n_features: int) -> None:
        self.ids: List[List[Any]] = [[], []]
        self.id_kind = "int"  # "int" (int64), "big" (Python ints) or "text"
        self.times: List[np.ndarray] = []
        self.features: List[List[np.ndarray]] = [[] for _ in range(n_features)]
        self.rows = 0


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

    Fields are separated by runs of whitespace and commas (``sep=None``), or
    by ``sep``: runs of it for a space or a tab, every occurrence otherwise
    (spaces and tabs around fields are dropped); a line that does not split
    into the chosen columns is an error. Line ends may be LF, CRLF or CR.
    Blank lines and lines starting with a character of ``comments`` are
    skipped. ``header=None`` takes the first line as a header when its time
    field is not a number (or a column is chosen by name). Columns are chosen
    by 0-based index or header name: ``source`` and ``target`` (default 0
    and 1), ``time`` (default: the column the header names t, ts, time or
    timestamp, else 2), ``features`` (float32 per-edge features). Extra
    columns are ignored.

    Numbers are ASCII: ``[+-]digits[.digits][e[+-]digits]``. Integers are
    read as integers; timestamps are multiplied by ``time_scale`` and
    truncated toward zero to int64 exactly (``1289241911.7`` becomes
    ``1289241911``; ``time_scale=1000`` keeps milliseconds). With
    ``relabel`` (default) node ids, integers of any size or any strings, are
    mapped to dense int32 ids ``0..k-1`` in sorted order of the original ids,
    and ``EdgeList.node_ids`` maps them back; without it ids must be integers
    in 0..2**31-1 and are kept. Quotes are ordinary characters; control
    characters (NUL and the like) are refused.

    ``engine`` is ``"pandas"`` (pandas' C parser splits the lines and reads
    integer columns), ``"python"`` (the NumPy parser) or ``"auto"`` (pandas
    when installed, the NumPy parser once the ids turn out to be text). Both read numbers by the same rules and give the same
    result; a malformed line raises EdgeListError naming the file, line and
    column. ``progress`` shows a tqdm bar (default: on for large files on a
    terminal). Warns when every timestamp is the same, or when the times
    look like signed scores, which usually means the wrong time column.
    """
    return _read_edges(
        path, source=source, target=target, time=time, features=features, sep=sep, header=header,
        comments=comments, time_scale=time_scale, relabel=relabel, engine=engine, progress=progress,
        naming=_Naming(0),
    )


def _read_edges(
    path: Union[str, "os.PathLike[str]"],
    *,
    source: Column,
    target: Column,
    time: Optional[Column],
    features: Optional[Sequence[Column]],
    sep: Optional[str],
    header: Optional[bool],
    comments: str,
    time_scale: float,
    relabel: bool,
    engine: str,
    progress: Optional[bool],
    naming: _Naming,
) -> EdgeList:
    where = os.fspath(path)
    if engine not in ("auto", "pandas", "python"):
        raise ValueError(f"engine must be 'auto', 'pandas' or 'python', got {engine!r}")
    if not isinstance(time_scale, (int, float, np.number)) or not (np.isfinite(time_scale) and time_scale > 0):
        raise ValueError(f"time_scale must be a positive number, got {time_scale}")
    separator = _text.check_separator(sep)
    marks = comments.encode()
    first = _first_data_line(path, separator, marks)
    if first is None:
        raise EdgeListError(f"{where}: no edges found")
    first_number, head = first
    chosen = [source, target, time, *(features or [])]
    if header is None:
        header = _is_header(head, chosen)
        named = [c for c in chosen if isinstance(c, str)]
        if named and all(_text.is_number(f) for f in head):
            raise EdgeListError(
                f"{where}: the {_what(chosen, named[0])} column is named {named[0]!r} but the first line "
                f"({', '.join(head)}) is data, not a header; choose columns by number"
            )
    names = head if header else None
    cols = [_resolve(source, names, "source", naming), _resolve(target, names, "target", naming)]
    cols.append(_default_time(names) if time is None else _resolve(time, names, "time", naming))
    cols += [_resolve(c, names, "feature", naming) for c in (features or [])]
    time_label = naming.one(cols[2])
    if names and cols[2] < len(names):
        time_label += f" '{names[cols[2]].strip()}'"
    if cols[:2] == [0, 1] and len(cols) == 3 and cols[2] == 2:
        expected = "'src dst t'"
    elif cols[:2] == [0, 1] and len(cols) == 3:
        expected = f"'src dst ... t' with t in {naming.one(cols[2])}"
    else:
        expected = f"source, target and time in {naming.many(cols[:3])}"
        if len(cols) > 3:
            expected += " and numeric features in " + naming.many(cols[3:])
    if separator.sep is not None:
        expected += f" separated by {separator.name}"
    plan = _Plan(where, cols, separator, first_number if header else first_number - 1, marks, relabel,
                 float(time_scale), expected, time_label, naming)

    use_pandas = False
    if engine != "python":
        try:
            import pandas  # noqa: F401

            use_pandas = True
        except ImportError:
            if engine == "pandas":
                raise
    # pandas reads integer columns faster; with text ids its gain is gone, and "auto" stops asking it
    adaptive = engine == "auto"
    columns = _read_file(path, plan, progress, use_pandas, adaptive, text_ids=False)
    if columns is None:  # integer ids in some blocks, text in others: all ids are text
        columns = _read_file(path, plan, progress, use_pandas and not adaptive, adaptive, text_ids=True)
        assert columns is not None
    if columns.rows == 0:
        if header and first_number == plan.skip_to:
            raise EdgeListError(f"{where}: no edges found after the header line {first_number} "
                                f"({', '.join(head)}); {'--no-header' if naming.base else 'header=False'} "
                                "reads it as data")
        raise EdgeListError(f"{where}: no edges found")
    edges = _assemble(columns, plan)
    _check_times(edges.timestamps, f"{where}: ", time_label, naming)
    return edges


def _what(chosen: List[Any], name: str) -> str:
    return ["source", "target", "time"][chosen.index(name)] if name in chosen[:3] else "feature"


def _first_data_line(path: Union[str, "os.PathLike[str]"], separator: Separator,
                     comments: bytes) -> Optional[Tuple[int, List[str]]]:
    for first, raw in _blocks(path, None):
        lines = _lines(raw, first, 0, comments, os.fspath(path), separator)
        if len(lines.kept):
            line = int(lines.kept[0])
            text = lines.raw[int(lines.starts[line]) : int(lines.ends[line])]
            return lines.number(line), _text.line_fields(text, separator)
    return None


def _blocks(path: Union[str, "os.PathLike[str]"], bar: Any) -> Any:
    try:
        yield from _text.read_blocks(path, bar, _BLOCK_BYTES)
    except OSError as e:
        raise EdgeListError(f"cannot read {os.fspath(path)}: {e.strerror or e}") from None


def _lines(raw: bytes, first: int, skip_to: int, comments: bytes, where: str, separator: Separator) -> Lines:
    """The line table of a block, its separator prepared."""
    try:
        _text.check_controls(raw)
        return _text.lines_of(separator.prepare(raw), first, skip_to, comments)
    except TextError as e:
        starts = np.concatenate(([0], np.flatnonzero(np.frombuffer(raw, np.uint8) == _text.LF) + 1))
        ends = np.append(starts[1:] - 1, len(raw))
        lines = Lines(raw, np.frombuffer(raw, np.uint8), first, starts, ends, np.zeros(0, np.int64))
        raise _error(where, lines, e.line, e.offset, e.message) from None


def _error(where: str, lines: Lines, line: int, offset: int, message: str) -> EdgeListError:
    text = lines.text(line).strip(" \t")
    if len(text) > 120:
        text = text[:117] + "..."
    return EdgeListError(
        f"{where}: line {lines.number(line)}, column {lines.column(line, offset)}: {message}, got: {text!r}"
    )


def _progress(path: Union[str, "os.PathLike[str]"], progress: Optional[bool]) -> Any:
    try:
        size = os.path.getsize(path)
    except OSError:
        return None
    if progress is None:
        progress = size >= _PROGRESS_BYTES and sys.stderr.isatty()
    if not progress:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=size, unit="B", unit_scale=True, desc=f"reading {os.path.basename(os.fspath(path))}", leave=False)


def _read_file(path: Union[str, "os.PathLike[str]"], plan: _Plan, progress: Optional[bool], use_pandas: bool,
               adaptive: bool, text_ids: bool) -> Optional[_Columns]:
    """Every block parsed into columns; None when ids turn out to need the
    text of blocks already read as integers."""
    columns = _Columns(len(plan.cols) - 3)
    bar = _progress(path, progress)
    try:
        for first, raw in _blocks(path, bar):
            lines = _lines(raw, first, plan.skip_to, plan.comments, plan.where, plan.separator)
            if len(lines.kept) == 0:
                continue
            if not _parse_block(lines, plan, columns, use_pandas, text_ids):
                return None
            if adaptive and plan.relabel and columns.id_kind == "text":
                use_pandas = False
    finally:
        if bar is not None:
            bar.close()
    return columns


def _pandas_integers(lines: Lines, plan: _Plan) -> Dict[int, np.ndarray]:
    """The columns that pandas' C parser reads as int64, by field index.

    pandas splits the data lines and reads integers; its int64 columns hold
    exactly the fields that are integers by the shared rule (signs and ASCII
    digits; control characters are refused beforehand, line ends are LF), so
    only they are taken, and everything else goes through the shared rules.
    """
    import pandas as pd

    sep = plan.separator
    if sep.sep in (" ", "\t"):
        return {}  # runs of one whitespace character: pandas would split on the other too
    raw = lines.raw
    if len(lines.kept) != len(lines.starts):
        keep = np.zeros(len(lines.data) + 1, dtype=np.int8)
        np.add.at(keep, lines.starts[lines.kept], 1)
        np.add.at(keep, np.minimum(lines.ends[lines.kept] + 1, len(lines.data)), -1)
        raw = lines.data[np.cumsum(keep[:-1]) > 0].tobytes()
    if sep.sep is None and b"," in raw:
        raw = raw.translate(_COMMA_TO_SPACE)
    delimiter = r"\s+" if sep.sep is None else chr(sep.byte())
    wanted = sorted(set(plan.cols))
    try:
        frame = pd.read_csv(
            io.BytesIO(raw), sep=delimiter, header=None, usecols=wanted, engine="c", quoting=csv.QUOTE_NONE,
            na_filter=False, skip_blank_lines=False, comment=None, low_memory=False, encoding="utf-8",
            encoding_errors="replace",
        )
    except Exception:  # pandas cannot split it (ragged lines and the like): the NumPy splitter does
        return {}
    if len(frame) != len(lines.kept):
        return {}
    return {c: frame[c].to_numpy() for c in wanted if c in frame.columns and frame[c].dtype == np.int64}


def _parse_block(lines: Lines, plan: _Plan, out: _Columns, use_pandas: bool, text_ids: bool) -> bool:
    """Parse one block's data lines into ``out``; raises EdgeListError for
    the first bad line. False when ids need a second pass as text."""
    by_field = _pandas_integers(lines, plan) if use_pandas else {}
    cols = plan.cols
    # parsed columns by position in cols (ids as text are always split here)
    known = {i: by_field[c] for i, c in enumerate(cols) if c in by_field and not (i < 2 and text_ids)}
    missing = [i for i in range(len(cols)) if i not in known]
    ranges: Dict[int, Tuple[np.ndarray, np.ndarray]] = {}
    if missing:
        try:
            starts, ends, _ = _text.split(lines, plan.separator, [cols[i] for i in missing])
        except TextError as error:
            raise _error(plan.where, lines, error.line, error.offset, f"expected {plan.expected}") from None
        ranges = {i: (starts[k], ends[k]) for k, i in enumerate(missing)}
    problems: List[Tuple[int, int, str]] = []  # (row, offset, message)
    data = lines.data

    def field(i: int) -> Tuple[np.ndarray, np.ndarray]:
        if i not in ranges:
            s, e = _text.split(lines, plan.separator, [cols[i]])[:2]
            ranges[i] = (s[0], e[0])
        return ranges[i]

    def bad(i: int, mask: np.ndarray, message: str) -> None:
        if mask.any():
            row = int(np.argmax(mask))
            problems.append((row, int(field(i)[0][row]), message))

    # node ids
    ids: List[Any] = []
    kinds: List[str] = []
    for i in (0, 1):
        if i in known:
            values = known[i]
            if not plan.relabel:
                bad(i, (values < 0) | (values > _INT32_MAX), f"node ids must lie in 0..{_INT32_MAX}")
            ids.append(values)
            kinds.append("int")
            continue
        s, e = field(i)
        bad(i, s == e, "empty field")
        if plan.relabel:
            if text_ids or not _text.all_integers(data, s, e):
                ids.append(_text.texts(data, s, e))
                kinds.append("text")
                continue
            kind = np.full(len(s), _text.INTEGER, dtype=np.int8)
        else:
            kind = _text.classify(data, s, e)
        if not plan.relabel:
            bad(i, kind == _text.NOT_NUMBER, f"expected {plan.expected}")
            bad(i, (kind == _text.DECIMAL) | (kind == _text.EXPONENT), "node ids must be integers")
            integer = kind == _text.INTEGER
            values, fits = np.zeros(len(s), dtype=np.int64), np.zeros(len(s), dtype=bool)
            if integer.any():
                values[integer], fits[integer] = _text.integer_parts(data, s[integer], e[integer], kind[integer])
            bad(i, (kind == _text.INTEGER) & (~fits | (values < 0) | (values > _INT32_MAX)),
                f"node ids must lie in 0..{_INT32_MAX}")
            ids.append(values)
            kinds.append("int")
        else:
            values, fits = _text.integer_parts(data, s, e, kind)
            if fits.all():
                ids.append(values)
                kinds.append("int")
            else:
                big = np.empty(len(s), dtype=object)
                big[:] = _text.big_integers(data, s, e)
                ids.append(big)
                kinds.append("big")
    # time
    if 2 in known:
        values = known[2]
        times, fits = values, np.ones(len(values), dtype=bool)
        if plan.time_scale != 1:
            times, numbers, fits = _text.scaled_times(data, *field(2), plan.time_scale)
    else:
        times, numbers, fits = _text.scaled_times(data, *ranges[2], plan.time_scale)
        bad(2, ~numbers, f"expected {plan.expected}")
        fits |= ~numbers
    bad(2, ~fits, "timestamp out of range")
    # features
    feats: List[np.ndarray] = []
    for i in range(3, len(cols)):
        if i in known and np.abs(known[i]).max(initial=0) <= 2**53:
            feats.append(known[i].astype(np.float32))
            continue
        values, numbers, finite = _text.floats(data, *field(i))
        bad(i, ~numbers, f"expected {plan.expected}")
        bad(i, numbers & ~finite, "feature does not fit in float32")
        feats.append(values)
    if problems:
        row, offset, message = min(problems)
        raise _error(plan.where, lines, int(lines.kept[row]), offset, message)

    if plan.relabel:
        block_kind = "text" if "text" in kinds else ("big" if "big" in kinds else "int")
        if block_kind == "text" and out.id_kind != "text" and out.rows > 0:
            return False  # earlier blocks were read as integers: read again, as text
        if block_kind == "text" or out.id_kind == "text":
            out.id_kind = "text"
            for i in (0, 1):
                if kinds[i] != "text":
                    ids[i] = _text.texts(data, *field(i))
        elif block_kind == "big":
            out.id_kind = "big"
    for column, values in zip(out.ids, ids):
        column.append(values)
    out.times.append(times)
    for column, values in zip(out.features, feats):
        column.append(values)
    out.rows += len(lines.kept)
    return True


def _concat_text(parts: List[np.ndarray]) -> np.ndarray:
    """Text ids of all blocks: one fixed-width array when that stays small,
    else an object array."""
    total = sum(len(p) for p in parts)
    width = max((p.dtype.itemsize for p in parts if p.dtype.kind == "S"), default=1)
    if all(p.dtype.kind == "S" for p in parts) and width * total <= 4 * sum(p.nbytes for p in parts) + (1 << 20):
        return np.concatenate(parts)
    out = np.empty(total, dtype=object)
    at = 0
    for p in parts:
        out[at : at + len(p)] = p.tolist()
        at += len(p)
    return out


def _assemble(columns: _Columns, plan: _Plan) -> EdgeList:
    src_parts, dst_parts = columns.ids
    timestamps = np.concatenate(columns.times).astype(np.int64, copy=False)
    features = None
    if columns.features:
        features = np.ascontiguousarray(np.stack([np.concatenate(c) for c in columns.features], axis=1),
                                        dtype=np.float32)
    if not plan.relabel:
        src = np.concatenate(src_parts).astype(np.int32)
        dst = np.concatenate(dst_parts).astype(np.int32)
        return EdgeList(src, dst, timestamps, features, None)
    if columns.id_kind == "text":
        src, dst = _concat_text(src_parts), _concat_text(dst_parts)
        both = _concat_text([src, dst]) if src.dtype != dst.dtype else np.concatenate([src, dst])
    elif columns.id_kind == "big":
        both = np.empty(columns.rows * 2, dtype=object)
        both[:] = [int(v) for p in src_parts + dst_parts for v in p.tolist()]
    else:
        both = np.concatenate(src_parts + dst_parts)
    node_ids, dense = _dense(both, plan.where)
    n = len(dense) // 2
    return EdgeList(dense[:n], dense[n:], timestamps, features, node_ids)


def _dense(both: np.ndarray, where: str) -> Tuple[np.ndarray, np.ndarray]:
    """Distinct ids in sorted order (bytes decoded as UTF-8; UTF-8 byte order
    is code point order) and each id's dense index."""
    node_ids, dense = np.unique(both, return_inverse=True)
    if len(node_ids) > _INT32_MAX:
        raise EdgeListError(f"{where}: more than {_INT32_MAX} distinct nodes")
    if node_ids.dtype.kind == "S":
        try:
            node_ids = node_ids.astype(f"U{node_ids.dtype.itemsize}")  # ASCII, the usual case
        except UnicodeDecodeError:
            node_ids = np.char.decode(node_ids, "utf-8", errors="replace")
    elif node_ids.dtype == object and len(node_ids) and isinstance(node_ids[0], bytes):
        decoded = np.empty(len(node_ids), dtype=object)  # not fixed-width: one long id would size them all
        decoded[:] = [v.decode("utf-8", errors="replace") for v in node_ids.tolist()]
        node_ids = decoded
    return node_ids, dense.reshape(-1).astype(np.int32)


def _check_times(timestamps: np.ndarray, prefix: str, time_label: str, naming: _Naming) -> None:
    """Warn about time columns that are probably not times."""
    if len(timestamps) < 2:
        return
    low, high = int(timestamps.min()), int(timestamps.max())
    hint = f"is the time in another column? choose it with {naming.option('time')}"
    if low == high:
        _warn(f"{prefix}every timestamp is {low} ({time_label}); {hint}")
    elif len(timestamps) >= _SCORE_LINES and low < 0 and -_SCORE_RANGE <= low and high <= _SCORE_RANGE:
        _warn(f"{prefix}every timestamp lies within {low}..{high} ({time_label}), like a signed score or rating; "
              f"{hint}")


# ---------------------------------------------------------------- arrays and frames


def _integers(values: np.ndarray) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
    """Integer values of a column as int64 (or Python ints beyond int64),
    with the mask of entries that are integers; (None, None) when the column
    is not numeric."""
    if values.dtype.kind == "b":
        return None, None
    if values.dtype.kind == "i":
        return values.astype(np.int64), np.ones(len(values), dtype=bool)
    if values.dtype.kind == "u":
        if len(values) and values.max() > np.uint64(2**63 - 1):
            out = np.empty(len(values), dtype=object)
            out[:] = [int(v) for v in values.tolist()]
            return out, np.ones(len(values), dtype=bool)
        return values.astype(np.int64), np.ones(len(values), dtype=bool)
    if values.dtype.kind == "f":
        whole = np.isfinite(values) & (values == np.trunc(values))
        inside = whole & (np.abs(values) < 2.0**63)
        return np.where(inside, values, 0).astype(np.int64), inside
    if values.dtype == object and all(isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                                      for v in values.tolist()):
        ints = [int(v) for v in values.tolist()]
        if all(-(2**63) <= v <= 2**63 - 1 for v in ints):
            return np.asarray(ints, dtype=np.int64), np.ones(len(values), dtype=bool)
        out = np.empty(len(values), dtype=object)
        out[:] = ints
        return out, np.ones(len(values), dtype=bool)
    return None, None


def _encoded(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Strings as one byte buffer and the range of each, for the shared rules."""
    texts = [str(v).strip(" \t") for v in values.tolist()]
    encoded = [t.encode("utf-8", errors="replace") for t in texts]
    lengths = np.fromiter((len(b) for b in encoded), dtype=np.int64, count=len(encoded))
    ends = np.cumsum(lengths)
    return np.frombuffer(b"".join(encoded) or b"\0", dtype=np.uint8), ends - lengths, ends


def _from_columns(arrays: List[np.ndarray], features: Optional[List[np.ndarray]], *, relabel: bool,
                  time_scale: float, where: str, label: Any, time_label: str) -> EdgeList:
    """Edges from in-memory columns (arrays, DataFrame columns); errors name
    the entry through ``label(row)``."""
    if not (np.isfinite(time_scale) and time_scale > 0):
        raise ValueError(f"time_scale must be a positive number, got {time_scale}")
    problems: List[Tuple[int, str]] = []

    def bad(mask: np.ndarray, message: str) -> None:
        if mask.any():
            problems.append((int(np.argmax(mask)), message))

    n = len(arrays[0])
    ids: List[np.ndarray] = []
    for values, what in zip(arrays[:2], ("source", "target")):
        values = np.asarray(values)
        missing = np.asarray([v is None or (isinstance(v, float) and v != v) for v in values.tolist()], dtype=bool) \
            if values.dtype == object else (np.isnan(values) if values.dtype.kind == "f" else np.zeros(n, bool))
        bad(missing, f"missing {what}")
        ints, ok = _integers(values)
        if not relabel:
            if ints is None or ok is None:
                bad(np.ones(n, dtype=bool), f"{what} ids must be integers")
                ids.append(np.zeros(n, dtype=np.int32))
                continue
            bad(~ok & ~missing, "node ids must be integers")
            big = np.asarray([not (0 <= int(v) <= _INT32_MAX) for v in ints.tolist()], dtype=bool) \
                if ints.dtype == object else (ints < 0) | (ints > _INT32_MAX)
            bad(ok & big, f"node ids must lie in 0..{_INT32_MAX}")
            ids.append(np.where(ok & ~big, ints, 0).astype(np.int32) if ints.dtype != object else np.zeros(n, np.int32))
        elif ints is not None and ok is not None and ok.all():
            ids.append(ints)
        else:
            ids.append(np.asarray([str(v) for v in values.tolist()], dtype=object))
    # times
    values = np.asarray(arrays[2])
    timestamps = np.zeros(n, dtype=np.int64)
    if values.dtype.kind in "iu" or (values.dtype == object and _integers(values)[0] is not None):
        ints, _ = _integers(values)
        assert ints is not None
        factor = float(time_scale)
        if ints.dtype == object:
            out = np.asarray([not (-(2**63) <= v * factor < 2**63) for v in ints.tolist()], dtype=bool)
            bad(out, "timestamp out of range")
            if not out.any():
                timestamps = np.asarray([int(v * factor) if factor != 1 else v for v in ints.tolist()], dtype=np.int64)
        else:
            if factor == 1:
                timestamps = ints
            else:
                timestamps, _, fits = _text.scaled_times(*_encoded(ints), factor)
                bad(~fits, "timestamp out of range")
    elif values.dtype.kind == "f":
        bad(np.isnan(values), "missing time")
        with np.errstate(invalid="ignore", over="ignore"):
            scaled = values.astype(np.float64) * time_scale
        outside = ~np.isnan(values) & ~(np.abs(scaled) < 2.0**63)
        bad(outside, "timestamp out of range")
        timestamps = np.trunc(np.where(np.abs(scaled) < 2.0**63, scaled, 0)).astype(np.int64)
    elif values.dtype.kind in "mM":
        timestamps = values.view(np.int64).copy()
    else:
        missing = np.asarray([v is None or (isinstance(v, float) and v != v) for v in values.tolist()], dtype=bool)
        bad(missing, "missing time")
        data, starts, ends = _encoded(values)
        timestamps, numbers, fits = _text.scaled_times(data, starts, ends, time_scale)
        bad(~numbers & ~missing, "the time must be a number")
        bad(numbers & ~fits, "timestamp out of range")
    feats = None
    if features:
        columns = []
        for values in features:
            values = np.asarray(values)
            if values.dtype.kind in "iuf":
                with np.errstate(over="ignore", invalid="ignore"):
                    single = values.astype(np.float32)
                bad(~np.isfinite(single), "feature does not fit in float32")
            else:
                data, starts, ends = _encoded(values)
                single, numbers, finite = _text.floats(data, starts, ends)
                bad(~numbers, "features must be numbers")
                bad(numbers & ~finite, "feature does not fit in float32")
            columns.append(single)
        feats = np.ascontiguousarray(np.stack(columns, axis=1), dtype=np.float32)
    if problems:
        row, message = min(problems)
        raise EdgeListError(f"{label(row)}: {message}")
    if not relabel:
        edges = EdgeList(ids[0], ids[1], timestamps, feats, None)
    else:
        src, dst = ids
        if src.dtype == object or dst.dtype == object:
            both = np.empty(2 * n, dtype=object)
            both[:n], both[n:] = src.tolist(), dst.tolist()
            if len({type(v) for v in both.tolist()}) > 1:  # integers on one side only: all ids are text
                both[:] = [str(v) for v in both.tolist()]
        else:
            both = np.concatenate([src, dst])
        node_ids, dense = _dense(both, where)
        edges = EdgeList(dense[:n], dense[n:], timestamps, feats, node_ids)
    _check_times(edges.timestamps, "", time_label, _Naming(0))
    return edges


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
    feats = [column(c, "feature") for c in features] if features else None
    if len(frame) == 0:
        raise EdgeListError("the frame has no edges")
    return _from_columns(arrays, feats, relabel=relabel, time_scale=time_scale, where="frame",
                         label=lambda row: f"row {frame.index[row]!r}", time_label=f"column {time!r}")
