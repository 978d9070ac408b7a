"""PecanPy's first-order static walks, timed for the comparison table.

Runs inside bench/.venv (PecanPy and numba live there, never in the project's
environment):  pecanpy_walks.py EDGE_FILE THREADS WALK_LEN WALKS_PER_NODE
Prints one JSON object. Only the compiled walk loop is timed (after a warm-up
that compiles it), not the mapping of the walks to node-id strings.
"""

import json
import sys
import time

import numba
import numpy as np
from numba_progress import ProgressBar
from pecanpy.pecanpy import FirstOrderUnweighted


def main():
    path, threads, walk_len, per_node = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    numba.set_num_threads(threads)
    g = FirstOrderUnweighted(p=1, q=1, workers=threads, verbose=False, random_state=1)
    g.read_edg(path, weighted=False, directed=True)
    g._preprocess_transition_probs()
    starts = np.concatenate([np.arange(g.num_nodes, dtype=np.uint32)] * per_node)
    move_forward, has_nbrs = g.get_move_forward(), g.get_has_nbrs()

    def run(s):
        with ProgressBar(total=s.size, disable=True) as progress:
            return g._random_walks(s.size, walk_len - 1, 1, s, has_nbrs, move_forward, progress)

    run(starts[:100])  # compile
    best, best_cpu, mat = float("inf"), float("inf"), None
    for _ in range(3):
        t0, c0 = time.perf_counter(), time.process_time()
        mat = run(starts)
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    steps = int(np.maximum(mat[:, -1].astype(np.int64) - 1, 0).sum())
    print(json.dumps({"walks": int(starts.size), "steps": steps, "seconds": best,
                      "ns_per_step": best * 1e9 / max(steps, 1), "cpu_ns_per_step": best_cpu * 1e9 / max(steps, 1),
                      "ns_per_walk": best * 1e9 / starts.size,
                      "steps_per_walk": steps / starts.size}))


if __name__ == "__main__":
    main()
