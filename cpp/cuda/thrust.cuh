// Thrust on the engine's terms. Every algorithm call goes through
// STRELLIS_THRUST, which runs it with an execution policy carrying the
// engine's DeviceAllocator (so its temporary storage is engine memory, failing
// and released like any DeviceBuffer) and reports a failure as the engine's
// device errors with the call's file, line and name:
//
//   STRELLIS_THRUST(stable_sort_by_key, keys, keys + n, values);
//
// Never pass thrust::device without the allocator, and never use
// thrust::device_vector: Thrust's own allocator throws from its noexcept
// deallocation when a free fails, which after a device fault ends the process.
//
// STRELLIS_THRUST_NOSYNC runs the call with thrust::cuda::par_nosync (same
// allocator): the host does not wait unless the algorithm hands it a value
// computed on the device. Use it where nothing on the host reads the result
// before the next synchronising call; device work stays ordered on the one
// stream, so later kernels and copies see the result. A fault inside such a
// call surfaces at the next synchronising call, as any kernel fault does.
#pragma once

#include <thrust/execution_policy.h>

#if defined(__CUDACC__)
#include <thrust/system/cuda/error.h>
#include <thrust/system_error.h>
#endif

#include "cuda/device_buffer.hpp"

namespace strellis {

/// The device execution policy with the engine's allocator.
inline auto device_policy() { return thrust::device(DeviceAllocator{}); }

/// The same without waiting for the device; the emulated device runs the
/// same algorithms on its CPU backend, where every call completes at once.
inline auto device_policy_nosync() {
#if defined(__CUDACC__)
    return thrust::cuda::par_nosync(DeviceAllocator{});
#else
    return thrust::device(DeviceAllocator{});
#endif
}

namespace detail {
constexpr bool same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
}  // namespace detail

/// Whether the host waits for `algorithm` under par_nosync. It does whenever
/// the algorithm returns something the device computed (copy_if's end, a
/// reduction, a run count): Thrust then copies it back and synchronises. Only
/// the algorithms listed here return nothing of the kind; any other counts as
/// waiting, so the ledger never shows fewer waits than a GPU makes.
constexpr bool nosync_call_waits(const char* algorithm) {
    const char* const returns_nothing_computed[] = {"sequence", "fill", "transform", "gather", "scatter",
                                                    "sort", "stable_sort", "sort_by_key", "stable_sort_by_key",
                                                    "inclusive_scan", "exclusive_scan"};
    for (const char* name : returns_nothing_computed) {
        if (detail::same_name(algorithm, name)) return false;
    }
    return true;
}

/// Runs one Thrust call made at file:line, named `call`; `waits`: whether the
/// host waits for the device inside it (always under thrust::device).
template <typename Run>
decltype(auto) thrust_call(const char* file, int line, const char* call, bool waits, Run&& run) {
    const ScopedDeviceCallSite site(DeviceCallSite{file, line, call});
    ledger::note_thrust_call(waits);
#ifdef STRELLIS_EMULATED_DEVICE
    // On a GPU, CUB allocates scratch storage for nearly every algorithm, so
    // every call can run out of memory or meet a sticky fault there; Thrust's
    // CPP backend allocates for few. One allocation per call gives the
    // emulated device the GPU's failure points.
    device_release(device_allocate(1, file, line, call));
#endif
#if defined(__CUDACC__)
    try {
        return run();
    } catch (const thrust::system_error& e) {
        if (e.code().category() != thrust::system::cuda_category() || e.code().value() == 0) throw;
        cuda_check(static_cast<cudaError_t>(e.code().value()), file, line, call);
        throw;  // not reached: the status is a failure
    }
#else
    return run();
#endif
}

}  // namespace strellis

#define STRELLIS_THRUST(algorithm, ...)                                                                \
    ::strellis::thrust_call(__FILE__, __LINE__, "thrust::" #algorithm, true, [&]() -> decltype(auto) { \
        return thrust::algorithm(::strellis::device_policy(), __VA_ARGS__);                            \
    })

#define STRELLIS_THRUST_NOSYNC(algorithm, ...)                                                          \
    ::strellis::thrust_call(__FILE__, __LINE__, "thrust::" #algorithm,                                  \
                            ::strellis::nosync_call_waits(#algorithm), [&]() -> decltype(auto) {        \
                                return thrust::algorithm(::strellis::device_policy_nosync(), __VA_ARGS__); \
                            })
