#!/usr/bin/env python3
"""Checks the GPU build for what the emulated device cannot show.

Builds the core library for every CUDA architecture it ships (warnings as
errors; ptxas warns of spills and local memory), prints the build time, the
objects' sizes and a table of registers, stack, spills and static shared
memory per kernel and architecture, and fails on a spill or on local memory
(a stack frame) in any of the engine's own kernels. Spills of Thrust and CUB
kernels are listed and marked, not failed: they are the library's tuning
(Thrust's reduce_by_key and CUB's scan spill 4 bytes on some architectures).
Then builds the device code as PTX and fails on a contracted floating-point
operation (fma/mad) that the source does not write out as fma(): the emulated
build never contracts, so any such instruction would make GPU walks differ
from their CPU replay in the last bits.

    usage: scripts/device_code_check.py [--build DIR] [--archs LIST] [--jobs N]

Needs nvcc and cmake; runs on a machine without a GPU.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ARCHS = "75-real;80-real;86-real;89-real;90"

# Floating-point multiply-adds in PTX (integer mad.lo / mad.wide are not matched).
_FUSED = re.compile(r"^\s*(?:@!?%\w+\s+)?((?:fma|mad)(?:\.[a-z0-9]+)*?\.(?:f16x2|bf16x2|f16|bf16|f32|f64))\b")
_LOC = re.compile(r"^\s*\.loc\s+(\d+)\s+(\d+)\s+\d+")
_FILE = re.compile(r'^\s*\.file\s+(\d+)\s+"([^"]+)"')
_EXPLICIT_FMA = re.compile(r"\b(?:std::)?(?:fma|fmaf|__fma_r[nzdu]|__fmaf_r[nzdu])\s*\(")


@dataclass
class Contraction:
    instruction: str
    file: str
    line: int
    source: str


def contractions(ptx: str, read_line=None) -> list[Contraction]:
    """Fused multiply-adds of `ptx` whose source line does not call fma()
    itself. `read_line(path, line)` returns that source line ("" if unknown);
    it needs the PTX's line information (nvcc -lineinfo)."""
    if read_line is None:
        read_line = _read_source_line
    files: dict[str, str] = {}
    where = ("?", 0)
    found = []
    for text in ptx.splitlines():
        m = _FILE.match(text)
        if m:
            files[m.group(1)] = m.group(2)
            continue
        m = _LOC.match(text)
        if m:
            where = (files.get(m.group(1), "?"), int(m.group(2)))
            continue
        m = _FUSED.match(text)
        if m:
            source = read_line(*where)
            if not _EXPLICIT_FMA.search(source):
                found.append(Contraction(m.group(1), where[0], where[1], source.strip()))
    return found


def _read_source_line(path: str, line: int) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for k, text in enumerate(f, start=1):
                if k == line:
                    return text
    except OSError:
        pass
    return ""


@dataclass
class KernelResources:
    obj: str
    arch: str
    name: str
    registers: int = 0
    stack: int = 0
    spill_stores: int = 0
    spill_loads: int = 0
    smem: int = 0

    @property
    def ours(self) -> bool:
        """A kernel of namespace strellis (not a library kernel over our functors)."""
        return self.name.startswith("_ZN8strellis")

    @property
    def spills(self) -> bool:
        return bool(self.spill_stores or self.spill_loads)


_OBJECT = re.compile(r"Building CUDA object (\S+)")
_ENTRY = re.compile(r"ptxas info\s*: Compiling entry function '([^']+)' for '(\w+)'")
_PROPS = re.compile(r"ptxas info\s*: Function properties for (\S+)")
_FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
_USED = re.compile(r"ptxas info\s*: Used (\d+) registers")
_SMEM = re.compile(r"(\d+) bytes smem")


def parse_resource_usage(log: str) -> list[KernelResources]:
    """Kernels in the ptxas output of a build with --resource-usage."""
    rows: list[KernelResources] = []
    obj = "?"
    current: KernelResources | None = None
    for text in log.splitlines():
        m = _OBJECT.search(text)
        if m:
            obj = os.path.basename(m.group(1))
            continue
        m = _ENTRY.search(text)
        if m:
            current = KernelResources(obj, m.group(2), m.group(1))
            rows.append(current)
            continue
        if current is None:
            continue
        m = _FRAME.search(text)
        if m:
            current.stack, current.spill_stores, current.spill_loads = map(int, m.groups())
            continue
        m = _USED.search(text)
        if m:
            current.registers = int(m.group(1))
            s = _SMEM.search(text)
            current.smem = int(s.group(1)) if s else 0
    return rows


