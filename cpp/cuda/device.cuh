// What device code may use. Device code lives in core/gpu/ (walk kernels and
// drivers) and core/graph/*.cu (store and index builds); the math it shares
// with the host loop is in core/sampling/. Include this (only from .cu / .cuh
// files) instead of CUDA headers; the same source then builds with nvcc for real GPUs and,
// in the emulated build (STRELLIS_DEVICE=emulated), with the host compiler,
// running every kernel on the CPU so that tests and sanitizers see it.
//
// Available everywhere:
//   - qualifiers  __global__ __device__ __host__ __forceinline__
//                 (shared host/device math uses STRELLIS_HD from core/sampling/hd.hpp)
//   - built-ins   threadIdx, blockIdx (uint3), blockDim, gridDim (dim3); dim3
//   - launching   launch_kernel(kernel, grid, block, shared_bytes, args...)
//                 (unqualified, inside namespace strellis or after `using
//                 strellis::launch_kernel`: the emulated build makes it a
//                 macro that names the kernel in fault reports), then STRELLIS_CUDA_CHECK(cudaGetLastError()).
//                 Never <<<>>> directly: the emulated build cannot parse it.
//   - shared mem  STRELLIS_DYNAMIC_SHARED(T, name) declares SharedPtr<T> name
//                 at the launch's dynamic shared memory (at most 48 KiB;
//                 contents undefined when a block starts). SharedPtr<T> is T*
//                 under nvcc; pass shared memory around as SharedPtr and cast
//                 with shared_cast<U>(p). In the emulated build every access
//                 is checked: two threads writing a byte, or one writing and
//                 another reading it, between the same two barriers; reading
//                 a byte not written since the block began; an access outside
//                 the launch's bytes or misaligned: each is a kernel fault
//                 naming the kernel, the offset and the threads.
//   - barriers    __syncthreads(); every thread of the block must reach
//                 each barrier, at the same call site (a thread that returns
//                 early while others wait, or waits at another
//                 __syncthreads(), is a kernel fault in the emulated build)
//   - atomics     atomicAdd on int, unsigned int, unsigned long long, float, double
//   - cuRAND      curandStatePhilox4_32_10_t, curand_init(seed, subsequence,
//                 offset, &state), curand(&state): identical words in both builds
//   - runtime     everything in cuda/runtime.hpp (cudaMalloc, cudaMemcpy, ...)
//   - Thrust      include <thrust/...> and cuda/thrust.cuh, and call the
//                 algorithms through STRELLIS_THRUST (the engine's allocator
//                 and error types; no thrust::device_vector); the emulated
//                 build runs the same calls on its CPP backend.
// Not available in the emulated build: warp intrinsics (__shfl*, __ballot,
// __syncwarp), other atomics, streams, events, device-side printf/malloc,
// kernels launching kernels. Prefer dynamic shared memory: a static
// __shared__ array there is one zero-initialised instance shared by all
// blocks in turn, so it hides code that forgets to initialise it.
//
// The emulated device runs blocks one after another and the threads of a
// block one at a time, switching only at __syncthreads; it therefore shows
// barrier misuse, races that depend on thread order (run with
// STRELLIS_EMU_ORDER=shuffled), out-of-bounds accesses (under
// AddressSanitizer) and wrong results, but nothing about timing, memory
// coalescing, occupancy, warp divergence or true concurrency.
#pragma once

#include <cstddef>
#include <utility>

#include "cuda/ledger.hpp"
#include "cuda/runtime.hpp"

#if defined(__CUDACC__)

#include "cuda/curand_philox.hpp"

#define STRELLIS_DYNAMIC_SHARED(T, name)                                  \
    extern __shared__ __align__(16) unsigned char strellis_dynamic_shared_[]; \
    T* name = reinterpret_cast<T*>(strellis_dynamic_shared_)

namespace strellis {

template <class T>
using SharedPtr = T*;

template <class U, class T>
__device__ __forceinline__ U* shared_cast(T* p) {
    return reinterpret_cast<U*>(p);
}

/// kernel<<<grid, block, shared_bytes>>>(args...).
template <typename... Params, typename... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, Args&&... args) {
    ledger::note_launch();
    kernel<<<grid, block, shared_bytes>>>(std::forward<Args>(args)...);
}

}  // namespace strellis

#elif defined(STRELLIS_EMULATED_DEVICE)

#include "cuda/emu/curand.hpp"
#include "cuda/emu/launch.hpp"

#else
#error "cuda/device.cuh needs nvcc or the emulated device build (STRELLIS_DEVICE=emulated)"
#endif
