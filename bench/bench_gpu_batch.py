"""Device cost ledger of one batch into a full window: peak device memory
against the bytes stored after the batch, and the counts a GPU pays for.

    PYTHONPATH=build/emu/python python bench/bench_gpu_batch.py [--window N] [--batches 200 100000]
                                                            [--repeat R] [--undirected] [--node2vec]
                                                            [--module-path DIR ...] [--json FILE]

The synthetic stream's first ``--window`` edges fill a sliding window (its
time capacity is their time span, so it keeps about that many edges); then
batches of each size in ``--batches`` follow in time order, ``--repeat`` of
each, every one measured. "stored" is what the store and its index hold after
the batch (room for later batches included, as the instance's pool rounds
it): the live device bytes once the pool has given back its cache. The
target: peak / stored at most 2. Each ``--module-path`` (a directory holding
``_strellis``) runs in its own process with the same settings, for a
before/after comparison in one run; the process CPU time is printed beside
(the counts, not times, are what the emulated device tells).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent
COLUMNS = ("edges", "peak/stored", "stored_mb", "peak_mb", "mallocs", "frees", "h2d_copies", "d2h_copies", "d2d_copies",
           "launches", "thrust_calls", "syncs")


def run(window, sizes, repeat, directed, node2vec):
    import numpy as np

    from device_module import load, synthetic

    engine = load()
    ledger = engine._ledger
    total = window + sum(sizes) * repeat
    src, dst, ts = synthetic(total)
    capacity = int(ts[window - 1] - ts[0])
    ledger.reset()
    base = ledger.read()["live_bytes"]  # held before the instance (nothing, normally)
    g = engine.Strellis(directed, use_gpu=True, max_time_capacity=capacity, enable_node2vec=node2vec)
    g.add_edges(src[:window], dst[:window], ts[:window])
    rows = []
    at = window
    for size in sizes:
        for r in range(repeat):
            ledger.reset()
            g.add_edges(src[at:at + size], dst[at:at + size], ts[at:at + size])
            c = ledger.read()
            g.release_device_pool()
            stored = ledger.read()["live_bytes"] - base
            at += size
            rows.append(dict(batch=size, repeat=r, edges=g.edge_count(), stored=stored, **c))
    return rows


def child_main(args):
    sys.path.insert(0, str(ROOT))
    if args.child_path:
        sys.path.insert(0, str(pathlib.Path(args.child_path).resolve()))
    t0 = time.process_time()
    rows = run(args.window, args.batches, args.repeat, not args.undirected, args.node2vec)
    print(json.dumps(dict(rows=rows, cpu_s=time.process_time() - t0)))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--window", type=int, default=1_000_000)
    ap.add_argument("--batches", type=int, nargs="+", default=[200, 100_000])
    ap.add_argument("--repeat", type=int, default=3, help="batches of each size (room runs out now and then)")
    ap.add_argument("--undirected", action="store_true")
    ap.add_argument("--node2vec", action="store_true")
    ap.add_argument("--module-path", nargs="+", default=[""], help="directories holding _strellis ('' = PYTHONPATH)")
    ap.add_argument("--json", type=pathlib.Path)
    ap.add_argument("--child-path", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child_path is not None:
        child_main(args)
        return

    results = {}
    for path in args.module_path:
        cmd = [sys.executable, __file__, "--child-path", path, "--window", str(args.window), "--repeat",
               str(args.repeat), "--batches", *map(str, args.batches)]
        cmd += ["--undirected"] if args.undirected else []
        cmd += ["--node2vec"] if args.node2vec else []
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        results[path or "PYTHONPATH"] = json.loads(out.strip().splitlines()[-1])

    print(f"window {args.window} edges, {'undirected' if args.undirected else 'directed'}, "
          f"node2vec {'on' if args.node2vec else 'off'}; every batch measured")
    print(f"{'module':<28} {'batch':>7} " + " ".join(f"{c:>12}" for c in COLUMNS))
    for name, res in results.items():
        for r in res["rows"]:
            cells = dict(r)
            cells["peak/stored"] = f"{r['peak_bytes'] / r['stored']:.2f}"
            cells["stored_mb"] = f"{r['stored'] / 2**20:.1f}"
            cells["peak_mb"] = f"{r['peak_bytes'] / 2**20:.1f}"
            print(f"{name[-28:]:<28} {r['batch']:>7} " + " ".join(f"{cells[c]:>12}" for c in COLUMNS))
        print(f"{name[-28:]:<28} process CPU {res['cpu_s']:.1f} s")
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
