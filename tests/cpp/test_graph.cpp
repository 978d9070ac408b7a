// Edge store: ordering, sort/eviction records, the window, input rejection
// and the all-or-nothing behaviour of add_edges under allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "graph_test_util.hpp"

namespace {

using strellis::TemporalGraph;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using namespace strellis::test;

std::vector<int64_t> stored_ts(const TemporalGraph& g) { return vec(g.timestamps, g.num_edges); }

// A directed graph whose last add_edges both sorted and evicted, so every
// record is non-trivial.
void populate(TemporalGraph& g) {
    add(g, {{0, 1, 10}, {1, 2, 11}, {2, 3, 12}, {3, 0, 13}});
    add(g, {{4, 1, 14}, {1, 4, 12}, {2, 2, 16}});
}

TEST(GraphStore, ConstructionHoldsNothing) {
    const double nan = std::nan("");
    struct Case {
        double p, q, inv_p, inv_q;
    } cases[] = {{2.0, 0.5, 0.5, 2.0}, {0.0, -1.0, 1.0, 1.0}, {nan, 4.0, 1.0, 0.25}};
    for (const Case& c : cases) {
        TemporalGraph g(true, false, 10, true, c.p, c.q, 1.0);
        EXPECT_DOUBLE_EQ(g.inv_p, c.inv_p);
        EXPECT_DOUBLE_EQ(g.inv_q, c.inv_q);
        EXPECT_EQ(g.latest_timestamp, -1);
        EXPECT_FALSE(g.has_timestamp);
        expect_empty_arrays(g);
    }
}

TEST(GraphStore, EqualTimestampsKeepArrivalOrder) {
    TemporalGraph g(true, false, -1, false, 1.0, 1.0, 1.0);
    add(g, {{1, 2, 5}});
    add(g, {{3, 4, 5}, {5, 6, 4}});

    EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{4, 5, 5}));
    EXPECT_EQ(vec(g.sources, 3), (std::vector<int32_t>{5, 1, 3}));
    EXPECT_EQ(vec(g.targets, 3), (std::vector<int32_t>{6, 2, 4}));
    EXPECT_EQ(g.sort_order(), (std::vector<size_t>{2, 0, 1}));
    EXPECT_EQ(g.last_evicted_count, 0u);

    // Within one unsorted batch the given order holds among equal timestamps.
    TemporalGraph h(false, false, -1, false, 1.0, 1.0, 1.0);
    add(h, {{0, 1, 3}, {0, 2, 1}, {0, 3, 3}, {0, 4, 1}, {0, 5, 2}});
    EXPECT_EQ(vec(h.targets, 5), (std::vector<int32_t>{2, 4, 5, 1, 3}));
    EXPECT_EQ(h.sort_order(), (std::vector<size_t>{1, 3, 4, 0, 2}));
}

TEST(GraphStore, SortRecordIsEmptyOnlyWhenNoSortRan) {
    TemporalGraph g(true, false, -1, false, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 3}});
    EXPECT_EQ(g.num_edges, 1u);
    EXPECT_TRUE(g.sort_order().empty());

    // A batch later than everything stored still records the full identity.
    add(g, {{1, 2, 4}, {2, 3, 9}});
    EXPECT_EQ(g.sort_order(), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{3, 4, 9}));
}

TEST(GraphStore, EmptyBatchOnlyResetsRecords) {
    TemporalGraph g(true, false, 3, true, 1.0, 1.0, 1.0);
    populate(g);
    ASSERT_FALSE(g.sort_order().empty());
    ASSERT_GT(g.last_evicted_count, 0u);
    const State before = capture(g);
    const int32_t* src = g.sources;

    g.add_edges(nullptr, nullptr, nullptr, 0);

    expect_same(capture(g), before, false);
    EXPECT_EQ(g.sources, src);  // not rebuilt
    EXPECT_TRUE(g.sort_order().empty());
    EXPECT_EQ(g.last_evicted_count, 0u);
}

