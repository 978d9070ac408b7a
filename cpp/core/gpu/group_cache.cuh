// A node's group table cached in a block's dynamic shared memory, and the
// choice of the node whose walks pay for the copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/gpu/init_walks_kernel.hpp"
#include "core/sampling/hd.hpp"
#include "core/sampling/hop.hpp"
#include "cuda/device.cuh"

namespace strellis {

/// Where a start or a step writes: the per-walk state (rewritten in sorted
/// order) and the walk matrices.
struct WalkStateOutput {
    int32_t* walk_ids;
    int32_t* cur_nodes;
    int64_t* cur_timestamps;
    int32_t* prev_nodes;
    int32_t* nodes;
    int64_t* timestamps;
    int64_t* edge_ids;
    int64_t* walk_lens;
    int32_t max_walk_len;
};

/// A node's group table as kept in shared memory.
using SharedGroupTable = GroupTableCopy<SharedPtr<const size_t>, SharedPtr<const int64_t>>;

/// The block's threads copy the node's group starts and timestamps into the
/// cache together; the caller synchronises afterwards.
__device__ inline SharedGroupTable fill_group_cache(SharedPtr<size_t> cache, const IndexGroupTable& t) {
    const SharedPtr<int64_t> stamps = shared_cast<int64_t>(cache + kMaxSmemGroups);
    for (size_t j = threadIdx.x; j < t.size; j += blockDim.x) {
        cache[j] = t.start(j);
        stamps[j] = t.timestamp(j);
    }
    return {cache, stamps, t.size, t.node_end};
}

/// Global loads that `walks` walks on a node of `groups` groups save by
/// sharing a cached copy of its table (0 when the copy does not pay). Counted
/// per walk without the cache: the binary search (ceil(log2 G) probes, at
/// least one; a probe reads a group start, its entry and that entry's
/// timestamp, or only the timestamp when the index keeps group timestamps)
/// and the chosen group's two bounds; the time-weighted pickers add the first
/// and last groups' timestamps and the bounds of the candidate groups, half
/// the node's groups on average. The copy reads each group's start and
/// timestamp once. Counted through the sampling code over random hops, these
/// per-walk figures come out within 10% (the pickers by rank: 14 loads at 16
/// groups, 35 at 2048). So the copy pays, without group timestamps, from 5
/// walks at 16 groups, 40 at 256 and 235 at 2048 for the pickers by rank, and
/// from 2 to 4 walks for the weighted ones. A single walk never shares anything.
STRELLIS_HD inline int64_t group_cache_savings(size_t groups, size_t walks, PickerType picker,
                                               bool group_stamps) {
    if (groups == 0 || walks < 2) return 0;
    const int64_t stamp = group_stamps ? 1 : 3;
    int64_t probes = 0;
    for (size_t g = groups - 1; g != 0; g >>= 1) ++probes;
    if (probes == 0) probes = 1;
    int64_t per_walk = probes * stamp + 2;
    if (!picks_by_rank(picker)) per_walk += 4 * stamp + static_cast<int64_t>(groups);
    const int64_t copy = static_cast<int64_t>(groups) * (1 + stamp);
    const int64_t saved = static_cast<int64_t>(walks) * per_walk - copy;
    return saved > 0 ? saved : 0;
}

/// The tile's node whose table goes to the cache, or -1 for none. A tile is
/// up to blockDim.x consecutive positions of walks sorted by node; thread t
/// holds position t with `node` and its table `t_node` (t < tile_len).
/// `scratch` is the cache's memory, free on entry and again on return. Every
/// thread of the block calls it: it synchronises.
__device__ inline int32_t tile_cache_node(SharedPtr<size_t> scratch, int32_t node, const IndexGroupTable& t_node,
                                          size_t tile_len, PickerType picker, int32_t max_smem_groups,
                                          CacheRule rule) {
    const size_t lane = threadIdx.x;
    const SharedPtr<int32_t> keys = shared_cast<int32_t>(scratch);
    const SharedPtr<uint64_t> best = shared_cast<uint64_t>(scratch + (blockDim.x + 1) / 2);
    if (lane < tile_len) keys[lane] = node;
    __syncthreads();
    // The first thread of each node's run in the tile scores the node; the
    // run ends where the sorted keys pass the node.
    uint64_t score = 0;
    if (lane < tile_len && (lane == 0 || keys[lane - 1] != node) && t_node.size >= 1 &&
        t_node.size <= static_cast<size_t>(max_smem_groups)) {
        size_t lo = lane + 1;
        size_t hi = tile_len;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (keys[mid] == node) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        const size_t walks = lo - lane;
        const int64_t saved = rule == CacheRule::Always
                                  ? static_cast<int64_t>(walks)
                                  : group_cache_savings(t_node.size, walks, picker, t_node.group_stamps != nullptr);
        // Ties go to the first run; the low 16 bits name it.
        if (saved > 0) score = (static_cast<uint64_t>(saved) << 16) | (0xFFFFu - lane);
    }
    best[lane] = score;
    __syncthreads();
    for (size_t half = blockDim.x / 2; half > 0; half /= 2) {  // blockDim.x is a power of two
        if (lane < half) {
            const uint64_t other = best[lane + half];
            if (other > best[lane]) best[lane] = other;
        }
        __syncthreads();
    }
    const uint64_t winner = best[0];
    const int32_t cached = winner == 0 ? -1 : keys[0xFFFFu - (winner & 0xFFFFu)];
    __syncthreads();  // the cache's fill overwrites the scratch
    return cached;
}

}  // namespace strellis
