"""Edge files as text: line ends, refused characters, splitting lines into
fields, and the one definition of a number that both parsers share.

A number is ASCII only: ``[+-]?(digits[.digits?] | .digits)([eE][+-]?digits)?``.
Whatever is not of that form is not a number, for every column and both
parsers; integers are converted as integers, never through float64.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from decimal import MAX_EMAX, MIN_EMIN, Context, Decimal
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]

BLOCK_BYTES = 4 << 20
LF, CR, TAB, SPACE, COMMA = 10, 13, 9, 32, 44
# What stands in for a separator of several characters (a refused control
# character, so it never occurs in a file that passed the check).
UNIT = 0x1F
INT64_MAX = 2**63 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)

# C0 controls other than tab and the line ends, and DEL, are refused anywhere.
_CONTROL = np.zeros(256, dtype=bool)
_CONTROL[:32] = True
_CONTROL[[TAB, LF, CR]] = False
_CONTROL[127] = True

# Byte classes of the number grammar.
_DIGIT, _SIGN, _DOT, _EXP, _OTHER = 0, 1, 2, 3, 4
_CLASS = np.full(256, _OTHER, dtype=np.uint8)
_CLASS[48:58] = _DIGIT
_CLASS[[43, 45]] = _SIGN
_CLASS[46] = _DOT
_CLASS[[69, 101]] = _EXP

NOT_NUMBER, INTEGER, DECIMAL, EXPONENT = 0, 1, 2, 3
_POW10 = np.array([10**k for k in range(19)], dtype=np.uint64)


class TextError(Exception):
    """A refused line: its index among a block's lines, the byte offset of the
    trouble in the block, and what is wrong."""

    def __init__(self, line: int, offset: int, message: str) -> None:
        super().__init__(message)
        self.line, self.offset, self.message = line, offset, message


# ---------------------------------------------------------------- blocks


def read_blocks(path: PathLike, bar: Any = None, block_bytes: int = 0) -> Iterator[Tuple[int, bytes]]:
    """Blocks of whole lines with LF line ends (CRLF and CR-only ends become
    LF; a byte-order mark is dropped), each with the number of its first line.
    The last line may lack its LF."""
    size = block_bytes or BLOCK_BYTES
    with open(path, "rb") as f:
        number, rest, first = 1, b"", True
        while True:
            chunk = f.read(size)
            if bar is not None:
                bar.update(len(chunk))
            data = rest + chunk
            if first and data.startswith(b"\xef\xbb\xbf"):
                data = data[3:]
            first = False
            if not chunk:
                if data:
                    yield number, _lf(data)
                return
            held = b""
            if data.endswith(b"\r"):  # its LF may open the next chunk
                data, held = data[:-1], b"\r"
            data = _lf(data)
            cut = data.rfind(b"\n") + 1
            rest = data[cut:] + held
            if cut:
                yield number, data[:cut]
                number += data.count(b"\n", 0, cut)


def _lf(data: bytes) -> bytes:
    """CRLF and CR line ends as LF."""
    if b"\r" not in data:
        return data
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


@dataclass
class Lines:
    """The lines of one block: where each starts and ends (LF excluded), which
    are data lines (not blank, not comments, not before the data starts)."""

    raw: bytes
    data: np.ndarray  # uint8 view of raw
    first: int  # number of the block's first line
    starts: np.ndarray
    ends: np.ndarray
    kept: np.ndarray  # indices of the data lines

    def number(self, line: int) -> int:
        return self.first + int(line)

    def text(self, line: int) -> str:
        return self.raw[int(self.starts[line]) : int(self.ends[line])].decode("utf-8", errors="replace")

    def column(self, line: int, offset: int) -> int:
        """1-based character position of a byte offset within its line."""
        start = int(self.starts[line])
        return len(self.raw[start : max(int(offset), start)].decode("utf-8", errors="replace")) + 1


_ALLOWED = bytes(b for b in range(256) if not _CONTROL[b])


def check_controls(raw: bytes) -> None:
    """Refuses control characters (TextError with the line's index)."""
    if raw.translate(None, _ALLOWED):  # what is left are control characters
        at = int(np.argmax(_CONTROL[np.frombuffer(raw, dtype=np.uint8)]))
        byte = raw[at]
        raise TextError(raw.count(b"\n", 0, at), at, f"control character {chr(byte)!r} (U+{byte:04X}) is not allowed")


def lines_of(raw: bytes, first: int, skip_to: int, comments: bytes) -> Lines:
    """Line table of a block (checked with check_controls before any
    separator was replaced)."""
    data = np.frombuffer(raw, dtype=np.uint8)
    newlines = np.flatnonzero(data == LF)
    ends = newlines if raw.endswith(b"\n") else np.append(newlines, len(data))
    starts = np.concatenate(([0], newlines + 1))[: len(ends)]
    # a line's first character other than a space or tab; most lines start with one
    lead = starts.copy()
    blank = starts >= ends
    first_char = np.where(blank, LF, data[np.minimum(starts, max(len(data) - 1, 0))]) if len(data) else starts
    indented = np.flatnonzero(~blank & ((first_char == SPACE) | (first_char == TAB)))
    if len(indented):
        filled = np.flatnonzero((data != SPACE) & (data != TAB) & (data != LF))
        k = np.searchsorted(filled, starts[indented])
        found = filled[np.minimum(k, max(len(filled) - 1, 0))] if len(filled) else ends[indented]
        inside = (k < len(filled)) & (found < ends[indented])
        lead[indented] = np.where(inside, found, ends[indented])
        blank[indented] = ~inside
    keep = ~blank & (np.arange(len(starts)) + first > skip_to)
    if comments and len(data):
        keep &= ~np.isin(data[np.minimum(lead, len(data) - 1)], np.frombuffer(comments, dtype=np.uint8))
    return Lines(raw, data, first, starts, ends, np.flatnonzero(keep))


# ---------------------------------------------------------------- splitting


@dataclass(frozen=True)
class Separator:
    """How a line splits into fields.

    None: runs of spaces, tabs and commas separate. A space or a tab: runs of
    it separate (leading and trailing ones are ignored). Anything else: every
    occurrence separates, and spaces and tabs around a field are dropped.
    """

    sep: Optional[str]

    @property
    def runs(self) -> bool:
        return self.sep is None or self.sep in (" ", "\t")

    @property
    def name(self) -> str:
        return {None: "whitespace or commas", " ": "spaces", "\t": "tabs", ",": "commas"}.get(
            self.sep, repr(self.sep))

    def prepare(self, raw: bytes) -> bytes:
        """The block with a separator of several bytes replaced by one byte."""
        if self.sep is not None and len(self.sep.encode()) > 1:
            return raw.replace(self.sep.encode(), bytes([UNIT]))
        return raw

    def byte(self) -> int:
        encoded = self.sep.encode() if self.sep is not None else b""
        return encoded[0] if len(encoded) == 1 else UNIT


def check_separator(sep: Optional[str]) -> Separator:
    if sep is None:
        return Separator(None)
    if not isinstance(sep, str) or sep == "":
        raise ValueError(f"sep must be a non-empty string or None, got {sep!r}")
    if any(c in sep for c in "\n\r") or _CONTROL[[b for b in sep.encode()]].any():
        raise ValueError(f"sep cannot hold line ends or control characters, got {sep!r}")
    if len(sep) > 1 and sep.strip(" \t") != sep:
        raise ValueError(f"a separator of several characters cannot start or end with a space or tab, got {sep!r}")
    return Separator(sep)


def split(lines: Lines, separator: Separator, fields: Sequence[int]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Byte ranges of the chosen fields on every data line: starts and ends of
    shape [len(fields), data lines], and each data line's field count."""
    data = lines.data
    line_starts, line_ends = lines.starts[lines.kept], lines.ends[lines.kept]
    if separator.runs:
        is_sep = np.zeros(256, dtype=bool)
        is_sep[LF] = True
        if separator.sep is None:
            is_sep[[SPACE, TAB, COMMA]] = True
        else:
            is_sep[ord(separator.sep)] = True
        sep = is_sep[data]
        word = ~sep
        begins = np.flatnonzero(word & np.concatenate(([True], sep[:-1])))
        finishes = np.flatnonzero(word & np.concatenate((sep[1:], [True]))) + 1
        first = np.searchsorted(begins, line_starts)
        count = np.searchsorted(begins, line_ends) - first
        starts = np.zeros((len(fields), len(first)), dtype=np.int64)
        ends = np.zeros_like(starts)
        for i, f in enumerate(fields):
            index = np.minimum(first + f, max(len(begins) - 1, 0))
            if len(begins):
                starts[i], ends[i] = begins[index], finishes[index]
        strip = {None: b"", " ": b"\t", "\t": b" "}[separator.sep]
    else:
        delims = np.flatnonzero(data == separator.byte())
        k = np.searchsorted(delims, line_starts)
        count = np.searchsorted(delims, line_ends) - k + 1
        starts = np.zeros((len(fields), len(k)), dtype=np.int64)
        ends = np.zeros_like(starts)
        last = max(len(delims) - 1, 0)
        for i, f in enumerate(fields):
            if f == 0:
                starts[i] = line_starts
            elif len(delims):
                starts[i] = delims[np.minimum(k + f - 1, last)] + 1
            inner = k + f < len(delims)
            stop = delims[np.minimum(k + f, last)] if len(delims) else line_ends
            ends[i] = np.where(inner & (stop < line_ends), stop, line_ends)
        strip = b" \t"
    short = count <= max(fields) if len(fields) else np.zeros(len(count), dtype=bool)
    if short.any():
        row = int(np.argmax(short))
        raise TextError(int(lines.kept[row]), int(line_ends[row]), f"{int(count[row])} fields")
    if strip:
        starts, ends = _strip(data, starts, ends, strip)
    return starts, ends, count


def _strip(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, chars: bytes) -> Tuple[np.ndarray, np.ndarray]:
    """Ranges without the given characters at either end."""
    drop = np.zeros(256, dtype=bool)
    drop[list(chars)] = True
    solid = np.flatnonzero(~drop[data])
    if len(solid) == 0:
        return starts, starts.copy()
    a = np.searchsorted(solid, starts)
    new_starts = np.where(a < len(solid), solid[np.minimum(a, len(solid) - 1)], ends)
    new_starts = np.minimum(new_starts, ends)
    b = np.searchsorted(solid, ends) - 1
    new_ends = np.where(b >= 0, solid[np.maximum(b, 0)] + 1, new_starts)
    new_ends = np.maximum(np.minimum(new_ends, ends), new_starts)
    return new_starts, new_ends


def line_fields(raw: bytes, separator: Separator) -> List[str]:
    """Every field of one line, split like data lines."""
    lines = lines_of(raw.rstrip(b"\n"), 1, 0, b"")
    if len(lines.kept) == 0:
        return []
    count = int(split(lines, separator, [0])[2][0])
    starts, ends, _ = split(lines, separator, list(range(count)))
    return [raw[int(s) : int(e)].decode("utf-8", errors="replace") for s, e in zip(starts[:, 0], ends[:, 0])]


# ---------------------------------------------------------------- numbers


def _count(positions: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> np.ndarray:
    return np.searchsorted(positions, ends) - np.searchsorted(positions, starts)


class Classes:
    """Byte classes of a buffer for the number rule, computed once and
    shared by every column of a block."""

    def __init__(self, data: np.ndarray) -> None:
        self.classes = _CLASS[data]
        self.other = np.zeros(len(data) + 1, dtype=np.int32)
        np.cumsum(self.classes == _OTHER, dtype=np.int32, out=self.other[1:])
        self.signs = np.flatnonzero(self.classes == _SIGN)
        self.dots = np.flatnonzero(self.classes == _DOT)
        self.exps = np.flatnonzero(self.classes == _EXP)


def _plain_integers(data: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The ranges of the form [+-]digits with at most 19 digits, read a
    position at a time from the right: the mask, magnitudes (uint64) and
    signs."""
    n = len(starts)
    magnitude = np.zeros(n, dtype=np.uint64)
    if n == 0 or len(data) == 0:
        return np.zeros(n, dtype=bool), magnitude, np.zeros(n, dtype=bool)
    lengths = ends - starts
    lead = data[np.minimum(starts, len(data) - 1)]
    negative = (lead == 45) & (lengths > 0)
    signed = negative | ((lead == 43) & (lengths > 0))
    digits = lengths - signed
    plain = (digits >= 1) & (digits <= 19)
    width = int(lengths[plain].max()) if plain.any() else 0
    last = ends - 1
    for k in range(width):
        inside = k < digits  # digit positions only: the sign stays out
        d = data[np.where(inside, last - k, 0)] - np.uint8(48)  # wraps below '0'
        is_digit = d < 10
        plain &= ~inside | is_digit
        magnitude += np.where(inside & is_digit, d, 0).astype(np.uint64) * np.uint64(10**k)
    magnitude[~plain] = 0
    return plain, magnitude, negative


def classify(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, classes: Optional[Classes] = None) -> np.ndarray:
    """The kind of each range: NOT_NUMBER, INTEGER, DECIMAL or EXPONENT."""
    kinds = np.zeros(len(starts), dtype=np.int8)
    if len(starts) == 0 or len(data) == 0:
        return kinds
    plain = _plain_integers(data, starts, ends)[0]
    kinds[plain] = INTEGER
    rest = np.flatnonzero(~plain)
    if len(rest):
        kinds[rest] = _classify(data, starts[rest], ends[rest], classes)
    return kinds


def _classify(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, classes: Optional[Classes] = None) -> np.ndarray:
    """classify by the whole rule (byte classes counted over the ranges)."""
    kinds = np.zeros(len(starts), dtype=np.int8)
    if classes is None:  # byte classes of the stretch the ranges cover
        lo, hi = int(starts.min()), int(ends.max())
        if hi <= lo:
            return kinds  # only empty ranges
        classes, starts, ends = Classes(data[lo:hi]), starts - lo, ends - lo
    c = classes
    length = ends - starts
    ok = (length > 0) & (c.other[ends] == c.other[starts])
    n_exp = _count(c.exps, starts, ends)
    ok &= n_exp <= 1
    has_exp = n_exp == 1
    mark = ends
    if len(c.exps):
        mark = np.where(has_exp, c.exps[np.minimum(np.searchsorted(c.exps, starts), len(c.exps) - 1)], ends)
    last = len(c.classes) - 1
    lead_sign = (length > 0) & (c.classes[np.minimum(starts, last)] == _SIGN)
    mant_signs = _count(c.signs, starts, mark)
    mant_dots = _count(c.dots, starts, mark)
    ok &= (mant_signs == 0) | ((mant_signs == 1) & lead_sign)
    ok &= mant_dots <= 1
    ok &= (mark - starts) - mant_signs - mant_dots >= 1
    if has_exp.any():  # after the mark: an optional sign right after it, then digits
        exp_start = np.minimum(mark + 1, ends)
        exp_signs = _count(c.signs, exp_start, ends)
        exp_sign_first = (exp_start < ends) & (c.classes[np.minimum(exp_start, last)] == _SIGN)
        exp_ok = (_count(c.dots, exp_start, ends) == 0) & ((exp_signs == 0) | ((exp_signs == 1) & exp_sign_first))
        exp_ok &= (ends - exp_start) - exp_signs >= 1
        ok &= ~has_exp | exp_ok
    kinds[ok] = np.where(has_exp[ok], EXPONENT, np.where(mant_dots[ok] > 0, DECIMAL, INTEGER))
    return kinds


def all_integers(data: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> bool:
    """Whether every range is an integer; stops at the first that is not."""
    if len(starts) and classify(data, starts[:1], ends[:1])[0] != INTEGER:
        return False  # text ids show on the first line, mostly
    plain = _plain_integers(data, starts, ends)[0]
    rest = np.flatnonzero(~plain)
    return len(rest) == 0 or bool((classify(data, starts[rest], ends[rest]) == INTEGER).all())


def is_number(text: str) -> bool:
    raw = text.encode("utf-8", errors="replace")
    data = np.frombuffer(raw, dtype=np.uint8)
    return bool(classify(data, np.array([0]), np.array([len(raw)]))[0] != NOT_NUMBER)


def _digits_end(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, kinds: np.ndarray) -> np.ndarray:
    """End of the integer part: the dot or the exponent mark, else the end."""
    stop = ends.copy()
    mixed = kinds != INTEGER
    if mixed.any():
        for value in (46, 69, 101):  # a dot or an exponent mark ends the integer part
            positions = np.flatnonzero(data == value)
            if len(positions):
                at = np.searchsorted(positions, starts[mixed])
                found = positions[np.minimum(at, len(positions) - 1)]
                inside = (at < len(positions)) & (found < stop[mixed])
                stop[np.flatnonzero(mixed)[inside]] = found[inside]
    return stop


def integer_parts(data: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                  kinds: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The integer part of each number (truncated toward zero) as int64, and
    whether it fits in int64. Ranges must be numbers."""
    neg = data[starts] == 45
    digits_start = starts + (neg | (data[starts] == 43))
    digits_end = _digits_end(data, starts, ends, kinds)
    plain, value, _ = _plain_integers(data, digits_start, digits_end)
    fits = np.ones(len(starts), dtype=bool)
    raw = b""
    for i in np.flatnonzero(~plain).tolist():  # no digits (".5"), or more than 19: leading zeros may make it fit
        raw = raw or data.tobytes()
        significant = raw[int(digits_start[i]) : int(digits_end[i])].lstrip(b"0")
        if len(significant) > 19:
            fits[i] = False
        else:
            value[i] = np.uint64(int(significant or b"0"))
    limit = np.where(neg, np.uint64(2**63), np.uint64(INT64_MAX))
    fits &= value <= limit
    value[~fits] = 0
    result = np.where(neg, np.uint64(0) - value, value).view(np.int64)
    return result, fits


def big_integers(data: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> List[int]:
    """Integers of any size (for ids that do not fit in int64)."""
    raw = data.tobytes()
    return [int(raw[int(s) : int(e)]) for s, e in zip(starts.tolist(), ends.tolist())]


def scaled_times(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, scale: float,
                 classes: Optional[Classes] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Timestamps: each number times ``scale``, truncated toward zero to int64,
    exactly (decimal arithmetic for fractions, exponents and fractional
    scales). Returns values, the mask of numbers and the mask of values that fit."""
    kinds = classify(data, starts, ends, classes)
    numbers = kinds != NOT_NUMBER
    values = np.zeros(len(starts), dtype=np.int64)
    fits = np.zeros(len(starts), dtype=bool)
    factor = Decimal(repr(float(scale)))
    whole = factor == factor.to_integral_value()
    simple = numbers & ((kinds == INTEGER) | ((kinds == DECIMAL) & (factor == 1))) if whole else np.zeros_like(numbers)
    if simple.any():
        index = np.flatnonzero(simple)
        parts, ok = integer_parts(data, starts[index], ends[index], kinds[index])
        m = int(factor)
        if m > INT64_MAX:
            ok &= parts == 0
        elif m != 1:
            ok &= (parts <= INT64_MAX // m) & (parts >= -((2**63) // m))
            parts = np.where(ok, parts, 0) * np.int64(m)
        values[index], fits[index] = parts, ok
    rest = np.flatnonzero(numbers & ~simple)
    if len(rest):
        raw = data.tobytes()
        for i in rest.tolist():
            number = Decimal(raw[int(starts[i]) : int(ends[i])].decode("ascii"))
            if number.is_zero() or number.adjusted() + factor.adjusted() <= 20:
                # exact product: enough digits for both factors, any exponent
                digits = len(number.as_tuple().digits) + len(factor.as_tuple().digits)
                context = Context(prec=digits, Emax=MAX_EMAX, Emin=MIN_EMIN)
                v = int(number if factor == 1 else context.multiply(number, factor))  # truncates toward zero
                if -(2**63) <= v <= INT64_MAX:
                    values[i], fits[i] = v, True
    return values, numbers, fits


def floats(data: np.ndarray, starts: np.ndarray, ends: np.ndarray,
           classes: Optional[Classes] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Numbers as float32: values, the mask of numbers, the mask of finite values."""
    kinds = classify(data, starts, ends, classes)
    numbers = kinds != NOT_NUMBER
    values = np.zeros(len(starts), dtype=np.float64)
    index = np.flatnonzero(numbers)
    lengths = ends[index] - starts[index]
    narrow = index[lengths <= 64]
    if len(narrow):
        width = int((ends[narrow] - starts[narrow]).max())
        values[narrow] = gather(data, starts[narrow], ends[narrow], width).astype(np.float64)
    wide = index[lengths > 64]
    if len(wide):
        raw = data.tobytes()
        for i in wide.tolist():
            try:
                values[i] = float(raw[int(starts[i]) : int(ends[i])])
            except (OverflowError, ValueError):
                values[i] = np.inf
    with np.errstate(over="ignore", invalid="ignore"):
        single = values.astype(np.float32)
    return single, numbers, numbers & np.isfinite(single)


def texts(data: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> np.ndarray:
    """Ranges as bytes: a fixed-width array while that stays within a few
    times the text's size, else an object array."""
    lengths = ends - starts
    total = int(lengths.sum())
    width = int(lengths.max()) if len(lengths) else 1
    if width * len(lengths) <= 4 * total + (1 << 20):
        return gather(data, starts, ends, max(width, 1))
    raw = data.tobytes()
    out = np.empty(len(starts), dtype=object)
    out[:] = [raw[s:e] for s, e in zip(starts.tolist(), ends.tolist())]
    return out


def gather(data: np.ndarray, starts: np.ndarray, ends: np.ndarray, width: int) -> np.ndarray:
    """Ranges as a fixed-width bytes array, filled a character position at a time."""
    out = np.zeros((len(starts), width), dtype=np.uint8)
    if len(starts) and len(data):
        lengths = ends - starts
        last = len(data) - 1
        for k in range(width):
            out[:, k] = np.where(k < lengths, data[np.minimum(starts + k, last)], 0)
    return out.view(f"S{width}").reshape(-1)
