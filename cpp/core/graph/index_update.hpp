// Index update for a batch that lands after every stored edge: the arrays a
// full rebuild would give, produced by streaming the old arrays once and
// placing only the batch, so the cost follows the batch and not the window.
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

/// The store and index as they were before the batch (non-owning).
struct IndexBefore {
    const int32_t* sources = nullptr;
    const int32_t* targets = nullptr;
    const int64_t* timestamps = nullptr;
    size_t num_edges = 0;
    const size_t* ts_group_offsets = nullptr;
    const int64_t* ts_group_timestamps = nullptr;
    size_t num_ts_groups = 0;
    NodeIndex outbound;
    NodeIndex inbound;
    int32_t max_node_id = -1;
};

IndexBefore index_before(const TemporalGraph& g) noexcept;

/// The new store must be the old one without its first `dropped` edges,
/// followed by the batch. Installs the index a rebuild would give and returns
/// true, or returns false without any change when the old index cannot serve.
/// Throws std::bad_alloc (the caller restores its snapshot).
bool update_index_after_append_cpu(TemporalGraph& g, const IndexBefore& before, size_t dropped);

}  // namespace strellis
