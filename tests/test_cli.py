"""The command line: walks and embed subcommands, errors, closed pipes."""

import os
import pathlib
import re
import resource
import signal
import shutil
import subprocess
import sys

import numpy as np
import pytest

import strellis
from strellis.__main__ import main

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(strellis.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]))


def _run(*args, shell=False, **kwargs):
    command = args[0] if shell else [sys.executable, "-m", "strellis", *args]
    return subprocess.run(command, capture_output=True, text=True, env=ENV, timeout=120, shell=shell, **kwargs)


@pytest.fixture
def chain_file(tmp_path):
    """a0 -> a1 -> ... string ids, src dst weight t with a constant weight."""
    path = tmp_path / "chain.txt"
    path.write_text("".join(f"a{i} a{i + 1}\t1 {100 + 10 * i}\n" for i in range(30)))
    return path


def test_walks_writes_the_walk_dictionary(tmp_path, chain_file, capsys):
    out = tmp_path / "w.npz"
    args = ["walks", str(chain_file), "--time", "4", "--out", str(out), "--max-walk-len", "6", "--batches", "3",
            "--request", "last-batch", "--direction", "Backward", "--walk-bias", "Linear", "--seed", "4",
            "--no-shuffle", "--padding-value", "-9", "--window", "1000"]
    assert main(args) == 0
    assert "walks (mean length" in capsys.readouterr().out
    with np.load(out) as d:
        data = {k: d[k] for k in d.files}
    assert sorted(data) == ["batch", "node_ids", "nodes", "start", "timestamps", "walk_lens"]
    assert data["nodes"].shape[1] == 6 and (data["nodes"][data["nodes"] < 0] == -9).all()
    assert np.unique(data["batch"]).tolist() == [0, 1, 2]
    names = data["node_ids"]
    for row, length in zip(data["nodes"], data["walk_lens"]):
        ids = [int(x[1:]) for x in names[row[:length]]]
        assert ids == list(range(ids[0], ids[0] + length)) if length else True  # the chain, read forward
    assert main(args) == 0  # same seed, same walks
    with np.load(out) as d:
        assert np.array_equal(d["nodes"], data["nodes"])


def test_walks_with_features_and_global_request(tmp_path):
    path = tmp_path / "f.csv"
    path.write_text("s,d,t,w\n" + "".join(f"{i % 7},{(i * 3) % 7},{i},{i / 10}\n" for i in range(60)))
    out = tmp_path / "w.npz"
    assert main(["walks", str(path), "--features", "w", "--request", "global", "--num-walks-total", "25",
                 "--max-walk-len", "4", "--out", str(out), "--seed", "2"]) == 0
    with np.load(out) as d:
        assert d["nodes"].shape == (25, 4) and d["edge_features"].shape == (25, 3, 1)


def test_embed_keys_are_original_ids(tmp_path, chain_file):
    pytest.importorskip("gensim")
    out = tmp_path / "emb.txt"
    assert main(["embed", str(chain_file), "--time", "4", "--out", str(out), "--dimensions", "8",
                 "--num-walks-per-node", "3", "--undirected", "--seed", "3"]) == 0
    lines = out.read_text().splitlines()
    assert lines[0] == "31 8"
    keys = {line.split()[0] for line in lines[1:]}
    assert keys == {f"a{i}" for i in range(31)}
    assert all(len(line.split()) == 9 for line in lines[1:])


@pytest.mark.parametrize(
    "args, message",
    [
        (["walks", "{missing}", "--out", "{out}"], "strellis walks: cannot read"),
        (["walks", "{bad}", "--out", "{out}"], "strellis walks: {bad}: line 2, column 4: expected 'src dst t'"),
        (["walks", "{good}", "--time", "when", "--out", "{out}"],
         "the time column is named 'when' but the first line (1, 2, 3) is data, not a header"),
        (["walks", "{good}", "--request", "global", "--out", "{out}"], "--request global needs --num-walks-total"),
        (["walks", "{good}", "--request", "nodes", "--start-nodes", "7", "--out", "{out}"], "--start-nodes: unknown node id 7"),
        (["walks", "{good}", "--out", "{tmp}/no/such/dir/w.npz"], "cannot write"),
        (["walks", "{good}", "--walk-bias", "uniform", "--out", "{out}"], "invalid choice: 'uniform'"),
        (["embed", "{good}", "--max-walk-len", "0", "--out", "{out}"], "must be between 1 and 2147483647, got 0"),
        (["demo", "--edges", "{bad}"], "strellis demo: {bad}: line 2, column 4"),
    ],
)
def test_bad_input_exits_2_with_one_line(tmp_path, args, message):
    names = {"missing": tmp_path / "missing.txt", "bad": tmp_path / "bad.txt", "good": tmp_path / "good.txt",
             "out": tmp_path / "w.npz", "tmp": tmp_path}
    names["bad"].write_text("1 2 3\n4 5\n")
    names["good"].write_text("1 2 3\n2 3 4\n")
    proc = _run(*[a.format(**names) for a in args])
    assert proc.returncode == 2
    assert message.format(**names) in proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1 and "Traceback" not in proc.stderr


