// Device edge store and index: a device graph and a host graph fed the same
// batches must agree on every array and record; a failing device add_edges
// must leave the previous state in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "graph_test_util.hpp"

#ifdef STRELLIS_WITH_CUDA

namespace {

using strellis::TemporalGraph;
using namespace strellis::test;

using Sizes = std::vector<size_t>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

#define SKIP_WITHOUT_DEVICE() \
    if (!strellis::cuda_device_available()) GTEST_SKIP() << "no CUDA device"

// A host and a device graph with one configuration, fed together.
struct Pair {
    TemporalGraph host;
    TemporalGraph dev;
    Pair(bool directed, int64_t capacity, bool node2vec)
        : host(directed, false, capacity, node2vec, 2.0, 0.5, 1.0),
          dev(directed, true, capacity, node2vec, 2.0, 0.5, 1.0) {}

    void add_both(const std::vector<Edge>& batch) {
        add(host, batch);
        add(dev, batch);
    }
    void expect_equal() const {
        const State d = capture(dev);
        expect_same(d, capture(host), true);
        EXPECT_EQ(dev.get_node_ids(), host.get_node_ids());
        EXPECT_EQ(dev.num_edges, host.num_edges);
        expect_group_timestamps(dev.outbound, d.out, d.timestamps);
        expect_group_timestamps(dev.inbound, d.in, d.timestamps);
    }
    // The derived run timestamps are those of each run's first edge.
    void expect_group_timestamps(const strellis::NodeIndex& ix, const Sizes* arrays,
                                 const std::vector<int64_t>& timestamps) const {
        std::vector<int64_t> want;
        for (size_t start : arrays[2]) want.push_back(timestamps[arrays[1][start]]);
        EXPECT_EQ(fetch(dev, ix.group_timestamps, ix.num_groups), want);
        EXPECT_EQ(ix.group_timestamps == nullptr, ix.num_groups == 0);
    }
};

struct Scenario {
    const char* name;
    bool directed;
    bool node2vec;
    int64_t capacity;
    int64_t ts_low, ts_high;  // timestamp range of the first batch; later batches drift upwards
    int64_t drift = 3;        // by this much per batch: beyond the range, each batch is later than the store
};

TEST(GpuGraph, MatchesHostAfterEveryBatch) {
    SKIP_WITHOUT_DEVICE();
    const Scenario scenarios[] = {
        {"undirected, no window", false, false, -1, -20, 40},
        {"directed node2vec, window from a negative start", true, true, 15, -20, 40},
        {"undirected node2vec, all timestamps negative", false, true, 6, -50, -30},
        {"directed, one-unit window, many equal timestamps", true, false, 1, 0, 3},
        // Later batches are written behind the stored edges (in place while
        // the arrays have room), out of order within themselves.
        {"directed node2vec stream, window", true, true, 50, 0, 30, 31},
        {"undirected stream, no window", false, false, -1, -40, -10, 31},
        {"undirected stream, window of about one batch", false, false, 25, 0, 30, 31},
    };
    // Ids with gaps, and the occasional far id that widens the range.
    const int32_t pool[] = {0, 2, 3, 7, 8, 15, 31, 64};
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        std::mt19937_64 rng(20240611);
        Pair p(sc.directed, sc.capacity, sc.node2vec);
        for (int b = 0; b < 14; ++b) {
            SCOPED_TRACE("batch " + std::to_string(b));
            if (b == 9) {
                p.host.clear();
                p.dev.clear();
                p.expect_equal();
            }
            const size_t size = b % 5 == 4 ? rng() % 2 : rng() % 40;  // now and then an empty or one-edge batch
            std::vector<Edge> batch;
            for (size_t i = 0; i < size; ++i) {
                const auto pick = [&] {
                    return rng() % 10 == 0 ? static_cast<int32_t>(rng() % 200) : pool[rng() % 8];
                };
                const int32_t src = pick();
                const int32_t dst = rng() % 6 == 0 ? src : pick();  // self-loops
                const int64_t span = sc.ts_high - sc.ts_low + 1;
                const int64_t ts = sc.ts_low + static_cast<int64_t>(rng() % static_cast<uint64_t>(span)) + sc.drift * b;
                batch.push_back({src, dst, ts});
            }
            p.add_both(batch);
            p.expect_equal();
            if (HasFailure()) return;
        }
        EXPECT_GT(p.dev.num_edges, 0u);
    }
}

TEST(GpuGraph, WindowCutoffSaturatesLikeHost) {
    SKIP_WITHOUT_DEVICE();
    struct Case {
        int64_t capacity;
        std::vector<int64_t> ts;
    } cases[] = {
        {kMax, {kMin, -5}}, {kMax, {kMin + 1, kMin}}, {kMax, {kMin, 0}},
        {kMax, {kMax, -1, 0}}, {1, {kMax, kMin}}, {kMax - 1, {kMin, -2}},
        {10, {-100, -95, -89}},  // the window runs from the newest timestamp seen, not from -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", first ts " + std::to_string(c.ts[0]));
        Pair p(true, c.capacity, false);
        std::vector<Edge> batch;
        for (int64_t t : c.ts) batch.push_back({1, 0, t});
        p.add_both(batch);
        p.expect_equal();
        EXPECT_EQ(p.dev.latest_timestamp, *std::max_element(c.ts.begin(), c.ts.end()));
    }
}

