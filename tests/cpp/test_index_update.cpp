// Streams of batches, mostly landing after the stored edges (the streaming
// path, which updates the store in place) and now and then reaching into the
// past (the full rebuild): after every batch the store, every index array and
// the walks of every picker equal those of a graph built from the same store
// at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/host/host_walks.hpp"
#include "graph_test_util.hpp"

namespace {

using strellis::TemporalGraph;
using strellis::WalkConfig;
using namespace strellis::test;

void expect_same_walks(const TemporalGraph& g, const TemporalGraph& fresh, uint32_t seed) {
    std::vector<int32_t> starts;
    for (int32_t v = -1; v <= g.max_node_id + 1; ++v) starts.push_back(v);
    for (int d = 0; d < 2; ++d) {
        for (int p = 0; p < 5; ++p) {
            WalkConfig c;
            c.max_walk_len = 7;
            c.direction = d == 0 ? strellis::Forward_In_Time : strellis::Backward_In_Time;
            c.walk_bias = static_cast<strellis::PickerType>(p);
            c.start_bias = static_cast<strellis::PickerType>((p + d) % 4);
            c.seed = seed * 11 + static_cast<uint64_t>(p) + 1;
            const strellis::InternalWalkResult a = strellis::generate_walks_cpu(g, starts.data(), starts.size(), c);
            const strellis::InternalWalkResult b =
                strellis::generate_walks_cpu(fresh, starts.data(), starts.size(), c);
            EXPECT_EQ(a.nodes, b.nodes) << "direction " << d << " picker " << p;
            EXPECT_EQ(a.timestamps, b.timestamps);
            EXPECT_EQ(a.edge_ids, b.edge_ids);
            EXPECT_EQ(a.walk_lens, b.walk_lens);
        }
    }
}

TEST(IndexUpdate, EveryBatchMatchesAFreshBuild) {
    const int64_t capacities[] = {-1, 0, 1, 3, 12, 40, int64_t{1} << 40};
    for (uint32_t seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        const bool directed = pick(0, 1) == 1;
        const bool node2vec = pick(0, 2) != 0;
        const int64_t capacity = capacities[pick(0, 6)];
        // Ids drift, so that eviction also removes the highest ids at times.
        int32_t id_lo = 0;
        int32_t id_hi = static_cast<int32_t>(pick(0, 15));
        TemporalGraph g(directed, false, capacity, node2vec, 0.5, 2.0, 1.0);
        int64_t t = pick(-20, 20);
        for (int b = 0; b < 14; ++b) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " batch " + std::to_string(b));
            std::vector<Edge> batch(static_cast<size_t>(pick(1, 10)));
            const int kind = static_cast<int>(pick(0, 9));
            if (pick(0, 3) == 0) {
                id_lo = static_cast<int32_t>(pick(0, 20));
                id_hi = id_lo + static_cast<int32_t>(pick(0, 15));
            }
            if (kind == 0) t += pick(10, 60);  // a jump: the cutoff passes many nodes at once
            for (Edge& e : batch) {
                t += pick(0, 3) == 0 ? pick(0, 6) : 0;  // runs of equal timestamps, also across batches
                int32_t s = static_cast<int32_t>(pick(id_lo, id_hi));
                const int32_t d = pick(0, 7) == 0 ? s : static_cast<int32_t>(pick(id_lo, id_hi));  // self-loops
                int64_t ts = t;
                if (kind == 1) ts = t - pick(0, 20);            // reaches into the past: full rebuild
                if (kind == 2) ts = t - capacity - pick(1, 5);  // older than the window
                e = {s, d, ts};
            }
            add(g, batch);

            std::vector<Edge> store;
            for (size_t i = 0; i < g.num_edges; ++i) store.push_back({g.sources[i], g.targets[i], g.timestamps[i]});
            TemporalGraph fresh(directed, false, -1, node2vec, 0.5, 2.0, 1.0);
            if (!store.empty()) add(fresh, store);
            fresh.latest_timestamp = g.latest_timestamp;
            fresh.has_timestamp = g.has_timestamp;
            expect_same(capture(g), capture(fresh), false);
            expect_same_walks(g, fresh, seed);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
