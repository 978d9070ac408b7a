// Streams of batches that land after the stored edges (the usual streaming
// case, where the index is extended instead of rebuilt), interleaved with
// overlapping batches: after every batch each index array, the derived group
// timestamps included, equals that of a graph built from the same store at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "graph_test_util.hpp"

namespace {

using strellis::NodeIndex;
using strellis::TemporalGraph;
using namespace strellis::test;

void expect_same_direction(const NodeIndex& a, const NodeIndex& b, size_t n) {
    ASSERT_EQ(a.num_entries, b.num_entries);
    ASSERT_EQ(a.num_groups, b.num_groups);
    EXPECT_EQ(vec(a.node_offsets, n + 1), vec(b.node_offsets, n + 1));
    EXPECT_EQ(vec(a.edge_indices, a.num_entries), vec(b.edge_indices, b.num_entries));
    EXPECT_EQ(vec(a.ts_group_starts, a.num_groups), vec(b.ts_group_starts, b.num_groups));
    EXPECT_EQ(vec(a.node_ts_group_offsets, n + 1), vec(b.node_ts_group_offsets, n + 1));
    EXPECT_EQ(vec(a.group_timestamps, a.num_groups), vec(b.group_timestamps, b.num_groups));
}

void expect_same_index(const TemporalGraph& g, const TemporalGraph& fresh) {
    ASSERT_EQ(g.num_edges, fresh.num_edges);
    ASSERT_EQ(g.max_node_id, fresh.max_node_id);
    const size_t n = static_cast<size_t>(g.max_node_id + 1);
    EXPECT_EQ(g.num_active_nodes, fresh.num_active_nodes);
    EXPECT_EQ(vec(g.active_node_flags, n), vec(fresh.active_node_flags, n));
    ASSERT_EQ(g.num_ts_groups, fresh.num_ts_groups);
    EXPECT_EQ(vec(g.ts_group_offsets, g.num_ts_groups + 1), vec(fresh.ts_group_offsets, fresh.num_ts_groups + 1));
    EXPECT_EQ(vec(g.ts_group_timestamps, g.num_ts_groups), vec(fresh.ts_group_timestamps, fresh.num_ts_groups));
    {
        SCOPED_TRACE("outbound");
        expect_same_direction(g.outbound, fresh.outbound, n);
    }
    {
        SCOPED_TRACE("inbound");
        expect_same_direction(g.inbound, fresh.inbound, n);
    }
    EXPECT_EQ(g.adj_nnz, fresh.adj_nnz);
    EXPECT_EQ(vec(g.adj_offsets, g.adj_offsets ? n + 1 : 0), vec(fresh.adj_offsets, fresh.adj_offsets ? n + 1 : 0));
    EXPECT_EQ(vec(g.adj_neighbors, g.adj_nnz), vec(fresh.adj_neighbors, fresh.adj_nnz));
}

TEST(IndexUpdate, EveryBatchGivesTheArraysOfAFreshBuild) {
    for (uint32_t seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        const bool directed = pick(0, 1) == 1;
        const bool node2vec = pick(0, 2) == 0;
        const int64_t capacity = pick(0, 3) == 0 ? -1 : pick(1, 30);
        // Ids grow over time, so that eviction also removes the highest ids at times.
        int32_t id_lo = 0;
        int32_t id_hi = static_cast<int32_t>(pick(0, 15));
        TemporalGraph g(directed, false, capacity, node2vec, 1.0, 1.0, 1.0);
        int64_t t = pick(-20, 20);
        for (int b = 0; b < 12; ++b) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " batch " + std::to_string(b));
            std::vector<Edge> batch(static_cast<size_t>(pick(1, 10)));
            const bool overlapping = pick(0, 5) == 0;  // now and then a batch reaching into the past
            if (pick(0, 3) == 0) {
                id_lo = static_cast<int32_t>(pick(0, 20));
                id_hi = id_lo + static_cast<int32_t>(pick(0, 15));
            }
            for (Edge& e : batch) {
                t += pick(0, 3) == 0 ? pick(0, 6) : 0;  // runs of equal timestamps, also across batches
                e = {static_cast<int32_t>(pick(id_lo, id_hi)), static_cast<int32_t>(pick(id_lo, id_hi)),
                     overlapping ? t - pick(0, 20) : t};
            }
            add(g, batch);

            std::vector<Edge> store;
            for (size_t i = 0; i < g.num_edges; ++i) store.push_back({g.sources[i], g.targets[i], g.timestamps[i]});
            TemporalGraph fresh(directed, false, -1, node2vec, 1.0, 1.0, 1.0);
            if (!store.empty()) add(fresh, store);
            expect_same_index(g, fresh);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
