// Small helpers shared by the C++ tests that build graphs edge by edge.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/graph/flat_index.hpp"
#include "core/graph/graph.hpp"

namespace strellis::test {

// One edge as the source, target and timestamp triple that tests write their batches in.
struct Edge {
    int32_t src;
    int32_t dst;
    int64_t ts;
};

// Field-wise equality and the printer below let EXPECT_EQ compare vectors of Edge and print the
// edges that differ.
inline bool operator==(const Edge& a, const Edge& b) { return a.src == b.src && a.dst == b.dst && a.ts == b.ts; }

inline std::ostream& operator<<(std::ostream& os, const Edge& e) {
    return os << "(" << e.src << "->" << e.dst << " @" << e.ts << ")";
}

/// Adds one batch given as edge triples.
inline void add(TemporalGraph& g, const std::vector<Edge>& batch) {
    // Splits the triples into the three parallel arrays add_edges takes with a count; an empty
    // batch passes a count of 0.
    std::vector<int32_t> s, d;
    std::vector<int64_t> t;
    for (const Edge& e : batch) {
        s.push_back(e.src);
        d.push_back(e.dst);
        t.push_back(e.ts);
    }
    g.add_edges(s.data(), d.data(), t.data(), batch.size());
}

/// Copies n elements, or nothing from a null array.
template <typename T>
std::vector<T> vec(const T* p, size_t n) {
    return p == nullptr ? std::vector<T>() : std::vector<T>(p, p + n);
}

/// Copies n elements of one of g's arrays, from the device when g uses it.
template <typename T>
std::vector<T> fetch(const TemporalGraph& g, const T* p, size_t n) {
    // A null array or a zero count gives an empty vector without touching memory, so graphs that
    // hold no arrays never reach cudaMemcpy.
    if (p == nullptr || n == 0) return {};
    if (!g.use_gpu) return std::vector<T>(p, p + n);
    std::vector<T> out(n);
#ifdef STRELLIS_WITH_CUDA
    STRELLIS_CUDA_CHECK(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost));
#endif
    return out;
}

// Every observable piece of a graph, by value (device arrays copied back).
struct State {
    std::vector<int32_t> sources, targets;
    std::vector<int64_t> timestamps;
    std::vector<size_t> group_offsets;
    std::vector<int64_t> group_timestamps;
    // Each direction's four arrays in the order capture_direction fills them: node_offsets,
    // edge_indices, ts_group_starts, node_ts_group_offsets; its two counts are num_entries then
    // num_groups.
    std::vector<size_t> out[4], in[4];
    size_t out_counts[2], in_counts[2];
    std::vector<int32_t> flags;
    int32_t max_node_id;
    size_t num_active_nodes;
    std::vector<size_t> adj_offsets;
    std::vector<int32_t> adj_neighbors;
    size_t adj_nnz;
    int64_t latest_timestamp;
    bool has_timestamp;
    std::vector<size_t> last_sort_order;
    size_t last_evicted_count;
};

// arrays must point to at least four vectors and counts to at least two.
inline void capture_direction(const FlatDirection& ix, std::vector<size_t>* arrays, size_t* counts) {
    arrays[0] = ix.node_offsets;
    arrays[1] = ix.edge_indices;
    arrays[2] = ix.ts_group_starts;
    arrays[3] = ix.node_ts_group_offsets;
    counts[0] = ix.num_entries;
    counts[1] = ix.num_groups;
}

inline State capture(const TemporalGraph& g) {
    State s;
    // The index arrays come from the flat index as host vectors, so only the edge arrays go
    // through fetch.
    const FlatIndex f = flat_index(g);
    s.sources = fetch(g, g.sources, g.num_edges);
    s.targets = fetch(g, g.targets, g.num_edges);
    s.timestamps = fetch(g, g.timestamps, g.num_edges);
    s.group_offsets = f.ts_group_offsets;
    s.group_timestamps = f.ts_group_timestamps;
    capture_direction(f.outbound, s.out, s.out_counts);
    capture_direction(f.inbound, s.in, s.in_counts);
    s.flags = f.active_node_flags;
    s.max_node_id = g.max_node_id;
    s.num_active_nodes = g.num_active_nodes;
    s.adj_offsets = f.adj_offsets;
    s.adj_neighbors = f.adj_neighbors;
    s.adj_nnz = g.adj_nnz;
    s.latest_timestamp = g.latest_timestamp;
    s.has_timestamp = g.has_timestamp;
    // The last sort order and eviction count are kept apart from the stored graph; expect_same
    // compares them only when asked.
    s.last_sort_order = g.sort_order();
    s.last_evicted_count = g.last_evicted_count;
    return s;
}

