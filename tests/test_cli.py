"""The command line: walks and embed subcommands, errors, closed pipes."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import strellis
from strellis.__main__ import main

ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(strellis.__file__).parents[1]))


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
    assert sorted(data) == ["batch", "node_ids", "nodes", "timestamps", "walk_lens"]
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
        (["walks", "{good}", "--time", "when", "--out", "{out}"], "no time column named 'when'"),
        (["walks", "{good}", "--request", "global", "--out", "{out}"], "--request global needs --num-walks-total"),
        (["walks", "{good}", "--request", "nodes", "--start-nodes", "7", "--out", "{out}"], "--start-nodes: unknown node id 7"),
        (["walks", "{good}", "--out", "{tmp}/no/such/dir/w.npz"], "cannot write"),
        (["walks", "{good}", "--walk-bias", "uniform", "--out", "{out}"], "invalid choice: 'uniform'"),
        (["embed", "{good}", "--max-walk-len", "0", "--out", "{out}"], "must be at least 1"),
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
