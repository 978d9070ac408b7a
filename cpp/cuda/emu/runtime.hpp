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

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

cudaError_t cudaMalloc(void** ptr, std::size_t bytes);
template <typename T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t status);
const char* cudaGetErrorName(cudaError_t status);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDeviceSynchronize();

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
