"""Before and after in one run: Uniform forward host walks of two builds, side by side.

    python bench/bench_pair.py --before DIR [--after DIR] [--rounds N] [--sizes 1e6,1e7] [--data DIR]

Each build runs in its own child process (two builds cannot share one), the
builds alternating round after round on the same graphs and requests as
bench_walks.py (walks of length 80, 10 per node on CollegeMsg, a fixed sample of
200,000 starts on the synthetic graphs), on 1 and 2 threads. Reported per row:
the best process CPU ns per hop over the rounds (the figure a loaded machine
disturbs least), the best wall ns per hop, and on CollegeMsg the NumPy walker's
ratio measured in the same child. --after defaults to the installed package.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import json, sys, time
sys.path.insert(0, {here!r})
import pathlib
import numpy as np
import bench_walks as bw
bw.DATA = pathlib.Path({data!r})
strellis = bw.import_strellis({module!r})
name, n = {name!r}, {n!r}
edges = bw.collegemsg() if n is None else bw.synthetic(n)
src, dst, ts = edges
g = strellis.Strellis(is_directed=True)
for lo in range(0, len(src), 1_000_000):
    g.add_edges(src[lo:lo + 1_000_000], dst[lo:lo + 1_000_000], ts[lo:lo + 1_000_000])
starts = None
if n is not None:
    starts = np.random.default_rng(1).choice(g.get_node_ids(), size=200_000).astype(np.int32)
rows = {{}}
for threads in (1, 2):
    r = bw.walk_row(strellis, g, name, "Uniform", "Forward", threads, starts, 10, 80, {reps})
    rows[threads] = {{"cpu": r["cpu_ns_per_hop"], "wall": r["ns_per_hop"], "hops_per_walk": r["hops_per_walk"]}}
if n is None:
    from numpy_walker import NumpyTemporalWalker
    walker = NumpyTemporalWalker(src, dst, ts)
    ids = g.get_node_ids()
    sample = np.repeat(ids, 10)[:: max(1, len(ids) * 10 // 4000)]
    secs, cpu, (_, hops) = bw.timed(lambda: walker.walks(sample, 80, seed=1), 1)
    rows["numpy"] = {{"cpu": cpu * 1e9 / max(hops, 1), "wall": secs * 1e9 / max(hops, 1)}}
print(json.dumps(rows))
"""


def run_child(module, name, n, reps, data):
    code = CHILD.format(here=str(HERE), module=module, name=name, n=n, reps=reps, data=data)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "child failed")
    return json.loads(proc.stdout)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before", required=True, help="module path of the build to compare against")
    p.add_argument("--after", default=None, help="module path of the new build (default: installed)")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--sizes", default="1e6,1e7", help="synthetic graph sizes, comma-separated ('' for none)")
    # shared/data beside the checkout, or beside the folder that holds it
    data = next((p / "shared" / "data" for p in HERE.parents if (p / "shared" / "data").is_dir()), None)
    p.add_argument("--data", default=str(data), help="directory holding CollegeMsg.txt")
    args = p.parse_args()
    graphs = [("CollegeMsg", None)] + [(f"synthetic-{float(s):.0e}", int(float(s)))
                                       for s in args.sizes.split(",") if s]
    builds = {"before": args.before, "after": args.after}
    print(f"{'graph':<18}{'thr':>4}{'before cpu':>12}{'after cpu':>11}{'ratio':>7}{'before wall':>13}"
          f"{'after wall':>12}   (ns per hop; best of {args.rounds} alternating rounds)")
    for name, n in graphs:
        best = {b: {} for b in builds}
        reps = 3 if n is None or n <= 1_000_000 else 1
        for _ in range(args.rounds):
            for b, module in builds.items():
                out = run_child(module, name, n, reps, args.data)
                for key, row in out.items():
                    cur = best[b].setdefault(key, dict(row))
                    cur["cpu"] = min(cur["cpu"], row["cpu"])
                    cur["wall"] = min(cur["wall"], row["wall"])
        for threads in ("1", "2"):
            bf, af = best["before"][threads], best["after"][threads]
            print(f"{name:<18}{threads:>4}{bf['cpu']:>12.0f}{af['cpu']:>11.0f}{bf['cpu'] / af['cpu']:>7.2f}"
                  f"{bf['wall']:>13.0f}{af['wall']:>12.0f}", flush=True)
        for b in builds:
            one, two = best[b]["1"], best[b]["2"]
            line = f"  {b}: two threads {one['wall'] / two['wall']:.2f}x one (wall)"
            if "numpy" in best[b]:
                line += f"; NumPy walker {best[b]['numpy']['cpu'] / one['cpu']:.0f}x slower per hop (cpu, 1 thread)"
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
