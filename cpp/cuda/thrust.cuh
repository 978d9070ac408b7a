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

/// Runs one Thrust call made at file:line, named `call`.
template <typename Run>
decltype(auto) thrust_call(const char* file, int line, const char* call, Run&& run) {
    const ScopedDeviceCallSite site(DeviceCallSite{file, line, call});
    // thrust::device waits for each algorithm to finish.
    ledger::note_thrust_call();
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

#define STRELLIS_THRUST(algorithm, ...)                                                          \
    ::strellis::thrust_call(__FILE__, __LINE__, "thrust::" #algorithm, [&]() -> decltype(auto) { \
        return thrust::algorithm(::strellis::device_policy(), __VA_ARGS__);                      \
    })
