"""Command line: ``strellis walks|embed|demo`` (also ``python -m strellis``)."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import tempfile
import warnings
from typing import Any, Callable, Iterator, List, NoReturn, Optional, Sequence

from . import pipeline
from .types import DIRECTIONS, KERNEL_MODES, PICKERS

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1
# Nearly parallel vectors: the mean cosine of random pairs above this.
PARALLEL = 0.9


class UsageError(Exception):
    """Bad input; reported as one line with exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, not the usage block
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _Help(argparse.ArgumentDefaultsHelpFormatter):
    """Shows a default unless it is None or False (those options say in
    their help what happens without them)."""

    def _get_help_string(self, action: argparse.Action) -> Optional[str]:
        if action.default is None or action.default is False or "%(default)" in (action.help or ""):
            return action.help
        return super()._get_help_string(action)


def _integer(low: int, high: int, extra: Sequence[int] = ()) -> Callable[[str], int]:
    """An integer within low..high (or one of ``extra``)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value in extra:
            return value
        if not low <= value <= high:
            also = "".join(f"{v} or " for v in extra)
            raise argparse.ArgumentTypeError(f"must be {also}between {low} and {high}, got {value}")
        return value

    return parse


def _number(positive: bool = False, at_most: Optional[float] = None) -> Callable[[str], float]:
    """A finite number (positive, at most ``at_most``)."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not math.isfinite(value) or (positive and value <= 0) or (at_most is not None and value > at_most):
            what = "a finite number" if not positive else "a positive finite number"
            if at_most is not None:
                what += f" at most {at_most:g}"
            raise argparse.ArgumentTypeError(f"must be {what}, got {text}")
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


_SEPARATORS = {"\\t": "\t", "tab": "\t", "space": " ", "comma": ",", "semicolon": ";"}


def _separator(text: str) -> str:
    sep = _SEPARATORS.get(text.lower() if len(text) > 2 else text, text)
    from ._text import check_separator

    try:
        check_separator(sep)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return sep


def _time(text: str) -> str:
    """A time for --until, kept as text and read by the loader's number rule."""
    from ._text import is_number

    if not is_number(text):
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    return text


_positive32 = _integer(1, INT32_MAX)


def _epochs(text: str) -> Optional[int]:
    return None if text == "auto" else _positive32(text)
_seed = _integer(0, UINT64_MAX)


def _input_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("input")
    g.add_argument("file", metavar="FILE", help="edge list: one edge per line, fields separated by whitespace or commas")
    g.add_argument("--source", type=_column, default="1", metavar="COL", help="source field, 1-based or a header name")
    g.add_argument("--target", type=_column, default="2", metavar="COL", help="target field")
    g.add_argument(
        "--time", "--time-column", dest="time", type=_column, metavar="COL",
        help="time field (default: the one a header names t/ts/time/timestamp, else 3)",
    )
    g.add_argument("--features", type=_columns, metavar="COLS", help="comma-separated per-edge feature fields")
    g.add_argument("--sep", type=_separator, metavar="SEP",
                   help="field separator, obeyed strictly: a character or string, or tab, space, comma "
                        "(default: any run of whitespace and commas)")
    g.add_argument("--header", action=argparse.BooleanOptionalAction, default=None,
                   help="first line is a header (default: detect)")
    g.add_argument("--time-scale", type=_number(positive=True), default=1.0, metavar="X",
                   help="multiply times by X before truncating to integers")
    g.add_argument("--engine", choices=("auto", "pandas", "python"), default="auto",
                   help="CSV parser (auto: pandas when installed)")
    g.add_argument("--until", type=_time, metavar="TIME",
                   help="use only the edges up to this time (inclusive, in the file's units; default: all)")
    g.add_argument("--fraction", type=_number(positive=True, at_most=1.0), metavar="F",
                   help="use only the first F of the edges in time order, 0 < F <= 1 (default: all)")


def _graph_options(p: argparse.ArgumentParser, window_alias: bool) -> None:
    g = p.add_argument_group("graph")
    g.add_argument("--undirected", action="store_true", help="treat edges as undirected")
    g.add_argument("--gpu", action="store_true", help="run on the GPU")
    names = ["--time-window", "--window"] if window_alias else ["--time-window"]
    g.add_argument(*names, dest="time_window", type=_integer(1, INT64_MAX, extra=(-1,)), default=-1, metavar="T",
                   help="sliding-window duration in time units (-1: keep every edge)")
    g.add_argument("--node2vec", action="store_true", help="enable the Node2Vec structural bias")
    g.add_argument("--p", type=_number(positive=True), default=1.0, help="Node2Vec return parameter")
    g.add_argument("--q", type=_number(positive=True), default=1.0, help="Node2Vec in-out parameter")
    g.add_argument("--timescale-bound", type=_number(), default=1.0, metavar="X", help="temporal weight normalisation")


