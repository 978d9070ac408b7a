"""Walk throughput of DistributedStrellis with 1 and 2 workers, and the cost of
broadcasting a batch, against one in-process Strellis.

    python bench/bench_distributed.py [--edges N] [--walks-per-node K] [--walk-len L] [--feature-dim D] [--json FILE]

Starts a local Ray runtime (loopback only). Every figure is the best of
--repeats wall-clock runs; the ratios are what to compare. On a machine whose
cores are busy with other work the 2-worker figure cannot show its scaling:
the script prints the load average next to the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")  # loopback only; before Ray is imported

import numpy as np  # noqa: E402
import ray  # noqa: E402

import strellis  # noqa: E402
from strellis.datasets import synthetic_temporal_graph  # noqa: E402
from strellis.distributed import DistributedStrellis  # noqa: E402

def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def feed(graph, batches):
    for src, dst, ts, feats in batches:
        graph.add_edges(src, dst, ts, features=feats)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--edges", type=int, default=200_000)
    p.add_argument("--batches", type=int, default=10)
    p.add_argument("--walk-len", type=int, default=20)
    p.add_argument("--walks-per-node", type=int, default=20)
    p.add_argument("--feature-dim", type=int, default=8, help="0: edges without features")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--json", help="also write the results to this file")
    args = p.parse_args()

    src, dst, ts = synthetic_temporal_graph(num_edges=args.edges, seed=3)
    feats = np.random.default_rng(3).random((args.edges, args.feature_dim), dtype=np.float32)
    bounds = np.linspace(0, args.edges, args.batches + 1).astype(np.int64)
    batches = [(src[a:b], dst[a:b], ts[a:b], feats[a:b] if args.feature_dim else None)
               for a, b in zip(bounds[:-1], bounds[1:])]
    ctor = dict(is_directed=True, max_time_capacity=int(ts[-1] - ts[0]), enable_node2vec=True)
    walk = dict(max_walk_len=args.walk_len, num_walks_per_node=args.walks_per_node,
                walk_bias="ExponentialIndex", seed=7)

    results = {"machine": platform.node(), "cpus": os.cpu_count(), "load_average": os.getloadavg(),
               "edges": args.edges, "walk": walk}
    local = strellis.Strellis(**ctor)
    feed(local, batches[:-1])
    local_add, _ = best_of(1, lambda: local.add_edges(*batches[-1][:3], features=batches[-1][3]))
    local_walk, want = best_of(args.repeats, lambda: local.get_walks(**walk))
    num_walks = len(want["walk_lens"])
    results["walks"] = num_walks
    results["local_walks_per_s"] = num_walks / local_walk

    ray.init(num_cpus=max(2, os.cpu_count() or 1), include_dashboard=False)
    try:
        for workers in (1, 2):
            dist = DistributedStrellis(num_workers=workers, **ctor)
            try:
                feed(dist, batches[:-1])
                # The last batch is the broadcast measured: one put, every replica ingests.
                add_s, _ = best_of(1, lambda: dist.add_edges(*batches[-1][:3], features=batches[-1][3]))
                walk_s, got = best_of(args.repeats, lambda: dist.get_walks(**walk))
                for key in ("nodes", "timestamps", "walk_lens", "edge_features"):
                    same = got[key] is None if want[key] is None else np.array_equal(got[key], want[key])
                    if not same:
                        raise SystemExit(f"{workers} worker(s): {key} differs from the in-process walks")
                results[f"workers{workers}_walks_per_s"] = num_walks / walk_s
                results[f"workers{workers}_batch_s"] = add_s
            finally:
                dist.close()
    finally:
        ray.shutdown()

    results["ratio_2_over_1_workers"] = results["workers2_walks_per_s"] / results["workers1_walks_per_s"]
    results["ratio_1_worker_over_local"] = results["workers1_walks_per_s"] / results["local_walks_per_s"]
    results["ratio_broadcast_over_local_batch"] = results["workers2_batch_s"] / local_add
    results["local_batch_s"] = local_add

    print(f"machine {results['machine']}: {results['cpus']} cores, load average "
          + " ".join(f"{x:.2f}" for x in results["load_average"]))
    print(f"{num_walks} walks of up to {args.walk_len} nodes on {args.edges} edges "
          f"(features {args.feature_dim} wide)")
    print(f"  in-process     {results['local_walks_per_s']:12,.0f} walks/s")
    for w in (1, 2):
        print(f"  {w} worker(s)    {results[f'workers{w}_walks_per_s']:12,.0f} walks/s")
    print(f"  2 workers / 1 worker:        {results['ratio_2_over_1_workers']:.2f}x")
    print(f"  1 worker / in-process:       {results['ratio_1_worker_over_local']:.2f}x")
    print(f"batch of {len(batches[-1][0])} edges: in-process {local_add * 1e3:.1f} ms, "
          f"broadcast to 2 workers {results['workers2_batch_s'] * 1e3:.1f} ms "
          f"({results['ratio_broadcast_over_local_batch']:.2f}x)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
