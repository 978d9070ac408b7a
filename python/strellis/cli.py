"""Command line: ``strellis walks|embed|demo`` (also ``python -m strellis``)."""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import Any, List, NoReturn, Optional, Sequence

from .types import DIRECTIONS, KERNEL_MODES, PICKERS


class UsageError(Exception):
    """Bad input; reported as one line with exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, not the usage block
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _at_least(lowest: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < lowest:
            raise argparse.ArgumentTypeError(f"must be at least {lowest}, got {value}")
        return value

    return parse


def _column(text: str) -> Any:
    """A 1-based field number or a header name."""
    if text.isdigit():
        if int(text) < 1:
            raise argparse.ArgumentTypeError(f"field numbers start at 1, got {text}")
        return int(text) - 1
    return text


def _columns(text: str) -> List[Any]:
    return [_column(part) for part in text.split(",") if part]


_positive = _at_least(1)


def _input_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("input")
    g.add_argument("file", metavar="FILE", help="edge list: one edge per line, fields separated by whitespace or commas")
    g.add_argument("--source", type=_column, default=0, metavar="COL", help="source field, 1-based or header name (1)")
    g.add_argument("--target", type=_column, default=1, metavar="COL", help="target field (2)")
    g.add_argument(
        "--time", "--time-column", dest="time", type=_column, metavar="COL",
        help="time field (the one a header names t/ts/time/timestamp, else 3)",
    )
    g.add_argument("--features", type=_columns, metavar="COLS", help="comma-separated per-edge feature fields")
    g.add_argument("--sep", help="field separator (default: any whitespace or comma)")
    g.add_argument("--header", action=argparse.BooleanOptionalAction, default=None, help="first line is a header (default: detect)")
    g.add_argument("--time-scale", type=float, default=1.0, metavar="X", help="multiply times by X before truncating to integers (1)")
    g.add_argument("--engine", choices=("auto", "pandas", "python"), default="auto", help="CSV parser (auto: pandas when installed)")


def _graph_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("graph")
    g.add_argument("--undirected", action="store_true", help="treat edges as undirected")
    g.add_argument("--gpu", action="store_true", help="run on the GPU")
    g.add_argument("--window", type=int, default=-1, metavar="T", help="sliding-window duration in time units (-1: keep all)")
    g.add_argument("--node2vec", action="store_true", help="enable the Node2Vec structural bias")
    g.add_argument("--p", type=float, default=1.0, help="Node2Vec return parameter (1.0)")
    g.add_argument("--q", type=float, default=1.0, help="Node2Vec in-out parameter (1.0)")
    g.add_argument("--timescale-bound", type=float, default=1.0, metavar="X", help="temporal weight normalisation (1.0)")


def _walk_options(p: argparse.ArgumentParser, walk_len: int, per_node: int) -> None:
    g = p.add_argument_group("walks")
    g.add_argument("--request", choices=("all", "last-batch", "global", "nodes"), default="all",
                   help="start from every active node, the batch's nodes, sampled start edges, or --start-nodes")
    g.add_argument("--start-nodes", type=lambda s: [x for x in s.split(",") if x], metavar="IDS",
                   help="comma-separated original node ids for --request nodes")
    g.add_argument("--max-walk-len", type=_positive, default=walk_len, metavar="N", help=f"nodes per walk at most ({walk_len})")
    g.add_argument("--num-walks-per-node", type=_positive, default=per_node, metavar="N", help=f"walks per start node ({per_node})")
    g.add_argument("--num-walks-total", type=_positive, default=None, metavar="N", help="walks per batch for --request global")
    g.add_argument("--walk-bias", choices=PICKERS, default="Uniform", help="choice of the next edge (Uniform)")
    g.add_argument("--start-bias", choices=PICKERS, default="Uniform", help="choice of the first edge (Uniform)")
    g.add_argument("--direction", choices=DIRECTIONS, default="Forward", help="forward or backward in time (Forward)")
    g.add_argument("--kernel-mode", choices=KERNEL_MODES, default="NodeGrouped", help="GPU strategy (NodeGrouped)")
    g.add_argument("--seed", type=_at_least(0), default=0, help="0 draws a fresh seed; batch b uses seed + b")
    g.add_argument("--no-shuffle", dest="shuffle", action="store_false", help="keep walks in start order")
    g.add_argument("--padding-value", type=int, default=-1, metavar="V", help="fill of unused slots (-1)")
    g.add_argument("--batches", type=_positive, default=1, metavar="K", help="feed the edges in K equal time slices (1)")
    g.add_argument("--batch-size", type=_positive, default=None, metavar="N", help="feed the edges N at a time instead")
    g.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None, help="progress bars (default: on a terminal)")


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = _Parser(prog="strellis", description="Streaming temporal random walks.")
    parser.add_argument("--version", action="version", version=f"strellis {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    walks = commands.add_parser("walks", help="sample temporal walks from an edge list into a .npz file",
                                description="Stream an edge list into the engine and save its walks.")
    _input_options(walks)
    _graph_options(walks)
    _walk_options(walks, walk_len=10, per_node=1)
    walks.add_argument("--out", required=True, metavar="WALKS.npz",
                       help="output: nodes (dense ids), timestamps, walk_lens, edge_features, batch, node_ids")

    embed = commands.add_parser("embed", help="learn node embeddings from temporal walks (gensim Word2Vec)",
                                description="Temporal walks into skip-gram Word2Vec; embeddings in word2vec text format.")
    _input_options(embed)
    _graph_options(embed)
    _walk_options(embed, walk_len=40, per_node=10)
    w = embed.add_argument_group("embedding")
    w.add_argument("--out", required=True, metavar="EMB.txt", help="output, word2vec text format keyed by original ids")
    w.add_argument("--dimensions", type=_positive, default=128, metavar="D", help="embedding size (128)")
    w.add_argument("--context", type=_positive, default=10, metavar="W", help="Word2Vec context window (10)")
    w.add_argument("--epochs", type=_positive, default=1, metavar="E", help="Word2Vec epochs (1)")
    w.add_argument("--negative", type=_at_least(0), default=5, metavar="K", help="negative samples (5)")
    w.add_argument("--min-length", type=_positive, default=2, metavar="N", help="skip walks shorter than N nodes (2)")
    w.add_argument("--workers", type=_positive, default=1, metavar="N", help="Word2Vec threads (1)")

    demo = commands.add_parser(
        "demo",
        help="stream a temporal graph through a sliding window and sample walks",
        description=(
            "Stream a temporal graph into a sliding window in batches and sample walks after each one. "
            "Without --edges a synthetic graph (power-law node popularity, bursty activity) is generated."
        ),
    )
    demo.add_argument(
        "--edges",
        metavar="FILE",
        help="edge list with 'src dst t' rows, whitespace- or comma-separated; extra columns are ignored, "
        "an optional header line is skipped (a column it names 't', 'ts', 'time' or 'timestamp' is the time), "
        "float timestamps are truncated",
    )
    demo.add_argument("--time-column", type=_at_least(3), metavar="N",
                      help="1-based column of the timestamps in --edges (default 3, or the one the header names)")
    demo.add_argument("--num-edges", type=_positive, default=300_000, help="size of the synthetic graph (default 300000)")
    demo.add_argument("--batches", type=_positive, default=25, help="number of batches (default 25)")
    demo.add_argument("--walk-len", type=_positive, default=20, help="maximum walk length in nodes (default 20)")
    demo.add_argument("--seed", type=_at_least(0), default=42, help="seed of the synthetic graph and the walks")
    demo.add_argument("--gpu", action="store_true", help="keep the window on the GPU and walk there (use_gpu=True)")
    demo.add_argument("--kernel-mode", choices=["NodeGrouped", "FullWalk"], default="NodeGrouped",
                      help="GPU walk strategy with --gpu (default NodeGrouped)")
    return parser


def _read(args: argparse.Namespace) -> Any:
    from .io import read_edges

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        edges = read_edges(
            args.file, source=args.source, target=args.target, time=args.time, features=args.features,
            sep=args.sep, header=args.header, time_scale=args.time_scale, engine=args.engine,
            progress=args.progress,
        )
    for w in caught:
        print(f"strellis {args.command}: warning: {w.message} (choose it with --time)", file=sys.stderr)
    return edges


def _walks(args: argparse.Namespace, edges: Any) -> Any:
    from .pipeline import stream_walks

    if args.request == "global" and args.num_walks_total is None:
        raise UsageError("--request global needs --num-walks-total")
    if args.request == "nodes" and not args.start_nodes:
        raise UsageError("--request nodes needs --start-nodes")
    try:
        return stream_walks(
            edges, directed=not args.undirected, use_gpu=args.gpu, window=args.window,
            enable_node2vec=args.node2vec, node2vec_p=args.p, node2vec_q=args.q,
            timescale_bound=args.timescale_bound, request=args.request, batches=args.batches,
            batch_size=args.batch_size, start_nodes=args.start_nodes, max_walk_len=args.max_walk_len,
            num_walks_per_node=args.num_walks_per_node, num_walks_total=args.num_walks_total or 0,
            walk_bias=args.walk_bias, direction=args.direction, start_bias=args.start_bias,
            kernel_mode=args.kernel_mode, seed=args.seed, shuffle_walks=args.shuffle,
            padding_value=args.padding_value, progress=args.progress,
        )
    except KeyError as e:
        raise UsageError(f"--start-nodes: {e.args[0]}") from None


def _cmd_walks(args: argparse.Namespace) -> int:
    import numpy as np

    edges = _read(args)
    walks = _walks(args, edges)
    arrays = {k: v for k, v in walks.items() if v is not None}
    with open(args.out, "wb") as f:
        np.savez_compressed(f, **arrays)
    lens = walks["walk_lens"]
    mean = float(lens.mean()) if len(lens) else 0.0
    print(f"{len(lens):,} walks (mean length {mean:.2f}) from {len(edges):,} edges over {edges.num_nodes:,} nodes "
          f"written to {args.out}")
    return 0


def _cmd_embed(args: argparse.Namespace) -> int:
    try:
        import gensim  # noqa: F401
    except ImportError:
        raise UsageError("embed needs gensim: pip install 'strellis[embed]'") from None
    from .pipeline import train_word2vec

    edges = _read(args)
    walks = _walks(args, edges)
    vectors = train_word2vec(
        walks, dimensions=args.dimensions, context=args.context, epochs=args.epochs,
        negative=args.negative, min_length=args.min_length, workers=args.workers, seed=args.seed or 1,
        progress=args.progress,
    )
    vectors.save_word2vec_format(args.out, binary=False)
    print(f"{len(vectors):,} node embeddings of size {args.dimensions} from {len(walks['walk_lens']):,} walks "
          f"written to {args.out}")
    return 0


def _cmd_demo(args: argparse.Namespace) -> int:
    import numpy as np

    from .datasets import synthetic_temporal_graph
    from .demo import read_edge_list, run_demo

    if args.edges is not None:
        sources, targets, timestamps = read_edge_list(args.edges, args.time_column)
        # Dense ids: the engine sizes its index by the largest id, and the demo reports only counts.
        _, dense = np.unique(np.concatenate([sources, targets]), return_inverse=True)
        dense = dense.reshape(-1).astype(np.int32)
        sources, targets = dense[: len(sources)], dense[len(sources) :]
        title = args.edges
    else:
        sources, targets, timestamps = synthetic_temporal_graph(args.num_edges, seed=args.seed)
        title = f"synthetic graph (power-law popularity, bursty timing, seed {args.seed})"
    run_demo(sources, targets, timestamps, title=title, num_batches=args.batches, walk_len=args.walk_len,
             seed=args.seed, use_gpu=args.gpu, kernel_mode=args.kernel_mode)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    from .io import EdgeListError

    command = {"walks": _cmd_walks, "embed": _cmd_embed, "demo": _cmd_demo}[args.command]
    try:
        return command(args)
    except (EdgeListError, UsageError, ValueError, RuntimeError, OSError) as e:
        if isinstance(e, BrokenPipeError):
            return _closed_pipe()
        message = f"cannot write {e.filename}: {e.strerror}" if isinstance(e, OSError) and e.filename else str(e)
        print(f"strellis {args.command}: {message}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130


def _closed_pipe() -> int:
    # The reader went away (`strellis demo | head`): stop quietly, and point
    # stdout at /dev/null so the interpreter's final flush cannot fail again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 1