TEST(GraphStore, NodeIdsOfSingleEdge) {
    TemporalGraph g(true, false, -1, false, 1.0, 1.0, 1.0);
    EXPECT_TRUE(g.get_node_ids().empty());
    add(g, {{7, 2, 0}});
    EXPECT_EQ(g.get_node_ids(), (std::vector<int32_t>{2, 7}));
    EXPECT_EQ(g.max_node_id, 7);
    EXPECT_EQ(g.num_active_nodes, 2u);
}

TEST(GraphWindow, EdgeAtCutoffStays) {
    TemporalGraph g(true, false, 10, false, 1.0, 1.0, 1.0);
    std::vector<Edge> batch;
    for (int i = 0; i <= 20; ++i) batch.push_back({i, i + 1, i});
    add(g, batch);

    EXPECT_EQ(g.latest_timestamp, 20);
    EXPECT_EQ(g.num_edges, 11u);
    EXPECT_EQ(g.last_evicted_count, 10u);
    EXPECT_EQ(stored_ts(g).front(), 10);
    EXPECT_EQ(g.sources[0], 10);
    // Ids of evicted edges are gone from the index too.
    EXPECT_EQ(g.num_active_nodes, 12u);
    EXPECT_EQ(g.get_node_ids().front(), 10);
}

TEST(GraphWindow, NonPositiveCapacityKeepsEverything) {
    for (int64_t capacity : {int64_t{0}, int64_t{-1}, kMin}) {
        SCOPED_TRACE(capacity);
        TemporalGraph g(false, false, capacity, false, 1.0, 1.0, 1.0);
        add(g, {{0, 1, 0}, {1, 2, 1000000}});
        add(g, {{2, 3, -5}});
        EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{-5, 0, 1000000}));
        EXPECT_EQ(g.last_evicted_count, 0u);
    }
}

TEST(GraphWindow, BatchOlderThanWindowIsDroppedInSameCall) {
    TemporalGraph g(true, false, 10, false, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 100}});
    add(g, {{5, 6, 3}, {6, 7, 1}, {7, 8, 89}});

    EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{100}));
    EXPECT_EQ(g.sort_order(), (std::vector<size_t>{2, 1, 3, 0}));
    EXPECT_EQ(g.last_evicted_count, 3u);
    EXPECT_EQ(g.latest_timestamp, 100);
    EXPECT_EQ(g.get_node_ids(), (std::vector<int32_t>{0, 1}));
}

TEST(GraphWindow, FirstBatchWithNegativeTimestampsSetsTheWindow) {
    TemporalGraph g(true, false, 50, false, 1.0, 1.0, 1.0);
    std::vector<Edge> batch;
    for (int i = 0; i <= 10; ++i) batch.push_back({i, 0, -100 + i});
    add(g, batch);
    EXPECT_TRUE(g.has_timestamp);
    EXPECT_EQ(g.latest_timestamp, -90);
    EXPECT_EQ(g.num_edges, 11u);
    EXPECT_EQ(g.last_evicted_count, 0u);

    // A later batch moves the window: cutoff -90, so -100..-91 go.
    add(g, {{1, 1, -40}});
    EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{-90, -40}));
    EXPECT_EQ(g.last_evicted_count, 10u);
}

// free_all keeps the window marker, so older edges are dropped on arrival
// (emptying the store); clear forgets it.
TEST(GraphWindow, ClearForgetsTheMarkerFreeAllKeepsIt) {
    for (bool use_clear : {true, false}) {
        SCOPED_TRACE(use_clear ? "clear" : "free_all");
        TemporalGraph g(false, false, 10, true, 1.0, 1.0, 1.0);
        add(g, {{0, 1, 1000}});
        if (use_clear) {
            g.clear();
            EXPECT_EQ(g.latest_timestamp, -1);
            EXPECT_FALSE(g.has_timestamp);
        } else {
            g.free_all();
            EXPECT_EQ(g.latest_timestamp, 1000);
            EXPECT_TRUE(g.has_timestamp);
        }
        expect_empty_arrays(g);

        add(g, {{2, 3, 5}, {3, 4, 1}});
        if (use_clear) {
            EXPECT_EQ(stored_ts(g), (std::vector<int64_t>{1, 5}));
            EXPECT_EQ(g.latest_timestamp, 5);
            EXPECT_EQ(g.last_evicted_count, 0u);
        } else {
            EXPECT_EQ(g.latest_timestamp, 1000);
            EXPECT_EQ(g.last_evicted_count, 2u);
            expect_empty_arrays(g);
        }
    }
}