TEST(GpuGraph, SortRecordsOfSmallBatches) {
    SKIP_WITHOUT_DEVICE();
    TemporalGraph g(true, true, 10, false, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 3}});
    EXPECT_TRUE(g.sort_order().empty());  // one edge: no sort ran

    add(g, {{1, 2, 4}, {2, 3, 9}});  // later than the store: the identity, not empty
    EXPECT_EQ(g.sort_order(), (Sizes{0, 1, 2}));

    add(g, {{3, 4, 4}, {4, 5, -7}});  // ties after the stored edge; -7 falls out of the window
    EXPECT_EQ(g.sort_order(), (Sizes{4, 0, 1, 3, 2}));
    EXPECT_EQ(g.last_evicted_count, 1u);
    EXPECT_EQ(capture(g).timestamps, (std::vector<int64_t>{3, 4, 4, 9}));
    EXPECT_EQ(capture(g).sources, (std::vector<int32_t>{0, 1, 3, 2}));

    g.add_edges(nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(g.sort_order().empty());
    EXPECT_EQ(g.last_evicted_count, 0u);
    EXPECT_EQ(g.num_edges, 4u);
}

TEST(GpuGraph, EvictingEveryEdgeReleasesTheStore) {
    SKIP_WITHOUT_DEVICE();
    TemporalGraph g(false, true, 10, true, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 1000}});
    g.free_all();  // keeps the window marker at 1000
    add(g, {{2, 3, 5}, {3, 4, 1}});
    EXPECT_EQ(g.last_evicted_count, 2u);
    EXPECT_EQ(g.d.edges.sources.data(), nullptr);
    expect_empty_arrays(g);
}

// The worked examples of the index layout, built on the device.
TEST(GpuIndex, WorkedExamples) {
    SKIP_WITHOUT_DEVICE();
    struct Example {
        const char* name;
        bool directed;
        std::vector<Edge> edges;
        std::vector<int32_t> flags;
        Sizes group_offsets;
        Sizes out_offsets, out_entries, out_run_starts, out_run_offsets;
        Sizes adj_offsets;
        std::vector<int32_t> adj_neighbors;
    } examples[] = {
        {"undirected self-loop", false, {{3, 3, 1}}, {0, 0, 0, 1}, {0, 1},
         {0, 0, 0, 0, 2}, {0, 0}, {0}, {0, 0, 0, 0, 1},
         {0, 0, 0, 0, 1}, {3}},
        {"duplicate directed edges", true, {{0, 1, 4}, {0, 1, 4}}, {1, 1}, {0, 2},
         {0, 2, 2}, {0, 1}, {0}, {0, 1, 1},
         {0, 1, 1}, {1}},
        {"one edge", true, {{1, 0, 9}}, {1, 1}, {0, 1},
         {0, 0, 1}, {0}, {0}, {0, 0, 1},
         {0, 0, 1}, {0}},
        {"ids with gaps", false, {{0, 9, 2}, {9, 0, 3}}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 1, 2},
         {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4}, {0, 1, 0, 1}, {0, 1, 2, 3}, {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4},
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, {9, 0}},
    };
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.name);
        Pair p(ex.directed, -1, true);
        p.add_both(ex.edges);
        const State s = capture(p.dev);
        EXPECT_EQ(s.flags, ex.flags);
        EXPECT_EQ(s.group_offsets, ex.group_offsets);
        EXPECT_EQ(s.out[0], ex.out_offsets);
        EXPECT_EQ(s.out[1], ex.out_entries);
        EXPECT_EQ(s.out[2], ex.out_run_starts);
        EXPECT_EQ(s.out[3], ex.out_run_offsets);
        EXPECT_EQ(s.adj_offsets, ex.adj_offsets);
        EXPECT_EQ(s.adj_neighbors, ex.adj_neighbors);
        if (!ex.directed) expect_no_index(strellis::flat_index(p.dev).inbound);
        p.expect_equal();
    }
}

TEST(GpuGraph, NegativeIdsAreRejectedBeforeAnyDeviceWork) {
    SKIP_WITHOUT_DEVICE();
    TemporalGraph g(false, true, 3, true, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 10}, {1, 2, 11}});
    const State before = capture(g);
#ifdef STRELLIS_EMULATED_DEVICE
    // Any device allocation now fails, which would change the message.
    strellis::emu::set_device_alloc_countdown(1);
#endif
    const int32_t src[] = {1, 2};
    const int32_t dst[] = {0, -4};
    const int64_t ts[] = {12, 13};
    try {
        g.add_edges(src, dst, ts, 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("node ids must be non-negative (target -4 at index 1)"),
                  std::string::npos)
            << e.what();
    }
