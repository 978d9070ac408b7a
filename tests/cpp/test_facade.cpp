// Facade ingestion: feature rows stay aligned with the edge store, and a batch
// that fails anywhere (host allocation failures injected one by one) leaves
// edges, feature rows and last-batch sets exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/graph/stream_store.hpp"
#include "core/strellis.hpp"

namespace {

using strellis::Strellis;

constexpr size_t kDim = 3;

struct Batch {
    std::vector<int32_t> src;
    std::vector<int32_t> dst;
    std::vector<int64_t> ts;
    std::vector<float> feat;  // kDim per edge

    void push(int32_t s, int32_t d, int64_t t, float id) {
        src.push_back(s);
        dst.push_back(d);
        ts.push_back(t);
        // Every row is distinct, so a misplaced row cannot go unnoticed.
        feat.insert(feat.end(), {id, static_cast<float>(s), static_cast<float>(t)});
    }
    size_t size() const { return src.size(); }
};

void add(Strellis& g, const Batch& b) {
    g.add_edges(b.src.data(), b.dst.data(), b.ts.data(), b.size(), b.feat.data(), kDim);
}

struct Snapshot {
    std::vector<int32_t> src, dst;
    std::vector<int64_t> ts;
    std::vector<float> rows;
    size_t dim;
    std::vector<int32_t> last_src, last_dst;

    bool operator==(const Snapshot& o) const {
        return std::tie(src, dst, ts, rows, dim, last_src, last_dst) ==
               std::tie(o.src, o.dst, o.ts, o.rows, o.dim, o.last_src, o.last_dst);
    }
};

Snapshot snapshot(const Strellis& g) {
    Snapshot s;
    strellis::EdgeArrays e = g.get_edges();
    s.src = e.sources;
    s.dst = e.targets;
    s.ts = e.timestamps;
    if (g.features() != nullptr) s.rows.assign(g.features(), g.features() + g.edge_count() * g.feature_dim());
    s.dim = g.feature_dim();
    s.last_src = g.last_batch_sources();
    s.last_dst = g.last_batch_targets();
    return s;
}

// The store after `batches` by the textbook rule: stable sort of everything by
// time (earlier arrivals first on ties), then drop what is older than the window.
Snapshot expected_after(const std::vector<Batch>& batches, int64_t window) {
    Batch all;
    for (const Batch& b : batches) {
        all.src.insert(all.src.end(), b.src.begin(), b.src.end());
        all.dst.insert(all.dst.end(), b.dst.begin(), b.dst.end());
        all.ts.insert(all.ts.end(), b.ts.begin(), b.ts.end());
        all.feat.insert(all.feat.end(), b.feat.begin(), b.feat.end());
    }
    std::vector<size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all.ts[a] < all.ts[b]; });
    const int64_t latest = *std::max_element(all.ts.begin(), all.ts.end());
    Snapshot s;
    for (size_t p : order) {
        if (all.ts[p] < latest - window) continue;
        s.src.push_back(all.src[p]);
        s.dst.push_back(all.dst[p]);
        s.ts.push_back(all.ts[p]);
        s.rows.insert(s.rows.end(), all.feat.begin() + p * kDim, all.feat.begin() + (p + 1) * kDim);
    }
    s.dim = kDim;
    const Batch& last = batches.back();
    s.last_src = last.src;
    s.last_dst = last.dst;
    for (auto* v : {&s.last_src, &s.last_dst}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return s;
}

void expect_feature_rows_follow_sort_and_eviction(bool use_gpu) {
    constexpr int64_t window = 10;
    Strellis g(true, use_gpu, window, false, 1.0, 1.0, 1.0);
    std::vector<Batch> batches(3);
    for (int i = 0; i < 8; ++i) batches[0].push(i, i + 1, 2 * i, static_cast<float>(i));  // ts 0..14
    // Older than stored, ties with stored, and newer: a merge plus an eviction.
    batches[1].push(20, 21, 3, 100);
    batches[1].push(22, 23, 18, 101);
    batches[1].push(24, 25, 6, 102);
    batches[1].push(26, 27, 14, 103);
    batches[2].push(1, 2, 30, 200);  // pushes everything but itself out
    batches[2].push(3, 4, 19, 201);  // already older than the window

    std::vector<Batch> seen;
    for (const Batch& b : batches) {
        add(g, b);
        seen.push_back(b);
        SCOPED_TRACE(seen.size());
        EXPECT_EQ(snapshot(g), expected_after(seen, window));
    }
    EXPECT_EQ(g.edge_count(), 1u);
}