def short_names(mangled: list[str]) -> list[str]:
    """Demangled names without template arguments and parameters."""
    demangled = mangled
    if shutil.which("c++filt"):
        out = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True, check=True)
        demangled = out.stdout.splitlines()
    names = []
    for name in demangled:
        name = name.replace("(anonymous namespace)", "{anonymous}")
        flat, depth = [], 0
        for ch in name:
            if ch in "<(":
                depth += 1
            elif ch in ">)":
                depth -= 1
            elif depth == 0:
                flat.append(ch)
        short = "".join(flat).split(" ")[-1]
        names.append(short or name)
    return names


def print_table(rows: list[KernelResources]) -> None:
    names = short_names([r.name for r in rows])
    print(f"{'object':<26} {'arch':<6} {'regs':>4} {'stack':>5} {'spill st':>8} {'spill ld':>8} {'smem':>6}  kernel")
    for r, name in sorted(zip(rows, names), key=lambda x: (not x[0].ours, x[0].obj, x[1], x[0].arch)):
        mark = "" if r.ours or not r.spills else "  (library kernel)"
        print(f"{r.obj:<26} {r.arch:<6} {r.registers:>4} {r.stack:>5} {r.spill_stores:>8} {r.spill_loads:>8} "
              f"{r.smem:>6}  {name}{mark}")


def resource_failures(rows: list[KernelResources]) -> list[str]:
    """Spills or local memory in the engine's own kernels."""
    return [f"{r.name} on {r.arch}: {r.stack} bytes stack frame, {r.spill_stores} bytes of spill stores, "
            f"{r.spill_loads} of spill loads" for r in rows if r.ours and (r.spills or r.stack)]


def run(cmd: list[str], **kw) -> subprocess.CompletedProcess:
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, cwd=ROOT, text=True, **kw)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/device-check", help="build directory (default %(default)s)")
    ap.add_argument("--archs", default=DEFAULT_ARCHS, help="CMAKE_CUDA_ARCHITECTURES (default %(default)s)")
    ap.add_argument("--jobs", default="2")
    args = ap.parse_args(argv)

    configure = ["cmake", "-S", ".", "-B", args.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DSTRELLIS_DEVICE=cuda", f"-DCMAKE_CUDA_ARCHITECTURES={args.archs}", "-DSTRELLIS_WERROR=ON",
                 "-DSTRELLIS_CUDA_RESOURCE_USAGE=ON", "-DSTRELLIS_BUILD_PYTHON=OFF", "-DSTRELLIS_BUILD_TESTS=OFF"]
    if run(configure, stdout=subprocess.DEVNULL).returncode != 0:
        print("configure failed")
        return 1

    # A clean build, so that ptxas reports every kernel.
    start = time.monotonic()
    build = run(["cmake", "--build", args.build, "--target", "strellis_core", "--clean-first", "-j", args.jobs],
                capture_output=True)
    seconds = time.monotonic() - start
    log = build.stdout + build.stderr
    (ROOT / args.build / "device-build.log").write_text(log)
    if build.returncode != 0:
        print(log[-20000:])
        print("device build failed")
        return 1
    print(f"device build of the core library for {args.archs}: {seconds:.0f} s")
    for obj in sorted((ROOT / args.build).rglob("*.cu.o")):
        print(f"  {obj.stat().st_size / 1e6:7.2f} MB  {obj.name}")

    rows = parse_resource_usage(log)
    print_table(rows)
    failed = False
    if not any(r.ours for r in rows):
        print("no ptxas resource report of the engine's kernels found in the build output")
        failed = True
    for line in resource_failures(rows):
        print(f"SPILL OR LOCAL MEMORY: {line}")
        failed = True
    library = sorted({(r.arch, r.spill_stores) for r in rows if not r.ours and r.spills})
    if library:
        print(f"library kernels with spills (not failed): {len([r for r in rows if not r.ours and r.spills])}")

    ptx_build = run(["cmake", "--build", args.build, "--target", "strellis_device_ptx", "-j", args.jobs],
                    capture_output=True)
    if ptx_build.returncode != 0:
        print(ptx_build.stdout + ptx_build.stderr)
        print("PTX build failed")
        return 1
    ptx_files = sorted((ROOT / args.build).rglob("strellis_device_ptx.dir/**/*.ptx"))
    if not ptx_files:
        print("no PTX produced")
        return 1
    for ptx in ptx_files:
        found = contractions(ptx.read_text())
        print(f"{ptx.name}: {'no contracted operations' if not found else f'{len(found)} contracted operations'}")
        for c in found:
            print(f"  CONTRACTED: {c.instruction} at {c.file}:{c.line}: {c.source}")
            failed = True
    print("device code check " + ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
