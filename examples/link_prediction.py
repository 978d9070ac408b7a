"""Temporal link prediction in the style of CTDNE (Nguyen et al., 2018):
temporal walks (Strellis) against static random walks (DeepWalk), like
with like.

The first 75% of a graph's edges (by time) are the training period, the
pairs linked in the last 25% are the test positives, against as many
sampled pairs that never link. Both kinds of walks get the same budget
(walks per node, walk length) and the same Word2Vec settings; pair features
are Hadamard products of the two embeddings, fed to the same classifier
(standard scaler, then logistic regression) trained on training-period
pairs only. The temporal walk setting (bias and direction) is chosen on a
validation split of the training period alone (its first 75% against its
last 25%), never on the test period. ROC-AUC is reported over all test
pairs and over the new ones (not linked during training).

Run: python examples/link_prediction.py                   (the bundled graphs, a few minutes)
     python examples/link_prediction.py --small           (seconds, as CI runs it)
     python examples/link_prediction.py --edges FILE --time 4 [--edges FILE2 ...]
Needs the examples extra (gensim, scikit-learn); --plot needs matplotlib.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from dataclasses import dataclass, replace
from typing import Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt
from gensim.models import Word2Vec
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import strellis
from strellis.types import DirectionName, PickerName

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA_DIR = next((p / "shared" / "data" for p in REPO.parents if (p / "shared" / "data").is_dir()),
                REPO.parent / "shared" / "data")
# file, time field (0-based; None: the third), the CTDNE paper's AUC
DATASETS: Dict[str, Tuple[str, Optional[int], float]] = {
    "ia-contact": ("ia-contact.edges", 3, 0.913),
    "fb-forum": ("fb-forum.edges", None, 0.826),
}
PROTOCOL_NOTE = """\
What the figures show: how well each embedding ranks future links against never-linked pairs, with
everything but the walks held equal (walk budget, Word2Vec, classifier, pairs). They do not show
the best either method can do: neither side's settings are tuned beyond the temporal walk's
bias and direction. The CTDNE paper's figures come from its own walk settings, embedding
training, negative sampling and classifier set-up, so they are a reference point, not a
like-for-like comparison. Test positives are the distinct pairs linked in the last 25% whose
nodes both appear in the first 75%; negatives are as many pairs never linked at any time."""

Pairs = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float64]
TemporalSetting = Tuple[PickerName, DirectionName]
TEMPORAL_SETTINGS: List[TemporalSetting] = [
    (bias, direction)
    for bias in ("Uniform", "Linear", "ExponentialIndex")
    for direction in ("Forward", "Backward")
]


@dataclass
class Settings:
    walks_per_node: int
    walk_len: int
    vector_size: int
    window: int
    epochs: int
    seeds: int
    temporal: List[TemporalSetting]


FULL = Settings(walks_per_node=10, walk_len=80, vector_size=128, window=10, epochs=5, seeds=5,
                temporal=TEMPORAL_SETTINGS)
SMALL = Settings(walks_per_node=2, walk_len=20, vector_size=32, window=5, epochs=2, seeds=2,
                 temporal=[("Uniform", "Forward"), ("ExponentialIndex", "Backward")])


def undirected_pairs(src: npt.NDArray[np.int32], dst: npt.NDArray[np.int32]) -> Pairs:
    """Distinct unordered pairs (u < v) without self-loops."""
    a = np.minimum(src, dst).astype(np.int64)
    b = np.maximum(src, dst).astype(np.int64)
    keep = a != b
    return np.unique(np.stack([a[keep], b[keep]], axis=1), axis=0).reshape(-1, 2)


def pair_keys(pairs: Pairs, num_nodes: int) -> npt.NDArray[np.int64]:
    return pairs[:, 0] * num_nodes + pairs[:, 1]


def sample_non_edges(
    count: int, nodes: npt.NDArray[np.int64], linked: Pairs, num_nodes: int, rng: np.random.Generator
) -> Pairs:
    """``count`` distinct unordered pairs of ``nodes`` absent from ``linked``."""
    taken = set(pair_keys(linked, num_nodes).tolist())
    possible = len(nodes) * (len(nodes) - 1) // 2 - len(taken)
    count = min(count, max(possible, 0))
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


def temporal_sentences(train: strellis.EdgeList, s: Settings, setting: TemporalSetting, seed: int) -> List[List[str]]:
    bias, direction = setting
    g = strellis.Strellis(is_directed=False)
    g.add_edges(train.sources, train.targets, train.timestamps)
    walks = g.get_walks(max_walk_len=s.walk_len, num_walks_per_node=s.walks_per_node, walk_bias=bias,
                        direction=direction, seed=seed)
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
        sentences=sentences, vector_size=s.vector_size, window=s.window, min_count=1, sg=1,
        negative=5, epochs=s.epochs, workers=1, seed=seed,
    )
    vectors = np.zeros((num_nodes, s.vector_size))
    for node in range(num_nodes):
        if str(node) in model.wv:
            vectors[node] = model.wv[str(node)]
    return vectors


def hadamard(vectors: Floats, pairs: Pairs) -> Floats:
    return vectors[pairs[:, 0]] * vectors[pairs[:, 1]]


@dataclass
class Split:
    """A training period and the pairs to predict after it."""

    num_nodes: int
    train: strellis.EdgeList
    train_pairs: Pairs
    test_pairs: Pairs
    new: npt.NDArray[np.bool_]
    never: Pairs  # pairs linked at any time of this split's horizon: never negatives
    train_nodes: npt.NDArray[np.int64]


def split_by_time(edges: strellis.EdgeList, num_nodes: int, fraction: float = 0.75) -> Split:
    """Training period: the first ``fraction`` of the edges in time order."""
    ordered = edges.time_prefix()
    cut = int(fraction * len(ordered))
    train, test = ordered[:cut], ordered[cut:]
    train_pairs = undirected_pairs(train.sources, train.targets)
    seen = np.zeros(num_nodes, dtype=bool)
    seen[train_pairs.ravel()] = True
    test_pairs = undirected_pairs(test.sources, test.targets)
    test_pairs = test_pairs[seen[test_pairs[:, 0]] & seen[test_pairs[:, 1]]]
    new = ~np.isin(pair_keys(test_pairs, num_nodes), pair_keys(train_pairs, num_nodes))
    return Split(num_nodes, train, train_pairs, test_pairs, new, undirected_pairs(edges.sources, edges.targets),
                 np.flatnonzero(seen).astype(np.int64))


def evaluate(vectors: Floats, split: Split, seed: int) -> Tuple[float, float]:
    """ROC-AUC over all test pairs and over the new ones."""
    rng = np.random.default_rng(seed)
    n = split.num_nodes
    train_negatives = sample_non_edges(len(split.train_pairs), split.train_nodes, split.train_pairs, n, rng)
    x = np.concatenate([hadamard(vectors, split.train_pairs), hadamard(vectors, train_negatives)])
    y = np.r_[np.ones(len(split.train_pairs)), np.zeros(len(train_negatives))]
    model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000)).fit(x, y)
    test_negatives = sample_non_edges(len(split.test_pairs), split.train_nodes, split.never, n, rng)
    positive = model.predict_proba(hadamard(vectors, split.test_pairs))[:, 1]
    negative = model.predict_proba(hadamard(vectors, test_negatives))[:, 1]
    if len(positive) == 0 or len(negative) == 0:
        return float("nan"), float("nan")
    labels = np.r_[np.ones(len(positive)), np.zeros(len(negative))]
    auc_all = float(roc_auc_score(labels, np.r_[positive, negative]))
    new_positive = positive[split.new]
    auc_new = float("nan")
    if len(new_positive):
        labels = np.r_[np.ones(len(new_positive)), np.zeros(len(negative))]
        auc_new = float(roc_auc_score(labels, np.r_[new_positive, negative]))
    return auc_all, auc_new


def choose_setting(split: Split, s: Settings, seed: int) -> Tuple[TemporalSetting, Dict[TemporalSetting, float]]:
    """The temporal setting with the best validation AUC, from the training
    period alone: its first 75% embedded, its last 25% predicted."""
    validation = split_by_time(split.train, split.num_nodes)
    scores: Dict[TemporalSetting, float] = {}
    for setting in s.temporal:
        vectors = embed(temporal_sentences(validation.train, s, setting, seed), split.num_nodes, s, seed)
        scores[setting] = evaluate(vectors, validation, seed)[0]
    best = max(scores, key=lambda k: (np.nan_to_num(scores[k], nan=-1.0), -s.temporal.index(k)))
    return best, scores


@dataclass
class Result:
    temporal: List[Tuple[float, float]]
    static: List[Tuple[float, float]]
    chosen: List[TemporalSetting]
    paper: Optional[float]


def run(name: str, edges: strellis.EdgeList, s: Settings, paper: Optional[float]) -> Result:
    split = split_by_time(edges, edges.num_nodes)
    print(
        f"\n{name}: {len(edges):,} edges, {edges.num_nodes:,} nodes; {len(split.train_pairs):,} training pairs, "
        f"{len(split.test_pairs):,} test pairs of which {int(split.new.sum()):,} new; {s.seeds} seeds; "
        f"{s.walks_per_node} walks of up to {s.walk_len} nodes per node for both kinds of walks",
        flush=True,
    )
    if len(split.test_pairs) == 0:
        raise SystemExit(f"{name}: no test pair has both nodes in the training period; nothing to predict")
    result = Result([], [], [], paper)
    for seed in range(1, s.seeds + 1):
        setting, scores = choose_setting(split, s, seed)
        result.chosen.append(setting)
        print(f"  seed {seed}: validation AUC " + ", ".join(f"{b}/{d} {v:.3f}" for (b, d), v in scores.items())
              + f" -> {setting[0]}/{setting[1]}", flush=True)
        temporal = embed(temporal_sentences(split.train, s, setting, seed), split.num_nodes, s, seed)
        static = embed(static_sentences(split.train_pairs, split.num_nodes, s, seed), split.num_nodes, s, seed)
        result.temporal.append(evaluate(temporal, split, seed))
        result.static.append(evaluate(static, split, seed))
    print(f"{'walks':<26} {'AUC, all test pairs':>20} {'AUC, new pairs':>16}")
    for label, scores_ in (("temporal (Strellis)", result.temporal), ("static (DeepWalk)", result.static)):
        a = np.asarray(scores_)
        mean, std = np.nanmean(a, axis=0), np.nanstd(a, axis=0)
        print(f"{label:<26} {mean[0]:>12.3f} ± {std[0]:.3f} {mean[1]:>8.3f} ± {std[1]:.3f}")
    if paper is not None:
        print(f"{'CTDNE paper (temporal)':<26} {paper:>12.3f}")
    verdict = _verdict(result)
    print(f"temporal against static: {verdict}", flush=True)
    return result


def _verdict(result: Result) -> str:
    t = np.asarray(result.temporal)[:, 0]
    st = np.asarray(result.static)[:, 0]
    gap = float(np.nanmean(t) - np.nanmean(st))
    noise = float(np.nanstd(t) + np.nanstd(st))
    if abs(gap) <= noise:
        return f"no clear difference ({gap:+.3f}, within the spread over seeds)"
    return f"temporal {'better' if gap > 0 else 'worse'} by {abs(gap):.3f}"


def markdown_table(results: Dict[str, Result]) -> str:
    """The README's table."""
    lines = ["| graph | temporal walks (Strellis) | new pairs | static walks (DeepWalk) | new pairs | "
             "temporal setting chosen | CTDNE paper |", "|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        t, st = np.asarray(r.temporal), np.asarray(r.static)
        cell = [f"{np.nanmean(a[:, i]):.3f} ± {np.nanstd(a[:, i]):.3f}" for a in (t, st) for i in (0, 1)]
        chosen = sorted({f"{b}/{d}" for b, d in r.chosen})
        paper = f"{r.paper:.3f}" if r.paper is not None else "-"
        lines.append(f"| {name} | {cell[0]} | {cell[1]} | {cell[2]} | {cell[3]} | {', '.join(chosen)} | {paper} |")
    return "\n".join(lines)


def plot(results: Dict[str, Result], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(results)
    fig, ax = plt.subplots(figsize=(2.5 + 2 * len(names), 4))
    x = np.arange(len(names))
    bars = [("temporal", 0, "temporal, all"), ("temporal", 1, "temporal, new"),
            ("static", 0, "static, all"), ("static", 1, "static, new")]
    for i, (kind, column, label) in enumerate(bars):
        values = [np.nanmean([r[column] for r in getattr(results[n], kind)]) for n in names]
        ax.bar(x + (i - 1.5) * 0.18, values, 0.18, label=label)
    papers = [(i, results[n].paper) for i, n in enumerate(names) if results[n].paper is not None]
    if papers:
        ax.scatter([i for i, _ in papers], [p for _, p in papers], marker="_", s=600, color="black",
                   label="CTDNE paper", zorder=3)
    ax.set_xticks(x, names)
    ax.set_ylim(0.4, 1.0)
    ax.set_ylabel("ROC-AUC")
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def _column(text: str) -> object:
    """A 1-based field number or a header name, as on the strellis command line."""
    return int(text) - 1 if text.isdigit() and int(text) >= 1 else text


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--datasets", nargs="+", choices=sorted(DATASETS),
                        help="bundled graphs to run (default: both, unless --edges is given)")
    parser.add_argument("--data-dir", type=pathlib.Path, default=DATA_DIR,
                        help=f"where the bundled graphs are (default: {DATA_DIR})")
    parser.add_argument("--edges", action="append", default=[], metavar="FILE",
                        help="an edge list of your own (repeatable); read with the options below")
    parser.add_argument("--source", type=_column, default=0, metavar="COL", help="source field, 1-based or a name (1)")
    parser.add_argument("--target", type=_column, default=1, metavar="COL", help="target field (2)")
    parser.add_argument("--time", type=_column, default=None, metavar="COL",
                        help="time field (default: the one a header names t/ts/time/timestamp, else 3)")
    parser.add_argument("--sep", help="field separator (default: any run of whitespace and commas)")
    parser.add_argument("--header", action=argparse.BooleanOptionalAction, default=None,
                        help="first line is a header (default: detect)")
    parser.add_argument("--small", action="store_true", help="reduced walks, embeddings, settings and seeds (for CI)")
    parser.add_argument("--seeds", type=int, help="number of seeds (default: 5, or 2 with --small)")
    parser.add_argument("--plot", metavar="PNG", help="bar chart of the AUCs (needs matplotlib)")
    parser.add_argument("--markdown", action="store_true", help="also print the results as a Markdown table")
    args = parser.parse_args(argv)
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: pip install 'strellis[plot]'")
    s = SMALL if args.small else FULL
    if args.seeds:
        if args.seeds < 1:
            parser.error("--seeds must be at least 1")
        s = replace(s, seeds=args.seeds)
    graphs: List[Tuple[str, pathlib.Path, Dict[str, object], Optional[float]]] = []
    for name in args.datasets or ([] if args.edges else sorted(DATASETS)):
        file, time_field, reported = DATASETS[name]
        graphs.append((name, args.data_dir / file, {"time": time_field}, reported))
    options = {"source": args.source, "target": args.target, "time": args.time, "sep": args.sep,
               "header": args.header}
    graphs += [(pathlib.Path(f).name, pathlib.Path(f), options, None) for f in args.edges]
    start = time.perf_counter()
    results: Dict[str, Result] = {}
    for name, path, read_options, paper in graphs:
        try:
            edges = strellis.read_edges(path, **read_options)  # type: ignore[arg-type]
        except strellis.EdgeListError as e:
            print(f"link_prediction: {e}", file=sys.stderr)
            return 2
        results[name] = run(name, edges, s, paper)
    print()
    print(PROTOCOL_NOTE)
    if args.markdown:
        print()
        print(markdown_table(results))
    print(f"\n{time.perf_counter() - start:.1f} s")
    if args.plot:
        plot(results, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
