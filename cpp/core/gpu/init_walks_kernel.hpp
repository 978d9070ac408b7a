// First stage of the node-grouped mode: start edges, positions 0 and 1, and
// the per-walk state the steps continue from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sampling/graph_view.hpp"
#include "core/sampling/walk_config.hpp"

namespace strellis {

/// Groups of a node cached in a block's shared memory: starts, then timestamps.
constexpr int32_t kMaxSmemGroups = 2048;
constexpr size_t kGroupCacheBytes = 2 * static_cast<size_t>(kMaxSmemGroups) * 8;
/// Grid cap of the node-grouped kernels; their blocks loop over further tiles.
constexpr int32_t kMaxNodeBlocks = 65535;
/// Walks per tile of the node-grouped kernels: one block's threads.
constexpr size_t kTileWalks = 256;

/// Blocks of a launch over the tiles of n walks sorted by node: one per
/// tile, capped (and at least 1).
constexpr unsigned int tile_blocks(size_t n, int32_t cap) {
    const size_t c = cap < 1 ? 1 : cap > kMaxNodeBlocks ? kMaxNodeBlocks : static_cast<size_t>(cap);
    const size_t tiles = (n + kTileWalks - 1) / kTileWalks;
    return static_cast<unsigned int>(tiles < 1 ? 1 : tiles < c ? tiles : c);
}

/// How a tile of walks sorted by node chooses the node whose groups it caches.
enum class CacheRule : int32_t {
    WherePaying = 0,  // the node whose walks save the most global loads by it, if any saves some
    Always = 1,       // the node with the most walks in the tile (tests: exercise the cache)
};

/// Whether the initialisation groups walks by start node.
constexpr bool groups_start_nodes(size_t n, int32_t num_walks_per_node, int32_t num_walks_total) {
    return num_walks_total == 0 && num_walks_per_node > 4 && n != 1;
}

/// All pointers are device memory of n entries (matrices n x L, edge_ids
/// n x (L - 1) or null when L = 1). start_nodes is sorted in place when
/// grouping. Afterwards state position p holds walk walk_ids[p]: live with its
/// node, timestamp and previous node, or cur_nodes[p] = -1. start_bias has
/// TemporalNode2Vec already replaced. Philox subsequence of row w: first_row + w.
void run_node_grouped_init(const DeviceGraphView& view, int32_t* start_nodes, int32_t* walk_ids, int32_t* cur_nodes,
                           int64_t* cur_timestamps, int32_t* prev_nodes, int32_t* nodes, int64_t* timestamps,
                           int64_t* edge_ids, int64_t* walk_lens, size_t n, int32_t max_walk_len,
                           int32_t num_walks_per_node, int32_t num_walks_total, bool forward, PickerType start_bias,
                           uint64_t seed, uint64_t first_row, int32_t max_smem_groups = kMaxSmemGroups,
                           int32_t max_node_blocks = kMaxNodeBlocks, CacheRule cache_rule = CacheRule::WherePaying);

}  // namespace strellis
