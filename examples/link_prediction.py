"""Temporal link prediction in the style of CTDNE (Nguyen et al., 2018).

The first 75% of a graph's edges (by time) give walks and Word2Vec
embeddings; the pairs linked in the last 25% are the positives, against as
many sampled pairs that never link. Pair features are Hadamard products of
the two embeddings, and a logistic regression learns from training-period
pairs only (pairs linked in the first 75% against pairs that were not).
ROC-AUC is reported over all test pairs and over the new ones (not linked
during training), for temporal walks from Strellis and for uniform static
random walks (DeepWalk) on the same training graph.

Run: python examples/link_prediction.py            (full size, a few minutes)
     python examples/link_prediction.py --small    (seconds, as CI runs it)
Needs the examples extra (gensim, scikit-learn); --plot needs matplotlib.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt
from gensim.models import Word2Vec
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score

import strellis

DATA_DIR = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
# file, time field (0-based; None: the third), the CTDNE paper's AUC
DATASETS: Dict[str, Tuple[str, Optional[int], float]] = {
    "ia-contact": ("ia-contact.edges", 3, 0.913),
    "fb-forum": ("fb-forum.edges", None, 0.826),
}
PROTOCOL_NOTE = """\
How this differs from the paper's protocol: the paper's figures come from its own walk settings,
embedding training, negative sampling and classifier set-up, which are not reproduced exactly here.
Here: a 75/25 split by time, test positives are the distinct node pairs linked in the last 25% whose
nodes both appear in the first 75% (pairs with unseen nodes are dropped), negatives are as many
pairs never linked at any time, and the classifier never sees a test-period pair. The figures are
indicative, not a like-for-like comparison."""

Pairs = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float64]


@dataclass
class Settings:
    walks_per_node: int
    walk_len: int
    dimensions: int
    context: int
    epochs: int
    seeds: int


FULL = Settings(walks_per_node=10, walk_len=80, dimensions=128, context=10, epochs=1, seeds=5)
SMALL = Settings(walks_per_node=2, walk_len=20, dimensions=32, context=5, epochs=1, seeds=2)


def undirected_pairs(src: npt.NDArray[np.int32], dst: npt.NDArray[np.int32]) -> Pairs:
    """Distinct unordered pairs (u < v) without self-loops."""
    a = np.minimum(src, dst).astype(np.int64)
    b = np.maximum(src, dst).astype(np.int64)
    keep = a != b
    return np.unique(np.stack([a[keep], b[keep]], axis=1), axis=0)


def pair_keys(pairs: Pairs, num_nodes: int) -> npt.NDArray[np.int64]:
    return pairs[:, 0] * num_nodes + pairs[:, 1]


def sample_non_edges(
    count: int, nodes: npt.NDArray[np.int64], linked: Pairs, num_nodes: int, rng: np.random.Generator
) -> Pairs:
    """``count`` distinct unordered pairs of ``nodes`` absent from ``linked``."""
    taken = set(pair_keys(linked, num_nodes).tolist())
    found: List[Tuple[int, int]] = []
    while len(found) < count:
        u = rng.choice(nodes, size=2 * count)
        v = rng.choice(nodes, size=2 * count)
        for a, b in zip(np.minimum(u, v).tolist(), np.maximum(u, v).tolist()):
            key = a * num_nodes + b
            if a != b and key not in taken:
                taken.add(key)
                found.append((a, b))
                if len(found) == count:
                    break
    return np.asarray(found, dtype=np.int64).reshape(-1, 2)


def temporal_sentences(train: strellis.EdgeList, s: Settings, seed: int) -> List[List[str]]:
    g = strellis.Strellis(is_directed=False)
    g.add_edges(train.sources, train.targets, train.timestamps)
    walks = g.get_walks(
        max_walk_len=s.walk_len, num_walks_per_node=s.walks_per_node, walk_bias="ExponentialIndex", seed=seed
    )
    return strellis.walk_sentences(walks)


def static_sentences(pairs: Pairs, num_nodes: int, s: Settings, seed: int) -> List[List[str]]:
    """Uniform random walks on the static training graph (DeepWalk)."""
    rng = np.random.default_rng(seed)
    a = np.concatenate([pairs[:, 0], pairs[:, 1]])
    b = np.concatenate([pairs[:, 1], pairs[:, 0]])
    order = np.argsort(a, kind="stable")
    neighbours = b[order]
    offsets = np.searchsorted(a[order], np.arange(num_nodes + 1))
    degree = np.diff(offsets)
    current = np.repeat(np.flatnonzero(degree > 0), s.walks_per_node)
    steps = [current]
    for _ in range(s.walk_len - 1):
        pick = offsets[current] + (rng.random(len(current)) * degree[current]).astype(np.int64)
        current = neighbours[pick]
        steps.append(current)
    return np.stack(steps, axis=1).astype(str).tolist()  # type: ignore[no-any-return]


def embed(sentences: List[List[str]], num_nodes: int, s: Settings, seed: int) -> Floats:
    model = Word2Vec(
        sentences=sentences, vector_size=s.dimensions, window=s.context, min_count=1, sg=1,
        negative=5, epochs=s.epochs, workers=1, seed=seed,
    )
    vectors = np.zeros((num_nodes, s.dimensions))
    for node in range(num_nodes):
        if str(node) in model.wv:
            vectors[node] = model.wv[str(node)]
    return vectors


def hadamard(vectors: Floats, pairs: Pairs) -> Floats:
    return vectors[pairs[:, 0]] * vectors[pairs[:, 1]]


@dataclass
class Split:
    num_nodes: int
    train: strellis.EdgeList
    train_pairs: Pairs
    test_pairs: Pairs
    new: npt.NDArray[np.bool_]
    all_pairs: Pairs
    train_nodes: npt.NDArray[np.int64]


def split_by_time(edges: strellis.EdgeList) -> Split:
    order = np.argsort(edges.timestamps, kind="stable")
    cut = int(0.75 * len(order))
    train_rows, test_rows = order[:cut], order[cut:]
    train = strellis.EdgeList(edges.sources[train_rows], edges.targets[train_rows], edges.timestamps[train_rows])
    n = edges.num_nodes
    train_pairs = undirected_pairs(train.sources, train.targets)
    seen = np.zeros(n, dtype=bool)
    seen[train_pairs.ravel()] = True
    test_pairs = undirected_pairs(edges.sources[test_rows], edges.targets[test_rows])
    test_pairs = test_pairs[seen[test_pairs[:, 0]] & seen[test_pairs[:, 1]]]
    new = ~np.isin(pair_keys(test_pairs, n), pair_keys(train_pairs, n))
    return Split(n, train, train_pairs, test_pairs, new, undirected_pairs(edges.sources, edges.targets),
                 np.flatnonzero(seen).astype(np.int64))


def evaluate(vectors: Floats, split: Split, seed: int) -> Tuple[float, float]:
    """ROC-AUC over all test pairs and over the new ones."""
    rng = np.random.default_rng(seed)
    n = split.num_nodes
    train_negatives = sample_non_edges(len(split.train_pairs), split.train_nodes, split.train_pairs, n, rng)
    x = np.concatenate([hadamard(vectors, split.train_pairs), hadamard(vectors, train_negatives)])
    y = np.r_[np.ones(len(split.train_pairs)), np.zeros(len(train_negatives))]
    model = LogisticRegression(max_iter=2000).fit(x, y)
    test_negatives = sample_non_edges(len(split.test_pairs), split.train_nodes, split.all_pairs, n, rng)
    positive = model.predict_proba(hadamard(vectors, split.test_pairs))[:, 1]
    negative = model.predict_proba(hadamard(vectors, test_negatives))[:, 1]
    labels = np.r_[np.ones(len(positive)), np.zeros(len(negative))]
    auc_all = float(roc_auc_score(labels, np.r_[positive, negative]))
    new_positive = positive[split.new]
    auc_new = float("nan")
    if len(new_positive):
        labels = np.r_[np.ones(len(new_positive)), np.zeros(len(negative))]
        auc_new = float(roc_auc_score(labels, np.r_[new_positive, negative]))
    return auc_all, auc_new


def run(name: str, s: Settings, data_dir: pathlib.Path) -> Dict[str, List[Tuple[float, float]]]:
    file, time_field, paper = DATASETS[name]
    edges = strellis.read_edges(data_dir / file, time=time_field)
    split = split_by_time(edges)
    print(
        f"\n{name}: {len(edges):,} edges, {edges.num_nodes:,} nodes; {len(split.train_pairs):,} training pairs, "
        f"{len(split.test_pairs):,} test pairs of which {int(split.new.sum()):,} new; {s.seeds} seeds",
        flush=True,
    )
    results: Dict[str, List[Tuple[float, float]]] = {"temporal": [], "static": []}
    for seed in range(1, s.seeds + 1):
        temporal = embed(temporal_sentences(split.train, s, seed), split.num_nodes, s, seed)
        static = embed(static_sentences(split.train_pairs, split.num_nodes, s, seed), split.num_nodes, s, seed)
        results["temporal"].append(evaluate(temporal, split, seed))
        results["static"].append(evaluate(static, split, seed))
    print(f"{'walks':<26} {'AUC, all test pairs':>20} {'AUC, new pairs':>16}")
    for kind, label in (("temporal", "temporal (Strellis)"), ("static", "static (DeepWalk)")):
        scores = np.asarray(results[kind])
        mean, std = scores.mean(axis=0), scores.std(axis=0)
        print(f"{label:<26} {mean[0]:>12.3f} ± {std[0]:.3f} {mean[1]:>8.3f} ± {std[1]:.3f}")
    print(f"{'CTDNE paper (temporal)':<26} {paper:>12.3f}")
    return results


def plot(all_results: Dict[str, Dict[str, List[Tuple[float, float]]]], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(all_results)
    fig, ax = plt.subplots(figsize=(2.5 + 2 * len(names), 4))
    x = np.arange(len(names))
    bars = [("temporal", 0, "temporal, all"), ("temporal", 1, "temporal, new"),
            ("static", 0, "static, all"), ("static", 1, "static, new")]
    for i, (kind, column, label) in enumerate(bars):
        values = [np.mean([r[column] for r in all_results[n][kind]]) for n in names]
        ax.bar(x + (i - 1.5) * 0.18, values, 0.18, label=label)
    ax.scatter(x, [DATASETS[n][2] for n in names], marker="_", s=600, color="black", label="CTDNE paper", zorder=3)
    ax.set_xticks(x, names)
    ax.set_ylim(0.4, 1.0)
    ax.set_ylabel("ROC-AUC")
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--datasets", nargs="+", choices=sorted(DATASETS), default=sorted(DATASETS))
    parser.add_argument("--small", action="store_true", help="reduced walks, embeddings and seeds (for CI)")
    parser.add_argument("--seeds", type=int, help="number of seeds")
    parser.add_argument("--data-dir", type=pathlib.Path, default=DATA_DIR)
    parser.add_argument("--plot", metavar="PNG", help="bar chart of the AUCs (needs matplotlib)")
    args = parser.parse_args(argv)
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: pip install 'strellis[plot]'")
    s = SMALL if args.small else FULL
    if args.seeds:
        s.seeds = args.seeds
    start = time.perf_counter()
    results = {name: run(name, s, args.data_dir) for name in args.datasets}
    print()
    print(PROTOCOL_NOTE)
    print(f"\n{time.perf_counter() - start:.1f} s")
    if args.plot:
        plot(results, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
