// Index update for a batch that lands after every stored edge: the arrays a
// full rebuild would give, produced by streaming the old arrays once and
// placing only the batch, so the cost follows the batch and not the window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/graph/direction_out.hpp"
#include "core/graph/graph.hpp"

namespace strellis {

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
