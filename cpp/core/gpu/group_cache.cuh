// A node's group table cached in a block's dynamic shared memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/gpu/init_walks_kernel.hpp"
#include "core/sampling/hop.hpp"
#include "cuda/device.cuh"

namespace strellis {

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

/// Whether a node of `size` groups is served from the cache.
__device__ inline bool uses_group_cache(size_t size, int32_t max_smem_groups) {
    return size >= 1 && size <= static_cast<size_t>(max_smem_groups);
}

}  // namespace strellis
