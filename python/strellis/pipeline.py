"""From an edge list to walks and embeddings: stream the edges into an engine
in time-ordered batches, request walks after each batch, train Word2Vec."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Mapping, Optional, Sequence, Tuple

import numpy as np

from _strellis import Strellis

from .io import EdgeList
from .types import DirectionName, KernelModeName, PickerName
from .walks import walk_sentences

RequestKind = Literal["all", "last-batch", "global", "nodes"]
REQUESTS: Tuple[str, ...] = ("all", "last-batch", "global", "nodes")

# Defaults shared by stream_walks, train_word2vec and the command line.
MAX_WALK_LEN = 40
WALKS_PER_NODE = 10
VECTOR_SIZE = 128
WINDOW = 10
# Word2Vec passes: enough for about this many tokens in all, within these bounds.
# One pass leaves the vectors of a small graph nearly parallel; large graphs
# learn enough from a few passes, each of which costs much more.
EPOCH_TOKENS = 10_000_000
MIN_EPOCHS, MAX_EPOCHS = 5, 50
NEGATIVE = 5
MIN_COUNT = 1
MIN_LENGTH = 2
_SEEDS = 2**64 - 1  # seeds 1..2**64-1; 0 draws a fresh one


def batch_seed(seed: int, batch: int) -> int:
    """The seed of batch ``batch``: ``seed + batch``, wrapping from
    2**64 - 1 to 1 (0 stays 0: a fresh seed per batch)."""
    if seed == 0:
        return 0
    return (seed - 1 + batch) % _SEEDS + 1


def batch_bounds(timestamps: np.ndarray, batches: int = 1, batch_size: Optional[int] = None) -> np.ndarray:
    """Cut points over time-sorted timestamps: ``batch_size`` edges each, or
    ``batches`` equal slices of the time span (slices may be empty)."""
    n = len(timestamps)
    if batch_size is not None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        return np.append(np.arange(0, n, batch_size, dtype=np.int64), n)
    if batches < 1:
        raise ValueError(f"batches must be at least 1, got {batches}")
    if n == 0:
        return np.zeros(batches + 1, dtype=np.int64)
    t0, t1 = int(timestamps[0]), int(timestamps[-1])
    inner = np.zeros(batches - 1, dtype=np.int64)
    step = 1 << 20  # cut points a slice at a time: many batches need no more memory than their bounds
    for a in range(1, batches, step):
        b = np.arange(a, min(a + step, batches), dtype=object)
        cuts = np.asarray(t0 + ((t1 - t0) * b) // batches, dtype=np.int64)  # exact: Python integers
        inner[a - 1 : a - 1 + len(b)] = np.searchsorted(timestamps, cuts, side="left")
    return np.concatenate(([0], inner, [n])).astype(np.int64)


def batch_slices(timestamps: np.ndarray, batches: int = 1,
                 batch_size: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
    """The non-empty batches of :func:`batch_bounds`: their cut points
    (``len(numbers) + 1`` entries) and their batch numbers, computed per
    edge, so that a huge ``batches`` costs nothing."""
    n = len(timestamps)
    if batch_size is not None or n == 0 or batches == 1:
        bounds = batch_bounds(timestamps, batches if n else 1, batch_size)
        return bounds, np.arange(len(bounds) - 1, dtype=np.int64) if n else np.zeros(0, dtype=np.int64)
    if batches < 1:
        raise ValueError(f"batches must be at least 1, got {batches}")
    t0, span = int(timestamps[0]), int(timestamps[-1]) - int(timestamps[0])
    if span == 0:
        return np.array([0, n], dtype=np.int64), np.array([batches - 1], dtype=np.int64)
    times, first = np.unique(timestamps, return_index=True)
    # the batch of time t: the number of cuts t0 + (span * b) // batches (b = 1..batches-1) at or below t
    if batches * (span + 1) < 2**63:
        d = times.astype(np.int64) - t0
        number = np.minimum(batches - 1, (batches * (d + 1) - 1) // span)
    else:  # exact in Python integers
        d = times.astype(object) - t0
        number = np.minimum(batches - 1, (batches * (d + 1) - 1) // span).astype(np.int64)
    change = np.flatnonzero(np.diff(number)) + 1
    starts = first[np.concatenate(([0], change))]
    return np.append(starts, n).astype(np.int64), np.asarray(number[np.concatenate(([0], change))], dtype=np.int64)


def _bar(total: int, desc: str, progress: Optional[bool]) -> Any:
    if progress is False or total <= 1:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    # None: shown only on a terminal
    return tqdm(total=total, desc=desc, leave=False, disable=None if progress is None else False)


def stream_walks(
    edges: EdgeList,
    *,
    directed: bool = True,
    use_gpu: bool = False,
    window: int = -1,
    enable_node2vec: bool = False,
    node2vec_p: float = 1.0,
    node2vec_q: float = 1.0,
    timescale_bound: float = 1.0,
    request: RequestKind = "all",
    batches: int = 1,
    batch_size: Optional[int] = None,
    start_nodes: Optional[Sequence[Any]] = None,
    max_walk_len: int = MAX_WALK_LEN,
    num_walks_per_node: int = WALKS_PER_NODE,
    num_walks_total: int = 0,
    walk_bias: PickerName = "Uniform",
    direction: DirectionName = "Forward",
    start_bias: PickerName = "Uniform",
    kernel_mode: KernelModeName = "NodeGrouped",
    seed: int = 0,
    shuffle_walks: bool = True,
    padding_value: int = -1,
    progress: Optional[bool] = None,
    both_directions: bool = False,
) -> Dict[str, Any]:
    """Feed ``edges`` in time order, in batches, into a new engine with a
    sliding ``window`` (-1 keeps everything) and request walks after every
    batch: from every active node (``"all"``), from the batch's nodes
    (``"last-batch"``), ``num_walks_total`` from start edges sampled over the
    window (``"global"``) or one per entry of ``start_nodes``, given as
    original ids (``"nodes"``). ``both_directions`` adds the same request
    walking the other way in time (every node with an edge then starts a
    walk with at least one hop).

    Returns the walk dictionary of all batches together (dense ids, padded)
    plus ``"batch"`` (int32, the batch of each walk), ``"start"`` (int32, the
    dense id of each walk's start node, -1 where a global walk found no
    edge) and ``"node_ids"`` (the original id of each dense id, or None). Rows
    whose ``walk_lens`` is 0 or 1 are start nodes without a usable edge
    (:func:`strellis.walk_summary` counts them). A seed other than 0 makes
    every batch's walks reproducible (batch b uses seed + b, wrapping from
    2**64 - 1 to 1).
    """
    if request not in REQUESTS:
        raise ValueError(f"request must be one of {', '.join(REQUESTS)}, got {request!r}")
    if request == "nodes":
        if start_nodes is None or len(start_nodes) == 0:
            raise ValueError("request 'nodes' needs start nodes")
        starts = edges.dense_ids(start_nodes)
    if request == "global" and num_walks_total < 1:
        raise ValueError("request 'global' needs num_walks_total of at least 1")
    order = np.argsort(edges.timestamps, kind="stable")
    sources = np.ascontiguousarray(edges.sources[order])
    targets = np.ascontiguousarray(edges.targets[order])
    timestamps = np.ascontiguousarray(edges.timestamps[order])
    features = None if edges.features is None else np.ascontiguousarray(edges.features[order])
    bounds, numbers = batch_slices(timestamps, batches, batch_size)

    engine = Strellis(directed, use_gpu, window, enable_node2vec, node2vec_p, node2vec_q, timescale_bound)
    options: Dict[str, Any] = dict(
        max_walk_len=max_walk_len,
        walk_bias=walk_bias,
        start_bias=start_bias,
        kernel_mode=kernel_mode,
        shuffle_walks=False,  # rows in start order; shuffled below together with their start nodes
        padding_value=padding_value,
    )
    directions: List[DirectionName] = [direction]
    if both_directions:
        directions.append("Forward" if direction.startswith("Backward") else "Backward")
    parts: List[Dict[str, Any]] = []
    batch_of: List[np.ndarray] = []
    bar = _bar(len(bounds) - 1, "walks", progress)
    try:
        for b, lo, hi in zip(numbers.tolist(), bounds[:-1].tolist(), bounds[1:].tolist()):
            if bar is not None:
                bar.update(1)
            if hi == lo:
                continue
            engine.add_edges(
                sources[lo:hi], targets[lo:hi], timestamps[lo:hi], None if features is None else features[lo:hi]
            )
            seed_b = batch_seed(seed, b)
            for way in directions:
                if request == "all":
                    walks = engine.get_walks(num_walks_per_node=num_walks_per_node, seed=seed_b, direction=way,
                                             **options)
                    first = np.repeat(engine.get_node_ids(), num_walks_per_node)
                elif request == "last-batch":
                    walks = engine.get_walks_for_last_batch(num_walks_per_node=num_walks_per_node, seed=seed_b,
                                                            direction=way, **options)
                    first = np.repeat(_last_batch_starts(engine, way), num_walks_per_node)
                elif request == "global":
                    walks = engine.get_walks_global(num_walks_total, seed=seed_b, direction=way, **options)
                    first = _first_nodes(walks, way)
                else:
                    walks = engine.get_walks_for_nodes(starts, seed=seed_b, direction=way, **options)
                    first = starts
                n = len(walks["walk_lens"])
                if n == 0:
                    continue
                part: Dict[str, Any] = dict(walks)
                part["start"] = np.asarray(first, dtype=np.int32)
                if shuffle_walks:
                    rng = np.random.default_rng(None if seed_b == 0 else [seed_b, len(parts)])
                    perm = rng.permutation(n)
                    part = {k: None if v is None else v[perm] for k, v in part.items()}
                parts.append(part)
                batch_of.append(np.full(n, b, dtype=np.int32))
    finally:
        if bar is not None:
            bar.close()
    return _concatenate(parts, batch_of, max_walk_len, edges)


def _last_batch_starts(engine: Strellis, direction: DirectionName) -> np.ndarray:
    """The start order of get_walks_for_last_batch (before repetition)."""
    if engine.is_directed:
        return engine.last_batch_targets if direction.startswith("Backward") else engine.last_batch_sources
    return np.union1d(engine.last_batch_sources, engine.last_batch_targets)


def _first_nodes(walks: Mapping[str, Any], direction: DirectionName) -> np.ndarray:
    """Each walk's start node read from the walk: rows read forward in time,
    so a backward walk starts at its last node."""
    nodes, lens = walks["nodes"], walks["walk_lens"]
    at = np.maximum(lens - 1, 0) if direction.startswith("Backward") else np.zeros(len(lens), dtype=np.int64)
    first = nodes[np.arange(len(lens)), at] if nodes.shape[1] else np.zeros(len(lens), dtype=np.int32)
    return np.where(lens > 0, first, -1)


def _concatenate(
    parts: List[Dict[str, Any]], batch_of: List[np.ndarray], max_walk_len: int, edges: EdgeList
) -> Dict[str, Any]:
    width = max(max_walk_len, 0)
    if not parts:
        dim = 0 if edges.features is None else edges.features.shape[1]
        return {
            "nodes": np.zeros((0, width), dtype=np.int32),
            "timestamps": np.zeros((0, width), dtype=np.int64),
            "walk_lens": np.zeros(0, dtype=np.int64),
            "edge_features": None if dim == 0 else np.zeros((0, max(width - 1, 0), dim), dtype=np.float32),
            "batch": np.zeros(0, dtype=np.int32),
            "start": np.zeros(0, dtype=np.int32),
            "node_ids": edges.node_ids,
        }
    features = [p["edge_features"] for p in parts]
    return {
        "nodes": np.concatenate([p["nodes"] for p in parts]),
        "timestamps": np.concatenate([p["timestamps"] for p in parts]),
        "walk_lens": np.concatenate([p["walk_lens"] for p in parts]),
        "edge_features": None if any(f is None for f in features) else np.concatenate(features),
        "batch": np.concatenate(batch_of),
        "start": np.concatenate([p["start"] for p in parts]),
        "node_ids": edges.node_ids,
    }


def train_word2vec(
    walks: Dict[str, Any],
    *,
    vector_size: int = VECTOR_SIZE,
    window: int = WINDOW,
    min_count: int = MIN_COUNT,
    epochs: Optional[int] = None,
    negative: int = NEGATIVE,
    min_length: int = MIN_LENGTH,
    workers: int = 1,
    seed: int = 1,
    progress: Optional[bool] = None,
    dimensions: Optional[int] = None,
    context: Optional[int] = None,
) -> Any:
    """Skip-gram Word2Vec (gensim) over the walks, keyed by original ids as
    strings; returns gensim's KeyedVectors. ``vector_size``, ``window``,
    ``min_count``, ``epochs`` and ``negative`` are gensim's; ``epochs=None``
    takes :func:`auto_epochs` of the corpus (more passes over small
    graphs, whose vectors stay nearly parallel after a few); ``dimensions``
    and ``context`` are older names of ``vector_size`` and ``window``. Walks
    shorter than ``min_length`` nodes are left out. Needs the ``embed``
    extra."""
    from gensim.models import Word2Vec
    from gensim.models.callbacks import CallbackAny2Vec

    if dimensions is not None:
        vector_size = dimensions
    if context is not None:
        window = context

    class EpochBar(CallbackAny2Vec):  # type: ignore[misc]
        def on_epoch_end(self, model: Any) -> None:
            bar.update(1)

    sentences = walk_sentences(walks, walks.get("node_ids"), min_length=min_length)
    if not sentences:
        raise ValueError(f"no walk has {min_length} or more nodes to learn from")
    if epochs is None:
        epochs = auto_epochs(corpus_tokens(walks, min_length))
    bar = _bar(epochs, "word2vec epochs", progress)
    model = Word2Vec(
        callbacks=[] if bar is None else [EpochBar()],
        sentences=sentences,
        vector_size=vector_size,
        window=window,
        min_count=min_count,
        sg=1,
        negative=negative,
        epochs=epochs,
        workers=workers,
        seed=seed % 2**32,  # gensim's generator takes 32 bits
    )
    if bar is not None:
        bar.close()
    return model.wv


def auto_epochs(tokens: int) -> int:
    """Word2Vec epochs for a corpus of ``tokens`` tokens: about ten million
    tokens in all, at least 5 passes and at most 50."""
    return max(MIN_EPOCHS, min(MAX_EPOCHS, -(-EPOCH_TOKENS // max(int(tokens), 1))))


def corpus_tokens(walks: Mapping[str, Any], min_length: int = MIN_LENGTH) -> int:
    """The tokens Word2Vec learns from: the nodes of walks of at least
    ``min_length`` nodes."""
    lens = np.asarray(walks["walk_lens"], dtype=np.int64)
    return int(lens[lens >= max(min_length, 1)].sum())


def mean_cosine(vectors: np.ndarray, pairs: int = 2000, seed: int = 0) -> float:
    """Mean cosine similarity of random pairs of distinct rows: near 1 when
    the vectors are nearly parallel (too little training)."""
    n = len(vectors)
    if n < 2:
        return 0.0
    rng = np.random.default_rng(seed)
    a = rng.integers(0, n, pairs)
    b = (a + rng.integers(1, n, pairs)) % n
    norms = np.linalg.norm(vectors, axis=1)
    norms[norms == 0] = 1.0
    unit = vectors / norms[:, None]
    return float(np.mean(np.sum(unit[a] * unit[b], axis=1)))
