"""The CI check of the GPU build: contracted operations in PTX and the
resource table from ptxas. It runs on the real build only in CI; here it is
fed planted inputs, and, where nvcc exists, a kernel nvcc really contracts."""

import importlib.util
import shutil
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

_module_file = importlib.util.spec_from_file_location("device_code_check", REPO_ROOT / "scripts" / "device_code_check.py")
check = importlib.util.module_from_spec(_module_file)
sys.modules[_module_file.name] = check  # dataclasses look their module up
_module_file.loader.exec_module(check)

SOURCE = {
    ("/src/pick.cu", 10): "    const double y = a * b + c;",
    ("/src/pick.cu", 11): "    const double z = fma(a, b, c);  // wanted, both builds",
    ("/src/pick.cu", 12): "    const float w = std::fma(x, y, 1.0f);",
}


def read_line(path, line):
    return SOURCE.get((path, line), "")


def ptx(*body):
    return "\n".join(['.file 1 "/src/pick.cu"', *body])


@pytest.mark.parametrize(
    "body, reported",
    [
        (["\t.loc 1 10 5", "\tfma.rn.f64 \t%fd3, %fd1, %fd2, %fd4;"], [("fma.rn.f64", 10)]),
        (["\t.loc 1 10 5", "\t@%p1 fma.rn.ftz.f32 \t%f3, %f1, %f2, %f4;"], [("fma.rn.ftz.f32", 10)]),
        (["\t.loc 1 10 5", "\tmad.rn.f32 \t%f3, %f1, %f2, %f4;"], [("mad.rn.f32", 10)]),
        (["\t.loc 1 10 5", "\tfma.rn.f16x2 \t%r3, %r1, %r2, %r4;"], [("fma.rn.f16x2", 10)]),
        (["\t.loc 1 11 5", "\tfma.rn.f64 \t%fd3, %fd1, %fd2, %fd4;"], []),  # written out as fma()
        (["\t.loc 1 12 5", "\tfma.rn.f32 \t%f3, %f1, %f2, %f4;"], []),
        (["\t.loc 1 10 5", "\tmad.lo.s32 \t%r3, %r1, %r2, %r4;", "\tmad.wide.u32 \t%rd1, %r1, %r2, %rd2;",
          "\tmul.f64 \t%fd3, %fd1, %fd2;", "\tadd.f64 \t%fd4, %fd3, %fd1;"], []),
        (["\tfma.rn.f64 \t%fd3, %fd1, %fd2, %fd4;"], [("fma.rn.f64", 0)]),  # no line information: reported
    ],
)
def test_contracted_operations_are_reported_unless_written_out(body, reported):
    found = check.contractions(ptx(*body), read_line)
    assert [(c.instruction, c.line) for c in found] == reported


def test_resource_table_reads_ptxas_output_and_sees_spills():
    log = """[3/9] Building CUDA object CMakeFiles/strellis_core.dir/cpp/core/gpu/node_grouped.cu.o
ptxas info    : 0 bytes gmem
ptxas info    : Compiling entry function '_ZN8strellis24node_grouped_step_kernelEv' for 'sm_75'
ptxas info    : Function properties for _ZN8strellis24node_grouped_step_kernelEv
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 48 registers, used 1 barriers, 6160 bytes smem, 576 bytes cmem[0]
ptxas info    : Compiling entry function '_ZN8strellis16full_walk_kernelEv' for 'sm_90'
ptxas info    : Function properties for _ZN8strellis16full_walk_kernelEv
    24 bytes stack frame, 16 bytes spill stores, 8 bytes spill loads
ptxas info    : Used 255 registers, used 0 barriers, 688 bytes cmem[0]
ptxas info    : Compiling entry function '_ZN6thrust8cuda_cub4core6detail13_kernel_agentIN8strellis5FunctorEEEvv' for 'sm_75'
ptxas info    : Function properties for _ZN6thrust8cuda_cub4core6detail13_kernel_agentIN8strellis5FunctorEEEvv
    8 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads
ptxas info    : Used 40 registers, used 0 barriers, 400 bytes cmem[0]
"""
    rows = check.parse_resource_usage(log)
    assert [(r.obj, r.arch, r.registers, r.stack, r.spill_stores, r.spill_loads, r.smem) for r in rows] == [
        ("node_grouped.cu.o", "sm_75", 48, 0, 0, 0, 6160),
        ("node_grouped.cu.o", "sm_90", 255, 24, 16, 8, 0),
        ("node_grouped.cu.o", "sm_75", 40, 8, 4, 4, 0),
    ]
    assert check.short_names([rows[0].name])[0].endswith("node_grouped_step_kernel")
    # Our spilling kernel fails the check; the library kernel's spill is listed only.
    failures = check.resource_failures(rows)
    assert len(failures) == 1 and "full_walk_kernel" in failures[0] and "sm_90" in failures[0]


@pytest.mark.skipif(shutil.which("nvcc") is None, reason="needs nvcc")
def test_nvcc_contraction_is_caught_and_fmad_false_removes_it(tmp_path):
    src = tmp_path / "k.cu"
    src.write_text("__global__ void k(const double* a, double* out) { out[0] = a[0] * a[1] + a[2]; }\n")
    found = {}
    for fmad in ("true", "false"):
        out = tmp_path / f"k-{fmad}.ptx"
        subprocess.run(["nvcc", "-ptx", "-arch=compute_90", "-lineinfo", f"--fmad={fmad}", str(src), "-o", str(out)],
                       check=True)
        found[fmad] = check.contractions(out.read_text())
    assert [(c.instruction, c.line) for c in found["true"]] == [("fma.rn.f64", 1)]
    assert found["false"] == []