def test_constant_time_is_a_warning_on_stderr(chain_file, tmp_path):
    proc = _run("walks", str(chain_file), "--out", str(tmp_path / "w.npz"))
    assert proc.returncode == 0
    assert "warning: " in proc.stderr and "every timestamp is 1 (field 3)" in proc.stderr and "--time" in proc.stderr


def test_closed_pipe_is_quiet():
    proc = _run(f"{sys.executable} -m strellis demo --num-edges 200000 | head -3", shell=True)
    assert len(proc.stdout.splitlines()) == 3
    assert proc.stderr == ""


def test_version_and_console_script():
    proc = _run("--version")
    assert proc.returncode == 0 and proc.stdout.strip() == f"strellis {strellis.__version__}"
    script = shutil.which("strellis", path=str(pathlib.Path(sys.executable).parent))
    if script is None:
        pytest.skip("the package is not installed next to this interpreter")
    proc = _run(f"{script} walks --help", shell=True)
    assert proc.returncode == 0 and "--num-walks-per-node" in proc.stdout and "--kernel-mode" in proc.stdout


def test_demo_over_sparse_ids(tmp_path, capsys):
    # Ids near 2**31 would size the engine's index by the largest id without the mapping.
    path = tmp_path / "sparse.txt"
    path.write_text("2000000000 5 1\n5 2000000000 2\n5 7 3\n")
    assert main(["demo", "--edges", str(path), "--batches", "2"]) == 0
    assert "3 nodes in the final window" in capsys.readouterr().out


@pytest.mark.parametrize(
    "args, message",
    [
        # every numeric option against the engine's range, refused before anything is read
        (["--num-walks-per-node", "2147483648"], "argument --num-walks-per-node: must be between 1 and 2147483647"),
        (["--max-walk-len", "3000000000"], "argument --max-walk-len: must be between 1 and 2147483647"),
        (["--padding-value", "2147483648"], "argument --padding-value: must be between -2147483648 and 2147483647"),
        (["--padding-value", "-2147483649"], "argument --padding-value: must be between -2147483648 and 2147483647"),
        (["--window", "9223372036854775808"], "argument --time-window/--window: must be -1 or between 1 and"),
        (["--time-window", "0"], "argument --time-window/--window: must be -1 or between 1 and 9223372036854775807"),
        (["--request", "global", "--num-walks-total", "2147483648"], "argument --num-walks-total: must be between 1"),
        (["--seed", "18446744073709551616"], "argument --seed: must be between 0 and 18446744073709551615"),
        (["--seed", "-1"], "argument --seed: must be between 0 and 18446744073709551615"),
        (["--batches", "2147483648"], "argument --batches: must be between 1 and 2147483647"),
        (["--p", "0"], "argument --p: must be a positive finite number, got 0"),
        (["--q", "nan"], "argument --q: must be a positive finite number"),
        (["--timescale-bound", "inf"], "argument --timescale-bound: must be a finite number"),
        (["--time-scale", "-1"], "argument --time-scale: must be a positive finite number"),
        (["--fraction", "1.5"], "argument --fraction: must be a positive finite number at most 1"),
        (["--until", "soon"], "argument --until: expected a number, got 'soon'"),
        (["--sep", "\n"], "argument --sep: sep cannot hold line ends"),
    ],
)
def test_numeric_options_are_checked_when_parsed(tmp_path, capsys, args, message):
    good = tmp_path / "good.txt"
    good.write_text("1 2 3\n2 3 4\n")
    with pytest.raises(SystemExit) as exit:
        main(["walks", str(good), "--out", str(tmp_path / "w.npz"), *args])
    err = capsys.readouterr().err
    assert exit.value.code == 2 and message in err, err
    assert len(err.strip().splitlines()) == 1 and not (tmp_path / "w.npz").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["demo", "--walk-len", "3000000000"], "argument --walk-len: must be between 1 and 2147483647"),
        (["embed", "{good}", "--out", "{out}", "--vector-size", "0"], "argument --vector-size/--dimensions: must be"),
        (["walks", "{good}", "--out", "{out}", "--num-walks-per-node", "2000000000"],
         "strellis walks: not enough memory: walk request: "),
    ],
)
def test_other_range_and_memory_errors_are_one_line(tmp_path, args, message):
    names = {"good": tmp_path / "good.txt", "out": tmp_path / "w.out"}
    names["good"].write_text("1 2 3\n2 3 4\n")
    proc = _run(*[a.format(**names) for a in args])
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1 and not names["out"].exists()


