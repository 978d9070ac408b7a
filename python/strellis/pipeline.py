"""From an edge list to walks and embeddings: stream the edges into an engine
in time-ordered batches, request walks after each batch, train Word2Vec."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple

import numpy as np

from _strellis import Strellis

from .io import EdgeList
from .types import DirectionName, KernelModeName, PickerName
from .walks import walk_sentences

RequestKind = Literal["all", "last-batch", "global", "nodes"]
REQUESTS: Tuple[str, ...] = ("all", "last-batch", "global", "nodes")


def batch_bounds(timestamps: np.ndarray, batches: int = 1, batch_size: Optional[int] = None) -> np.ndarray:
    """Cut points over time-sorted timestamps: ``batch_size`` edges each, or
    ``batches`` equal slices of the time span (slices may be empty)."""
    n = len(timestamps)
    if batch_size is not None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        return np.append(np.arange(0, n, batch_size), n)
    if batches < 1:
        raise ValueError(f"batches must be at least 1, got {batches}")
    if n == 0:
        return np.zeros(batches + 1, dtype=np.int64)
    t0, t1 = int(timestamps[0]), int(timestamps[-1])
    cuts = [t0 + ((t1 - t0) * b) // batches for b in range(1, batches)]
    inner = np.searchsorted(timestamps, np.asarray(cuts, dtype=np.int64), side="left")
    return np.concatenate(([0], inner, [n])).astype(np.int64)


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
    max_walk_len: int = 10,
    num_walks_per_node: int = 1,
    num_walks_total: int = 0,
    walk_bias: PickerName = "Uniform",
    direction: DirectionName = "Forward",
    start_bias: PickerName = "Uniform",
    kernel_mode: KernelModeName = "NodeGrouped",
    seed: int = 0,
    shuffle_walks: bool = True,
    padding_value: int = -1,
    progress: Optional[bool] = None,
) -> Dict[str, Any]:
    """Feed ``edges`` in time order, in batches, into a new engine with a
    sliding ``window`` (-1 keeps everything) and request walks after every
    batch: from every active node (``"all"``), from the batch's nodes
    (``"last-batch"``), ``num_walks_total`` from start edges sampled over the
    window (``"global"``) or one per entry of ``start_nodes``, given as
    original ids (``"nodes"``).

    Returns the walk dictionary of all batches together (dense ids, padded)
    plus ``"batch"`` (int32, the batch of each walk) and ``"node_ids"`` (the
    original id of each dense id, or None). A seed other than 0 makes every
    batch's walks reproducible (batch b uses seed + b).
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
    bounds = batch_bounds(timestamps, batches, batch_size)

    engine = Strellis(directed, use_gpu, window, enable_node2vec, node2vec_p, node2vec_q, timescale_bound)
    options: Dict[str, Any] = dict(
        max_walk_len=max_walk_len,
        walk_bias=walk_bias,
        direction=direction,
        start_bias=start_bias,
        kernel_mode=kernel_mode,
        shuffle_walks=shuffle_walks,
        padding_value=padding_value,
    )
    parts: List[Dict[str, Any]] = []
    batch_of: List[np.ndarray] = []
    bar = _bar(len(bounds) - 1, "walks", progress)
    try:
        for b, (lo, hi) in enumerate(zip(bounds[:-1].tolist(), bounds[1:].tolist())):
            if bar is not None:
                bar.update(1)
            if hi == lo:
                continue
            engine.add_edges(
                sources[lo:hi], targets[lo:hi], timestamps[lo:hi], None if features is None else features[lo:hi]
            )
            batch_seed = seed + b if seed else 0
            if request == "all":
                walks = engine.get_walks(num_walks_per_node=num_walks_per_node, seed=batch_seed, **options)
            elif request == "last-batch":
                walks = engine.get_walks_for_last_batch(
                    num_walks_per_node=num_walks_per_node, seed=batch_seed, **options
                )
            elif request == "global":
                walks = engine.get_walks_global(num_walks_total, seed=batch_seed, **options)
            else:
                walks = engine.get_walks_for_nodes(starts, seed=batch_seed, **options)
            if len(walks["walk_lens"]):
                parts.append(dict(walks))
                batch_of.append(np.full(len(walks["walk_lens"]), b, dtype=np.int32))
    finally:
        if bar is not None:
            bar.close()
    return _concatenate(parts, batch_of, max_walk_len, edges)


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
            "node_ids": edges.node_ids,
        }
    features = [p["edge_features"] for p in parts]
    return {
        "nodes": np.concatenate([p["nodes"] for p in parts]),
        "timestamps": np.concatenate([p["timestamps"] for p in parts]),
        "walk_lens": np.concatenate([p["walk_lens"] for p in parts]),
        "edge_features": None if any(f is None for f in features) else np.concatenate(features),
        "batch": np.concatenate(batch_of),
        "node_ids": edges.node_ids,
    }


def train_word2vec(
    walks: Dict[str, Any],
    *,
    dimensions: int = 128,
    context: int = 10,
    epochs: int = 1,
    negative: int = 5,
    min_length: int = 2,
    workers: int = 1,
    seed: int = 1,
    progress: Optional[bool] = None,
) -> Any:
    """Skip-gram Word2Vec (gensim) over the walks, keyed by original ids as
    strings; returns gensim's KeyedVectors. Needs the ``embed`` extra."""
    from gensim.models import Word2Vec
    from gensim.models.callbacks import CallbackAny2Vec

    class EpochBar(CallbackAny2Vec):  # type: ignore[misc]
        def on_epoch_end(self, model: Any) -> None:
            bar.update(1)

    sentences = walk_sentences(walks, walks.get("node_ids"), min_length=min_length)
    if not sentences:
        raise ValueError(f"no walk has {min_length} or more nodes to learn from")
    bar = _bar(epochs, "word2vec epochs", progress)
    model = Word2Vec(
        callbacks=[] if bar is None else [EpochBar()],
        sentences=sentences,
        vector_size=dimensions,
        window=context,
        min_count=1,
        sg=1,
        negative=negative,
        epochs=epochs,
        workers=workers,
        seed=seed,
    )
    if bar is not None:
        bar.close()
    return model.wv

