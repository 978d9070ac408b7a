"""Streaming demo: replay a temporal edge list into a sliding window in batches
and sample walks after every batch.

Used by ``python -m strellis demo``; the functions here are usable on their own.
"""

from __future__ import annotations

import sys
import time
from typing import Any, Callable, Dict, Optional, TextIO, Tuple

import numpy as np

from _strellis import Strellis

from .io import EdgeListError, _Naming, _read_edges
from .types import WalkDict

__all__ = ["EdgeListError", "read_edge_list", "run_demo"]

def read_edge_list(path: str, time_column: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Read ``src dst t`` rows with :func:`strellis.read_edges`, keeping the
    node ids as they are (non-negative integers).

    The time is the third column, or the column a header names ``t``, ``ts``,
    ``time`` or ``timestamp``, or ``time_column`` (1-based) when given.
    Fractional timestamps are truncated toward zero. Returns ``(sources,
    targets, timestamps)`` in file order; raises EdgeListError naming the
    offending line.
    """
    if time_column is not None and time_column < 3:
        raise EdgeListError(f"the time column must be 3 or later, got {time_column}")
    time = None if time_column is None else time_column - 1
    edges = _read_edges(
        path, source=0, target=1, time=time, features=None, sep=None, header=None, comments="#%", time_scale=1.0,
        relabel=False, engine="auto", progress=None, naming=_Naming(1, "--time-column"),
    )
    return edges.sources, edges.targets, edges.timestamps


def _batch_bounds(timestamps: np.ndarray, num_batches: int) -> np.ndarray:
    """Cut points of equal time slices over sorted timestamps (num_batches + 1 entries)."""
    t0, t1 = int(timestamps[0]), int(timestamps[-1])
    span = t1 - t0
    cuts = [t0 + (span * b) // num_batches for b in range(1, num_batches)]
    inner = np.searchsorted(timestamps, np.asarray(cuts, dtype=np.int64), side="left")
    return np.concatenate(([0], inner, [len(timestamps)]))


def _rate(hops: int, seconds: float) -> str:
    return f"{hops / seconds:,.0f}" if seconds > 0 else "-"


def run_demo(
    sources: np.ndarray,
    targets: np.ndarray,
    timestamps: np.ndarray,
    *,
    title: str,
    num_batches: int = 25,
    walk_len: int = 20,
    seed: int = 42,
    use_gpu: bool = False,
    kernel_mode: str = "NodeGrouped",
    out: Optional[TextIO] = None,
) -> Dict[str, Any]:
    """Stream the edges in time order into a directed Strellis in ``num_batches``
    equal time slices, with a window of a fifth of the time span, sampling
    backward walks (into the window's history) from each batch's targets; then
    walk forward from every active node. ``use_gpu`` keeps the window on the
    GPU and walks there with ``kernel_mode``.

    Prints a row per batch and a summary to ``out`` (stdout by default) and
    returns the summary figures.
    """
    out = sys.stdout if out is None else out
    start = time.perf_counter()

    order = np.argsort(timestamps, kind="stable")
    sources = np.ascontiguousarray(sources[order], dtype=np.int32)
    targets = np.ascontiguousarray(targets[order], dtype=np.int32)
    timestamps = np.ascontiguousarray(timestamps[order], dtype=np.int64)
    n = len(timestamps)
    span = int(timestamps[-1] - timestamps[0]) if n else 0
    window = max(span // 5, 1)
    bounds = _batch_bounds(timestamps, num_batches) if n else np.zeros(num_batches + 1, dtype=np.int64)

    def say(text: str = "") -> None:
        print(text, file=out, flush=True)

    say(f"strellis demo: {title}" + (f" (GPU, {kernel_mode})" if use_gpu else ""))
    say(
        f"{n:,} edges over {span:,} time units; window {window:,}, {num_batches} batches, "
        f"backward walks of up to {walk_len} nodes from each batch's targets (ReservoirExponential)"
    )
    say()
    say(f"{'batch':>5} {'added':>9} {'in window':>10} {'active nodes':>13} {'walks':>8} {'hops/s':>12}")

    g = Strellis(is_directed=True, use_gpu=use_gpu, max_time_capacity=window)
    total_walks = total_hops = total_nodes = 0
    walk_seconds = 0.0

    def walk(request: Callable[..., WalkDict], **kwargs: Any) -> Tuple[int, int, float]:
        nonlocal total_walks, total_hops, total_nodes, walk_seconds
        t = time.perf_counter()
        result = request(max_walk_len=walk_len, kernel_mode=kernel_mode, **kwargs)
        elapsed = time.perf_counter() - t
        lens = result["walk_lens"]
        hops = int(np.maximum(lens - 1, 0).sum())
        total_walks += len(lens)
        total_hops += hops
        total_nodes += int(lens.sum())
        walk_seconds += elapsed
        return len(lens), hops, elapsed

    for b in range(num_batches):
        lo, hi = int(bounds[b]), int(bounds[b + 1])
        walks = hops = 0
        seconds = 0.0
        if hi > lo:
            g.add_edges(sources[lo:hi], targets[lo:hi], timestamps[lo:hi])
            walks, hops, seconds = walk(
                g.get_walks_for_last_batch,
                walk_bias="ReservoirExponential",
                direction="Backward",
                seed=seed + b,
            )
        say(
            f"{b + 1:>5} {hi - lo:>9,} {g.edge_count():>10,} {g.node_count():>13,} "
            f"{walks:>8,} {_rate(hops, seconds):>12}"
        )

    final_walks, final_hops, final_seconds = walk(
        g.get_walks, walk_bias="ExponentialIndex", start_bias="Uniform", seed=seed + num_batches
    )
    elapsed = time.perf_counter() - start
    mean_len = total_nodes / total_walks if total_walks else 0.0
    say()
    say(
        f"final: {final_walks:,} forward walks from every active node (ExponentialIndex), "
        f"{_rate(final_hops, final_seconds)} hops/s"
    )
    say(
        f"summary: {n:,} edges ingested, {g.edge_count():,} edges / {g.node_count():,} nodes in the final window, "
        f"{total_walks:,} walks, mean walk length {mean_len:.2f}, {_rate(total_hops, walk_seconds)} hops/s, "
        f"{elapsed:.2f} s"
    )
    return {
        "edges": n,
        "window": window,
        "final_edges": g.edge_count(),
        "final_nodes": g.node_count(),
        "walks": total_walks,
        "hops": total_hops,
        "mean_walk_len": mean_len,
        "seconds": elapsed,
    }