#ifdef STRELLIS_EMULATED_DEVICE
    strellis::emu::set_device_alloc_countdown(0);
#endif
    expect_same(capture(g), before, true);
}

// The id range of INT32_MAX needs tens of GiB of index arrays: a device with
// that much memory builds it (ids + 1 formed without wrapping); any other
// reports the failed allocation and keeps the previous state.
TEST(GpuGraph, LargestIdBuildsOrFailsCleanly) {
    SKIP_WITHOUT_DEVICE();
    constexpr int32_t kTop = std::numeric_limits<int32_t>::max();
    TemporalGraph g(true, true, -1, false, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 1}});
    const State before = capture(g);
    try {
        add(g, {{kTop, 0, 2}});
    } catch (const strellis::DeviceMemoryError& e) {
        EXPECT_NE(std::string(e.what()).find("cudaMalloc"), std::string::npos) << e.what();
        expect_same(capture(g), before, false);
        return;
    }
    EXPECT_EQ(g.max_node_id, kTop);
    EXPECT_EQ(g.get_node_ids(), (std::vector<int32_t>{0, 1, kTop}));
    EXPECT_EQ(g.outbound.num_entries, 2u);
}

#ifdef STRELLIS_EMULATED_DEVICE
struct DeviceCountdownReset {
    ~DeviceCountdownReset() { strellis::emu::set_device_alloc_countdown(0); }
};

// Fail the k-th device allocation of one add_edges for k = 1, 2, ... until the
// call gets through: each failed call leaves edges, index and records as they
// were; the call that succeeds matches a graph that never saw a failure.
TEST(GpuGraphFailure, AddEdgesIsAllOrNothingUnderDeviceAllocationFailure) {
    const std::vector<Edge> first = {{0, 1, 10}, {1, 2, 14}, {2, 0, 12}, {3, 3, 11}};
    const std::vector<Edge> older = {{4, 1, 13}, {1, 4, 15}, {2, 5, 12}};
    const std::vector<Edge> later = {{4, 1, 15}, {1, 4, 16}};
    const std::vector<Edge> mixed = {{6, 0, 18}, {0, 6, 12}, {5, 2, 16}, {1, 1, 13}};
    const std::vector<Edge> one_later = {{5, 0, 17}};
    const std::vector<Edge> four_later = {{6, 0, 28}, {0, 6, 22}, {5, 2, 26}, {1, 1, 23}};
    struct Case {
        const char* name;
        bool directed;
        bool node2vec;
        int64_t capacity;
        const std::vector<Edge>& second;
        const std::vector<Edge>& third;
        long min_failures;
    } cases[] = {
        {"undirected", false, false, -1, older, mixed, 20},
        {"directed node2vec", true, true, -1, older, mixed, 30},
        {"undirected node2vec eviction", false, true, 5, older, mixed, 20},
        {"directed node2vec eviction", true, true, 5, older, mixed, 30},
        // Batches later than the store: written in the arrays' room, or into
        // new arrays that drop the evicted edges.
        {"directed node2vec, later batch in place", true, true, -1, later, one_later, 10},
        {"undirected, later batch outgrows the arrays and evicts", false, false, 5, later, four_later, 10},
    };

    DeviceCountdownReset reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalGraph g(c.directed, true, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
        TemporalGraph reference(c.directed, true, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
        for (TemporalGraph* x : {&g, &reference}) {
            add(*x, first);
            add(*x, c.second);
        }
        add(reference, c.third);
        const State before = capture(g);

        long failures = 0;
        for (long k = 1;; ++k) {
            ASSERT_LT(k, 1000) << "add_edges never succeeded";
            strellis::emu::set_device_alloc_countdown(k);
            std::string error;
            try {
                add(g, c.third);
            } catch (const strellis::DeviceMemoryError& e) {
                error = e.what();
            }
            strellis::emu::set_device_alloc_countdown(0);
            if (error.empty()) break;
            ++failures;
            SCOPED_TRACE("failing allocation " + std::to_string(k));
            // The engine's buffers name cudaMalloc, Thrust's storage the Thrust call.
            EXPECT_TRUE(error.find("cudaMalloc") != std::string::npos || error.find(" in thrust::") != std::string::npos)
                << error;
            EXPECT_NE(error.find(": out of memory"), std::string::npos) << error;
            expect_same(capture(g), before, false);
            EXPECT_TRUE(g.sort_order().empty());
            EXPECT_EQ(g.last_evicted_count, 0u);
            if (HasFailure()) return;
        }
        // Upload, eviction, every index array and every Thrust call allocate on the device.
        EXPECT_GE(failures, c.min_failures);
        expect_same(capture(g), capture(reference), true);
    }
}
#endif  // STRELLIS_EMULATED_DEVICE

}  // namespace

#else  // no device backend

TEST(GpuGraph, NeedsADeviceBackend) { GTEST_SKIP() << "built without a device backend"; }

#endif
