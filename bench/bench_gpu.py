"""GPU benchmark: hops per second per bias and strategy, index rebuild, batch
ingestion and peak device memory, with the device cost ledger of each.

    PYTHONPATH=<build>/python python bench/bench_gpu.py [--edges N ...] [--walks N] [--length L]
                                                      [--biases B ...] [--modes M ...] [--json FILE]

On a GPU (``scripts/gpu-check`` runs it) the defaults are the synthetic graph
of 10^6 and of 10^7 edges and 10^5 walks of length 80. On the emulated device
times mean nothing: it prints the ledger only, on a small graph unless
--edges is given. Per graph size:

- ingest: the stream in ten batches, in time order (the streaming case);
  edges per second over all ten, and the ledger of the last;
- rebuild: one batch of a single edge later than the store, which rebuilds the
  whole index (one edge uploaded);
- walks: one request per bias and strategy from start nodes drawn from the
  edges, run twice on the instance and the second measured; hops per second
  counts the edges the walks took.

Peak device memory is the ledger's: everything the engine's allocator held
(the instance's pool included) during the call.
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
LEDGER = ("launches", "thrust_calls", "mallocs", "frees", "h2d_bytes", "d2h_bytes", "syncs", "peak_bytes")


def measured(ledger, call):
    ledger.reset()
    t0 = time.perf_counter()
    out = call()
    seconds = time.perf_counter() - t0
    return out, seconds, ledger.read()


def row(what, emulated, seconds, counts, rate=None, unit=""):
    r = dict(what=what, **{k: counts[k] for k in LEDGER})
    if not emulated:
        r["ms"] = round(seconds * 1e3, 2)
        if rate is not None:
            r[unit] = f"{rate:.3g}"
    return r


def bench_size(engine, num_edges, args, emulated):
    ledger = engine._ledger
    src, dst, ts = synthetic(num_edges)
    g = engine.Strellis(True, use_gpu=True, enable_node2vec=True)
    rows = []

    bounds = np.linspace(0, len(src), 11).astype(int)
    total = 0.0
    last = None
    for a, b in zip(bounds[:-1], bounds[1:]):
        _, seconds, counts = measured(ledger, lambda: g.add_edges(src[a:b], dst[a:b], ts[a:b]))
        total += seconds
        last = (seconds, counts)
    rows.append(row("ingest (last of 10 batches)", emulated, last[0], last[1], len(src) / total, "edges/s"))

    one = np.array([src[0]], np.int32), np.array([dst[0]], np.int32), np.array([ts[-1] + 1], np.int64)
    _, seconds, counts = measured(ledger, lambda: g.add_edges(*one))
    rows.append(row("index rebuild", emulated, seconds, counts))

    starts = np.random.default_rng(5).choice(src, size=args.walks).astype(np.int32)
    for bias in args.biases:
        for mode in args.modes:
            def run():
                return g.get_walks_for_nodes(starts, max_walk_len=args.length, walk_bias=bias, kernel_mode=mode,
                                             seed=11)

            run()
            walks, seconds, counts = measured(ledger, run)
            hops = float(np.maximum(walks["walk_lens"] - 1, 0).sum())
            rows.append(row(f"walks {bias} {mode}", emulated, seconds, counts, hops / seconds, "hops/s"))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--edges", type=int, nargs="+")
    ap.add_argument("--walks", type=int)
    ap.add_argument("--length", type=int, default=80)
    ap.add_argument("--biases", nargs="+", default=list(BIASES), choices=BIASES)
    ap.add_argument("--modes", nargs="+", default=list(MODES), choices=MODES)
    ap.add_argument("--json", type=pathlib.Path)
    args = ap.parse_args(argv)

    engine = load()
    emulated = hasattr(engine, "_emulator")
    sizes = args.edges or ([20_000] if emulated else [1_000_000, 10_000_000])
    args.walks = args.walks or (2_000 if emulated else 100_000)
    device = "emulated device: the ledger only, times mean nothing there" if emulated else "GPU"
    print(f"{device}; {args.walks} walks of length {args.length}; directed synthetic graph with Node2Vec")
    results = {}
    for n in sizes:
        rows = bench_size(engine, n, args, emulated)
        results[n] = rows
        print(f"\n{n} edges")
        head = list(rows[0].keys()) + [k for k in ("hops/s", "edges/s") if any(k in r for r in rows)]
        head = list(dict.fromkeys(head))
        table = [[str(r.get(c, "")) for c in head] for r in rows]
        widths = [max(len(h), *(len(t[i]) for t in table)) for i, h in enumerate(head)]
        print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
        for t in table:
            print("  ".join(v.ljust(w) for v, w in zip(t, widths)))
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
