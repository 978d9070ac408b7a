"""Host performance suite: walks, ingestion and peers, as a table and a JSON file.

    python bench/bench_walks.py [--quick] [--json FILE] [--module-path DIR] [--data DIR]

Host walks (ns per hop, ns per walk, hops per walk) for every bias, forward and
backward, Node2Vec on and off, on CollegeMsg and synthetic graphs (power-law
popularity, bursty timestamps), on one thread and on all threads, with the
default number of walks in flight per thread and, for Uniform, with one walk at
a time (column w; an engine without the setting runs one at a time); the
time-weighted biases again with fast_sampling (rows marked "fast"; an engine
without the option skips them); ingestion of 10^5-edge batches into full
windows of 10^6 and 10^7 edges with peak RSS, and of 200-edge batches into a
10^6-edge window with and without fast_sampling; and
side by side a plain NumPy temporal walker, PecanPy's compiled first-order
static walks (from the separate environment bench/.venv, when present) and a
pointer-chase memory floor. Timings are wall-clock best-of-N on whatever
machine runs it: on a shared machine read ratios, not absolute values.
``--module-path`` imports strellis from another directory (for before/after runs).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import resource
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
DATA = ROOT.parent / "shared" / "data"
BIASES = ("Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec")


def import_strellis(path):
    if path:
        sys.path.insert(0, str(pathlib.Path(path).resolve()))
    import strellis

    return strellis


def set_in_flight(strellis, n):
    """n walks in flight per thread (0: the default); False when the engine cannot."""
    if hasattr(strellis, "set_walks_in_flight"):
        strellis.set_walks_in_flight(n)
        return True
    return n in (0, 1)  # an engine without the setting takes one walk at a time, its default


def in_flight(strellis):
    return strellis.get_walks_in_flight() if hasattr(strellis, "get_walks_in_flight") else 1


def set_threads(strellis, n):
    if hasattr(strellis, "set_num_threads"):
        strellis.set_num_threads(n)
        return True
    return n == 1  # an engine without threads runs on one


def collegemsg():
    path = DATA / "CollegeMsg.txt"
    if not path.is_file():
        return None
    d = np.loadtxt(path, dtype=np.int64)
    return d[:, 0].astype(np.int32), d[:, 1].astype(np.int32), d[:, 2]


def synthetic(num_edges, seed=3):
    from strellis.datasets import synthetic_temporal_graph

    return synthetic_temporal_graph(num_edges=num_edges, num_nodes=max(num_edges // 10, 10), seed=seed)


def timed(fn, reps):
    """Best wall-clock and best process CPU seconds over reps runs, and the last output."""
    best, best_cpu, out = float("inf"), float("inf"), None
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    return best, best_cpu, out


def fast_engine(strellis, **kw):
    """An engine with fast_sampling, or None when the module has no such option."""
    try:
        return strellis.Strellis(is_directed=True, fast_sampling=True, **kw)
    except TypeError:
        return None


def walk_row(strellis, graph, name, bias, direction, threads, starts, walks_per_node, walk_len, reps, width=0):
    if not set_threads(strellis, threads) or not set_in_flight(strellis, width):
        return None

    def run():
        kw = dict(max_walk_len=walk_len, walk_bias=bias, start_bias="Uniform", direction=direction, seed=7)
        if starts is None:
            return graph.get_walks(num_walks_per_node=walks_per_node, **kw)
        return graph.get_walks_for_nodes(starts, **kw)

    run()  # warm-up
    seconds, cpu, out = timed(run, reps)
    lens = out["walk_lens"]
    hops = int(np.maximum(lens - 1, 0).sum())
    return {"graph": name, "bias": bias, "direction": direction, "threads": threads,
            "walks_in_flight": in_flight(strellis), "walks": int(lens.size),
            "hops": hops, "seconds": seconds, "ns_per_hop": seconds * 1e9 / max(hops, 1),
            "cpu_ns_per_hop": cpu * 1e9 / max(hops, 1),
            "ns_per_walk": seconds * 1e9 / max(lens.size, 1), "hops_per_walk": hops / max(lens.size, 1)}


def index_bytes(num_edges, num_nodes):
    # store (two int32 and one int64 per edge) plus, per direction, the
    # per-node offsets and about three 8-byte words per entry
    return num_edges * 16 + 2 * (num_edges * 24 + 2 * 8 * (num_nodes + 1))


def pointer_chase(nbytes):
    exe = ROOT / "build" / "bench" / "pointer_chase"
    if not exe.is_file():
        return None
    out = subprocess.run([str(exe), str(int(nbytes)), "5000000"], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def pecanpy_row(edges, threads, walk_len, walks_per_node):
    py = HERE / ".venv" / "bin" / "python"
    if not py.is_file():
        return {"error": "bench/.venv is missing (make bench creates it)"}
    src, dst, _ = edges
    path = ROOT / "build" / "bench" / "static.edg"
    path.parent.mkdir(parents=True, exist_ok=True)
    pairs = np.unique(np.stack([src, dst], axis=1), axis=0)
    np.savetxt(path, pairs, fmt="%d", delimiter="\t")
    proc = subprocess.run([str(py), str(HERE / "pecanpy_walks.py"), str(path), str(threads), str(walk_len),
                           str(walks_per_node)], capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
    return json.loads(proc.stdout)


def ingest_case(window, batch, batches, module_path, fast=False):
    """Runs in a child process so that its peak RSS is its own."""
    extra = ", fast_sampling=True" if fast else ""
    code = f"""
