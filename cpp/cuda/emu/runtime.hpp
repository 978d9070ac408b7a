// CPU implementation of the subset of the CUDA runtime API the engine calls.
// Names, values and texts follow NVIDIA's runtime; device memory is host
// memory from malloc, so sanitizers see every device access.
//
// Error reporting follows the runtime: a failing call returns its status and
// also records it as the calling thread's last error, which
// cudaGetLastError returns and clears. A fault inside a kernel is held
// pending and returned by the next cudaMemcpy, cudaMemset,
// cudaDeviceSynchronize or cudaGetLastError (unlike hardware, it does not
// poison later calls, so one test's fault does not fail the next).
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

/// Test hook: run the blocks of each launch, and the threads of a block
/// between two barriers, in an order drawn from `seed` instead of index order.
/// Also switched on by the environment variable STRELLIS_EMU_ORDER=shuffled.
void set_shuffled_order(bool on, std::uint64_t seed);
bool shuffled_order();

/// Number of live cudaMalloc allocations (to check for leaks).
std::size_t live_device_allocations();

/// Description of the last kernel fault, empty if none occurred.
std::string last_kernel_fault();

namespace detail {
// Launcher side: records a status as the last error / a pending kernel fault.
void set_last_error(cudaError_t status);
void set_kernel_fault(const std::string& what);
}  // namespace detail

}  // namespace strellis::emu
