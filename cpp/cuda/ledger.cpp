/*
 * Counts the device work the engine asks for, in one process-wide ledger guarded by a single
 * mutex, and compiles only with STRELLIS_WITH_CUDA. The State singleton holds the counts and a map
 * from each live allocation's pointer to its size and whether it counts as a call. note_malloc
 * enters a block and raises live and peak bytes, and note_free looks the block up to take its
 * bytes back off. reset_device_ledger zeroes the counts but keeps live bytes, so frees of blocks
 * allocated before a reset still balance.
 */
#include "cuda/ledger.hpp"

#ifdef STRELLIS_WITH_CUDA
#include <mutex>
#include <unordered_map>

namespace strellis {
namespace {

// One lock for all counts: the ledger is read as a whole, and the calls it
// counts cost far more than the lock.
struct State {
    std::mutex mutex;
    DeviceLedger counts;
    // Size and counted flag of one live allocation; note_free needs both to subtract the bytes and
    // to decide whether the free counts as a call.
    struct Block {
        std::size_t bytes;
        bool counted;
    };
    std::unordered_map<const void*, Block> blocks;  // live allocations
};

State& state() {
    static State* s = new State();  // never destroyed: frees may run during static destruction
    return *s;
}

}  // namespace

DeviceLedger device_ledger() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.counts;
}

void reset_device_ledger() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Live bytes survive the reset because blocks held now are still in the map and their frees
    // will subtract them. With 100 bytes live, a reset and then that block's free leave live_bytes
    // at 0 rather than wrapping below zero.
    const std::uint64_t live = s.counts.live_bytes;
    s.counts = DeviceLedger{};
    s.counts.live_bytes = live;
    s.counts.peak_bytes = live;
}

namespace ledger {

void note_launch() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.launches;
}

void note_thrust_call(bool waits) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.thrust_calls;
    if (waits) ++s.counts.syncs;
}

void note_malloc(const void* p, std::size_t bytes, bool counted) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An uncounted block skips the call counts but still adds to live and peak bytes below.
    if (counted) {
        ++s.counts.mallocs;
        s.counts.malloc_bytes += bytes;
    }
    try {
        // operator[] may allocate a map node and throw; that is the only step here that can fail.
        s.blocks[p] = State::Block{bytes, counted};
    } catch (...) {
        return;  // the block's bytes go uncounted rather than failing an allocation that succeeded
    }
    s.counts.live_bytes += bytes;
    if (s.counts.live_bytes > s.counts.peak_bytes) s.counts.peak_bytes = s.counts.live_bytes;
}

void note_free(const void* p) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.blocks.find(p);
    // A free of a pointer not in the map still counts as a free and a sync; a free of an uncounted
    // block counts neither but still releases its bytes below.
    if (it == s.blocks.end() || it->second.counted) {
        ++s.counts.frees;
        ++s.counts.syncs;
    }
    if (it == s.blocks.end()) return;
    if (it->second.counted) s.counts.free_bytes += it->second.bytes;
    s.counts.live_bytes -= it->second.bytes;
    s.blocks.erase(it);
}

void note_copy(CopyDirection direction, std::size_t bytes) noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only copies between host and device count as syncs; device-to-device copies count without
    // one, and Other counts nothing.
    switch (direction) {
        case CopyDirection::HostToDevice:
            ++s.counts.h2d_copies;
            s.counts.h2d_bytes += bytes;
            ++s.counts.syncs;
            break;
        case CopyDirection::DeviceToHost:
            ++s.counts.d2h_copies;
            s.counts.d2h_bytes += bytes;
            ++s.counts.syncs;
            break;
        case CopyDirection::DeviceToDevice:
            ++s.counts.d2d_copies;
            s.counts.d2d_bytes += bytes;
            break;
        case CopyDirection::Other:
            break;
    }
}

void note_memset() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.memsets;
}

}  // namespace ledger
}  // namespace strellis
#endif