def test_largest_seed_wraps_around(tmp_path, chain_file):
    out = tmp_path / "w.npz"
    args = ["walks", str(chain_file), "--time", "4", "--out", str(out), "--batches", "3", "--seed", str(2**64 - 1)]
    assert main(args) == 0
    first = np.load(out)["nodes"]
    assert main(args) == 0
    assert np.array_equal(np.load(out)["nodes"], first)


def _limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("command", ["walks", "embed"])
def test_a_failed_write_leaves_no_output(tmp_path, command):
    if command == "embed":
        pytest.importorskip("gensim")
    path = tmp_path / "edges.txt"
    rng = np.random.default_rng(1)
    path.write_text("".join(f"{a} {b} {t}\n" for a, b, t in zip(rng.integers(0, 300, 3000),
                                                                  rng.integers(0, 300, 3000), range(3000))))
    out = tmp_path / ("w.npz" if command == "walks" else "emb.txt")
    args = [command, str(path), "--out", str(out), "--seed", "1", "--num-walks-per-node", "10", "--max-walk-len", "40"]
    proc = _run(*args, preexec_fn=_limit_file_size(16384))
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.strip() == f"strellis {command}: cannot write {out}: File too large"
    assert os.listdir(tmp_path) == ["edges.txt"]  # neither the output nor its temporary file
    out.write_text("an older result")
    proc = _run(*args, preexec_fn=_limit_file_size(16384))
    assert proc.returncode == 2 and out.read_text() == "an older result"
    assert sorted(os.listdir(tmp_path)) == sorted(["edges.txt", out.name])


def test_ids_beyond_int64_reach_the_output(tmp_path):
    path = tmp_path / "big.txt"
    path.write_text("18446744073709551615 1 3\n-1 18446744073709551615 4\n")
    out = tmp_path / "w.npz"
    assert main(["walks", str(path), "--out", str(out), "--no-shuffle", "--num-walks-per-node", "1"]) == 0
    with np.load(out) as d:  # no pickled objects
        assert d["node_ids"].tolist() == ["-1", "1", "18446744073709551615"]


