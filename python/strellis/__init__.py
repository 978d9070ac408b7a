"""Strellis: streaming temporal random walks on CPU and GPU.

Feed timestamped edge batches into a :class:`Strellis` instance, which keeps
the edges of a sliding time window, and sample time-respecting random walks
from it; walks come back as NumPy arrays. The engine is the extension module
``_strellis``; this package re-exports it and adds loaders, walk helpers and
the command line.

Host walks and ingestion use every hardware thread unless the environment
variable STRELLIS_NUM_THREADS or :func:`set_num_threads` says otherwise, each
thread advancing several walks together (:func:`set_walks_in_flight`); the
walks depend on neither.

A ``use_gpu`` instance whose device fails raises one exception type per cause:
:class:`DeviceMemoryError` when the GPU is out of memory (also a
``MemoryError``; the call changed nothing), :class:`DeviceFaultError` when the
GPU faulted (the instance's device data is lost until ``clear()``), and
:class:`DeviceError`, the base of both and a ``RuntimeError``, for any other
failed CUDA call.
"""

import sys

import _strellis
from _strellis import (
    DeviceError,
    DeviceFaultError,
    DeviceMemoryError,
    Strellis,
    get_num_threads,
    get_walks_in_flight,
    set_num_threads,
    set_walks_in_flight,
)

from .io import EdgeList, EdgeListError, edges_from_frame, read_edges
from .walks import WalkSummary, walk_sentences, walk_sequences, walk_summary

# `strellis._strellis` stays importable for code written against the older layout.
sys.modules[__name__ + "._strellis"] = _strellis

try:
    from importlib.metadata import PackageNotFoundError, version

    __version__ = version("strellis")
except PackageNotFoundError:  # running from a build tree, not an installed package
    __version__ = "0.0.0"

__all__ = [
    "DeviceError",
    "DeviceFaultError",
    "DeviceMemoryError",
    "EdgeList",
    "EdgeListError",
    "Strellis",
    "__version__",
    "edges_from_frame",
    "get_num_threads",
    "get_walks_in_flight",
    "read_edges",
    "set_num_threads",
    "set_walks_in_flight",
    "WalkSummary",
    "walk_sentences",
    "walk_sequences",
    "walk_summary",
]
