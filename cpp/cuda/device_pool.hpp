// A caching pool of device memory, owned by an engine instance and built on
// the one allocator (device_allocate / device_release). While a
// ScopedDevicePool is active on a thread, that thread's device allocations
// are served from the pool's cached blocks when one fits and from
// device_allocate otherwise; a pooled block, when released (by whichever
// thread, inside a scope or not), goes back to its pool's cache instead of
// cudaFree. cudaMalloc and cudaFree synchronise the device, so a warm pool
// saves both on every step and every request.
//
// A cache hit makes no runtime call: an allocation that the cache cannot
// serve still goes to cudaMalloc and fails as it would without the pool (out
// of memory, or a sticky fault). Out of memory empties the cache before the
// error propagates, so the next attempt finds the memory free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#ifdef STRELLIS_WITH_CUDA

namespace strellis {

namespace detail {
// The allocator's side (cuda/device_buffer.cpp): cudaMalloc and cudaFree as
// device_allocate and device_release make them without a pool ...
void* raw_device_allocate(std::size_t bytes, const char* file, int line, const char* call);
void raw_device_release(void* p) noexcept;
// ... and the pool's side: serve from this thread's pool, if one is active
// (false: none is); give a pooled block back (false: not a pooled block).
bool pool_allocate(std::size_t bytes, const char* file, int line, const char* call, void** out);
bool pool_release(void* p) noexcept;
// Takes a pooled block out of its pool's books without caching it (false:
// not a pooled block); the caller frees it.
bool pool_forget(void* p) noexcept;
}  // namespace detail

class DevicePool {
public:
    DevicePool() = default;
    ~DevicePool();
    DevicePool(const DevicePool&) = delete;
    DevicePool& operator=(const DevicePool&) = delete;

    /// Frees every cached block (never throws: see device_release). Blocks
    /// still in use stay valid and are freed when they are released.
    void release() noexcept;

    /// Bytes cached (free for reuse) and in use from this pool.
    std::size_t cached_bytes() const noexcept;
    std::size_t used_bytes() const noexcept;

private:
    friend class ScopedDevicePool;
    friend bool detail::pool_allocate(std::size_t, const char*, int, const char*, void**);
    friend bool detail::pool_release(void*) noexcept;
    friend bool detail::pool_forget(void*) noexcept;

    void* allocate(std::size_t bytes, const char* file, int line, const char* call);
    void recycle(void* p, std::size_t block_bytes, bool batch) noexcept;
    void begin_request(bool batch) noexcept;
    void end_request() noexcept;
    void trim_to(std::size_t limit) noexcept;
    std::size_t recent_peak() const noexcept;  // most bytes in use by one of the last kRecent requests
    void release_locked() noexcept;

    // A cached block, and whether a batch used it last (see ScopedDevicePool).
    struct Cached {
        void* p;
        bool batch;
        std::uint64_t scope;  // the batch during or after which it came back
    };
    void release_stale_batch_blocks(std::size_t below, bool all_older) noexcept;

    std::multimap<std::size_t, Cached> free_;  // cached blocks by size
    std::uint64_t batch_count_ = 0;            // batch scopes begun
    bool batch_scope_ = false;                 // the outermost scope is a batch's
    std::size_t cached_bytes_ = 0;
    std::size_t used_bytes_ = 0;
    std::size_t request_peak_ = 0;  // most bytes in use during the current request
    static constexpr int kRecent = 4;
    std::size_t recent_peaks_[kRecent] = {};
    int next_recent_ = 0;
    int active_scopes_ = 0;
};

/// Routes this thread's device allocations to `pool` for the scope's lifetime
/// (one walk request, or one batch); at the end of the outermost scope the
/// pool trims its cache to what recent requests used.
///
/// A batch's blocks are sized by the store: the next batch reuses those this
/// one released (the old index, the build's scratch), and a store that grows
/// leaves the smaller ones behind. So in a batch's scope, an allocation that
/// the cache cannot serve first frees the cached batch blocks of half its
/// size or more (the same array when the store was smaller), and the scope's
/// end frees the cached batch blocks that neither this batch nor the one
/// before gave back (the edge arrays, grown every few batches, skip one). Walk requests' blocks are left to their own trimming.
class ScopedDevicePool {
public:
    enum class Kind { Request, Batch };
    explicit ScopedDevicePool(DevicePool& pool, Kind kind = Kind::Request) noexcept;
    ~ScopedDevicePool();
    ScopedDevicePool(const ScopedDevicePool&) = delete;
    ScopedDevicePool& operator=(const ScopedDevicePool&) = delete;

private:
    DevicePool* previous_;
    DevicePool& pool_;
};

}  // namespace strellis

#endif  // STRELLIS_WITH_CUDA
