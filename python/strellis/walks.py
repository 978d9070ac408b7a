"""Walks without padding: token sequences in original node ids, for gensim's
Word2Vec and the like."""

from __future__ import annotations

from typing import Any, List, Literal, Mapping, NamedTuple, Optional, Tuple, Union, overload

import numpy as np


def _flat(
    walks: Mapping[str, Any], node_ids: Optional[np.ndarray], min_length: int
) -> Tuple[np.ndarray, np.ndarray]:
    if min_length < 0:
        raise ValueError(f"min_length must be non-negative, got {min_length}")
    nodes = np.asarray(walks["nodes"])
    lens = np.asarray(walks["walk_lens"], dtype=np.int64)
    if nodes.ndim != 2 or len(lens) != len(nodes):
        raise ValueError("walks must hold 'nodes' [num_walks, max_walk_len] and 'walk_lens' [num_walks]")
    keep = lens >= max(min_length, 1)
    nodes, lens = nodes[keep], lens[keep]
    filled = np.arange(nodes.shape[1])[None, :] < lens[:, None]  # a walk's nodes lead its row
    flat = nodes[filled]
    if node_ids is not None:
        flat = np.asarray(node_ids)[flat]
    offsets = np.zeros(len(lens) + 1, dtype=np.int64)
    np.cumsum(lens, out=offsets[1:])
    return flat, offsets


@overload
def walk_sequences(
    walks: Mapping[str, Any],
    node_ids: Optional[np.ndarray] = ...,
    *,
    min_length: int = ...,
    flat: Literal[False] = ...,
) -> List[np.ndarray]: ...


@overload
def walk_sequences(
    walks: Mapping[str, Any],
    node_ids: Optional[np.ndarray] = ...,
    *,
    min_length: int = ...,
    flat: Literal[True],
) -> Tuple[np.ndarray, np.ndarray]: ...


def walk_sequences(
    walks: Mapping[str, Any],
    node_ids: Optional[np.ndarray] = None,
    *,
    min_length: int = 1,
    flat: bool = False,
) -> Union[List[np.ndarray], Tuple[np.ndarray, np.ndarray]]:
    """The walks of a walk dictionary without their padding.

    Each walk is its first ``walk_lens[i]`` nodes, earliest first; walks with
    fewer than ``min_length`` nodes (and empty ones) are dropped. With
    ``node_ids`` (``EdgeList.node_ids``) dense ids become original ids.
    Returns a list of arrays, or with ``flat=True`` ``(tokens, offsets)``:
    walk ``i`` is ``tokens[offsets[i]:offsets[i + 1]]``.
    """
    tokens, offsets = _flat(walks, node_ids, min_length)
    if flat:
        return tokens, offsets
    return np.split(tokens, offsets[1:-1]) if len(offsets) > 1 else []


def walk_sentences(
    walks: Mapping[str, Any], node_ids: Optional[np.ndarray] = None, *, min_length: int = 2
) -> List[List[str]]:
    """Walks as lists of string tokens (original ids when ``node_ids`` is
    given), ready for ``gensim.models.Word2Vec(sentences=...)``. Walks of a
    single node carry no context and are dropped by default."""
    tokens, offsets = _flat(walks, node_ids, min_length)
    words: List[str] = tokens.astype(str).tolist()
    bounds = offsets.tolist()
    return [words[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


class WalkSummary(NamedTuple):
    """Counts of a walk dictionary: ``walks`` rows, of which ``with_hops``
    took at least one edge and ``without_hops`` did not (their start node had
    no usable edge: the row is padding, or only the start node);
    ``mean_length`` is the mean number of nodes of the walks with hops."""

    walks: int
    with_hops: int
    without_hops: int
    mean_length: float


def walk_summary(walks: Mapping[str, Any]) -> WalkSummary:
    """How many walks a walk dictionary holds, how many took no edge, and the
    mean length of the others."""
    lens = np.asarray(walks["walk_lens"], dtype=np.int64)
    real = lens[lens >= 2]
    mean = float(real.mean()) if len(real) else 0.0
    return WalkSummary(len(lens), len(real), len(lens) - len(real), mean)
