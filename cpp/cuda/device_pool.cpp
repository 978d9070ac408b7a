#include "cuda/device_pool.hpp"

#ifdef STRELLIS_WITH_CUDA
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>

#include "cuda/device_buffer.hpp"

namespace strellis {
namespace {

// One lock for every pool and the table of pooled blocks: a block may be
// released by another thread than the one that took it, and pool traffic is
// a few calls per step.
std::mutex& pool_mutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: releases may run during static destruction
    return *m;
}

struct Owner {
    DevicePool* pool;
    std::size_t bytes;
    bool batch;  // taken in a batch's scope
};

// Pooled blocks in use, by address.
std::unordered_map<const void*, Owner>& in_use() {
    static auto* table = new std::unordered_map<const void*, Owner>();
    return *table;
}

thread_local DevicePool* t_pool = nullptr;

// Block sizes: 512 bytes at least, then steps of an eighth of the power of
// two below (at most 12.5% over the request), so that requests of similar
// size share blocks. Sizes no device has pass through unrounded.
std::size_t block_size(std::size_t bytes) {
    constexpr std::size_t kMin = 512;
    if (bytes <= kMin) return kMin;
    if (bytes > (std::size_t{1} << 60)) return bytes;
    std::size_t p = kMin;
    while (p * 2 <= bytes) p *= 2;
    const std::size_t step = p / 8;
    return (bytes + step - 1) / step * step;
}

}  // namespace

namespace detail {

bool pool_allocate(std::size_t bytes, const char* file, int line, const char* call, void** out) {
    DevicePool* pool = t_pool;
    if (pool == nullptr) return false;
    const std::size_t want = block_size(bytes);
    {
        const std::lock_guard<std::mutex> lock(pool_mutex());
        // A cached block of up to twice the size serves the request.
        const auto it = pool->free_.lower_bound(want);
        if (it != pool->free_.end() && it->first / 2 <= want) {
            void* p = it->second.p;
            const std::size_t size = it->first;
            in_use().emplace(p, Owner{pool, size, pool->batch_scope_});  // may throw: the block stays cached
            pool->free_.erase(it);
            pool->cached_bytes_ -= size;
            pool->used_bytes_ += size;
            if (pool->used_bytes_ > pool->request_peak_) pool->request_peak_ = pool->used_bytes_;
            *out = p;
            return true;
        }
    }
    {
        // A batch's blocks just too small for it are left over from a smaller store.
        const std::lock_guard<std::mutex> lock(pool_mutex());
        if (pool->batch_scope_) pool->release_stale_batch_blocks(want, false);
    }
    void* p = nullptr;
    try {
        p = raw_device_allocate(want, file, line, call);
    } catch (const DeviceMemoryError&) {
        // The cache must not keep the next attempt from the memory; it is not
        // retried here, so the failure of a real allocation always shows.
        const std::lock_guard<std::mutex> lock(pool_mutex());
        pool->release_locked();
        throw;
    }
    const std::lock_guard<std::mutex> lock(pool_mutex());
    try {
        in_use().emplace(p, Owner{pool, want, pool->batch_scope_});
    } catch (...) {
        raw_device_release(p);
        throw;
    }
    pool->used_bytes_ += want;
    if (pool->used_bytes_ > pool->request_peak_) pool->request_peak_ = pool->used_bytes_;
    *out = p;
    return true;
}

bool pool_release(void* p) noexcept {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    auto& table = in_use();
    const auto it = table.find(p);
    if (it == table.end()) return false;
    const Owner owner = it->second;
    table.erase(it);
    owner.pool->recycle(p, owner.bytes, owner.batch);
    return true;
}

bool pool_forget(void* p) noexcept {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    auto& table = in_use();
    const auto it = table.find(p);
    if (it == table.end()) return false;
    it->second.pool->used_bytes_ -= it->second.bytes;
    table.erase(it);
    return true;
}

}  // namespace detail

DevicePool::~DevicePool() {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    release_locked();
    // Blocks still in use are freed directly when released.
    auto& table = in_use();
    for (auto it = table.begin(); it != table.end();) {
        it = it->second.pool == this ? table.erase(it) : std::next(it);
    }
}

void DevicePool::release() noexcept {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    release_locked();
}

std::size_t DevicePool::cached_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    return cached_bytes_;
}

std::size_t DevicePool::used_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(pool_mutex());
    return used_bytes_;
}

void DevicePool::release_locked() noexcept {
    for (const auto& block : free_) detail::raw_device_release(block.second.p);
    free_.clear();
    cached_bytes_ = 0;
}

void DevicePool::release_stale_batch_blocks(std::size_t below, bool all_older) noexcept {
    for (auto it = free_.begin(); it != free_.end();) {
        const Cached& c = it->second;
        const bool stale =
            c.batch && (all_older ? c.scope + 1 < batch_count_ : it->first < below && it->first >= below / 2);
        if (stale) {
            detail::raw_device_release(c.p);
            cached_bytes_ -= it->first;
            it = free_.erase(it);
        } else {
            ++it;
        }
    }
}

void DevicePool::recycle(void* p, std::size_t block_bytes, bool batch) noexcept {
    used_bytes_ -= block_bytes;
    try {
        free_.emplace(block_bytes, Cached{p, batch, batch_count_});
    } catch (const std::bad_alloc&) {
        detail::raw_device_release(p);
        return;
    }
    cached_bytes_ += block_bytes;
    // A block kept past its request comes back later: hold no more than then.
    if (active_scopes_ == 0) trim_to(2 * recent_peak());
}

std::size_t DevicePool::recent_peak() const noexcept {
    std::size_t recent = 0;
    for (const std::size_t peak : recent_peaks_) recent = peak > recent ? peak : recent;
    return recent;
}

void DevicePool::begin_request(bool batch) noexcept {
    request_peak_ = used_bytes_;
    if (batch) ++batch_count_;
    batch_scope_ = batch;
}

void DevicePool::end_request() noexcept {
    if (batch_scope_) release_stale_batch_blocks(0, true);
    batch_scope_ = false;
    recent_peaks_[next_recent_] = request_peak_;
    next_recent_ = (next_recent_ + 1) % kRecent;
    trim_to(2 * recent_peak());
    request_peak_ = used_bytes_;
}

void DevicePool::trim_to(std::size_t limit) noexcept {
    // The largest blocks go first: they hold the most for the fewest frees.
    while (!free_.empty() && cached_bytes_ + used_bytes_ > limit) {
        const auto last = std::prev(free_.end());
        detail::raw_device_release(last->second.p);
        cached_bytes_ -= last->first;
        free_.erase(last);
    }
}

ScopedDevicePool::ScopedDevicePool(DevicePool& pool, Kind kind) noexcept : previous_(t_pool), pool_(pool) {
    t_pool = &pool;
    const std::lock_guard<std::mutex> lock(pool_mutex());
    if (pool_.active_scopes_++ == 0) pool_.begin_request(kind == Kind::Batch);
}

ScopedDevicePool::~ScopedDevicePool() {
    t_pool = previous_;
    const std::lock_guard<std::mutex> lock(pool_mutex());
    if (--pool_.active_scopes_ == 0) pool_.end_request();
}

}  // namespace strellis
#endif
