"""Device cost ledger per request: what each walk request and each batch asks
of the device, counted (not timed) on whatever device the module has.

    PYTHONPATH=build/emu/python python bench/bench_gpu_ledger.py [--edges N] [--walks N] [--length L]
                                                             [--kinds K ...] [--biases B ...] [--json FILE]

Run against the emulated device (``make bench`` does), where times mean
nothing but the counts are a GPU's: kernel launches, Thrust calls, device
allocations and frees, copies by direction, synchronising calls and peak
device memory. Each request runs twice on the same instance; the table shows
the second (a warm instance, as in a long-running service). ``scripts/gpu-check``
runs it on a real GPU, where the ``ms`` column (wall time of the request) means
something; on the emulated device it does not.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import time

import numpy as np

from device_module import load, synthetic

BIASES = ("Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec")
MODES = ("FullWalk", "NodeGrouped")
KINDS = ("get_walks_for_nodes", "get_walks", "get_walks_for_last_batch", "get_walks_global")
COLUMNS = ("launches", "thrust_calls", "mallocs", "frees", "h2d_copies", "h2d_bytes", "d2h_copies", "d2h_bytes",
           "d2d_copies", "memsets", "syncs", "peak_bytes", "ms")


def request(kind, g, starts, walks, length, bias, mode):
    common = dict(max_walk_len=length, walk_bias=bias, kernel_mode=mode, seed=11)
    if kind == "get_walks_for_nodes":
        return g.get_walks_for_nodes(starts, **common)
    if kind == "get_walks":
        return g.get_walks(num_walks_per_node=1, **common)
    if kind == "get_walks_for_last_batch":
        return g.get_walks_for_last_batch(**common)
    return g.get_walks_global(walks, start_bias="Uniform", **common)


def measure(ledger, call):
    ledger.reset()
    t0 = time.perf_counter()
    call()
    ms = (time.perf_counter() - t0) * 1e3
    return dict(ledger.read(), ms=round(ms, 2))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--edges", type=int, default=20_000)
    ap.add_argument("--walks", type=int, default=2_000, help="walks per request (start nodes drawn from the edges)")
    ap.add_argument("--length", type=int, default=80)
    ap.add_argument("--kinds", nargs="+", default=list(KINDS), choices=KINDS)
    ap.add_argument("--biases", nargs="+", default=list(BIASES), choices=BIASES)
    ap.add_argument("--modes", nargs="+", default=list(MODES), choices=MODES)
    ap.add_argument("--json", type=pathlib.Path)
    args = ap.parse_args(argv)

    engine = load()
    ledger = engine._ledger
    src, dst, ts = synthetic(args.edges)
    starts = np.random.default_rng(5).choice(src, size=args.walks).astype(np.int32)
    g = engine.Strellis(True, use_gpu=True, enable_node2vec=True)
    # The stream arrives in ten batches; the last one is measured.
    bounds = np.linspace(0, len(src), 11).astype(int)
    batch = {}
    for a, b in zip(bounds[:-1], bounds[1:]):
        batch = measure(ledger, lambda: g.add_edges(src[a:b], dst[a:b], ts[a:b]))
    rows = [dict(kind="add_edges (1/10 of the stream)", bias="", mode="", **batch)]

    for kind in args.kinds:
        for bias in args.biases:
            for mode in args.modes:
                run = lambda: request(kind, g, starts, args.walks, args.length, bias, mode)  # noqa: E731
                run()
                rows.append(dict(kind=kind, bias=bias, mode=mode, **measure(ledger, run)))

    device = "emulated device (ms mean nothing)" if hasattr(engine, "_emulator") else "GPU"
    print(f"device cost ledger on the {device}: {args.edges} edges, {args.walks} walks of length {args.length} "
          f"(get_walks and get_walks_for_last_batch: one walk per node); second request on the instance")
    head = ("kind", "bias", "mode") + COLUMNS
    table = [[str(r.get(c, "")) for c in head] for r in rows]
    widths = [max(len(h), *(len(t[i]) for t in table)) for i, h in enumerate(head)]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    for t in table:
        print("  ".join(v.ljust(w) for v, w in zip(t, widths)))
    if args.json:
        args.json.write_text(json.dumps(dict(edges=args.edges, walks=args.walks, length=args.length, rows=rows), indent=1))


if __name__ == "__main__":
    main()
