// Both GPU strategies, run on whatever device backend the build has (the
// emulated device in CI). Expected walks are derived from the Philox words.
#include <gtest/gtest.h>

#include "cuda/device_buffer.hpp"

#ifdef STRELLIS_WITH_CUDA

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/gpu/gpu_walks.hpp"
#include "core/graph/graph.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/walk.hpp"
#include "core/sampling/walk_config.hpp"
#include "graph_test_util.hpp"
#include "philox_reference.hpp"

namespace strellis {
namespace {

using test::Edge;

enum class Mode { Full, Grouped };

const char* mode_name(Mode m) { return m == Mode::Full ? "FullWalk" : "NodeGrouped"; }

std::unique_ptr<TemporalGraph> device_graph(const std::vector<Edge>& edges, bool directed = true, bool fast = false) {
    auto g = std::make_unique<TemporalGraph>(directed, true, -1, false, 1.0, 1.0, 1.0);
    g->fast_sampling = fast;
    test::add(*g, edges);
    return g;
}

InternalWalkResult run(Mode m, const TemporalGraph& g, const std::vector<int32_t>& starts, const WalkConfig& c,
                       uint64_t first_row = 0, NodeGroupedOptions o = {}) {
    return m == Mode::Full ? run_full_walks(g, starts.data(), starts.size(), c, first_row)
                           : run_node_grouped_walks(g, starts.data(), starts.size(), c, first_row, o);
}

void expect_same_walks(const InternalWalkResult& a, const InternalWalkResult& b) {
    EXPECT_EQ(a.num_walks, b.num_walks);
    EXPECT_EQ(a.max_walk_len, b.max_walk_len);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.timestamps, b.timestamps);
    EXPECT_EQ(a.edge_ids, b.edge_ids);
    EXPECT_EQ(a.walk_lens, b.walk_lens);
}

#define SKIP_WITHOUT_DEVICE() \
    if (!cuda_device_available()) GTEST_SKIP() << "no CUDA device"

// ---------------------------------------------------------------------------
// Exact walks on graphs whose every node has a single timestamp group per
// direction, so only the edge draw decides: edge = group start + floor(k u).

struct Arc {
    int64_t edge;
    int32_t next;
    int64_t ts;
};

// Expected rows from the Philox words, derived without the engine's code.
struct Oracle {
    std::map<int32_t, std::vector<Arc>> out, in;
    bool directed;

    Oracle(const std::vector<Edge>& edges, bool is_directed) : directed(is_directed) {
        std::vector<Edge> sorted = edges;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Edge& a, const Edge& b) { return a.ts < b.ts; });
        for (size_t e = 0; e < sorted.size(); ++e) {
            const Edge& x = sorted[e];
            out[x.src].push_back({static_cast<int64_t>(e), x.dst, x.ts});
            (directed ? in : out)[x.dst].push_back({static_cast<int64_t>(e), x.src, x.ts});
        }
    }

    // Word of the edge draw of the hop that fills position i (start: i = 1).
    static uint64_t edge_word(Mode m, int32_t i) {
        if (i == 1) return 1;
        return m == Mode::Full ? 2 * static_cast<uint64_t>(i) : 2 * static_cast<uint64_t>(i) + 1;
    }

    void walk(Mode m, int32_t start, bool forward, int32_t L, int32_t pad, uint64_t seed, uint64_t sub,
              int32_t* nodes, int64_t* ts, int64_t* edges, int64_t* len) const {
        *len = 0;
        if (L < 2) return;
        const auto& lists = forward || !directed ? out : in;
        std::vector<int32_t> n{start};
        std::vector<int64_t> t{pad};
        std::vector<int64_t> e;
        for (int32_t i = 1; i < L; ++i) {
            auto it = lists.find(n.back());
            if (it == lists.end()) break;
            std::vector<Arc> ok;
            for (const Arc& a : it->second) {
                if (i == 1 || (forward ? a.ts > t.back() : a.ts < t.back())) ok.push_back(a);
            }
            if (ok.empty()) break;
            const double u = test::philox_uniform(seed, sub, edge_word(m, i));
            const size_t k = std::min(ok.size() - 1, static_cast<size_t>(static_cast<double>(ok.size()) * u));
            n.push_back(ok[k].next);
            t.push_back(ok[k].ts);
            e.push_back(ok[k].edge);
        }
        if (n.size() < 2) return;
        if (!forward) {  // rows read forward in time: the start ends up last
            std::reverse(n.begin(), n.end());
            std::reverse(e.begin(), e.end());
            std::vector<int64_t> r(t.rbegin(), t.rend());
            t = r;
        }
        std::copy(n.begin(), n.end(), nodes);
        std::copy(t.begin(), t.end(), ts);
        std::copy(e.begin(), e.end(), edges);
        *len = static_cast<int64_t>(n.size());
    }

    InternalWalkResult expect(Mode m, const std::vector<int32_t>& starts, const WalkConfig& c,
                              uint64_t first_row = 0) const {
        const size_t L = static_cast<size_t>(c.max_walk_len);
        const size_t n = starts.size();
        InternalWalkResult r;
        r.nodes.assign(n * L, c.padding_value);
        r.timestamps.assign(n * L, c.padding_value);
        r.edge_ids.assign(n * (L - 1), -1);
        r.walk_lens.assign(n, 0);
        r.num_walks = n;
        r.max_walk_len = L;
        std::vector<int64_t> scratch(L);
        for (size_t w = 0; w < n; ++w) {
            walk(m, starts[w], c.direction == Forward_In_Time, c.max_walk_len, c.padding_value, c.seed,
                 first_row + w, &r.nodes[w * L], &r.timestamps[w * L], L > 1 ? &r.edge_ids[w * (L - 1)] : scratch.data(),
                 &r.walk_lens[w]);
        }
        return r;
    }
};