def _walk_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("walks")
    g.add_argument("--request", choices=("all", "last-batch", "global", "nodes"), default="all",
                   help="start from every active node, the batch's nodes, sampled start edges, or --start-nodes")
    g.add_argument("--start-nodes", type=lambda s: [x for x in s.split(",") if x], metavar="IDS",
                   help="comma-separated original node ids for --request nodes")
    g.add_argument("--max-walk-len", type=_positive32, default=pipeline.MAX_WALK_LEN, metavar="N",
                   help="nodes per walk at most")
    g.add_argument("--num-walks-per-node", type=_positive32, default=pipeline.WALKS_PER_NODE, metavar="N",
                   help="walks per start node")
    g.add_argument("--num-walks-total", type=_positive32, default=None, metavar="N",
                   help="walks per batch for --request global")
    g.add_argument("--walk-bias", choices=PICKERS, default="Uniform", help="choice of the next edge")
    g.add_argument("--start-bias", choices=PICKERS, default="Uniform", help="choice of the first edge")
    g.add_argument("--direction", choices=DIRECTIONS, default="Forward", help="forward or backward in time")
    g.add_argument("--kernel-mode", choices=KERNEL_MODES, default="NodeGrouped", help="GPU strategy")
    g.add_argument("--seed", type=_seed, default=0,
                   help="batch b uses seed + b, so the same seed gives the same walks; 0 or no --seed draws a "
                        "fresh seed every run")
    g.add_argument("--no-shuffle", dest="shuffle", action="store_false", help="keep walks in start order")
    g.add_argument("--padding-value", type=_integer(INT32_MIN, INT32_MAX), default=-1, metavar="V",
                   help="fill of unused slots")
    g.add_argument("--batches", type=_positive32, default=1, metavar="K", help="feed the edges in K equal time slices")
    g.add_argument("--batch-size", type=_integer(1, INT64_MAX), default=None, metavar="N",
                   help="feed the edges N at a time instead of in --batches")
    g.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bars (default: on a terminal)")


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = _Parser(prog="strellis", description="Streaming temporal random walks.")
    parser.add_argument("--version", action="version", version=f"strellis {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    walks = commands.add_parser("walks", help="sample temporal walks from an edge list into a .npz file",
                                description="Stream an edge list into the engine and save its walks.",
                                formatter_class=_Help)
    _input_options(walks)
    _graph_options(walks, window_alias=True)
    _walk_options(walks)
    walks.add_argument("--out", required=True, metavar="WALKS.npz",
                       help="output: nodes (dense ids), timestamps, walk_lens, edge_features, batch, start, node_ids")

    embed = commands.add_parser("embed", help="learn node embeddings from temporal walks (gensim Word2Vec)",
                                description="Temporal walks into skip-gram Word2Vec; embeddings in word2vec text "
                                            "format. --window is Word2Vec's context window; the sliding time "
                                            "window is --time-window.",
                                formatter_class=_Help)
    _input_options(embed)
    _graph_options(embed, window_alias=False)
    _walk_options(embed)
    embed.add_argument("--both-directions", action="store_true",
                       help="also walk the other way in time, so that every node with an edge gets a vector")
    w = embed.add_argument_group("embedding")
    w.add_argument("--out", required=True, metavar="EMB.txt", help="output, word2vec text format keyed by original ids")
    w.add_argument("--vector-size", "--dimensions", dest="vector_size", type=_positive32, default=pipeline.VECTOR_SIZE,
                   metavar="D", help="embedding size")
    w.add_argument("--window", "--context", dest="window", type=_positive32, default=pipeline.WINDOW, metavar="W",
                   help="Word2Vec context window")
    w.add_argument("--epochs", type=_epochs, default="auto", metavar="E",
                   help=f"Word2Vec epochs; auto: enough for about {pipeline.EPOCH_TOKENS:,} tokens in all, "
                        f"{pipeline.MIN_EPOCHS} to {pipeline.MAX_EPOCHS} passes")
    w.add_argument("--negative", type=_integer(0, INT32_MAX), default=pipeline.NEGATIVE, metavar="K",
                   help="negative samples")
    w.add_argument("--min-count", type=_positive32, default=pipeline.MIN_COUNT, metavar="N",
                   help="ignore nodes seen fewer than N times in the walks")
    w.add_argument("--min-length", type=_positive32, default=pipeline.MIN_LENGTH, metavar="N",
                   help="skip walks shorter than N nodes")
    w.add_argument("--workers", type=_integer(1, 1024), default=1, metavar="N",
                   help="Word2Vec threads (more than 1 is faster but not reproducible)")

    demo = commands.add_parser(
        "demo",
        help="stream a temporal graph through a sliding window and sample walks",
        description=(
            "Stream a temporal graph into a sliding window in batches and sample walks after each one. "
            "Without --edges a synthetic graph (power-law node popularity, bursty activity) is generated."
        ),
        formatter_class=_Help,
    )
    demo.add_argument(
        "--edges",
        metavar="FILE",
        help="edge list with 'src dst t' rows, whitespace- or comma-separated; extra columns are ignored, "
        "an optional header line is skipped (a column it names 't', 'ts', 'time' or 'timestamp' is the time), "
        "float timestamps are truncated (default: a synthetic graph)",
    )
    demo.add_argument("--time-column", type=_integer(3, INT32_MAX), metavar="N",
                      help="1-based column of the timestamps in --edges (default 3, or the one the header names)")
    demo.add_argument("--num-edges", type=_integer(1, 10**8), default=300_000, help="size of the synthetic graph")
    demo.add_argument("--batches", type=_integer(1, 10**6), default=25, help="number of batches")
    demo.add_argument("--walk-len", type=_positive32, default=20, help="maximum walk length in nodes")
    demo.add_argument("--seed", type=_integer(0, 2**63 - 1), default=42, help="seed of the synthetic graph and the walks")
    demo.add_argument("--gpu", action="store_true", help="keep the window on the GPU and walk there (use_gpu=True)")
    demo.add_argument("--kernel-mode", choices=["NodeGrouped", "FullWalk"], default="NodeGrouped",
                      help="GPU walk strategy with --gpu")
    return parser


