"""A plain NumPy temporal walker, the baseline the engine is compared with.

Per-node edge lists sorted by time, a ``searchsorted`` per hop for the first
strictly later edge, and a uniform choice among the later edges; one Python
loop iteration per hop, as a straightforward implementation would have.
"""

from __future__ import annotations

import numpy as np


class NumpyTemporalWalker:
    def __init__(self, sources, targets, timestamps):
        sources = np.asarray(sources, dtype=np.int64)
        order = np.lexsort((timestamps, sources))  # by node, then time
        n = int(max(sources.max(), np.max(targets))) + 1
        self.offsets = np.searchsorted(sources[order], np.arange(n + 1))
        self.targets = np.asarray(targets)[order]
        self.timestamps = np.asarray(timestamps)[order]

    def walks(self, starts, max_walk_len, seed=0):
        """Forward walks from each start; returns (walks, hops)."""
        rng = np.random.default_rng(seed)
        offsets, targets, times = self.offsets, self.targets, self.timestamps
        out = []
        hops = 0
        for start in starts:
            node, t = int(start), None
            walk = [node]
            for _ in range(max_walk_len - 1):
                lo, hi = offsets[node], offsets[node + 1]
                first = lo if t is None else lo + np.searchsorted(times[lo:hi], t, side="right")
                if first >= hi:
                    break
                k = first + int(rng.random() * (hi - first))
                node, t = int(targets[k]), times[k]
                walk.append(node)
                hops += 1
            out.append(walk)
        return out, hops
