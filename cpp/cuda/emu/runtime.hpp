// CPU implementation of the subset of the CUDA runtime API the engine calls.
// Names, values and texts follow NVIDIA's runtime; device memory is host
// memory from malloc, so sanitizers see every device access.
//
// Error reporting follows the runtime: a failing call returns its status and
// also records it as the calling thread's last error, which
// cudaGetLastError returns and clears.
//
// Device faults are sticky, as on a GPU: once a kernel has faulted (or a test
// hook says so), every later runtime call, cudaFree and cudaGetLastError
// included, returns the fault until clear_device_fault() (the emulated
// process restart). A kernel fault shows at the launch check by default; in
// the deferred mode (set_deferred_kernel_faults, or STRELLIS_EMU_FAULTS=deferred)
// the launch check passes and the fault shows at the next synchronising call
// (cudaMalloc, cudaFree, cudaMemcpy, cudaMemset, cudaMemGetInfo,
// cudaDeviceSynchronize), as it does on hardware, where kernels run
// asynchronously. Kernels launched on a faulted device do not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// NVIDIA's declarations, types and status values (Thrust's headers include
// them as well); the definitions are ours, in cuda/emu/runtime.cpp.
#include <cuda_runtime_api.h>

// The typed overload of NVIDIA's C++ API.
template <typename T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}

namespace strellis::emu {

/// Test hook: the k-th cudaMalloc from now fails with cudaErrorMemoryAllocation
/// (k <= 0 disables).
void set_device_alloc_countdown(long k);

/// Test hook: the device faults now with `status` (a sticky fault such as
/// cudaErrorIllegalAddress): every later runtime call returns it.
void set_device_fault(cudaError_t status = cudaErrorIllegalAddress);

/// Test hook: the k-th runtime call from now (cudaMalloc, cudaFree,
/// cudaMemcpy, cudaMemset, cudaMemGetInfo, cudaDeviceSynchronize or a kernel
/// launch) faults the device with `status`. A launch faults inside its
/// kernel, so the fault shows as kernel faults do (immediate or deferred);
/// any other call returns it. k <= 0 disables.
void set_device_fault_countdown(long k, cudaError_t status = cudaErrorIllegalAddress);

/// Test hook: forgets the fault, reported or pending, and the countdown; the
/// allocations stay as they were.
void clear_device_fault();

/// The device's fault: the sticky status once reported, else the pending
/// deferred one, else cudaSuccess.
cudaError_t device_fault();

/// Test hook: report kernel faults at the next synchronising call instead of
/// at the launch check. Also switched on by STRELLIS_EMU_FAULTS=deferred.
void set_deferred_kernel_faults(bool on);
bool deferred_kernel_faults();

/// Test hook: the device's memory (what cudaMemGetInfo reports as total and
/// the most cudaMalloc hands out); 0 restores the default of 8 GiB.
void set_device_memory_bytes(std::size_t bytes);

/// Test hook: run the blocks of each launch, and the threads of a block
/// between two barriers, in an order drawn from `seed` instead of index order.
/// Also switched on by the environment variable STRELLIS_EMU_ORDER=shuffled.
void set_shuffled_order(bool on, std::uint64_t seed);
bool shuffled_order();

/// Number of live cudaMalloc allocations (to check for leaks).
std::size_t live_device_allocations();

/// Bytes allocated now, and the most allocated at once since the last reset.
std::size_t device_bytes_in_use();
std::size_t peak_device_bytes();
void reset_peak_device_bytes();

/// Description of the last kernel fault, empty if none occurred.
std::string last_kernel_fault();

namespace detail {
// Launcher side: records a status as the last error, records a fault raised
// inside a kernel, and decides whether a launch runs at all (not on a faulted
// device; a fault countdown that ends at a launch faults its kernel).
void set_last_error(cudaError_t status);
void set_kernel_fault(const std::string& what, cudaError_t status = cudaErrorLaunchFailure);
bool launch_may_run();
}  // namespace detail

}  // namespace strellis::emu
