"""Streaming ingestion: what one batch costs while the window is full.

    python bench/bench_stream.py [--quick] [--module-path DIR] [--before-path DIR] [--json FILE]

The stream is a synthetic power-law graph (popularity exponent 0.8, 10 edges
per node, bursty ascending timestamps). Rows:

- 200-edge batches into full sliding windows of 10^6 and 10^7 edges (median of 20);
- 10^5-edge batches into full windows of 10^6 and 10^7 edges (median of 5);
- 10^7 edges in 100 batches against the same edges in one batch (no window);
- 200-edge batches reaching into the past (older than the newest stored edge)
  into full windows of 10^6 and 10^7 edges: by up to a tenth of the window's
  time span, and by up to the span of its newest 1,000 edges (late arrivals);
- streaming: 10^7 edges in 200-edge batches from an empty engine through a
  sliding window as long as 10^6 edges, in batches and edges per second, next
  to Raphtory's append path (bench/.venv-raphtory, when installed) on the first 10^6
  of the same edges (each of its batch calls costs milliseconds).

Every case runs in its own process (its own peak RSS). Times are medians of
wall-clock and of process CPU time; on a shared machine compare CPU times.
``--before-path`` runs every case against a second build too (e.g. the
previous engine), in the same conditions; an engine whose batch cost follows
the window streams only a prefix (said in the row), so the suite stays short.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CACHE = ROOT / "build" / "bench"


def edges(n):
    """The first n edges of the benchmark stream (cached under build/bench)."""
    path = CACHE / f"stream-{n}.npz"
    if path.is_file():
        d = np.load(path)
        return d["src"], d["dst"], d["ts"]
    sys.path.insert(0, str(ROOT / "python"))
    from strellis.datasets import synthetic_temporal_graph

    src, dst, ts = synthetic_temporal_graph(num_edges=n, num_nodes=max(n // 10, 10), seed=17, zipf_exponent=0.8)
    CACHE.mkdir(parents=True, exist_ok=True)
    np.savez(path, src=src, dst=dst, ts=ts)
    return src, dst, ts


def clock():
    return time.perf_counter(), time.process_time()


def since(start):
    return time.perf_counter() - start[0], time.process_time() - start[1]


def fill(strellis, src, dst, ts, window, capacity):
    g = strellis.Strellis(is_directed=True, max_time_capacity=capacity)
    for lo in range(0, window, 1_000_000):
        hi = min(lo + 1_000_000, window)
        g.add_edges(src[lo:hi], dst[lo:hi], ts[lo:hi])
    return g


def case_batches(strellis, window, batch, count, late, reach=0):
    """Median cost of `count` batches into a window of `window` edges kept full.

    late: the batches' timestamps fall within the newest tenth of the window's
    time span, or within the span of its newest `reach` edges when given."""
    src, dst, ts = edges(window + batch * (count + 3))
    g = fill(strellis, src, dst, ts, window, int(ts[window - 1] - ts[0]))
    rng = np.random.default_rng(3)
    wall, cpu = [], []
    for b in range(count + 3):
        lo = window + b * batch
        s, d, t = src[lo:lo + batch], dst[lo:lo + batch], ts[lo:lo + batch]
        if late:  # older than the newest stored edge
            span = int(ts[lo - 1] - ts[lo - reach]) if reach else int(ts[lo - 1] - ts[lo - window]) // 10
            t = ts[lo - 1] - rng.integers(1, max(span, 2), t.size)
        start = clock()
        g.add_edges(s, d, t)
        w, c = since(start)
        if b >= 3:  # warm-up batches aside
            wall.append(w)
            cpu.append(c)
    return {"window_edges": g.edge_count(), "ms": 1e3 * float(np.median(wall)), "cpu_ms": 1e3 * float(np.median(cpu))}


def case_bulk(strellis, total, batches):
    src, dst, ts = edges(total)
    g = strellis.Strellis(is_directed=True)
    step = -(-total // batches)
    start = clock()
    for lo in range(0, total, step):
        g.add_edges(src[lo:lo + step], dst[lo:lo + step], ts[lo:lo + step])
    w, c = since(start)
    return {"edges": g.edge_count(), "s": w, "cpu_s": c}


def case_stream(strellis, total, window, batch, prefix_batches):
    """total edges in `batch`-edge batches through a window as long as `window`
    edges; with prefix_batches, the window is loaded at once and only that many
    batches are timed."""
    src, dst, ts = edges(total)
    capacity = int(ts[window - 1] - ts[0])
    if prefix_batches:
        g = fill(strellis, src, dst, ts, window, capacity)
        first, last = window, window + prefix_batches * batch
    else:
        g = strellis.Strellis(is_directed=True, max_time_capacity=capacity)
        first, last = 0, total
    start = clock()
    n = 0
    for lo in range(first, last, batch):
        g.add_edges(src[lo:lo + batch], dst[lo:lo + batch], ts[lo:lo + batch])
        n += 1
    w, c = since(start)
    return {"batches": n, "edges": last - first, "s": w, "cpu_s": c, "window_edges": g.edge_count(),
            "prefix": bool(prefix_batches)}


RAPHTORY = """
import json, sys, time
import numpy as np
import pandas as pd
import raphtory
d = np.load(sys.argv[1])
src, dst, ts = d["src"], d["dst"], d["ts"]
batch = int(sys.argv[2])
limit = int(sys.argv[3])
g = raphtory.Graph()
t0, c0 = time.perf_counter(), time.process_time()
n = 0
for lo in range(0, min(limit, len(src)), batch):
    df = pd.DataFrame({"t": ts[lo:lo + batch], "s": src[lo:lo + batch], "d": dst[lo:lo + batch]})
    if hasattr(g, "load_edges_from_pandas"):
        g.load_edges_from_pandas(df, time="t", src="s", dst="d")
    else:
        g.load_edges(df, time="t", src="s", dst="d")
    n += 1
