import importlib
import os
import pathlib
import sys

import numpy as np
import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
# shared/data beside the checkout (or beside a folder holding worktrees)
DATA_DIR = next((p / "shared" / "data" for p in REPO_ROOT.parents if (p / "shared" / "data").is_dir()),
                REPO_ROOT.parent / "shared" / "data")


@pytest.fixture
def data_file():
    """Path of a file of the shared real-data directory; skips when it is absent."""

    def get(name):
        path = DATA_DIR / name
        if not path.is_file():
            pytest.skip(f"{path} not available")
        return path

    return get


def walk_hops(walks, backward=False):
    """Every hop of every walk as (src, dst, t) arrays, plus the hop mask.

    Rows read forward in time either way; a forward walk's edge time sits on the
    later slot of the hop, a backward walk's on the earlier one.
    """
    nodes, ts, lens = walks["nodes"], walks["timestamps"], walks["walk_lens"]
    hops = max(nodes.shape[1] - 1, 0)
    mask = np.arange(hops)[None, :] < (lens - 1)[:, None]
    edge_ts = ts[:, :-1] if backward else ts[:, 1:]
    return nodes[:, :-1][mask], nodes[:, 1:][mask], edge_ts[mask], mask


@pytest.fixture
def hops():
    return walk_hops


# --- GPU tests -------------------------------------------------------------
# Tests marked `gpu` take the engine from the `device` fixture. It imports the
# top-level `_strellis` (and `_strellis_testing`) of a build tree on PYTHONPATH,
# e.g. the emulated device's build/emu/python, else the installed package's
# module. Without a usable device the tests skip with the reason, unless
# STRELLIS_GPU_TESTS=required, where that is a failure, and so is a run in
# which no GPU test passed.

GPU_REQUIRED = os.environ.get("STRELLIS_GPU_TESTS") == "required"

# Two builds of the module cannot live in one process (their classes collide in
# pybind11's type registry), so a build tree's `_strellis` also serves the
# `strellis` package. This runs before any test module imports the package.
try:
    sys.modules.setdefault("strellis._strellis", importlib.import_module("_strellis"))
except ImportError:
    pass


class DeviceModules:
    def __init__(self):
        try:
            self.engine = importlib.import_module("_strellis")
        except ImportError:
            from strellis import _strellis as engine

            self.engine = engine
        try:
            self.testing = importlib.import_module("_strellis_testing")
        except ImportError:
            self.testing = None
        self.absent_reason = self._probe()

    @property
    def emulated(self):
        return self.testing is not None and self.testing.emulated()

    @property
    def emulator(self):
        """Test hooks of the emulated device `.engine` runs on, or None on a real GPU."""
        return getattr(self.engine, "_emulator", None)

    def _probe(self):
        if self.testing is not None:
            if not self.testing.has_device_backend():
                return "built without device support"
            if not self.testing.device_present():
                return "no CUDA device present"
            return None
        try:
            g = self.engine.Strellis(is_directed=True, use_gpu=True)
            g.add_edges(np.array([0], np.int32), np.array([1], np.int32), np.array([1], np.int64))
        except RuntimeError as e:
            return f"device engine unusable: {e}"
        return None


@pytest.fixture(scope="session")
def device():
    """The engine modules for GPU tests (`.engine`, `.testing` or None, `.emulated`)."""
    mods = DeviceModules()
    if mods.absent_reason is not None:
        if GPU_REQUIRED:
            pytest.fail(f"GPU tests required but {mods.absent_reason}")
        pytest.skip(f"GPU tests skipped: {mods.absent_reason}")
    return mods


@pytest.fixture(autouse=True)
def _reset_emulated_device(request):
    """A device fault is sticky for the whole process, as on a GPU: after each
    GPU test the emulated device is reset, so no test's fault fails the next."""
    yield
    emulator = getattr(sys.modules.get("_strellis"), "_emulator", None)
    if emulator is not None and "gpu" in request.keywords:
        emulator.clear_device_fault()
        emulator.set_device_alloc_countdown(0)
        emulator.set_device_memory_bytes(0)


_gpu_passed = 0


def pytest_runtest_logreport(report):
    global _gpu_passed
    if report.when == "call" and report.passed and "gpu" in report.keywords:
        _gpu_passed += 1


def pytest_sessionfinish(session, exitstatus):
    if GPU_REQUIRED and exitstatus == 0 and _gpu_passed == 0:
        session.exitstatus = pytest.ExitCode.NO_TESTS_COLLECTED