def _read(args: argparse.Namespace) -> Any:
    from .io import _Naming, _read_edges

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        edges = _read_edges(
            args.file, source=args.source, target=args.target, time=args.time, features=args.features,
            sep=args.sep, header=args.header, comments="#%", time_scale=args.time_scale, relabel=True,
            engine=args.engine, progress=args.progress, naming=_Naming(1, "--time"),
        )
    for w in caught:
        _warning(args, str(w.message))
    if args.until is not None or args.fraction is not None:
        until = None
        if args.until is not None:
            import numpy as np

            from ._text import scaled_times

            raw = np.frombuffer(args.until.encode(), dtype=np.uint8)
            values, _, fits = scaled_times(raw, np.array([0]), np.array([len(raw)]), args.time_scale)
            if not fits[0]:
                raise UsageError(f"--until {args.until}: out of range for int64 times")
            until = int(values[0])
        total = len(edges)
        edges = edges.time_prefix(until=until, fraction=args.fraction)
        if len(edges) == 0:
            raise UsageError(f"no edge of {args.file} is within --until/--fraction (of {total:,} edges)")
    return edges


def _warning(args: argparse.Namespace, message: str) -> None:
    print(f"strellis {args.command}: warning: {message}", file=sys.stderr)


def _walks(args: argparse.Namespace, edges: Any, both_directions: bool = False) -> Any:
    from .pipeline import stream_walks

    if args.request == "global" and args.num_walks_total is None:
        raise UsageError("--request global needs --num-walks-total")
    if args.request == "nodes" and not args.start_nodes:
        raise UsageError("--request nodes needs --start-nodes")
    try:
        return stream_walks(
            edges, directed=not args.undirected, use_gpu=args.gpu, window=args.time_window,
            enable_node2vec=args.node2vec, node2vec_p=args.p, node2vec_q=args.q,
            timescale_bound=args.timescale_bound, request=args.request, batches=args.batches,
            batch_size=args.batch_size, start_nodes=args.start_nodes, max_walk_len=args.max_walk_len,
            num_walks_per_node=args.num_walks_per_node, num_walks_total=args.num_walks_total or 0,
            walk_bias=args.walk_bias, direction=args.direction, start_bias=args.start_bias,
            kernel_mode=args.kernel_mode, seed=args.seed, shuffle_walks=args.shuffle,
            padding_value=args.padding_value, progress=args.progress, both_directions=both_directions,
        )
    except KeyError as e:
        raise UsageError(f"--start-nodes: {e.args[0]}") from None


