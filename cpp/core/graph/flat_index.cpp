/*
 * Copies a graph's temporal index into host vectors in one flat layout, so that host and device
 * builds can be compared. A device graph's arrays are already flat, and `read` copies each one
 * back as it stands. A host graph keeps per-node spans in its streaming store, so
 * `materialise_direction` walks them and rebuilds the offset arrays. It also rebases every
 * position to count from the flat arrays and the store's first slot. `flat_index` picks the path
 * by `use_gpu`.
 */
#include "core/graph/flat_index.hpp"

#include <stdexcept>

namespace strellis {

namespace {

template <typename T>
std::vector<T> read(const TemporalGraph& g, const T* p, size_t n) {
    // A null pointer or zero count yields an empty vector, so an unbuilt direction or adjacency
    // comes back empty.
    if (p == nullptr || n == 0) return {};
    if (!g.use_gpu) return std::vector<T>(p, p + n);
    std::vector<T> out(n);
#ifdef STRELLIS_WITH_CUDA
    STRELLIS_CUDA_CHECK(device_memcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost));
#else
    throw std::logic_error("device graph in a build without a device");
#endif
    return out;
}

FlatDirection read_direction(const TemporalGraph& g, const NodeIndex& ix, size_t nodes) {
    FlatDirection d;
    // Both offset arrays hold nodes + 1 entries: the last one marks where the final node ends.
    d.node_offsets = read(g, ix.node_offsets, nodes + 1);
    d.edge_indices = read(g, ix.edge_indices, ix.num_entries);
    d.ts_group_starts = read(g, ix.ts_group_starts, ix.num_groups);
    d.node_ts_group_offsets = read(g, ix.node_ts_group_offsets, nodes + 1);
    d.num_entries = ix.num_entries;
    d.num_groups = ix.num_groups;
    return d;
}

FlatDirection materialise_direction(const DirectionStore& s, size_t nodes, size_t first_slot) {
    FlatDirection d;
    d.node_offsets.push_back(0);
    d.node_ts_group_offsets.push_back(0);
    for (size_t v = 0; v < nodes; ++v) {
        const NodeSpan& sp = s.spans.data()[v];
        const size_t base = d.edge_indices.size();
        for (size_t g = sp.group_begin; g < sp.group_end; ++g) {
            // Group starts are store positions; subtracting the node's entry_begin and adding base
            // makes them positions in the flat edge_indices, e.g. base 5, start 12, entry_begin 10
            // gives 7.
            d.ts_group_starts.push_back(base + s.group_starts.data()[g] - sp.entry_begin);
        }
        // Subtracting first_slot turns store slots into positions counted from the first live
        // edge.
        for (size_t e = sp.entry_begin; e < sp.entry_end; ++e) d.edge_indices.push_back(s.entries.data()[e] - first_slot);
        d.node_offsets.push_back(d.edge_indices.size());
        d.node_ts_group_offsets.push_back(d.ts_group_starts.size());
    }
    d.num_entries = d.edge_indices.size();
    d.num_groups = d.ts_group_starts.size();
    return d;
}

}  // namespace

FlatIndex flat_index(const TemporalGraph& g) {
    FlatIndex f;
    f.max_node_id = g.max_node_id;
    f.num_active_nodes = g.num_active_nodes;
    f.num_ts_groups = g.num_ts_groups;
    f.adj_nnz = g.adj_nnz;
    // With no edges or no nodes, only the counts are set and every vector stays empty.
    if (g.num_edges == 0 || g.max_node_id < 0) return f;
    const size_t nodes = static_cast<size_t>(g.max_node_id) + 1;
    f.active_node_flags = read(g, g.active_node_flags, nodes);

    if (g.use_gpu) {
        f.ts_group_offsets = read(g, g.ts_group_offsets, g.num_ts_groups + 1);
        f.ts_group_timestamps = read(g, g.ts_group_timestamps, g.num_ts_groups);
        f.outbound = read_direction(g, g.outbound, nodes);
        f.inbound = read_direction(g, g.inbound, nodes);
        f.adj_offsets = read(g, g.adj_offsets, g.adj_offsets != nullptr ? nodes + 1 : 0);
        f.adj_neighbors = read(g, g.adj_neighbors, g.adj_nnz);
        return f;
    }

    const StreamStore& s = g.h;
    for (size_t k = 0; k < s.num_ts_groups(); ++k) {
        f.ts_group_offsets.push_back(s.ts_group_position(k));
        f.ts_group_timestamps.push_back(s.ts_group_timestamp(k));
    }
    // The closing entry lets group k span offsets[k] up to offsets[k+1].
    f.ts_group_offsets.push_back(g.num_edges);
    f.outbound = materialise_direction(s.direction(false), nodes, s.first_slot());
    // An undirected graph leaves inbound empty.
    if (g.is_directed) f.inbound = materialise_direction(s.direction(true), nodes, s.first_slot());
    if (g.enable_node2vec) {
        const AdjacencyStore& a = s.adjacency();
        f.adj_offsets.push_back(0);
        for (size_t v = 0; v < nodes; ++v) {
            const NeighbourSpan& sp = a.spans.data()[v];
            f.adj_neighbors.insert(f.adj_neighbors.end(), a.neighbours.data() + sp.begin, a.neighbours.data() + sp.end);
            f.adj_offsets.push_back(f.adj_neighbors.size());
        }
    }
    return f;
}

}  // namespace strellis
