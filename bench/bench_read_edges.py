"""Edge-list reading speed, pandas' parser against the plain one.

    python bench/bench_read_edges.py [--lines N] [--string-ids]

Writes an N-line 'src dst t' file (sparse integer ids, or string ids) to a
temporary directory and times strellis.read_edges with each engine (best of
three), wall-clock and process CPU time (the steadier one on a busy machine).
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import tempfile
import time

import numpy as np

import strellis


def write(path: pathlib.Path, lines: int, string_ids: bool) -> None:
    rng = np.random.default_rng(0)
    src = rng.integers(0, 10**9, lines)
    dst = rng.integers(0, 10**9, lines)
    ts = np.sort(rng.integers(10**9, 2 * 10**9, lines))
    if string_ids:
        with open(path, "w") as f:
            f.writelines(f"user{a} user{b} {t}\n" for a, b, t in zip(src.tolist(), dst.tolist(), ts.tolist()))
    else:
        np.savetxt(path, np.stack([src, dst, ts], axis=1), fmt="%d")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--string-ids", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "edges.txt"
        write(path, args.lines, args.string_ids)
        size = path.stat().st_size / 2**20
        print(f"{args.lines:,} lines, {size:.0f} MiB, {'string' if args.string_ids else 'integer'} ids")
        engines = ["python"] + (["pandas"] if importlib.util.find_spec("pandas") else [])
        for engine in engines:
            best = cpu = float("inf")
            for _ in range(3):
                start, start_cpu = time.perf_counter(), time.process_time()
                edges = strellis.read_edges(path, engine=engine, progress=False)
                best = min(best, time.perf_counter() - start)
                cpu = min(cpu, time.process_time() - start_cpu)
            print(f"{engine:>7}: {best:6.2f} s  {args.lines / best:12,.0f} lines/s  CPU {cpu:6.2f} s  "
                  f"({edges.num_nodes:,} nodes)")


if __name__ == "__main__":
    main()
