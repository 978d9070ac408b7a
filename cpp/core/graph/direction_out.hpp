// Where a host index build writes one direction: the owners it fills and the
// mirrors it publishes. Shared by the full build and the incremental update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/graph/graph.hpp"

namespace strellis {

/// Owners and mirrors of one direction's arrays, as a build fills them.
struct DirectionOut {
    HostBuffer<size_t>& node_offsets;
    HostBuffer<size_t>& edge_indices;
    HostBuffer<size_t>& ts_group_starts;
    HostBuffer<size_t>& node_ts_group_offsets;
    HostBuffer<int64_t>& group_timestamps;
    NodeIndex& index;

    /// Points the mirrors at the owners and records the two counts.
    void publish(size_t num_entries, size_t num_groups) noexcept {
        index.node_offsets = node_offsets.data();
        index.edge_indices = edge_indices.data();
        index.ts_group_starts = ts_group_starts.data();
        index.node_ts_group_offsets = node_ts_group_offsets.data();
        index.group_timestamps = group_timestamps.data();
        index.num_entries = num_entries;
        index.num_groups = num_groups;
    }
};

}  // namespace strellis
