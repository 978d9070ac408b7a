"""fast_sampling on the device: the same path distribution as the host's default pickers.

    PYTHONPATH=<build>/python python bench/bench_fast_check.py [--draws N] [--edges N]

A correctness row, not a timing (on the emulated device times mean nothing):
for each time-weighted bias, direction and GPU strategy, two-hop walks from
the graph's busiest node on a device instance with fast_sampling are compared
with the same walks on a host instance with the default pickers. Printed: the
total variation between the two path distributions (first and second node),
and beside it the total variation between two host runs with other seeds, the
noise of N draws. A row fails when the first exceeds twice the second plus
0.01; the exit status is 1 if any row fails.
"""

from __future__ import annotations

import argparse
from collections import Counter

import numpy as np

from device_module import load, synthetic

BIASES = ("ReservoirExponential", "TemporalNode2Vec")
MODES = ("FullWalk", "NodeGrouped")


def paths(g, hub, draws, bias, direction, seed, mode=None):
    kw = dict(max_walk_len=3, walk_bias=bias, start_bias=bias, direction=direction, seed=seed)
    if mode is not None:
        kw["kernel_mode"] = mode
    w = g.get_walks_for_nodes(np.full(draws, hub, np.int32), **kw)
    nodes = w["nodes"]
    return Counter(zip(nodes[:, 1].tolist(), nodes[:, 2].tolist()))


def total_variation(a, b):
    na, nb = sum(a.values()), sum(b.values())
    return 0.5 * sum(abs(a[k] / na - b[k] / nb) for k in set(a) | set(b))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--draws", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=20_000)
    args = ap.parse_args(argv)

    engine = load()
    src, dst, ts = synthetic(args.edges)
    opts = dict(enable_node2vec=True, node2vec_p=0.5, node2vec_q=2.0)
    host = engine.Strellis(True, use_gpu=False, **opts)
    dev = engine.Strellis(True, use_gpu=True, fast_sampling=True, **opts)
    for g in (host, dev):
        g.add_edges(src, dst, ts)
    hub = int(np.bincount(np.concatenate([src, dst])).argmax())
    print(f"{args.draws} two-hop walks from node {hub} of a {args.edges}-edge synthetic graph; "
          "device fast_sampling against host default pickers")
    print(f"{'bias':<22}{'direction':<10}{'strategy':<13}{'TV':>8}{'noise':>8}  verdict")
    failed = False
    for bias in BIASES:
        for direction in ("Forward", "Backward"):
            ref = paths(host, hub, args.draws, bias, direction, seed=1)
            noise = total_variation(ref, paths(host, hub, args.draws, bias, direction, seed=2))
            for mode in MODES:
                tv = total_variation(ref, paths(dev, hub, args.draws, bias, direction, seed=3, mode=mode))
                ok = tv <= 2 * noise + 0.01
                failed |= not ok
                print(f"{bias:<22}{direction:<10}{mode:<13}{tv:>8.4f}{noise:>8.4f}  {'same' if ok else 'DIFFERS'}")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