TEST(GraphWindow, CutoffSaturatesAtInt64Extremes) {
    struct Case {
        int64_t capacity;
        std::vector<int64_t> ts;
        std::vector<int64_t> kept;
    } cases[] = {
        {kMax, {kMin, -5}, {kMin, -5}},             // -5 - kMax would wrap: clamps to kMin
        {kMax, {kMin + 1, kMin}, {kMin, kMin + 1}},  // far below any real cutoff
        {kMax, {kMin, 0}, {0}},                      // exact: cutoff kMin + 1
        {kMax, {kMax, -1, 0}, {0, kMax}},            // cutoff 0
        {1, {kMax, kMin}, {kMax}},
        {kMax - 1, {kMin, -2}, {kMin, -2}},  // -2 - (kMax - 1) = kMin exactly: no drop
    };
    for (const Case& c : cases) {
        TemporalGraph g(true, false, c.capacity, false, 1.0, 1.0, 1.0);
        std::vector<Edge> batch;
        for (int64_t t : c.ts) batch.push_back({0, 1, t});
        add(g, batch);
        EXPECT_EQ(stored_ts(g), c.kept) << "capacity " << c.capacity << " first ts " << c.ts[0];
        EXPECT_EQ(g.last_evicted_count, c.ts.size() - c.kept.size());
    }
}

