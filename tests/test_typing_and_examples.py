"""The installed layout, the type information, and the examples."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import strellis

REPO = pathlib.Path(__file__).resolve().parents[1]


def test_extension_is_a_top_level_module():
    import _strellis

    assert strellis.Strellis is _strellis.Strellis
    assert strellis._strellis is _strellis
    assert _strellis.__doc__ == "Strellis: GPU-accelerated streaming temporal random walks"
    site = pathlib.Path(_strellis.__file__).parent
    assert (site / "_strellis-stubs" / "__init__.pyi").is_file()
    assert (pathlib.Path(strellis.__file__).parent / "py.typed").is_file()


BAD_CALLS = """
import numpy as np
from strellis import Strellis, read_edges, walk_sequences

g = Strellis(is_directed=True)
w = g.get_walks(walk_bias="uniform")
g.get_walks_global(max_walk_len=3)
g.get_walks(direction="Sideways")
n: str = w["nodes"]
f = w["edge_features"].shape
seqs = walk_sequences(w, flat=True)
seqs.append(np.zeros(1))
"""


def _mypy(*args, cwd=REPO):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *args],
                          capture_output=True, text=True, cwd=cwd, timeout=600)


def test_mypy_strict_passes_on_the_examples_and_the_package():
    for target in (["examples"], ["-p", "strellis"]):
        proc = _mypy(*target)
        assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_catches_misuse(tmp_path):
    (tmp_path / "misuse.py").write_text(BAD_CALLS)
    out = _mypy(str(tmp_path / "misuse.py"), cwd=tmp_path).stdout
    lines = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", out)}
    assert lines == {6, 7, 8, 9, 10, 12}, out


def _example(*args):
    return subprocess.run([sys.executable, str(REPO / "examples" / "link_prediction.py"), *args],
                          capture_output=True, text=True, timeout=600)


def _aucs(stdout, label):
    return [float(x) for x in re.findall(rf"{label}\s+([01]\.\d{{3}}) ±", stdout)]


def test_link_prediction_example_prints_aucs(data_file):
    pytest.importorskip("gensim")
    pytest.importorskip("sklearn")
    data_file("ia-contact.edges")
    data_file("fb-forum.edges")
    proc = _example("--small", "--markdown")
    assert proc.returncode == 0, proc.stderr
    temporal, static = _aucs(proc.stdout, r"temporal \(Strellis\)"), _aucs(proc.stdout, r"static \(DeepWalk\)")
    assert len(temporal) == len(static) == 2
    assert all(auc > 0.75 for auc in temporal + static), proc.stdout  # far above chance on both graphs
    assert "0.913" in proc.stdout and "0.826" in proc.stdout and "not a like-for-like comparison" in " ".join(proc.stdout.split())
    assert proc.stdout.count("temporal against static: ") == 2
    assert "| ia-contact | " in proc.stdout and "| fb-forum | " in proc.stdout


def test_link_prediction_example_on_any_file(tmp_path):
    pytest.importorskip("gensim")
    pytest.importorskip("sklearn")
    # two groups that link inside themselves, over time; the time is the fourth field
    rng = np.random.default_rng(0)
    group = rng.integers(0, 2, 60)
    rows = []
    for t in range(1500):
        u = int(rng.integers(0, 60))
        v = int(rng.choice(np.flatnonzero(group == group[u])))
        if u != v:
            rows.append(f"n{u} n{v} 1 {1000 + t}")
    path = tmp_path / "groups.txt"
    path.write_text("\n".join(rows) + "\n")
    runs = [_example("--small", "--edges", str(path), "--time", "4") for _ in range(2)]
    for proc in runs:
        assert proc.returncode == 0, proc.stderr
        assert "groups.txt: " in proc.stdout and len(_aucs(proc.stdout, r"temporal \(Strellis\)")) == 1
    strip = lambda text: text.rsplit("\n\n", 1)[0]  # noqa: E731  (all but the elapsed time)
    assert strip(runs[0].stdout) == strip(runs[1].stdout)
    missing = _example("--edges", str(tmp_path / "nope.txt"))
    assert missing.returncode == 2 and "Traceback" not in missing.stderr
    assert f"cannot read {tmp_path / 'nope.txt'}" in missing.stderr


def test_quickstart_runs():
    proc = subprocess.run([sys.executable, str(REPO / "examples" / "quickstart.py")], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0 and "edge features shape:" in proc.stdout, proc.stderr