def test_outputs_keep_the_usual_permissions(tmp_path, chain_file):
    out = tmp_path / "w.npz"
    assert main(["walks", str(chain_file), "--time", "4", "--out", str(out)]) == 0
    mask = os.umask(0)
    os.umask(mask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~mask


def test_time_prefix_options(tmp_path, chain_file, capsys):
    out = tmp_path / "w.npz"
    # chain times are 100, 110, ..., 390; --until is inclusive, in the file's units
    for extra, edges in ([["--until", "150"], 6], [["--until", "150.5", "--time-scale", "100"], 6],
                         [["--fraction", "0.5"], 15], [["--fraction", "1"], 30]):
        assert main(["walks", str(chain_file), "--time", "4", "--out", str(out), "--no-shuffle", *extra]) == 0
        assert f"from {edges:,} edges" in capsys.readouterr().out
        with np.load(out) as d:
            scale = 100 if "--time-scale" in extra else 1
            assert d["timestamps"].max() <= scale * (100 + 10 * (edges - 1))
    proc = _run("walks", str(chain_file), "--time", "4", "--out", str(out), "--until", "50")
    assert proc.returncode == 2 and "no edge of" in proc.stderr and "(of 30 edges)" in proc.stderr


def test_empty_walks_are_counted(tmp_path, capsys):
    # a directed star: the leaves have no edge to walk forward on
    path = tmp_path / "star.txt"
    path.write_text("".join(f"hub leaf{i} {i}\n" for i in range(5)))
    out = tmp_path / "w.npz"
    assert main(["walks", str(path), "--out", str(out), "--num-walks-per-node", "2", "--seed", "3"]) == 0
    text = capsys.readouterr().out
    assert text.startswith("12 walks (10 from start nodes without a usable edge; mean length 2.00 over the other 2)")
    with np.load(out) as d:
        names = d["node_ids"]
        assert sorted(names[d["start"]][d["walk_lens"] == 0].tolist()) == sorted(
            [f"leaf{i}" for i in range(5) for _ in range(2)])


def test_explicit_separator_and_score_like_times(tmp_path):
    csv = tmp_path / "e.csv"
    csv.write_text("1,2,3\n2,3,4\n")
    proc = _run("walks", str(csv), "--sep", "\\t", "--out", str(tmp_path / "w.npz"))
    assert proc.returncode == 2
    assert f"{csv}: line 1, column 6: expected 'src dst t' separated by tabs, got: '1,2,3'" in proc.stderr
    ratings = tmp_path / "ratings.csv"
    ratings.write_text("".join(f"{i % 9},{(i * 5) % 11},{i % 21 - 10},{1000 + i}\n" for i in range(60)))
    proc = _run("walks", str(ratings), "--time", "3", "--out", str(tmp_path / "w.npz"))
    assert proc.returncode == 0
    assert ("warning: " in proc.stderr and "every timestamp lies within -10..10 (field 3), like a signed score"
            in proc.stderr and "choose it with --time" in proc.stderr)
    assert _run("walks", str(ratings), "--time", "4", "--out", str(tmp_path / "w.npz")).stderr == ""


@pytest.mark.parametrize("command", ["walks", "embed"])
def test_help_shows_defaults(command):
    proc = _run(command, "--help")
    entries = [" ".join(e.split()) for e in re.split(r"\n  (?=-)", proc.stdout)]

    def entry(option):
        return next(e for e in entries if e.startswith(option))

    expected = [("--max-walk-len N", "40"), ("--num-walks-per-node N", "10"), ("--time-window T", "-1"),
                ("--walk-bias", "Uniform"), ("--batches K", "1"), ("--source COL", "1"), ("--seed SEED", "0")]
    if command == "embed":
        expected += [("--window W", "10"), ("--vector-size D", "128"), ("--min-count N", "1")]
    for option, default in expected:
        assert f"(default: {default})" in entry(option), entry(option)
    assert "fresh seed" in entry("--seed SEED")


@pytest.fixture
def fan_file(tmp_path):
    """hub -> leaf0..leaf19 at increasing times: forward walks reach one leaf each."""
    path = tmp_path / "fan.txt"
    path.write_text("".join(f"hub leaf{i} {i}\n" for i in range(20)))
    return path


def test_embed_names_nodes_without_vectors(tmp_path, fan_file, capsys):
    pytest.importorskip("gensim")
    out = tmp_path / "emb.txt"
    base = ["embed", str(fan_file), "--out", str(out), "--vector-size", "4", "--num-walks-per-node", "1",
            "--seed", "5", "--epochs", "1"]
    assert main(base) == 0
    text = capsys.readouterr().out
    keys = {line.split()[0] for line in out.read_text().splitlines()[1:]}
    assert "hub" in keys and len(keys) < 21
    assert (f"{21 - len(keys)} of the 21 nodes have no vector: they appear in no walk of 2 or more nodes "
            "(--both-directions or --undirected would include them)") in text
    assert main(base + ["--both-directions"]) == 0
    assert "have no vector" not in capsys.readouterr().out
    assert out.read_text().splitlines()[0] == "21 4"


def test_embed_takes_gensim_names_and_the_old_ones(tmp_path, chain_file, capsys):
    pytest.importorskip("gensim")
    outputs = []
    for names in (["--vector-size", "8", "--window", "3"], ["--dimensions", "8", "--context", "3"]):
        out = tmp_path / f"emb{len(outputs)}.txt"
        assert main(["embed", str(chain_file), "--time", "4", "--out", str(out), "--seed", "3", "--min-count", "1",
                     *names]) == 0
        outputs.append(out.read_text())
    assert outputs[0] == outputs[1] and outputs[0].startswith("31 8\n")
    text = capsys.readouterr().out
    assert "50 epochs over" in text  # a small corpus gets many passes
    proc = _run("embed", str(chain_file), "--time", "4", "--out", str(tmp_path / "e.txt"), "--window", "100",
                "--max-walk-len", "5", "--epochs", "1")
    assert proc.returncode == 0
    assert ("warning: --window 100 is wider than the walks (--max-walk-len 5); it is Word2Vec's context window, "
            "the sliding time window is --time-window") in proc.stderr


def test_embed_warns_about_nearly_parallel_vectors(tmp_path, chain_file, capsys, monkeypatch):
    pytest.importorskip("gensim")
    from strellis import pipeline

    monkeypatch.setattr(pipeline, "mean_cosine", lambda vectors, seed=0: 0.97)
    assert main(["embed", str(chain_file), "--time", "4", "--out", str(tmp_path / "e.txt"), "--epochs", "2"]) == 0
    assert ("warning: the vectors are nearly parallel (mean cosine 0.97 between random nodes), so they tell nodes "
            "apart poorly; train longer (--epochs, now 2)") in capsys.readouterr().err


def test_mean_cosine():
    from strellis.pipeline import mean_cosine

    rng = np.random.default_rng(0)
    direction = rng.normal(size=16)
    parallel = direction[None, :] * rng.uniform(1, 2, (50, 1)) + rng.normal(scale=0.01, size=(50, 16))
    assert mean_cosine(parallel) > 0.99
    assert abs(mean_cosine(rng.normal(size=(500, 64)))) < 0.05
    assert mean_cosine(np.ones((1, 3))) == 0.0