TEST(GpuWalksPhilox, ReferenceMatchesPublishedAnswers) {
    using test::philox4x32_10;
    EXPECT_EQ(philox4x32_10({0, 0, 0, 0}, {0, 0}), (test::Philox4{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    EXPECT_EQ(philox4x32_10({0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, {0xffffffff, 0xffffffff}),
              (test::Philox4{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
    EXPECT_EQ(philox4x32_10({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
              (test::Philox4{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

// Fan: node 0 offers three equal-time edges, node 1 two, node 4 four; node 3's
// only edge is too early to follow. Chain: k-1 -> k at time k.
const std::vector<Edge> kFan = {{0, 1, 10}, {0, 2, 10}, {0, 3, 10}, {1, 4, 20}, {1, 5, 20}, {2, 6, 30},
                                {3, 7, 5},  {4, 8, 25}, {4, 9, 25}, {4, 10, 25}, {4, 11, 25}};
const std::vector<Edge> kChain = {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 4, 4}, {4, 5, 5}, {5, 6, 6}};
// Time -1 is a time like any other: a walk that arrived at -1 never takes
// another edge at -1.
const std::vector<Edge> kMinusOne = {{0, 1, -1}, {1, 2, -1}, {1, 3, -1}, {2, 4, 0}, {5, 0, -1}};

struct ExactCase {
    const char* graph;
    bool forward;
    int32_t max_walk_len;
};

class GpuWalksExact : public ::testing::TestWithParam<std::tuple<Mode, ExactCase>> {};

TEST_P(GpuWalksExact, RowsFollowThePhiloxWords) {
    SKIP_WITHOUT_DEVICE();
    const auto [mode, tc] = GetParam();
    const std::string name = tc.graph;
    const std::vector<Edge>& edges = name == "fan" ? kFan : name == "chain" ? kChain : kMinusOne;
    const auto g = device_graph(edges);
    const Oracle oracle(edges, true);

    // Every node, ids that are out of range, not active or negative; 300 rows
    // (not a multiple of 256), so threads beyond the last row must write nothing.
    std::vector<int32_t> starts;
    const std::vector<int32_t> pattern = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 99, -3, 12, 0, 4, 8};
    while (starts.size() < 300) starts.push_back(pattern[starts.size() % pattern.size()]);

    WalkConfig c;
    c.max_walk_len = tc.max_walk_len;
    c.direction = tc.forward ? Forward_In_Time : Backward_In_Time;
    c.seed = 0x5eed0000 + static_cast<uint64_t>(tc.max_walk_len);
    c.shuffle_walks = false;
    c.padding_value = -7;
    c.num_walks_per_node = 5;  // the node-grouped initialisation groups by start node
    const InternalWalkResult got = run(mode, *g, starts, c);
    expect_same_walks(got, oracle.expect(mode, starts, c));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuWalksExact,
    ::testing::Combine(::testing::Values(Mode::Full, Mode::Grouped),
                       ::testing::Values(ExactCase{"fan", true, 1}, ExactCase{"fan", true, 2},
                                         ExactCase{"fan", true, 5}, ExactCase{"fan", false, 2},
                                         ExactCase{"fan", false, 5}, ExactCase{"chain", true, 5},
                                         ExactCase{"chain", false, 5}, ExactCase{"chain", false, 9},
                                         ExactCase{"minus_one", true, 4}, ExactCase{"minus_one", false, 4})),
    [](const auto& info) {
        const ExactCase& tc = std::get<1>(info.param);
        return std::string(mode_name(std::get<0>(info.param))) + "_" + tc.graph + (tc.forward ? "_fwd_" : "_bwd_") +
               std::to_string(tc.max_walk_len);
    });

// The kernel's Philox words, drawn on the host.
struct PhiloxReplay {
    uint64_t seed;
    uint64_t subsequence;
    uint64_t word = 0;
    double next() { return device_uniform(test::philox_word(seed, subsequence, word++)); }
};

// A GPU walk replays bit for bit on the CPU: the host runs the kernel's walk
// body over the same edges with the same words. With every picker (exp, log
// and Node2Vec sums) this holds on hardware because neither side contracts
// multiply-adds and both use the same exp and log.
TEST(GpuWalks, FullWalksReplayExactlyOnTheHost) {
    SKIP_WITHOUT_DEVICE();
    std::mt19937_64 rng(31);
    std::vector<Edge> edges;
    for (int i = 0; i < 3000; ++i) {
        edges.push_back({static_cast<int32_t>(rng() % 60), static_cast<int32_t>(rng() % 60),
                         static_cast<int64_t>(rng() % 500)});
    }
    std::vector<int32_t> starts;
    for (int32_t v = 0; v < 60; ++v) starts.insert(starts.end(), {v, -1});
    // fast_sampling: both sides hold the same cumulative weights, so the
    // kernel's choices replay exactly too.
    for (const auto& [directed, fast] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true},
                                         std::pair{false, true}}) {
        TemporalGraph device(directed, true, -1, true, 0.5, 2.0, 3.0);
        TemporalGraph host(directed, false, -1, true, 0.5, 2.0, 3.0);
        device.fast_sampling = host.fast_sampling = fast;
        test::add(device, edges);
        test::add(host, edges);
        DeviceGraphView view = make_graph_view(host);
        if (fast) {  // what a host request with global starts adds
            view.global_mass_fwd = host.mass.global_mass(host.h, true, host.timescale_bound);
            view.global_mass_bwd = host.mass.global_mass(host.h, false, host.timescale_bound);
        }
        for (PickerType bias : {Uniform, Linear, ExponentialIndex, ReservoirExponential, TemporalNode2Vec}) {
            for (bool forward : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "directed " << directed << " fast " << fast << " bias " << bias
                                                  << " forward " << forward);
                WalkConfig c;
                c.max_walk_len = 12;
                c.seed = 0xb175 + static_cast<uint64_t>(bias);
                c.shuffle_walks = false;
                c.walk_bias = bias;
                c.start_bias = bias;
                c.direction = forward ? Forward_In_Time : Backward_In_Time;
                const InternalWalkResult got = run(Mode::Full, device, starts, c);

                InternalWalkResult want;
                const size_t n = starts.size(), L = 12;
                want.num_walks = n;
                want.max_walk_len = L;
                want.nodes.assign(n * L, c.padding_value);
                want.timestamps.assign(n * L, c.padding_value);
                want.edge_ids.assign(n * (L - 1), -1);
                want.walk_lens.assign(n, 0);
                const WalkParams params{c.max_walk_len, forward, bias, start_picker(bias), c.padding_value};
                for (size_t w = 0; w < n; ++w) {
                    PhiloxReplay words{c.seed, w};
                    want.walk_lens[w] = generate_walk(view, walk_index(view, forward), starts[w], params, words,
                                                      &want.nodes[w * L], &want.timestamps[w * L],
                                                      &want.edge_ids[w * (L - 1)]);
                }
                expect_same_walks(got, want);
                EXPECT_GT(*std::max_element(got.walk_lens.begin(), got.walk_lens.end()), 5);
            }
        }
    }
}

// No walk survives the initialisation: the step loop ends at once and every
// row keeps its initial values.
TEST(GpuWalks, RequestWhoseWalksAllFailToStart) {
    SKIP_WITHOUT_DEVICE();
    const auto g = device_graph(kFan);
    const std::vector<int32_t> starts = {99, -3, 5, 7, 11, 12, 6, 9};  // unknown, negative, sinks
    for (const Mode m : {Mode::Full, Mode::Grouped}) {
        WalkConfig c;
        c.max_walk_len = 6;
        c.seed = 8;
        c.padding_value = -2;
        c.num_walks_per_node = 5;
        const InternalWalkResult r = run(m, *g, starts, c);
        EXPECT_EQ(r.nodes, WalkArray<int32_t>(starts.size() * 6, -2)) << mode_name(m);
        EXPECT_EQ(r.timestamps, WalkArray<int64_t>(starts.size() * 6, -2)) << mode_name(m);
        EXPECT_EQ(r.edge_ids, WalkArray<int64_t>(starts.size() * 5, -1)) << mode_name(m);
        EXPECT_EQ(r.walk_lens, WalkArray<int64_t>(starts.size(), 0)) << mode_name(m);
    }
}

// Global starts: all edges share one timestamp, so the global group is
// certain, the edge draw picks the edge, the orientation draw (word 2) the
// end an undirected walk enters at, and no hop can follow.
class GpuWalksGlobal : public ::testing::TestWithParam<std::tuple<Mode, bool, bool>> {};

TEST_P(GpuWalksGlobal, StartEdgeAndOrientationFollowTheWords) {
    SKIP_WITHOUT_DEVICE();
    const auto [mode, directed, forward] = GetParam();
    const std::vector<Edge> edges = {{0, 1, 7}, {2, 3, 7}, {4, 5, 7}, {6, 7, 7}, {8, 9, 7}};
    const auto g = device_graph(edges, directed);
    const size_t n = 64;
    const std::vector<int32_t> starts(n, -1);
    WalkConfig c;
    c.max_walk_len = 4;
    c.direction = forward ? Forward_In_Time : Backward_In_Time;
    c.seed = 77;
    c.shuffle_walks = true;  // a list of equal entries: shuffling cannot show
    c.num_walks_per_node = 10;
    c.num_walks_total = static_cast<int32_t>(n);  // global requests never group
    const InternalWalkResult got = run(mode, *g, starts, c);

    int enters_at_target = 0;
    for (size_t w = 0; w < n; ++w) {
        const size_t e = std::min<size_t>(4, static_cast<size_t>(5 * test::philox_uniform(c.seed, w, 1)));
        const bool at_target = test::philox_uniform(c.seed, w, 2) < 0.5;
        enters_at_target += at_target;
        int32_t first = edges[e].src, second = edges[e].dst;  // the row's order, earliest first
        // Undirected: a forward walk entering at the target reads (dst, src);
        // a backward one, reversed, then reads (src, dst).
        if (!directed && at_target == forward) std::swap(first, second);
        const int32_t* row = &got.nodes[w * 4];
        const int64_t* ts = &got.timestamps[w * 4];
        ASSERT_EQ(got.walk_lens[w], 2) << "row " << w;
        EXPECT_EQ(std::vector<int32_t>(row, row + 4), (std::vector<int32_t>{first, second, -1, -1})) << "row " << w;
        const std::vector<int64_t> want_ts = forward ? std::vector<int64_t>{-1, 7, -1, -1}
                                                     : std::vector<int64_t>{7, -1, -1, -1};
        EXPECT_EQ(std::vector<int64_t>(ts, ts + 4), want_ts) << "row " << w;
        EXPECT_EQ(got.edge_ids[w * 3], static_cast<int64_t>(e));
        EXPECT_EQ(got.edge_ids[w * 3 + 1], -1);
    }
    EXPECT_GT(enters_at_target, 10);  // both orientations occur among 64 rows
    EXPECT_LT(enters_at_target, 54);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpuWalksGlobal,
                         ::testing::Combine(::testing::Values(Mode::Full, Mode::Grouped), ::testing::Bool(),
                                            ::testing::Bool()));

// ---------------------------------------------------------------------------
// Random graphs: few timestamps, so groups hold several edges.

std::vector<Edge> random_edges(uint32_t seed, int32_t nodes, size_t count, int64_t times) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> node(0, nodes - 1);
    std::uniform_int_distribution<int64_t> t(-1, times);
    std::vector<Edge> e;
    for (size_t i = 0; i < count; ++i) e.push_back({node(rng), node(rng), t(rng)});
    return e;
}

const PickerType kBiases[] = {Uniform, Linear, ExponentialIndex, ReservoirExponential, TemporalNode2Vec};

std::vector<int32_t> repeated_ids(const TemporalGraph& g, size_t k) {
    std::vector<int32_t> s;
    for (int32_t id : g.get_node_ids()) s.insert(s.end(), k, id);
    return s;
}

NodeGroupedOptions with_cache(CacheRule rule, int32_t max_smem_groups = 2048, int32_t max_node_blocks = 65535) {
    NodeGroupedOptions o;
    o.cache_rule = rule;
    o.max_smem_groups = max_smem_groups;
    o.max_node_blocks = max_node_blocks;
    return o;
}

// Neither grouping the start nodes nor caching a node's groups may change a
// walk, nor may tiles that cut a node's walks apart or one block looping over
// every tile.
TEST(GpuWalksNodeGrouped, GroupingAndCachingChangeNoWalk) {
    SKIP_WITHOUT_DEVICE();
    for (const auto& [directed, fast] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true},
                                         std::pair{false, true}}) {
        auto g = std::make_unique<TemporalGraph>(directed, true, -1, true, 0.5, 2.0, 1.0);
        g->fast_sampling = fast;
        test::add(*g, random_edges(directed ? 1 : 2, 30, 400, 20));
        const std::vector<int32_t> starts = repeated_ids(*g, 13);  // tiles of 256 cut nodes' runs
        for (const PickerType bias : kBiases) {
            for (const WalkDirection dir : {Forward_In_Time, Backward_In_Time}) {
                SCOPED_TRACE(::testing::Message() << "directed " << directed << " fast " << fast << " bias " << bias
                                                  << " dir " << dir);
                WalkConfig c;
                c.max_walk_len = 5;
                c.direction = dir;
                c.walk_bias = bias;
                c.start_bias = bias;
                c.seed = 1234;
                c.num_walks_per_node = 4;  // not grouped
                const InternalWalkResult plain = run(Mode::Grouped, *g, starts, c);
                c.num_walks_per_node = 5;  // grouped
                expect_same_walks(run(Mode::Grouped, *g, starts, c), plain);
                for (const NodeGroupedOptions& o :
                     {with_cache(CacheRule::Always), with_cache(CacheRule::Always, 2048, 1),
                      with_cache(CacheRule::Always, 1), with_cache(CacheRule::WherePaying, 0)}) {
                    expect_same_walks(run(Mode::Grouped, *g, starts, c, 0, o), plain);
                }
            }
        }
    }
}

// A hub with exactly 2048 timestamp groups can be served from the cache, one
// with 2049 only from global memory; both choose as without any cache.
TEST(GpuWalksNodeGrouped, HubsAtTheCacheLimitChooseAsWithoutCache) {
    SKIP_WITHOUT_DEVICE();
    for (const auto& [groups, fast] : {std::pair{2048, false}, std::pair{2049, false}, std::pair{2048, true},
                                       std::pair{2049, true}}) {
        const int32_t hub = 0;
        std::vector<Edge> edges;
        for (int32_t s = 1; s <= 8; ++s) edges.push_back({s, hub, 0});
        for (int32_t j = 1; j <= groups; ++j) {
            edges.push_back({hub, 100 + j, j});
            if (j % 3 == 0) edges.push_back({hub, 100 + j + 1, j});  // some groups of two
        }
        const auto g = device_graph(edges, true, fast);
        std::vector<int32_t> starts(200, hub);
        for (int32_t s = 1; s <= 8; ++s) starts.insert(starts.end(), 30, s);
        for (const PickerType bias : kBiases) {
            SCOPED_TRACE(::testing::Message() << groups << " groups, bias " << bias << " fast " << fast);
            WalkConfig c;
            c.max_walk_len = 3;
            c.walk_bias = bias;
            c.start_bias = bias;
            c.seed = 99;
            c.num_walks_per_node = 5;
            const InternalWalkResult cached = run(Mode::Grouped, *g, starts, c, 0, with_cache(CacheRule::Always));
            expect_same_walks(cached, run(Mode::Grouped, *g, starts, c, 0, with_cache(CacheRule::WherePaying, 0)));
            expect_same_walks(cached, run(Mode::Grouped, *g, starts, c));
            // The start edges equal those of FullWalk, whose threads read global memory.
            const InternalWalkResult full = run(Mode::Full, *g, starts, c);
            for (size_t w = 0; w < starts.size(); ++w) {
                ASSERT_EQ(cached.nodes[w * 3 + 1], full.nodes[w * 3 + 1]) << "row " << w;
                ASSERT_EQ(cached.edge_ids[w * 2], full.edge_ids[w * 2]) << "row " << w;
            }
        }
    }
}

// More distinct start and current nodes than blocks in the grid: blocks loop.
// Rows i: i -> k + i -> 2k + i, all distinct nodes.
void expect_blocks_loop_over_nodes(int32_t k, NodeGroupedOptions o) {
    std::vector<Edge> edges;
    for (int32_t i = 0; i < k; ++i) {
        edges.push_back({i, k + i, 1});
        edges.push_back({k + i, 2 * k + i, 2});
    }
    const auto g = device_graph(edges);
    std::vector<int32_t> starts(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) starts[static_cast<size_t>(i)] = i;
    WalkConfig c;
    c.max_walk_len = 3;  // the start, then one step over k distinct current nodes
    c.seed = 5;
    c.shuffle_walks = false;
    c.num_walks_per_node = 5;  // groups by start node
    const InternalWalkResult r = run(Mode::Grouped, *g, starts, c, 0, o);
    for (int32_t i = 0; i < k; ++i) {
        const size_t w = static_cast<size_t>(i);
        ASSERT_EQ(r.walk_lens[w], 3) << "row " << w;
        ASSERT_EQ(std::vector<int32_t>(&r.nodes[w * 3], &r.nodes[w * 3] + 3),
                  (std::vector<int32_t>{i, k + i, 2 * k + i}))
            << "row " << w;
    }
}

TEST(GpuWalksNodeGrouped, FewBlocksLoopOverManyNodes) {
    SKIP_WITHOUT_DEVICE();
    NodeGroupedOptions o;
    o.max_node_blocks = 7;
    expect_blocks_loop_over_nodes(3001, o);
}

TEST(GpuWalksNodeGrouped, MoreDistinctNodesThanTheGridHolds) {
    SKIP_WITHOUT_DEVICE();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "minutes under AddressSanitizer on the emulated device; FewBlocksLoopOverManyNodes covers the loop";
#endif
    expect_blocks_loop_over_nodes(65535 + 100, {});
}

// A request split into row ranges, each with its first row, equals the whole.
TEST(GpuWalks, SplitRowRangesEqualTheWholeRequest) {
    SKIP_WITHOUT_DEVICE();
    const auto g = device_graph(random_edges(3, 40, 500, 20));
    const std::vector<int32_t> starts = repeated_ids(*g, 6);
    const size_t cut = 37;
    const std::vector<int32_t> head(starts.begin(), starts.begin() + cut), tail(starts.begin() + cut, starts.end());
    for (const Mode m : {Mode::Full, Mode::Grouped}) {
        SCOPED_TRACE(mode_name(m));
        WalkConfig c;
        c.max_walk_len = 6;
        c.walk_bias = ExponentialIndex;
        c.seed = 31337;
        c.shuffle_walks = false;
        c.num_walks_per_node = 6;
        const InternalWalkResult whole = run(m, *g, starts, c);
        const InternalWalkResult a = run(m, *g, head, c, 0);
        const InternalWalkResult b = run(m, *g, tail, c, cut);
        auto cat = [](auto x, const auto& y) {
            x.insert(x.end(), y.begin(), y.end());
            return x;
        };
        EXPECT_EQ(cat(a.nodes, b.nodes), whole.nodes);
        EXPECT_EQ(cat(a.timestamps, b.timestamps), whole.timestamps);
        EXPECT_EQ(cat(a.edge_ids, b.edge_ids), whole.edge_ids);
        EXPECT_EQ(cat(a.walk_lens, b.walk_lens), whole.walk_lens);
    }
}

// Walk ids and offsets of the node-grouped mode are 32-bit: a larger request
// is refused before the start list is even read.
TEST(GpuWalksNodeGrouped, RefusesMoreWalksThanItsIdsHold) {
    const auto g = std::make_unique<TemporalGraph>(true, false, -1, false, 1.0, 1.0, 1.0);
    const int32_t one = 0;
    WalkConfig c;
    try {
        run_node_grouped_walks(*g, &one, kMaxNodeGroupedWalks + 1, c);
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("at most 2147483647 walks"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace strellis

#else

TEST(GpuWalks, NeedsADeviceBackend) { GTEST_SKIP() << "built without a device backend"; }

#endif
