// The temporal index in its flat layout (per-node offsets into one array of
// store positions, per-node offsets into one array of group starts, the global
// groups and the Node2Vec adjacency as CSR), copied to the host: materialised
// from a host graph's streaming store, or read back from a device build. For
// tests and checks: comparing host and device builds, or a streamed graph
// with one built at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/graph/graph.hpp"

namespace strellis {

/// One direction; every vector is empty when the direction is not built.
struct FlatDirection {
    std::vector<size_t> node_offsets;           // max_node_id + 2
    std::vector<size_t> edge_indices;           // store positions, grouped by node
    std::vector<size_t> ts_group_starts;        // positions in edge_indices
    std::vector<size_t> node_ts_group_offsets;  // max_node_id + 2
    size_t num_entries = 0;
    size_t num_groups = 0;
};

struct FlatIndex {
    std::vector<int32_t> active_node_flags;  // max_node_id + 1
    int32_t max_node_id = -1;
    size_t num_active_nodes = 0;
    std::vector<size_t> ts_group_offsets;  // num_ts_groups + 1, the last one num_edges
    std::vector<int64_t> ts_group_timestamps;
    size_t num_ts_groups = 0;
    FlatDirection outbound;
    FlatDirection inbound;  // directed graphs only
    std::vector<size_t> adj_offsets;  // max_node_id + 2 with Node2Vec
    std::vector<int32_t> adj_neighbors;
    size_t adj_nnz = 0;
};

/// The index of `g` in the flat layout.
FlatIndex flat_index(const TemporalGraph& g);

}  // namespace strellis