import json, resource, sys, time
sys.path.insert(0, {str(HERE)!r})
import numpy as np
from bench_walks import import_strellis, synthetic
strellis = import_strellis({module_path!r})
src, dst, ts = synthetic({window + batch * batches})
g = strellis.Strellis(is_directed=True, max_time_capacity=int(ts[{window} - 1] - ts[0]){extra})
for lo in range(0, {window}, 1_000_000):
    hi = min(lo + 1_000_000, {window})
    g.add_edges(src[lo:hi], dst[lo:hi], ts[lo:hi])
times, cpu = [], []
for b in range({batches}):
    lo = {window} + b * {batch}
    t0, c0 = time.perf_counter(), time.process_time()
    g.add_edges(src[lo:lo + {batch}], dst[lo:lo + {batch}], ts[lo:lo + {batch}])
    times.append(time.perf_counter() - t0)
    cpu.append(time.process_time() - c0)
print(json.dumps({{"window_edges": g.edge_count(), "ms_per_batch": 1e3 * float(np.median(times)),
                  "cpu_ms_per_batch": 1e3 * float(np.median(cpu)),
                  "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}}))
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1]}
    return json.loads(proc.stdout)


def main() -> int:
    global DATA
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small graphs only, one repetition (a smoke run)")
    p.add_argument("--json", default=str(ROOT / "build" / "bench" / "results.json"))
    p.add_argument("--module-path", help="import strellis from this directory")
    p.add_argument("--data", default=str(DATA), help="directory holding CollegeMsg.txt")
    p.add_argument("--skip-peers", action="store_true")
    p.add_argument("--ingest-only", action="store_true", help="only the ingestion section")
    args = p.parse_args()
    DATA = pathlib.Path(args.data)
    strellis = import_strellis(args.module_path)
    all_threads = os.cpu_count() or 1
    reps = 1 if args.quick else 3
    walk_len, per_node = 80, 10
    results = {"machine": f"{platform.node()}: {platform.processor() or platform.machine()}, "
                          f"{all_threads} hardware threads", "module": strellis.__file__,
               "walk_len": walk_len, "walks": [], "ingest": [], "peers": {}}

    graphs = []
    cm = collegemsg()
    if cm is not None:
        graphs.append(("CollegeMsg", cm, None))
    sizes = (100_000,) if args.quick else (100_000, 1_000_000, 10_000_000)
    for n in sizes:
        graphs.append((f"synthetic-{n:.0e}", None, n))

    print("ns/hop and ns/walk are wall-clock; cpu ns/hop is process CPU time (all threads), which a\n"
          "shared machine disturbs less: on one thread it is the figure to compare.")
    print(f"{'graph':<18}{'bias':<27}{'dir':<9}{'thr':>4}{'w':>4}{'walks':>9}{'ns/hop':>9}{'cpu ns/hop':>11}"
          f"{'ns/walk':>10}{'hops/walk':>10}")
    for name, edges, n in [] if args.ingest_only else graphs:
        if edges is None:
            edges = synthetic(n)
        src, dst, ts = edges
        num_nodes = int(max(src.max(), dst.max())) + 1
        plain = strellis.Strellis(is_directed=True)
        n2v = strellis.Strellis(is_directed=True, enable_node2vec=True, node2vec_p=0.5, node2vec_q=2.0)
        for g in (plain, n2v):
            for lo in range(0, len(src), 1_000_000):
                g.add_edges(src[lo:lo + 1_000_000], dst[lo:lo + 1_000_000], ts[lo:lo + 1_000_000])
        big = len(src) > 2_000_000
        # A fixed sample of start nodes instead of every node on the larger graphs,
        # and fewer walks for the biases whose hop cost grows with the degree.
        ids = plain.get_node_ids()
        sample = np.random.default_rng(1).choice(ids, size=200_000).astype(np.int32)
        few = {"ReservoirExponential": sample[:2_000], "TemporalNode2Vec": sample[:500]}
        full = name == "CollegeMsg" or n == 1_000_000 or args.quick
        cases = []
        for bias in BIASES if full else ("Uniform", "TemporalNode2Vec"):
            for direction in ("Forward", "Backward") if (full or bias == "Uniform") else ("Forward",):
                cases.append((bias, direction, 1, 0))
        cases += [("Uniform", "Forward", all_threads, 0), ("TemporalNode2Vec", "Forward", all_threads, 0)]
        # The same requests one walk at a time per thread, for before and after in one run.
        cases += [("Uniform", "Forward", 1, 1), ("Uniform", "Forward", all_threads, 1)]
        # fast_sampling: the time-weighted biases from cumulative weights, on the
        # starts Uniform gets (their hop no longer grows with the degree).
        fast = fast_engine(strellis) if full else None
        fast_n2v = fast_engine(strellis, enable_node2vec=True, node2vec_p=0.5, node2vec_q=2.0) if full else None
        if fast is not None:
            for g in (fast, fast_n2v):
                for lo in range(0, len(src), 1_000_000):
                    g.add_edges(src[lo:lo + 1_000_000], dst[lo:lo + 1_000_000], ts[lo:lo + 1_000_000])
            for bias in ("ReservoirExponential", "TemporalNode2Vec"):
                for direction in ("Forward", "Backward"):
                    cases.append((bias, direction, 1, -1))
        for bias, direction, threads, width in cases:
            graph = n2v if bias == "TemporalNode2Vec" else plain
            mode = "exact"
            if width == -1:  # the fast_sampling engines, default walks in flight
                graph, width, mode = (fast_n2v if bias == "TemporalNode2Vec" else fast), 0, "fast"
            heavy = bias in ("ReservoirExponential", "TemporalNode2Vec")
            starts = None if name == "CollegeMsg" else few[bias] if heavy and mode == "exact" else sample
            row = walk_row(strellis, graph, name, bias, direction, threads, starts, per_node, walk_len,
                           1 if big or (heavy and mode == "exact" and starts is not None) else reps, width)
            if row is None:
                continue
            row["node2vec"] = bias == "TemporalNode2Vec"
            row["sampling"] = mode
            results["walks"].append(row)
            label = bias + (" fast" if mode == "fast" else "")
            print(f"{name:<18}{label:<27}{direction:<9}{threads:>4}{row['walks_in_flight']:>4}{row['walks']:>9}"
                  f"{row['ns_per_hop']:>9.0f}"
                  f"{row['cpu_ns_per_hop']:>11.0f}{row['ns_per_walk']:>10.0f}{row['hops_per_walk']:>10.2f}",
                  flush=True)
        if not args.skip_peers and (name == "CollegeMsg" or n == max(sizes)):
            chase = pointer_chase(index_bytes(len(src), num_nodes))
            results["peers"][f"{name} pointer-chase ns/load"] = chase
            if chase:
                print(f"  memory floor: {chase:.1f} ns per dependent load over "
                      f"{index_bytes(len(src), num_nodes) / 2**20:.0f} MiB", flush=True)
        if not args.skip_peers and name == "CollegeMsg":
            from numpy_walker import NumpyTemporalWalker

            walker = NumpyTemporalWalker(src, dst, ts)
            ids = plain.get_node_ids()
            sample = np.repeat(ids, per_node)[:: max(1, len(ids) * per_node // 4000)]
            secs, cpu, (_, hops) = timed(lambda: walker.walks(sample, walk_len, seed=1), 1)
            results["peers"]["numpy_walker"] = {"ns_per_hop": secs * 1e9 / max(hops, 1),
                                                "cpu_ns_per_hop": cpu * 1e9 / max(hops, 1),
                                                "ns_per_walk": secs * 1e9 / len(sample),
                                                "hops_per_walk": hops / len(sample)}
            print(f"  NumPy walker: {secs * 1e9 / max(hops, 1):,.0f} ns/hop, {cpu * 1e9 / max(hops, 1):,.0f} cpu "
                  f"ns/hop, {hops / len(sample):.2f} hops/walk", flush=True)
            ours = [r for r in results["walks"] if r["graph"] == name and r["bias"] == "Uniform"
                    and r["direction"] == "Forward" and r["threads"] == 1]
            for r in ours:
                print(f"  Uniform forward, 1 thread, {r['walks_in_flight']} in flight: "
                      f"{secs * 1e9 / max(hops, 1) / r['ns_per_hop']:.0f}x the NumPy walker's speed per hop", flush=True)
            for threads in (1, all_threads):
                pec = pecanpy_row(edges, threads, walk_len, per_node)
                results["peers"][f"pecanpy threads={threads}"] = pec
                if "error" in pec:
                    print(f"  PecanPy: not run ({pec['error']})", flush=True)
                else:
                    print(f"  PecanPy first-order static, {threads} thr: {pec['ns_per_step']:.0f} ns/step, "
                          f"{pec['cpu_ns_per_step']:.0f} cpu ns/step, {pec['ns_per_walk']:.0f} ns/walk, "
                          f"{pec['steps_per_walk']:.2f} steps/walk", flush=True)
        del plain, n2v, fast, fast_n2v

    print(f"{'ingestion: window':<22}{'batch':>9}{'ms/batch':>10}{'cpu ms':>8}{'window now':>12}{'peak RSS MB':>13}")
    for window in (100_000,) if args.quick else (1_000_000, 10_000_000):
        set_threads(strellis, all_threads)
        row = ingest_case(window, 100_000, 3 if args.quick else 5, args.module_path)
        row.update({"window": window, "batch": 100_000})
        results["ingest"].append(row)
        if "error" in row:
            print(f"{window:<22}failed: {row['error']}")
        else:
            print(f"{window:<22,}{100_000:>9,}{row['ms_per_batch']:>10.1f}{row['cpu_ms_per_batch']:>8.1f}"
                  f"{row['window_edges']:>12,}"
                  f"{row['peak_rss_mb']:>13.0f}", flush=True)

    # What keeping fast_sampling's per-node weights adds to a small streaming batch.
    print(f"{'200-edge batches: window':<26}{'sampling':>9}{'ms/batch':>10}{'cpu ms':>8}")
    for window in (100_000,) if args.quick else (1_000_000,):
        for fast in (False, True):
            set_threads(strellis, 1)
            row = ingest_case(window, 200, 20 if args.quick else 200, args.module_path, fast)
            row.update({"window": window, "batch": 200, "sampling": "fast" if fast else "exact"})
            results["ingest"].append(row)
            if "error" in row:
                print(f"{window:<26,}{row['sampling']:>9}  failed: {row['error']}")
            else:
                print(f"{window:<26,}{row['sampling']:>9}{row['ms_per_batch']:>10.3f}{row['cpu_ms_per_batch']:>8.3f}",
                      flush=True)

    results["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    pathlib.Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)
    print(f"results written to {args.json}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