TEST(FacadeIngest, FeatureRowsFollowSortAndEviction) { expect_feature_rows_follow_sort_and_eviction(false); }

TEST(GpuFacadeIngest, FeatureRowsFollowSortAndEviction) {
    if (!strellis::cuda_device_available()) GTEST_SKIP() << "no CUDA device";
    expect_feature_rows_follow_sort_and_eviction(true);
}

strellis::InternalWalkResult raw_walks(size_t walks, size_t len, std::vector<int64_t> edge_ids) {
    strellis::InternalWalkResult raw;
    raw.num_walks = walks;
    raw.max_walk_len = len;
    raw.nodes.assign(walks * len, -1);
    raw.timestamps.assign(walks * len, -1);
    raw.walk_lens.assign(walks, 0);
    raw.edge_ids.assign(edge_ids.begin(), edge_ids.end());
    return raw;
}

TEST(FacadeOutput, GatherTakesRowsByEdgeIdAndZeroesTheRest) {
    Strellis g(true, false, -1, false, 1.0, 1.0, 1.0);
    Batch b;
    b.push(1, 2, 5, 10);
    b.push(2, 3, 6, 11);
    add(g, b);

    // Two walks of width 3: ids 1, -1 | 2 (past the store), 0.
    const strellis::WalkResult r = g.build_walk_output(raw_walks(2, 3, {1, -1, 2, 0}));
    ASSERT_TRUE(r.has_edge_features);
    EXPECT_EQ(r.feature_dim, kDim);
    const strellis::WalkArray<float> want = {11, 2, 6, 0, 0, 0, 0, 0, 0, 10, 1, 5};
    EXPECT_EQ(r.edge_features, want);
    EXPECT_EQ(r.nodes.size(), 6u);

    // No hop slot: nothing to gather.
    const strellis::WalkResult no_hops = g.build_walk_output(raw_walks(3, 1, {}));
    EXPECT_FALSE(no_hops.has_edge_features);
    EXPECT_EQ(no_hops.feature_dim, 0u);
    EXPECT_TRUE(no_hops.edge_features.empty());
    // No walk: no rows, in the layout of the walks (so results concatenate).
    const strellis::WalkResult no_walks = g.build_walk_output(raw_walks(0, 4, {}));
    EXPECT_TRUE(no_walks.has_edge_features);
    EXPECT_EQ(no_walks.feature_dim, kDim);
    EXPECT_EQ(no_walks.max_walk_len, 4u);
    EXPECT_TRUE(no_walks.edge_features.empty());
}

// Fails the k-th allocation (through `arm`) of one batch for k = 1, 2, ...:
// every failed batch leaves the instance as it was.
// With `streaming`, the batch lands after every stored edge (the store is
// updated in place, growing every block it has), else it reaches into the past.
template <typename Error>
void expect_failed_batches_change_nothing(bool use_gpu, void (*arm)(long), bool streaming = false) {
    constexpr int64_t window = 10;
    Strellis g(true, use_gpu, window, false, 1.0, 1.0, 1.0);
    std::vector<Batch> batches(2);
    for (int i = 0; i < 12; ++i) batches[0].push(i % 5, (i + 2) % 7, i, static_cast<float>(i));
    add(g, batches[0]);
    const Snapshot before = snapshot(g);

    if (streaming) {
        batches[1].push(30, 31, 19, 100);  // evicts ts < 9
        batches[1].push(2, 33, 11, 101);   // ties with the newest stored edge
        batches[1].push(34, 1, 12, 102);
        batches[1].push(3, 36, 19, 103);
    } else {
        batches[1].push(30, 31, 19, 100);  // evicts ts < 9
        batches[1].push(32, 33, 4, 101);   // older than the window
        batches[1].push(34, 35, 10, 102);  // ties with a stored edge
        batches[1].push(30, 36, 11, 103);
    }

    struct Disarm {
        void (*arm)(long);
        ~Disarm() { arm(0); }
    } disarm{arm};
    int failures = 0;
    bool succeeded = false;
    for (long k = 1; k < 1000 && !succeeded; ++k) {
        SCOPED_TRACE(k);
        arm(k);
        try {
            add(g, batches[1]);
            succeeded = true;
        } catch (const Error&) {
            ++failures;
        }
        // A countdown that did not fire must not leak into the checks below.
        arm(0);
        if (!succeeded) {
            EXPECT_EQ(snapshot(g), before);
        }
    }
    ASSERT_TRUE(succeeded);
    EXPECT_GE(failures, 2);  // at least the facade's and the store's allocations were hit
    // The first k that lets the batch through fails the trim of the evicted
    // rows, whose loss is harmless: the content must still be right.
    EXPECT_EQ(snapshot(g), expected_after(batches, window));

    // And the instance still ingests normally afterwards.
    Batch next;
    next.push(40, 41, 25, 300);
    add(g, next);
    batches.push_back(next);
    EXPECT_EQ(snapshot(g), expected_after(batches, window));
}