// Store, index and window marker; the records are compared only when asked.
inline void expect_same(const State& a, const State& b, bool with_records) {
    EXPECT_EQ(a.sources, b.sources);
    EXPECT_EQ(a.targets, b.targets);
    EXPECT_EQ(a.timestamps, b.timestamps);
    EXPECT_EQ(a.group_offsets, b.group_offsets);
    EXPECT_EQ(a.group_timestamps, b.group_timestamps);
    // The message names the array's position so a failure shows which of the four arrays differs.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.out[i], b.out[i]) << "outbound array " << i;
        EXPECT_EQ(a.in[i], b.in[i]) << "inbound array " << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(a.out_counts[i], b.out_counts[i]);
        EXPECT_EQ(a.in_counts[i], b.in_counts[i]);
    }
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.max_node_id, b.max_node_id);
    EXPECT_EQ(a.num_active_nodes, b.num_active_nodes);
    EXPECT_EQ(a.adj_offsets, b.adj_offsets);
    EXPECT_EQ(a.adj_neighbors, b.adj_neighbors);
    EXPECT_EQ(a.adj_nnz, b.adj_nnz);
    EXPECT_EQ(a.latest_timestamp, b.latest_timestamp);
    EXPECT_EQ(a.has_timestamp, b.has_timestamp);
    // Without with_records, two graphs that store the same edges and index compare equal even when
    // only these two fields differ.
    if (with_records) {
        EXPECT_EQ(a.last_sort_order, b.last_sort_order);
        EXPECT_EQ(a.last_evicted_count, b.last_evicted_count);
    }
}

/// A direction that was not built: no arrays, no entries.
inline void expect_no_index(const FlatDirection& ix) {
    EXPECT_TRUE(ix.node_offsets.empty());
    EXPECT_TRUE(ix.edge_indices.empty());
    EXPECT_TRUE(ix.ts_group_starts.empty());
    EXPECT_TRUE(ix.node_ts_group_offsets.empty());
    EXPECT_EQ(ix.num_entries, 0u);
    EXPECT_EQ(ix.num_groups, 0u);
}

// This overload checks the graph's own index, whose arrays are pointers left null when not built,
// where the one above checks the vectors of a flat copy.
inline void expect_no_index(const NodeIndex& ix) {
    EXPECT_EQ(ix.node_offsets, nullptr);
    EXPECT_EQ(ix.edge_indices, nullptr);
    EXPECT_EQ(ix.ts_group_starts, nullptr);
    EXPECT_EQ(ix.node_ts_group_offsets, nullptr);
    EXPECT_EQ(ix.num_entries, 0u);
    EXPECT_EQ(ix.num_groups, 0u);
}

/// A graph without edges holds no arrays and reports no nodes.
inline void expect_empty_arrays(const TemporalGraph& g) {
    EXPECT_EQ(g.num_edges, 0u);
    EXPECT_EQ(g.sources, nullptr);
    EXPECT_EQ(g.targets, nullptr);
    EXPECT_EQ(g.timestamps, nullptr);
    // -1 marks a graph with no node ids at all, since id 0 is a valid node.
    EXPECT_EQ(g.max_node_id, -1);
    EXPECT_EQ(g.num_active_nodes, 0u);
    EXPECT_EQ(g.num_ts_groups, 0u);
    EXPECT_EQ(g.ts_group_offsets, nullptr);
    EXPECT_EQ(g.ts_group_timestamps, nullptr);
    EXPECT_EQ(g.active_node_flags, nullptr);
    EXPECT_EQ(g.outbound.node_offsets, nullptr);
    EXPECT_EQ(g.outbound.edge_indices, nullptr);
    EXPECT_EQ(g.outbound.num_entries, 0u);
    EXPECT_EQ(g.inbound.node_offsets, nullptr);
    EXPECT_EQ(g.adj_offsets, nullptr);
    EXPECT_EQ(g.adj_neighbors, nullptr);
    // get_node_ids must also come back empty, not only the raw arrays.
    EXPECT_TRUE(g.get_node_ids().empty());
}

}  // namespace strellis::test
