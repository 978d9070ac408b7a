// gpu/: GPU walk drivers and kernels (full walk, node-grouped initialisation and step,
// device random streams, walk buffers, shared-memory group cache); may include sampling/, graph/ and cuda/.
//
// The two GPU walk strategies. Both answer a request like host generation:
// one row per start entry, rows read forward in time, results on the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/gpu/init_walks_kernel.hpp"
#include "core/graph/graph.hpp"
#include "core/sampling/walk_config.hpp"

namespace strellis {

/// Largest request (walks) the node-grouped mode accepts: walk ids and
/// offsets there are 32-bit.
constexpr size_t kMaxNodeGroupedWalks = 2147483647;

/// Tuning of the node-grouped mode; tests lower the limits or force the cache
/// to compare cached and uncached choices and to make few blocks loop over many tiles.
struct NodeGroupedOptions {
    int32_t max_smem_groups = 2048;  // at most 2048 (32768 bytes of shared memory)
    int32_t max_node_blocks = 65535;  // grid cap of the node-grouped kernels, at least 1
    CacheRule cache_rule = CacheRule::WherePaying;
};

/// FullWalk: one thread per walk. Row w uses Philox subsequence first_row + w.
/// Without with_edge_ids, edge_ids stays on the device and comes back empty
/// (nothing else changes); so for the node-grouped mode. Null start_nodes:
/// every active node in id order, n / (active nodes) times each, the list
/// built on the device; so for the node-grouped mode.
InternalWalkResult run_full_walks(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                  const WalkConfig& config, uint64_t first_row = 0, bool with_edge_ids = true);

/// NodeGrouped: all walks advance one position per step, grouped by their
/// current node. Row w uses Philox subsequence first_row + w. Throws
/// std::runtime_error before any device work when n exceeds kMaxNodeGroupedWalks.
InternalWalkResult run_node_grouped_walks(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                          const WalkConfig& config, uint64_t first_row = 0,
                                          const NodeGroupedOptions& options = {}, bool with_edge_ids = true);

/// Device start-list shuffle of both strategies: Thrust shuffle driven by the
/// minimal-standard generator seeded from the request seed. d_starts is device memory.
void shuffle_start_list_gpu(int32_t* d_starts, size_t n, uint64_t seed);

/// Seed of the minimal-standard generator of the device shuffle.
constexpr uint32_t device_shuffle_seed(uint64_t seed) {
    const uint32_t s = static_cast<uint32_t>(((seed & 0xffffffffULL) ^ 0x9e3779b9ULL) % 2147483647ULL);
    return s == 0 ? 1 : s;
}

}  // namespace strellis