TEST(FacadeIngest, AllocationFailureAnywhereLeavesEverythingUnchanged) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "rebuild");
        expect_failed_batches_change_nothing<std::bad_alloc>(
            false, [](long k) { strellis::detail::host_alloc_countdown() = k; }, streaming);
    }
}

#ifdef STRELLIS_EMULATED_DEVICE
TEST(GpuFacadeIngest, DeviceAllocationFailureAnywhereLeavesEverythingUnchanged) {
    expect_failed_batches_change_nothing<std::runtime_error>(true, strellis::emu::set_device_alloc_countdown);
}
#endif

// The host index keeps 32-bit positions: a batch that would take one of its
// arenas past the limit (lowered here so that a test reaches it) is refused
// with a clear error before anything changes, through the in-place update and
// the full rebuild alike; with room again the same batch goes in.
TEST(FacadeIngest, IndexPastItsPositionLimitIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        bool directed;
        int64_t window;  // -1: unbounded
        bool late;       // every batch reaches into the past (the full rebuild)
    };
    const Case cases[] = {{"unbounded", true, -1, false},
                          {"undirected sliding", false, 400, false},
                          {"rebuilt", true, 400, true}};
    struct Restore {
        ~Restore() { strellis::set_arena_limit_for_testing(strellis::kMaxArenaPositions); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t kept = c.window > 0 ? c.window : INT64_MAX / 2;
        Strellis g(c.directed, false, c.window, false, 1.0, 1.0, 1.0);
        strellis::set_arena_limit_for_testing(64);
        std::vector<Batch> seen;
        bool refused = false;
        for (int b = 0; b < 200 && !refused; ++b) {
            Batch next;
            for (int i = 0; i < 8; ++i) {
                const int64_t t = c.late && b > 0 && i % 2 == 0 ? b * 10 - 15 : b * 10 + i;
                next.push((b * 8 + i) % 13, (b * 5 + 3 * i) % 17, t, static_cast<float>(b * 8 + i));
            }
            const Snapshot before = snapshot(g);
            try {
                add(g, next);
            } catch (const std::runtime_error& e) {
                refused = true;
                EXPECT_NE(std::string(e.what()).find("more than 64 entries or timestamp groups"), std::string::npos)
                    << e.what();
                EXPECT_EQ(snapshot(g), before);
                strellis::set_arena_limit_for_testing(strellis::kMaxArenaPositions);
                add(g, next);
            }
            seen.push_back(next);
            EXPECT_EQ(snapshot(g), expected_after(seen, kept));
        }
        EXPECT_TRUE(refused);
        strellis::set_arena_limit_for_testing(strellis::kMaxArenaPositions);
    }
}

// A streaming batch holding more entries than an arena can name is refused,
// with the store as it was, and goes in once the limit allows it.
TEST(FacadeIngest, BatchPastThePositionLimitIsRefusedBeforeAnyChange) {
    struct Restore {
        ~Restore() { strellis::set_arena_limit_for_testing(strellis::kMaxArenaPositions); }
    } restore;
    Strellis g(false, false, -1, false, 1.0, 1.0, 1.0);
    std::vector<Batch> seen(1);
    for (int i = 0; i < 4; ++i) seen[0].push(i, i + 1, i, static_cast<float>(i));
    add(g, seen[0]);
    Batch big;  // 40 undirected edges: 80 entries
    for (int i = 0; i < 40; ++i) big.push(i % 5, (i + 2) % 7, 10 + i, static_cast<float>(i));
    strellis::set_arena_limit_for_testing(64);
    const Snapshot before = snapshot(g);
    try {
        add(g, big);
        ADD_FAILURE() << "a batch of 80 entries went past a limit of 64";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("more than 64 entries or timestamp groups"), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshot(g), before);
    strellis::set_arena_limit_for_testing(strellis::kMaxArenaPositions);
    add(g, big);
    seen.push_back(big);
    EXPECT_EQ(snapshot(g), expected_after(seen, INT64_MAX / 2));
}