TEST(GraphInput, NegativeIdsAreRejectedBeforeAnyChange) {
    struct Case {
        std::vector<int32_t> src, dst;
        std::string message;
    } cases[] = {
        {{1, -3, 2}, {2, 4, 1}, "source -3 at index 1"},
        {{1, 2}, {0, -1}, "target -1 at index 1"},
        {{-7}, {-8}, "source -7 at index 0"},
        {{std::numeric_limits<int32_t>::min()}, {0}, "source -2147483648 at index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TemporalGraph g(false, false, 3, true, 1.0, 1.0, 1.0);
        populate(g);
        const State before = capture(g);
        const std::vector<int64_t> ts(c.src.size(), 100);
        try {
            g.add_edges(c.src.data(), c.dst.data(), ts.data(), c.src.size());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("node ids must be non-negative"), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
        expect_same(capture(g), before, true);
    }
}

TEST(GraphInput, UseGpuIsRefusedWithoutTouchingState) {
    if (strellis::cuda_compiled()) GTEST_SKIP() << "this build has a device backend";
    TemporalGraph g(true, true, -1, false, 1.0, 1.0, 1.0);
    g.add_edges(nullptr, nullptr, nullptr, 0);  // nothing to refuse yet

    const int32_t src[] = {0, 1};
    const int32_t dst[] = {1, 2};
    const int64_t ts[] = {5, 6};
    try {
        g.add_edges(src, dst, ts, 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Strellis was built without CUDA support; use_gpu=True is not available");
    }
    EXPECT_EQ(g.latest_timestamp, -1);
    EXPECT_FALSE(g.has_timestamp);
    EXPECT_EQ(g.h.sources(), nullptr);
    expect_empty_arrays(g);
}

struct CountdownReset {
    ~CountdownReset() { strellis::detail::host_alloc_countdown() = 0; }
};

// Adds `batch` with the k-th host allocation failing, for k = 1, 2, ... until
// the call gets through; every failed call must leave the graph as it was.
// Returns the number of failed calls.
size_t fail_each_allocation(TemporalGraph& g, const std::vector<Edge>& batch) {
    const State before = capture(g);
    size_t failures = 0;
    for (long k = 1; k < 1000; ++k) {
        strellis::detail::host_alloc_countdown() = k;
        bool threw = false;
        try {
            add(g, batch);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        strellis::detail::host_alloc_countdown() = 0;
        if (!threw) return failures;
        ++failures;
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        expect_same(capture(g), before, false);
        EXPECT_TRUE(g.sort_order().empty());
        EXPECT_EQ(g.last_evicted_count, 0u);
        if (::testing::Test::HasFailure()) return failures;
    }
    ADD_FAILURE() << "add_edges never succeeded";
    return failures;
}

// The same, each attempt on a graph of its own that `prepare` brings to the
// state before the batch: blocks that a failed attempt grew (keeping their
// contents) make the next attempt on the same graph skip those allocations,
// so only fresh graphs fail every allocation of the path in turn.
template <typename Prepare>
size_t fail_each_allocation_afresh(const Prepare& prepare, const std::vector<Edge>& batch) {
    size_t failures = 0;
    for (long k = 1; k < 1000; ++k) {
        const std::unique_ptr<TemporalGraph> g = prepare();
        const State before = capture(*g);
        strellis::detail::host_alloc_countdown() = k;
        bool threw = false;
        try {
            add(*g, batch);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        strellis::detail::host_alloc_countdown() = 0;
        if (!threw) return failures;
        ++failures;
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        expect_same(capture(*g), before, false);
        EXPECT_TRUE(g->sort_order().empty());
        EXPECT_EQ(g->last_evicted_count, 0u);
        if (::testing::Test::HasFailure()) return failures;
    }
    ADD_FAILURE() << "add_edges never succeeded";
    return failures;
}

// Fail the k-th host allocation of one add_edges for k = 1, 2, ... until the
// call gets through: every failed call must leave the graph as it was, and the
// call that succeeds must match a graph that never saw a failure.
TEST(GraphFailure, AddEdgesIsAllOrNothingUnderAllocationFailure) {
    struct Case {
        const char* name;
        bool directed;
        bool node2vec;
        int64_t capacity;
    } cases[] = {
        {"undirected", false, false, -1},
        {"directed", true, false, -1},
        {"directed node2vec", true, true, -1},
        {"undirected node2vec eviction", false, true, 5},
        {"directed node2vec eviction", true, true, 5},
    };
    const std::vector<Edge> first = {{0, 1, 10}, {1, 2, 14}, {2, 0, 12}, {3, 3, 11}};
    const std::vector<Edge> second = {{4, 1, 13}, {1, 4, 15}, {2, 5, 12}};
    // Interleaves with the stored edges (a gather) and moves the window (an eviction).
    const std::vector<Edge> third = {{6, 0, 18}, {0, 6, 12}, {5, 2, 16}, {1, 1, 13}};

    CountdownReset reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalGraph g(c.directed, false, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
        TemporalGraph reference(c.directed, false, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
        for (TemporalGraph* x : {&g, &reference}) {
            add(*x, first);
            add(*x, second);
        }
        add(reference, third);
        const size_t failures = fail_each_allocation(g, third);
        if (HasFailure()) return;
        // Append, gather, eviction and at least the index arrays all allocate.
        EXPECT_GE(failures, 10u);
        expect_same(capture(g), capture(reference), true);
    }
}

struct FailureCase {
    const char* name;
    bool directed;
    bool node2vec;
    int64_t capacity;
};

// Loads `first` into a graph of case c, then adds each batch of `later` with
// every host allocation failing in turn: on fresh graphs in the state before
// the batch, then retried on one graph, which must end equal to a graph that
// never saw a failure. `after(g, b, points, rebuilds)` then checks that graph
// after batch b, given the failure points the fresh graphs met and the count
// of host rebuilds before the batch.
template <typename After>
void add_each_under_failures(const FailureCase& c, const std::vector<Edge>& first,
                             const std::vector<std::vector<Edge>>& later, const After& after) {
    SCOPED_TRACE(c.name);
    TemporalGraph g(c.directed, false, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
    TemporalGraph reference(c.directed, false, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
    add(g, first);
    add(reference, first);
    for (size_t b = 0; b < later.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        const auto prepare = [&c, &first, &later, b] {
            auto fresh = std::make_unique<TemporalGraph>(c.directed, false, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
            add(*fresh, first);
            for (size_t i = 0; i < b; ++i) add(*fresh, later[i]);
            return fresh;
        };
        const size_t points = fail_each_allocation_afresh(prepare, later[b]);
        if (::testing::Test::HasFailure()) return;
        const size_t rebuilds = g.host_rebuilds;
        add(reference, later[b]);
        fail_each_allocation(g, later[b]);
        if (::testing::Test::HasFailure()) return;
        expect_same(capture(g), capture(reference), true);
        after(g, b, points, rebuilds);
        if (::testing::Test::HasFailure()) return;
    }
}

// The same for a batch that lands after every stored edge, right after a
// build: the log, the per-node arrays (a new largest id), the runs and arenas
// of every direction and the Node2Vec runs all need new blocks, and any of
// them may fail. Then a second such batch, and a third evicting the window.
TEST(GraphFailure, StreamingBatchIsAllOrNothingUnderAllocationFailure) {
    const FailureCase cases[] = {
        {"undirected", false, false, -1},
        {"directed node2vec", true, true, -1},
        {"undirected node2vec eviction", false, true, 4},
        {"directed eviction", true, false, 4},
    };
    const std::vector<Edge> first = {{0, 1, 10}, {1, 2, 11}, {2, 0, 12}, {3, 3, 12}, {1, 0, 13}};
    const std::vector<std::vector<Edge>> later = {
        {{1, 2, 13}, {4, 1, 14}, {9, 9, 15}, {2, 9, 15}, {0, 1, 16}},  // ties the newest, new ids, self-loop
        {{0, 2, 16}, {1, 4, 17}},
        {{5, 1, 30}, {1, 5, 31}, {6, 0, 32}},  // the cutoff passes every node
    };
    CountdownReset reset;
    for (const FailureCase& c : cases) {
        add_each_under_failures(c, first, later, [&c](const TemporalGraph&, size_t b, size_t points, size_t) {
            if (b == 0) {
                EXPECT_GE(points, c.directed ? 12u : 8u);
            }
        });
        if (HasFailure()) return;
    }
}

// A batch reaching a little into the past takes back the stored tail it
// reaches and appends it again with the batch, not rebuilding the store: the
// same all-or-nothing, and the same store as one build of its edges gives.
TEST(GraphFailure, LateBatchIsAllOrNothingUnderAllocationFailure) {
    const FailureCase cases[] = {
        {"undirected node2vec", false, true, -1},
        {"directed", true, false, -1},
        {"directed node2vec eviction", true, true, 60},
        {"undirected eviction", false, false, 60},
    };
    std::vector<Edge> first;
    for (int32_t i = 0; i < 48; ++i) first.push_back({i % 7, (i * 5 + 3) % 11, 10 + i});
    const std::vector<std::vector<Edge>> later = {
        {{2, 12, 55}, {12, 2, 56}, {4, 4, 54}},  // reaches back three groups, a new id and a self-loop
        {{0, 1, 54}, {3, 5, 58}},                // ties a stored group, and one beyond the newest
    };
    CountdownReset reset;
    for (const FailureCase& c : cases) {
        add_each_under_failures(c, first, later,
                                [&c](const TemporalGraph& g, size_t b, size_t points, size_t rebuilds) {
                                    if (b == 0) {
                                        EXPECT_GE(points, 4u);
                                    }
                                    EXPECT_EQ(g.host_rebuilds, rebuilds);
                                    std::vector<Edge> store;
                                    for (size_t i = 0; i < g.num_edges; ++i) {
                                        store.push_back({g.sources[i], g.targets[i], g.timestamps[i]});
                                    }
                                    TemporalGraph built(c.directed, false, -1, c.node2vec, 1.0, 1.0, 1.0);
                                    add(built, store);
                                    built.latest_timestamp = g.latest_timestamp;
                                    expect_same(capture(g), capture(built), false);
                                });
        if (HasFailure()) return;
    }
}

}  // namespace