print(json.dumps({"batches": n, "edges": min(limit, len(src)), "s": time.perf_counter() - t0,
                  "cpu_s": time.process_time() - c0, "raphtory": raphtory.__version__}))
"""


def raphtory_row(total, batch, limit):
    py = HERE / ".venv-raphtory" / "bin" / "python"
    if not py.is_file():
        return {"error": "bench/.venv-raphtory is missing (make bench creates it)"}
    edges(total)
    proc = subprocess.run([str(py), "-c", RAPHTORY, str(CACHE / f"stream-{total}.npz"), str(batch), str(limit)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else "failed"}
    return json.loads(proc.stdout)


def child(module_path, case, kwargs):
    """Runs one case in a fresh process; returns its result with the peak RSS."""
    where = f"sys.path.insert(0, {str(pathlib.Path(module_path).resolve())!r})\n" if module_path else ""
    code = (f"import json, resource, sys\nsys.path.insert(0, {str(HERE)!r})\n{where}"
            "import strellis\nimport bench_stream as b\n"
            f"r = b.case_{case}(strellis, **{kwargs!r})\n"
            "r['peak_rss_mb'] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024\n"
            "print(json.dumps(r))\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else "failed"}
    return json.loads(proc.stdout)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small windows only (a smoke run)")
    p.add_argument("--module-path", help="import strellis from this directory")
    p.add_argument("--before-path", help="also run every case against the strellis in this directory")
    p.add_argument("--json", default=str(CACHE / "results.json"), help="results go next to this file, as stream.json")
    p.add_argument("--no-raphtory", action="store_true")
    p.add_argument("--dump", metavar="DIR", help="only write the stream as raw arrays for the C++ harness "
                   "(bench/ingest_harness.cpp) into DIR")
    args, _ = p.parse_known_args()  # the walk suite's options are ignored

    if args.dump:
        src, dst, ts = edges(10**7 + 10**6)
        out = pathlib.Path(args.dump)
        out.mkdir(parents=True, exist_ok=True)
        src.astype(np.int32).tofile(out / "src.i32")
        dst.astype(np.int32).tofile(out / "dst.i32")
        ts.astype(np.int64).tofile(out / "ts.i64")
        return 0

    big = 10**5 if args.quick else 10**7
    mid = 10**4 if args.quick else 10**6
    builds = [("now", args.module_path)]
    if args.before_path:
        builds.append(("before", args.before_path))
    rows = []

    def run(label, case, before_kwargs=None, **kwargs):
        row = {"row": label}
        for name, path in builds:
            kw = before_kwargs if (name == "before" and before_kwargs is not None) else kwargs
            row[name] = child(path, case, kw)
        rows.append(row)
        parts = []
        for name, _ in builds:
            r = row[name]
            if "error" in r:
                parts.append(f"{name}: failed ({r['error']})")
            elif "cpu_ms" in r:
                parts.append(f"{name}: {r['cpu_ms']:8.2f} cpu ms {r['ms']:8.2f} ms, {r['peak_rss_mb']:6.0f} MB")
            else:
                rate = r.get("batches", 0) / max(r["cpu_s"], 1e-9)
                extra = f", {rate:,.0f} batches/s, {r['edges'] / max(r['cpu_s'], 1e-9):,.0f} edges/s" \
                    if "batches" in r else ""
                pre = " (prefix)" if r.get("prefix") else ""
                parts.append(f"{name}: {r['cpu_s']:7.2f} cpu s {r['s']:7.2f} s{extra}{pre}, "
                             f"{r['peak_rss_mb']:6.0f} MB")
        print(f"{label:<46}" + "   ".join(parts), flush=True)

    print("CPU time is process time (all threads); medians per batch unless said otherwise.")
    for window in (mid, big):
        run(f"200-edge batch into full window of {window:,}", "batches", window=window, batch=200, count=20,
            late=False)
    for window in (mid, big):
        run(f"100,000-edge batch into full window of {window:,}", "batches", window=window, batch=100_000,
            count=5, late=False)
    run(f"{big:,} edges in one batch", "bulk", total=big, batches=1)
    run(f"{big:,} edges in 100 batches", "bulk", total=big, batches=100)
    for window in (mid, big):
        run(f"200-edge batch into the past, window {window:,}", "batches", window=window, batch=200, count=5,
            late=True)
    for window in (mid, big):
        run(f"200-edge batch 1,000 edges late, window {window:,}", "batches", window=window, batch=200,
            count=20, late=True, reach=1000)
    run(f"streaming {big:,} edges, 200 per batch, window {mid:,}", "stream",
        before_kwargs=dict(total=big, window=mid, batch=200, prefix_batches=200),
        total=big, window=mid, batch=200, prefix_batches=0)
    if not args.no_raphtory:
        # Its Python batch call costs about 2 ms, so a prefix of the stream gives the rate.
        limit = min(big, 10**6)
        r = raphtory_row(big, 200, limit)
        rows.append({"row": "raphtory streaming", "now": r})
        label = f"Raphtory append path, 200 per batch (first {limit:,})"
        if "error" in r:
            print(f"{label:<46}not run ({r['error']})")
        else:
            print(f"{label:<46}{r['cpu_s']:7.2f} cpu s {r['s']:7.2f} s, "
                  f"{r['batches'] / r['cpu_s']:,.0f} batches/s, {r['edges'] / r['cpu_s']:,.0f} edges/s "
                  f"(raphtory {r['raphtory']})", flush=True)

    out = pathlib.Path(args.json).with_name("stream.json")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(rows, indent=2))
    print(f"results written to {out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
