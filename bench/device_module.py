"""What the device benchmarks share: the engine module with a device backend
and the synthetic graph they run on."""

from __future__ import annotations

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load():
    """`_strellis` from PYTHONPATH (a build tree) or the package; exits when it has no device backend."""
    try:
        import _strellis as engine
    except ImportError:
        sys.path.insert(0, str(ROOT / "python"))
        from strellis import _strellis as engine
    if not hasattr(engine, "_ledger"):
        sys.exit("this module has no device backend (build the emulated device: make emu-build)")
    return engine


def synthetic(num_edges):
    sys.path.insert(0, str(ROOT / "python"))
    from strellis.datasets import synthetic_temporal_graph

    return synthetic_temporal_graph(num_edges, seed=3)
