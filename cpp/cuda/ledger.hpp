// The device cost ledger: what the engine asks of the device, counted where it
// is asked (the allocator, the copy and launch wrappers, each Thrust call), in
// the real and the emulated build alike. Times on the emulated device mean
// nothing; these counts are what a GPU pays for, call by call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace strellis {

struct DeviceLedger {
    std::uint64_t launches = 0;      // kernels launched by the engine
    std::uint64_t thrust_calls = 0;  // Thrust algorithms (synchronising ones also count in syncs)
    std::uint64_t mallocs = 0;       // cudaMalloc through the engine's allocator
    std::uint64_t malloc_bytes = 0;
    std::uint64_t frees = 0;  // cudaFree (synchronises the whole device)
    std::uint64_t free_bytes = 0;
    std::uint64_t h2d_copies = 0;
    std::uint64_t h2d_bytes = 0;
    std::uint64_t d2h_copies = 0;
    std::uint64_t d2h_bytes = 0;
    std::uint64_t d2d_copies = 0;
    std::uint64_t d2d_bytes = 0;
    std::uint64_t memsets = 0;
    /// Calls after which the host waits for the device: Thrust calls that wait
    /// (all under thrust::device; under par_nosync those returning a value the
    /// device computed), copies between host and device, and frees (the
    /// engine makes no explicit cudaDeviceSynchronize).
    std::uint64_t syncs = 0;
    /// Most device bytes held at once by the engine's allocator since the reset.
    std::uint64_t peak_bytes = 0;
    /// Device bytes held now.
    std::uint64_t live_bytes = 0;
};

enum class CopyDirection { HostToDevice, DeviceToHost, DeviceToDevice, Other };

#ifdef STRELLIS_WITH_CUDA
/// The counts since the last reset (process-wide; concurrent callers add up).
DeviceLedger device_ledger() noexcept;
/// Zeroes the counts; the peak restarts from the bytes held now.
void reset_device_ledger() noexcept;

namespace ledger {
void note_launch() noexcept;
/// `waits`: the host waits for the device inside the call.
void note_thrust_call(bool waits = true) noexcept;
/// `counted` false: the block's bytes count (live, peak) but not the call; for
/// allocations that only the emulated device makes (see DeviceAllocator).
void note_malloc(const void* p, std::size_t bytes, bool counted = true) noexcept;
void note_free(const void* p) noexcept;
void note_copy(CopyDirection direction, std::size_t bytes) noexcept;
void note_memset() noexcept;
}  // namespace ledger
#endif

}  // namespace strellis
