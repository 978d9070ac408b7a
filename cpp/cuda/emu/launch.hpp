// Kernel execution on the emulated device: the built-in coordinates, the
// launcher, barriers, dynamic shared memory and atomics. Include through
// cuda/device.cuh.
//
// A launch runs on the calling host thread before launch_kernel returns.
// Blocks run one after another; the threads of a block run as fibers that
// switch only at __syncthreads, so a barrier really holds every thread of the
// block until all have arrived. Launches from different host threads take
// turns.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda/emu/runtime.hpp"
#include "cuda/ledger.hpp"
#include "cuda/emu/shared.hpp"

namespace strellis::emu::detail {
// Coordinates of the emulated thread that runs now (set by the launcher).
inline uint3 g_thread_idx{0, 0, 0};
inline uint3 g_block_idx{0, 0, 0};
inline dim3 g_block_dim{1, 1, 1};
inline dim3 g_grid_dim{1, 1, 1};

// Runs `thread_body(ctx)` once per thread of the grid, after checking the
// configuration as hardware does (bad ones set cudaErrorInvalidConfiguration).
void run_grid(const char* kernel, dim3 grid, dim3 block, std::size_t shared_bytes, void (*thread_body)(void*),
              void* ctx);
// `file` and `line` name the __syncthreads() call site.
void sync_threads(const char* file, int line);
void* dynamic_shared_memory();
}  // namespace strellis::emu::detail

inline const uint3& threadIdx = strellis::emu::detail::g_thread_idx;
inline const uint3& blockIdx = strellis::emu::detail::g_block_idx;
inline const dim3& blockDim = strellis::emu::detail::g_block_dim;
inline const dim3& gridDim = strellis::emu::detail::g_grid_dim;

// NVIDIA's headers give these as attributes only nvcc knows.
#undef __global__
#undef __device__
#undef __host__
#undef __forceinline__
#undef __noinline__
#undef __launch_bounds__
#undef __shared__
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
// One instance per kernel, reused by every block in turn (blocks never overlap).
#define __shared__ static

// Every thread of a block must wait at the same call site, as on hardware.
#define __syncthreads() ::strellis::emu::detail::sync_threads(__FILE__, __LINE__)
inline void __threadfence() {}

// Threads switch only at barriers, so a read-modify-write is never interleaved.
template <typename T>
inline T strellis_emu_atomic_add(T* address, T value) {
    const T old = *address;
    *address = old + value;
    return old;
}
inline int atomicAdd(int* a, int v) { return strellis_emu_atomic_add(a, v); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) { return strellis_emu_atomic_add(a, v); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
    return strellis_emu_atomic_add(a, v);
}
inline float atomicAdd(float* a, float v) { return strellis_emu_atomic_add(a, v); }
inline double atomicAdd(double* a, double v) { return strellis_emu_atomic_add(a, v); }

#define STRELLIS_DYNAMIC_SHARED(T, name) \
    ::strellis::SharedPtr<T> name(static_cast<T*>(::strellis::emu::detail::dynamic_shared_memory()))

namespace strellis {

/// kernel<<<grid, block, shared_bytes>>>(args...) on the emulated device. Each
/// thread receives its own copies of the arguments, converted to the
/// kernel's parameter types. `name` names the kernel in fault reports.
template <typename... Params, typename... Args>
void launch_named_kernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                         std::size_t shared_bytes, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    ledger::note_launch();
    std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
    auto body = [&] { std::apply(kernel, params); };
    using Body = decltype(body);
    emu::detail::run_grid(
        name, grid, block, shared_bytes, [](void* b) { (*static_cast<Body*>(b))(); }, &body);
}

template <typename... Params, typename... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, Args&&... args) {
    launch_named_kernel("kernel", kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
}

}  // namespace strellis

// Launches name their kernel in fault reports (the launch site spells it).
#define launch_kernel(kernel, ...) ::strellis::launch_named_kernel(#kernel, kernel, __VA_ARGS__)