TEST(FacadeIngest, RejectedBatchLeavesLastBatchSets) {
    Strellis g(true, false, -1, false, 1.0, 1.0, 1.0);
    Batch first;
    first.push(1, 2, 5, 1);
    add(g, first);
    const Snapshot before = snapshot(g);

    Batch negative;
    negative.push(3, -4, 6, 2);
    EXPECT_THROW(add(g, negative), std::runtime_error);
    EXPECT_EQ(snapshot(g), before);

    Batch narrow = first;
    EXPECT_THROW(g.add_edges(narrow.src.data(), narrow.dst.data(), narrow.ts.data(), 1, narrow.feat.data(), 2),
                 std::runtime_error);
    EXPECT_EQ(snapshot(g), before);
}

// Walk counts below 1 are refused by every request before anything runs, and a
// request with nothing to walk answers no rows as wide as its walks.
TEST(FacadeRequests, CountsBelowOneAreRefusedAndEmptyAnswersKeepTheirWidth) {
    using Kind = strellis::WalkRequestKind;
    Strellis g(true, false, -1, false, 1.0, 1.0, 1.0);
    Batch b;
    b.push(1, 2, 5, 1);
    b.push(2, 3, 6, 2);
    add(g, b);
    Strellis empty(true, false, -1, false, 1.0, 1.0, 1.0);

    struct Case {
        Kind kind;
        int32_t per_node, total, max_walk_len;
        bool on_empty;       // walk the empty graph
        const char* error;   // nullptr: accepted
        size_t rows;
    };
    const Case cases[] = {
        {Kind::AllNodes, 0, 0, 5, false, "num_walks_per_node must be at least 1, got 0", 0},
        {Kind::AllNodes, -3, 0, 0, false, "num_walks_per_node must be at least 1, got -3", 0},
        {Kind::LastBatch, 0, 5, 5, false, "num_walks_per_node must be at least 1, got 0", 0},
        {Kind::Global, 1, 0, 5, false, "num_walks_total must be at least 1, got 0", 0},
        {Kind::Global, 1, -1, 5, true, "num_walks_total must be at least 1, got -1", 0},
        {Kind::AllNodes, 2, 0, 5, false, nullptr, 6},
        {Kind::AllNodes, 2, 0, 5, true, nullptr, 0},
        {Kind::LastBatch, 1, 0, 7, true, nullptr, 0},
        {Kind::Global, 1, 4, 6, true, nullptr, 0},
        {Kind::Global, 1, 4, 6, false, nullptr, 4},
        {Kind::AllNodes, 1, 0, -2, false, nullptr, 0},
        {Kind::GivenNodes, 0, 0, 5, false, nullptr, 0},  // the per-node count is not used here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.per_node) + " " +
                     std::to_string(c.total) + " " + std::to_string(c.max_walk_len) + (c.on_empty ? " empty" : ""));
        const Strellis& engine = c.on_empty ? empty : g;
        strellis::WalkConfig config;
        config.num_walks_per_node = c.per_node;
        config.num_walks_total = c.total;
        config.max_walk_len = c.max_walk_len;
        config.seed = 3;
        const auto request = [&] {
            switch (c.kind) {
                case Kind::AllNodes: return engine.get_walks(config);
                case Kind::LastBatch: return engine.get_walks_for_last_batch(config);
                case Kind::Global: return engine.get_walks_global(config);
                default: return engine.get_walks_for_nodes(nullptr, 0, config);
            }
        };
        if (c.error != nullptr) {
            try {
                request();
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // Replicas refuse the same request the same way.
            EXPECT_THROW(engine.prepare_walk_starts(c.kind, config), std::invalid_argument);
            continue;
        }
        const strellis::WalkResult r = request();
        const size_t width = c.max_walk_len > 0 ? static_cast<size_t>(c.max_walk_len) : 0;
        EXPECT_EQ(r.num_walks, c.rows);
        EXPECT_EQ(r.max_walk_len, width);
        EXPECT_EQ(r.nodes.size(), c.rows * width);
        EXPECT_EQ(r.walk_lens.size(), c.rows);
        // Features travel with the window that has them, also with no rows.
        EXPECT_EQ(r.has_edge_features, !c.on_empty && width > 1);
        EXPECT_EQ(r.edge_features.size(), r.has_edge_features ? c.rows * (width - 1) * kDim : 0);
    }
}

}  // namespace