def _walk_counts(walks: Any) -> str:
    from .walks import walk_summary

    s = walk_summary(walks)
    text = f"{s.walks:,} walks"
    if s.without_hops:
        text += (f" ({s.without_hops:,} from start nodes without a usable edge; mean length {s.mean_length:.2f} "
                 f"over the other {s.with_hops:,})")
    else:
        text += f" (mean length {s.mean_length:.2f})"
    return text


@contextlib.contextmanager
def _output(path: str) -> Iterator[str]:
    """A temporary file beside ``path``, renamed to it only when everything
    was written: a failed run leaves no file (and an older one untouched)."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".part")
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    os.close(handle)
    try:
        yield temporary
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise OSError(e.errno, e.strerror, path) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _cmd_walks(args: argparse.Namespace) -> int:
    import numpy as np

    edges = _read(args)
    walks = _walks(args, edges)
    arrays = {k: v for k, v in walks.items() if v is not None}
    if arrays.get("node_ids") is not None and arrays["node_ids"].dtype == object:
        arrays["node_ids"] = arrays["node_ids"].astype(str)  # ids beyond int64: text, loadable without pickle
    with _output(args.out) as temporary:
        with open(temporary, "wb") as f:
            np.savez_compressed(f, **arrays)
            f.flush()
            os.fsync(f.fileno())
    print(f"{_walk_counts(walks)} from {len(edges):,} edges over {edges.num_nodes:,} nodes written to {args.out}")
    return 0


def _cmd_embed(args: argparse.Namespace) -> int:
    try:
        import gensim  # noqa: F401
    except ImportError:
        raise UsageError("embed needs gensim: pip install 'strellis[embed]'") from None
    from .pipeline import auto_epochs, corpus_tokens, mean_cosine, train_word2vec

    if args.window > args.max_walk_len:
        _warning(args, f"--window {args.window} is wider than the walks (--max-walk-len {args.max_walk_len}); "
                       "it is Word2Vec's context window, the sliding time window is --time-window")
    edges = _read(args)
    walks = _walks(args, edges, both_directions=args.both_directions)
    tokens = corpus_tokens(walks, args.min_length)
    epochs = auto_epochs(tokens) if args.epochs is None else args.epochs
    vectors = train_word2vec(
        walks, vector_size=args.vector_size, window=args.window, min_count=args.min_count, epochs=epochs,
        negative=args.negative, min_length=args.min_length, workers=args.workers, seed=args.seed or 1,
        progress=args.progress,
    )
    with _output(args.out) as temporary:
        vectors.save_word2vec_format(temporary, binary=False)
    print(f"{len(vectors):,} node embeddings of size {args.vector_size} from {_walk_counts(walks)}, "
          f"{epochs} epochs over {tokens:,} tokens, written to {args.out}")
    missing = edges.num_nodes - len(vectors)
    if missing > 0:
        why = []
        if not args.undirected and not args.both_directions:
            why.append("--both-directions or --undirected")
        if args.min_count > 1:
            why.append("a lower --min-count")
        if args.min_length > 2:
            why.append("a lower --min-length")
        if args.time_window != -1 or args.request != "all":
            why.append("--request all without --time-window")
        print(f"{missing:,} of the {edges.num_nodes:,} nodes have no vector: they appear in no walk of "
              f"{args.min_length} or more nodes" + (f" ({' or '.join(why)} would include them)" if why else ""))
    cosine = mean_cosine(vectors.vectors, seed=args.seed)
    if cosine > PARALLEL:
        _warning(args, f"the vectors are nearly parallel (mean cosine {cosine:.2f} between random nodes), so they "
                       f"tell nodes apart poorly; train longer (--epochs, now {epochs}) or with more walks "
                       f"(--num-walks-per-node, now {args.num_walks_per_node})")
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
    except (EdgeListError, UsageError, ValueError, RuntimeError, OSError, MemoryError) as e:
        if isinstance(e, BrokenPipeError):
            return _closed_pipe()
        if isinstance(e, OSError) and e.filename:
            message = f"cannot write {e.filename}: {e.strerror}"
        elif isinstance(e, MemoryError):
            message = f"not enough memory: {e}" if str(e) else "not enough memory"
        else:
            message = str(e)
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
