// Pickers, hops and host walk generation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/host/host_walks.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/random.hpp"
#include "graph_test_util.hpp"

namespace strellis {
namespace {

using test::Edge;

// Brace lists fill these fields in declaration order. hop_fixture passes {directed} alone, and the
// Node2Vec tests pass {directed, node2vec, p, q}, so reordering the fields would silently change
// those graphs. The defaults give a directed graph with Node2Vec off, p = q = 1 and a timescale
// bound of 1.
struct GraphOptions {
    bool directed = true;
    bool node2vec = false;
    double p = 1.0;
    double q = 1.0;
    double timescale_bound = 1.0;
};

// Passes the option fields in the constructor's positions, with false and -1 fixed for the second
// and third arguments, then loads the edges through test::add. For time-sorted input the hop tests
// expect edge ids in list order: the fourth edge of hop_fixture is id 3.
std::unique_ptr<TemporalGraph> make_graph(const std::vector<Edge>& edges, GraphOptions o = {}) {
    auto g = std::make_unique<TemporalGraph>(o.directed, false, -1, o.node2vec, o.p, o.q, o.timescale_bound);
    test::add(*g, edges);
    return g;
}

// Deterministic uniforms for distribution checks: fixed seed, never flaky.
struct Uniforms {
    // Each call to next feeds one 64-bit draw through host_uniform. That maps 0 to 0.0 and
    // UINT64_MAX to the largest double below 1, so draws lie in [0, 1) and repeat exactly from run
    // to run.
    std::mt19937_64 engine{12345};
    double next() { return host_uniform(engine()); }
};

// Groups given by sizes and timestamps, laid out back to back.
struct FakeGroups {
    // Offset of each group's first edge in the back-to-back layout. total is the sum of all sizes
    // and closes the last group.
    std::vector<size_t> starts;
    std::vector<int64_t> ts;
    size_t total;
    // Prefix sums of the sizes: sizes {3, 1} give starts {0, 3} and total 4. A size of zero gives
    // a group whose start equals its end, which the empty-group cases rely on.
    FakeGroups(std::vector<size_t> sizes, std::vector<int64_t> stamps) : ts(std::move(stamps)) {
        size_t at = 0;
        for (size_t s : sizes) {
            starts.push_back(at);
            at += s;
        }
        total = at;
    }
    // reservoir_pick and reservoir_reference read groups only through count, start, end and
    // timestamp.
    int32_t count() const { return static_cast<int32_t>(starts.size()); }
    size_t start(int32_t g) const { return starts[g]; }
    // The last group ends at total, and any other group at the next start. For sizes {3, 1},
    // end(0) is 3 and end(1) is 4.
    size_t end(int32_t g) const { return static_cast<size_t>(g) + 1 < starts.size() ? starts[g + 1] : total; }
    int64_t timestamp(int32_t g) const { return ts[g]; }
};

// Calls pick draws times and returns the share of draws that hit each bucket. An index outside [0,
// buckets) fails the test and is not counted, so callers map unexpected outcomes to -1 to turn
// them into failures.
template <class F>
std::vector<double> frequencies(size_t buckets, int draws, F&& pick) {
    std::vector<double> f(buckets, 0.0);
    for (int i = 0; i < draws; ++i) {
        const int64_t k = pick();
        EXPECT_GE(k, 0);
        EXPECT_LT(k, static_cast<int64_t>(buckets));
        if (k >= 0 && k < static_cast<int64_t>(buckets)) f[static_cast<size_t>(k)] += 1.0;
    }
    for (double& x : f) x /= draws;
    return f;
}

// want holds relative weights and is divided by its own sum, so {3, 2, 1} means shares of 1/2, 1/3
// and 1/6. tol is an absolute gap per bucket.
void expect_distribution(const std::vector<double>& got, std::vector<double> want, double tol = 0.01) {
    double sum = 0;
    for (double w : want) sum += w;
    // A size mismatch stops this helper before the loop can index past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i] / sum, tol) << "bucket " << i;
}

TEST(Pickers, SingleCandidateAlwaysChosen) {
    for (PickerType p : {Uniform, Linear, ExponentialIndex}) {
        // For n = 1, every picker and every r, including r exactly 1.0, must return index 0 with
        // either preferred end.
        for (double r : {0.0, 0.3, 0.9999999999999999, 1.0}) {
            EXPECT_EQ(pick_group_index(p, 1, r, true), 0);
            EXPECT_EQ(pick_group_index(p, 1, r, false), 0);
        }
    }
    // A lone group is taken without weighing it, even if it could not be weighed.
    FakeGroups one({0}, {5});
    // Compare the two-group case in ReservoirWeightsBySizeAndTime, where zero-size groups give -1.
    // Here one zero-size group still gives 0, so the single-group shortcut comes before any
    // weighing, as in reservoir_reference.
    EXPECT_EQ(reservoir_pick(one, 0.5, true, 5, 1.0), 0);
}

TEST(Pickers, ExactIndexValues) {
    struct Case {
        PickerType picker;
        int32_t n;
        double r;
        bool prefer_first;
        int32_t want;
    };
    // r = 0 sends Linear and ExponentialIndex to the end away from the preferred one, and r = 1.0
    // to the preferred end. Counts of zero or below, the reservoir picker and a value outside the
    // enum all give -1.
    const Case cases[] = {
        {Uniform, 5, 1.0, true, 4},           // device uniforms reach 1.0
        {Uniform, 5, 0.0, true, 0},           // no regard to the preferred end
        {Uniform, 4, 0.5, false, 2},
        {Linear, 3, 0.0, true, 2},            // far end when r = 0
        {Linear, 3, 0.0, false, 0},
        {Linear, 3, 1.0, true, 0},
        {ExponentialIndex, 5, 0.0, true, 4},  // r = 0: the far end
        {ExponentialIndex, 5, 0.0, false, 0},
        {ExponentialIndex, 800, 0.0, true, 799},  // log(0) = -inf clamps, no overflow
        {ExponentialIndex, 800, 1.0, false, 799},
        {ExponentialIndex, 709, 1.0, false, 708},
        {ExponentialIndex, 709, 0.0, false, 0},
        {Uniform, 0, 0.5, true, -1},
        {Linear, -3, 0.5, true, -1},
        {ReservoirExponential, 3, 0.5, true, -1},  // not an index picker
        {static_cast<PickerType>(5), 3, 0.5, true, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick_group_index(c.picker, c.n, c.r, c.prefer_first), c.want)
            << "picker " << c.picker << " n " << c.n << " r " << c.r;
    }
    // For counts of 709 and 800 with r strictly inside (0, 1), only the range [0, n) is checked,
    // not an exact index.
    for (int32_t n : {709, 800}) {
        for (double r : {1e-300, 0.25, 0.5, 0.9999999999999999}) {
            const int32_t k = pick_group_index(ExponentialIndex, n, r, true);
            EXPECT_GE(k, 0);
            EXPECT_LT(k, n);
        }
    }
}

// trunc_to_int32 truncates toward zero and saturates: -inf and NaN both give INT32_MIN, and 1e300
// gives INT32_MAX. host_uniform stays in [0, 1) even for inputs near UINT64_MAX. device_uniform
// covers (0, 1], from 2^-32 up to exactly 1.0, which is why the index pickers are tested at r =
// 1.0.
TEST(Pickers, ConversionsAvoidUndefinedCasts) {
    EXPECT_EQ(trunc_to_int32(-INFINITY), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(NAN), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(1e300), INT32_MAX);
    EXPECT_EQ(trunc_to_int32(-2.7), -2);
    EXPECT_EQ(trunc_to_int32(2.7), 2);
    EXPECT_EQ(host_uniform(0), 0.0);
    EXPECT_EQ(host_uniform(UINT64_MAX), 0.9999999999999999);
    EXPECT_LT(host_uniform(UINT64_MAX - 1000), 1.0);
    EXPECT_EQ(device_uniform(0), 0x1p-32);
    EXPECT_EQ(device_uniform(UINT32_MAX), 1.0);
}

// For bound 1 the scale is one over the span, 1 / (10 - 1). A zero span, or a bound of zero or
// below, gives 1.0, so raw time differences become the exponents.
TEST(Pickers, TemporalScaleAndDistanceWithoutOverflow) {
    EXPECT_DOUBLE_EQ(temporal_scale(1, 10, 1.0), 1.0 / 9.0);
    EXPECT_EQ(temporal_scale(5, 5, 1.0), 1.0);
    EXPECT_EQ(temporal_scale(1, 10, 0.0), 1.0);
    EXPECT_EQ(temporal_scale(1, 10, -2.0), 1.0);
    // The span of the whole int64 range does not overflow.
    const double s = temporal_scale(INT64_MIN, INT64_MAX, 1.0);
    EXPECT_GT(s, 0.0);
    EXPECT_DOUBLE_EQ(s, 1.0 / 18446744073709551615.0);
    EXPECT_DOUBLE_EQ(time_diff(INT64_MAX, INT64_MIN), 18446744073709551615.0);
    EXPECT_DOUBLE_EQ(time_diff(INT64_MIN, INT64_MAX), -18446744073709551615.0);
    // Swapping the two timestamps together with the flag gives the same exponent +1 (span times
    // 1/span). So the flag flips the sign of the time difference before scaling.
    EXPECT_DOUBLE_EQ(temporal_weight(INT64_MIN, INT64_MAX, true, s), std::exp(1.0));
    EXPECT_DOUBLE_EQ(temporal_weight(INT64_MAX, INT64_MIN, false, s), std::exp(1.0));
}

// Linear weighs n, n-1, ..., 1 from the preferred end, ExponentialIndex weighs by powers of e the
// same way, and Uniform weighs all slots alike. pick_edge_in_group(10, 13, r) returns a position
// in [10, 13), shifted here to 0..2.
TEST(Pickers, IndexPickerDistributions) {
    Uniforms u;
    const int draws = 200000;
    expect_distribution(frequencies(3, draws, [&] { return pick_group_index(Linear, 3, u.next(), true); }),
                        {3, 2, 1});
    expect_distribution(frequencies(3, draws, [&] { return pick_group_index(Linear, 3, u.next(), false); }),
                        {1, 2, 3});
    const double e = std::exp(1.0);
    expect_distribution(
        frequencies(3, draws, [&] { return pick_group_index(ExponentialIndex, 3, u.next(), false); }),
        {1, e, e * e});
    expect_distribution(
        frequencies(3, draws, [&] { return pick_group_index(ExponentialIndex, 3, u.next(), true); }),
        {e * e, e, 1});
    expect_distribution(frequencies(4, draws, [&] { return pick_group_index(Uniform, 4, u.next(), true); }),
                        {1, 1, 1, 1});
    expect_distribution(frequencies(3, draws, [&] { return pick_edge_in_group(10, 13, u.next()) - 10; }),
                        {1, 1, 1});
}

// A group weighs its edge count times exp of its time difference to the reference multiplied by
// scale, the same rule reservoir_reference spells out.
TEST(Pickers, ReservoirWeightsBySizeAndTime) {
    Uniforms u;
    const int draws = 200000;
    // Temporal weights all close to 1: the group of 3 edges is chosen about 3x as often.
    FakeGroups sizes({3, 1}, {0, 10});
    // With bound 1e-9 the exponents stay near zero, so the weights are about the sizes 3 and 1.
    const double flat = temporal_scale(0, 10, 1e-9);
    expect_distribution(frequencies(2, draws, [&] { return reservoir_pick(sizes, u.next(), true, 10, flat); }),
                        {3, 1});
    // Bound 1 over the whole range: the group nearest in time weighs e times the farthest.
    FakeGroups span({1, 1}, {0, 10});
    // Trace with scale 1/10 and prefer_first: the group at 0 has exponent (10 - 0) / 10 = 1 and
    // weight e, and the group at 10 has exponent 0 and weight 1. With the flag cleared and
    // reference 0 the differences flip sign, giving the mirrored {1, e}.
    const double scale = temporal_scale(0, 10, 1.0);
    const double e = std::exp(1.0);
    expect_distribution(frequencies(2, draws, [&] { return reservoir_pick(span, u.next(), true, 10, scale); }),
                        {e, 1});
    expect_distribution(frequencies(2, draws, [&] { return reservoir_pick(span, u.next(), false, 0, scale); }),
                        {1, e});
    // No positive weight anywhere: no choice.
    FakeGroups empty({0, 0}, {1, 2});
    // With two or more groups and none holding an edge, there is nothing to pick and the result is
    // -1.
    EXPECT_EQ(reservoir_pick(empty, 0.5, true, 2, 1.0), -1);
}

// Every key evaluated, in order: the definition the pruned loop must reproduce exactly.
template <class Groups>
int32_t reservoir_reference(const Groups& groups, double r, bool prefer_first, int64_t reference, double scale) {
    // Seeds a 64-bit state from r and advances it by one linear congruential step per group. The
    // top 53 bits become a uniform u in [0, 1), so each group's draw depends only on r and its
    // position. The key log(u) / weight is at most zero, and a larger weight pulls it toward zero,
    // so heavier groups win more often. The highest key wins.
    const int32_t n = groups.count();
    if (n == 1) return 0;
    // r is at most 1.0, so the product is at most 1e18, which fits in uint64_t and keeps the cast
    // defined.
    uint64_t s = static_cast<uint64_t>(r * 1e18);
    int32_t best = -1;
    double best_key = -1e308;
    for (int32_t g = 0; g < n; ++g) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        double u = static_cast<double>(s >> 11) * 0x1p-53;
        // A u of exactly 0 is raised to 1e-18 so the log stays finite.
        if (u <= 0.0) u = 1e-18;
        const size_t size = groups.end(g) - groups.start(g);
        // An exponent too large for a double makes w infinite. log(u) / w is then -0.0, which is
        // above every finite negative key.
        const double w = static_cast<double>(size) *
                         portable_exp((prefer_first ? time_diff(reference, groups.timestamp(g))
                                                    : time_diff(groups.timestamp(g), reference)) *
                                      scale);
        // Empty groups and weights that underflowed to zero get no key, which is how all-empty
        // input ends at -1.
        if (size > 0 && w > 0.0) {
            const double key = portable_log(u) / w;
            // The strict comparison keeps the earliest group on a tie. With several infinite
            // weights, whose keys are all -0.0, the first one wins.
            if (key > best_key) {
                best = g;
                best_key = key;
            }
        }
    }
    return best;
}

// Each trial builds up to 60 groups, or up to 3000 on every tenth trial. Most groups hold one
// edge, and one in eight holds 1 to 4. Timestamps rise strictly, by 1 to 1000 on every third trial
// and by 1 to 5 otherwise. The bound cycles through 1, 1e-9, 5, 50 and 0. Forward trials weigh
// against the last timestamp and backward ones against the first. ASSERT_EQ stops at the first
// disagreement.
TEST(Pickers, ReservoirMatchesEvaluatingEveryKey) {
    std::mt19937_64 rng(99);
    Uniforms u;
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 1 + static_cast<int>(rng() % (trial % 10 == 0 ? 3000 : 60));
        std::vector<size_t> sizes;
        std::vector<int64_t> stamps;
        int64_t t = static_cast<int64_t>(rng() % 1000) - 500;
        for (int g = 0; g < n; ++g) {
            sizes.push_back(rng() % 8 == 0 ? 1 + rng() % 4 : 1);
            t += 1 + static_cast<int64_t>(rng() % (trial % 3 == 0 ? 1000 : 5));
            stamps.push_back(t);
        }
        FakeGroups groups(sizes, stamps);
        const bool forward = trial % 2 == 0;
        const double bounds[] = {1.0, 1e-9, 5.0, 50.0, 0.0};
        const double bound = bounds[trial % 5];
        const double scale = temporal_scale(stamps.front(), stamps.back(), bound);
        const int64_t reference = forward ? stamps.back() : stamps.front();
        for (int k = 0; k < 4; ++k) {
            const double r = u.next();
            ASSERT_EQ(reservoir_pick(groups, r, forward, reference, scale),
                      reservoir_reference(groups, r, forward, reference, scale))
                << "trial " << trial << " r " << r;
        }
    }
}

// Scale 1.0 is what temporal_scale gives for a non-positive bound. Against reference 5000, the
// groups at 0 and 1000 have exponents 5000 and 4000. exp overflows to infinity for both, and the
// first of them wins for every r.
TEST(Pickers, InfiniteWeightTakesFirstSuchGroup) {
    // timescale_bound <= 0 leaves raw time differences as exponents: exp overflows.
    FakeGroups far({1, 1, 1}, {0, 1000, 5000});
    for (double r : {0.1, 0.5, 0.9}) EXPECT_EQ(reservoir_pick(far, r, true, 5000, 1.0), 0);
}

// The expected values show walk_engine_seed(seed, i) as seed XOR (a fixed 64-bit constant plus i
// times a second constant). resolve_seed passes a nonzero seed through. A seed of 0 asks for a
// fresh seed, and four such calls must not all agree.
TEST(Seeds, WalkEngineSeedAndFreshSeeds) {
    EXPECT_EQ(walk_engine_seed(0, 0), 0x9e3779b97f4a7c15ULL);
    EXPECT_EQ(walk_engine_seed(42, 0), 42ULL ^ 0x9e3779b97f4a7c15ULL);
    EXPECT_EQ(walk_engine_seed(42, 1), 42ULL ^ (0x9e3779b97f4a7c15ULL + 0x9e3779b1ULL));
    EXPECT_EQ(walk_engine_seed(42, 3), 42ULL ^ (0x9e3779b97f4a7c15ULL + 3 * 0x9e3779b1ULL));
    EXPECT_EQ(resolve_seed(7), 7u);
    std::set<uint64_t> fresh;
    for (int i = 0; i < 4; ++i) fresh.insert(resolve_seed(0));
    EXPECT_GT(fresh.size(), 1u);
}

// Node 0 has edges at 3, 5, 5, 8 (to 1, 2, 3, 4).
std::unique_ptr<TemporalGraph> hop_fixture(bool directed = true) {
    // {directed} sets only the first GraphOptions field. The two edges at 5 share one timestamp
    // group.
    return make_graph({{0, 1, 3}, {0, 2, 5}, {0, 3, 5}, {0, 4, 8}}, {directed});
}

// Hops keep only edges strictly later (forward) or strictly earlier (backward) than the current
// time. Forward from node 0 at 5 excludes both edges at 5, leaving the edge at 8 (id 3) for every
// picker and every ra, rb. The fifth do_hop argument -1 means no previous node.
TEST(Hop, StrictTimeFilterBothDirections) {
    auto g = hop_fixture();
    const DeviceGraphView v = make_graph_view(*g);
    Uniforms u;
    for (int i = 0; i < 50; ++i) {
        const double ra = u.next(), rb = u.next();
        for (PickerType p : {Uniform, Linear, ExponentialIndex, ReservoirExponential, TemporalNode2Vec}) {
            const HopResult f = do_hop(v, walk_index(v, true), 0, 5, -1, true, p, ra, rb);
            EXPECT_EQ(f.node, 4);
            EXPECT_EQ(f.timestamp, 8);
            EXPECT_EQ(f.edge_id, 3);
        }
    }
    // Backward over a directed graph reads the inbound index: node 2 was entered at 5.
    const HopResult back_dead = do_hop(v, walk_index(v, false), 2, 5, -1, false, Uniform, 0.3, 0.3);
    // Node 2's only inbound edge is at 5, which is not strictly before 5, so the backward hop is a
    // dead end.
    EXPECT_EQ(back_dead.node, -1);
    // From node 4 at time 9, the inbound edge at 8 from node 0 qualifies.
    const HopResult back = do_hop(v, walk_index(v, false), 4, 9, -1, false, Uniform, 0.0, 0.0);
    EXPECT_EQ(back.node, 0);
    EXPECT_EQ(back.timestamp, 8);

    // Undirected: backward at 5 from node 0 sees only the group at 3.
    auto ug = hop_fixture(false);
    const DeviceGraphView uv = make_graph_view(*ug);
    for (double r : {0.0, 0.5, 0.99}) {
        const HopResult b = do_hop(uv, walk_index(uv, false), 0, 5, -1, false, Uniform, r, r);
        EXPECT_EQ(b.node, 1);
        EXPECT_EQ(b.timestamp, 3);
    }
    // Everything at or before the current time: dead end.
    const HopResult dead = do_hop(v, walk_index(v, true), 0, 8, -1, true, Uniform, 0.5, 0.5);
    // A dead end reports -1 in node, timestamp and edge id alike.
    EXPECT_EQ(dead.node, -1);
    EXPECT_EQ(dead.timestamp, -1);
    EXPECT_EQ(dead.edge_id, -1);
}

TEST(Hop, InvalidNodesAndPickersAreDeadEnds) {
    // The ids -1, 6 and 1000 lie outside the range in use as well. Each of these ids must be a
    // dead end both for a hop and for picking a start.
    auto g = make_graph({{0, 2, 1}, {2, 5, 2}});  // ids 1, 3, 4 inactive
    const DeviceGraphView v = make_graph_view(*g);
    const IndexView out = walk_index(v, true);
    for (int32_t node : {-1, 1, 3, 6, 1000}) {
        EXPECT_EQ(do_hop(v, out, node, 0, -1, true, Uniform, 0.5, 0.5).node, -1) << node;
        EXPECT_EQ(pick_start_from_node(v, out, node, true, Uniform, 0.5, 0.5).node, -1) << node;
    }
    EXPECT_EQ(pick_start_from_node(v, out, 5, true, Uniform, 0.5, 0.5).node, -1);  // a sink
    // Picker value 5 lies outside the enum and yields no start, even from node 0, whose only edge
    // leads to node 2.
    EXPECT_EQ(pick_start_from_node(v, out, 0, true, static_cast<PickerType>(5), 0.5, 0.5).node, -1);
    EXPECT_EQ(pick_start_from_node(v, out, 0, true, Uniform, 0.5, 0.5).node, 2);
}

TEST(Hop, NegativeTimestampsStillFilterByTime) {
    // Arriving over an edge stored at -1 must not open up the node's earlier edges.
    auto g = make_graph({{0, 1, -5}, {0, 2, -1}, {0, 3, 3}}, {false});
    const DeviceGraphView v = make_graph_view(*g);
    Uniforms u;
    for (int i = 0; i < 100; ++i) {
        const double ra = u.next(), rb = u.next();
        // The arrival time -1 is also the value a dead end reports, yet here it acts as a real
        // time. Forward keeps only the edge at 3 and backward only the one at -5, for every ra and
        // rb. Previous node 2 is the far end of the edge at -1.
        EXPECT_EQ(do_hop(v, walk_index(v, true), 0, -1, 2, true, Uniform, ra, rb).timestamp, 3);
        EXPECT_EQ(do_hop(v, walk_index(v, false), 0, -1, 2, false, Uniform, ra, rb).timestamp, -5);
    }
}

// The undirected self-loop 3-3 is at time 1, and the edge stored as 4 -> 3 is at time 2.
TEST(Hop, UndirectedReturnsOtherEndpointAndSelfLoop) {
    auto g = make_graph({{3, 3, 1}, {4, 3, 2}}, {false});
    const DeviceGraphView v = make_graph_view(*g);
    const IndexView idx = walk_index(v, true);
    EXPECT_EQ(pick_start_from_node(v, idx, 3, true, Uniform, 0.0, 0.0).node, 3);  // the self-loop at 1
    // From node 3 after time 1, only the edge at 2 remains. Its other endpoint, 4, is returned
    // although 4 was stored as the source; the reverse hop from 4 gives 3.
    EXPECT_EQ(do_hop(v, idx, 3, 1, -1, true, Uniform, 0.5, 0.5).node, 4);
    EXPECT_EQ(do_hop(v, idx, 4, 0, -1, true, Uniform, 0.5, 0.5).node, 3);
}

TEST(Hop, ReservoirOverCandidatesWeighsWholeNodeRange) {
    // Groups at 1, 5, 10; forward from 4: candidates 5 and 10, reference 10, span 9.
    auto g = make_graph({{0, 1, 1}, {0, 2, 5}, {0, 3, 10}});
    const DeviceGraphView v = make_graph_view(*g);
    Uniforms u;
    // The span 9 covers all of node 0's groups (1 to 10), not just the candidates. The group at 5
    // has exponent (10 - 5) / 9; with a span over the candidates alone it would be 5 / 5.
    const double w5 = std::exp(5.0 / 9.0);
    expect_distribution(frequencies(2, 200000,
                                    [&] {
                                        const HopResult h = do_hop(v, walk_index(v, true), 0, 4, -1, true,
                                                                   ReservoirExponential, u.next(), u.next());
                                        // A hop landing anywhere else maps to -1, which
                                        // frequencies reports as a failure.
                                        return h.timestamp == 5 ? 0 : (h.timestamp == 10 ? 1 : -1);
                                    }),
                        {w5, 1.0});
}

// prev -> cur at 1; prev -> a at 0 (a neighbours prev); cur -> prev, a, b at 5.
std::vector<Edge> node2vec_edges() { return {{0, 2, 0}, {0, 1, 1}, {1, 0, 5}, {1, 2, 5}, {1, 3, 5}}; }

// Node 0 is prev, 1 is cur, 2 is a and 3 is b. p = 2 and q = 0.5 give factors 1/p = 0.5 and 1/q =
// 2.
TEST(Hop, Node2VecFactors) {
    auto g = make_graph(node2vec_edges(), {true, true, 2.0, 0.5});
    const DeviceGraphView v = make_graph_view(*g);
    EXPECT_EQ(node2vec_factor(v, 0, 0), 0.5);  // return: inv_p
    EXPECT_EQ(node2vec_factor(v, 0, 2), 1.0);  // neighbour of prev
    EXPECT_EQ(node2vec_factor(v, 0, 3), 2.0);  // elsewhere: inv_q
    EXPECT_EQ(node2vec_factor(v, 3, 3), 0.5);  // return even without adjacency
    // prev -1 and prev 99, which is beyond every stored id, have no neighbours, so any other node
    // gets 1/q.
    EXPECT_EQ(node2vec_factor(v, -1, 2), 2.0);
    EXPECT_EQ(node2vec_factor(v, 99, 2), 2.0);

    Uniforms u;
    auto which = [&](const HopResult& h) { return h.node == 0 ? 0 : (h.node == 2 ? 1 : (h.node == 3 ? 2 : -1)); };
    // From node 1 at time 1 with previous node 0, the three edges at 5 form one group. The choice
    // inside it follows the factors 0.5, 1 and 2 for nodes 0, 2 and 3.
    expect_distribution(frequencies(3, 200000,
                                    [&] {
                                        return which(do_hop(v, walk_index(v, true), 1, 1, 0, true,
                                                            TemporalNode2Vec, u.next(), u.next()));
                                    }),
                        {0.5, 1.0, 2.0});
    // Without a previous node, or with Node2Vec off, it is the plain temporal walk.
    auto off = make_graph(node2vec_edges(), {true, false, 2.0, 0.5});
    const DeviceGraphView vo = make_graph_view(*off);
    for (int i = 0; i < 200; ++i) {
        const double ra = u.next(), rb = u.next();
        // The same ra, rb must give the same edge for TemporalNode2Vec and ReservoirExponential in
        // two cases: with Node2Vec off on graph off, and with prev -1 on graph v.
        const HopResult want = do_hop(vo, walk_index(vo, true), 1, 1, 0, true, ReservoirExponential, ra, rb);
        const HopResult got = do_hop(vo, walk_index(vo, true), 1, 1, 0, true, TemporalNode2Vec, ra, rb);
        EXPECT_EQ(got.edge_id, want.edge_id);
        const HopResult none = do_hop(v, walk_index(v, true), 1, 1, -1, true, TemporalNode2Vec, ra, rb);
        EXPECT_EQ(none.edge_id, do_hop(v, walk_index(v, true), 1, 1, -1, true, ReservoirExponential, ra, rb).edge_id);
    }
}

// p = q = 1 makes every Node2Vec factor 1. The edge 5 -> 0 at time 0 supplies the arrival and the
// previous node 5 for the hops below.
TEST(Hop, Node2VecWithUnitParametersMatchesTemporalWalk) {
    // Groups of 3 edges and 1 edge: a group weighs its temporal weight times its edges, not size squared.
    auto g = make_graph({{5, 0, 0}, {0, 1, 2}, {0, 2, 2}, {0, 3, 2}, {0, 4, 10}}, {true, true, 1.0, 1.0});
    const DeviceGraphView v = make_graph_view(*g);
    Uniforms u;
    // Node 0's groups are at 2 and 10: reference 10, span 8; the group at 2 weighs 3 * e, at 10 weighs 1.
    const double e = std::exp(1.0);
    for (PickerType p : {TemporalNode2Vec, ReservoirExponential}) {
        expect_distribution(frequencies(2, 200000,
                                        [&] {
                                            const HopResult h = do_hop(v, walk_index(v, true), 0, 0, 5, true, p,
                                                                       u.next(), u.next());
                                            return h.timestamp == 2 ? 0 : (h.timestamp == 10 ? 1 : -1);
                                        }),
                            {3.0 * e, 1.0});
    }
}

// ---- Host walk generation ----

WalkConfig config(int32_t len, WalkDirection dir, PickerType walk, PickerType start, uint64_t seed,
                  bool shuffle = false) {
    WalkConfig c;
    c.max_walk_len = len;
    c.direction = dir;
    c.walk_bias = walk;
    c.start_bias = start;
    c.seed = seed;
    c.shuffle_walks = shuffle;
    // Padding -7 differs from the -1 used for missing edge ids and dead ends, so the layout checks
    // can tell them apart.
    c.padding_value = -7;
    return c;
}

TEST(HostWalks, BackwardWalkLayout) {
    // A backward walk from 2 steps to 1 over the edge at 2, then to 0 over the edge at 1. The row
    // is stored in time order.
    auto g = make_graph({{0, 1, 1}, {1, 2, 2}});
    const int32_t start = 2;
    const InternalWalkResult r = generate_walks_cpu(*g, &start, 1, config(3, Backward_In_Time, Uniform, Uniform, 9));
    ASSERT_EQ(r.num_walks, 1u);
    EXPECT_EQ(r.walk_lens, WalkArray<int64_t>({3}));
    EXPECT_EQ(r.nodes, WalkArray<int32_t>({0, 1, 2}));
    // In a backward row each hop's timestamp sits at its earlier node's slot. The start node is
    // last in the row, so its slot gets the padding.
    EXPECT_EQ(r.timestamps, WalkArray<int64_t>({1, 2, -7}));
    EXPECT_EQ(r.edge_ids, WalkArray<int64_t>({0, 1}));

    // g->sources[0] is node 0, used as a one-entry start list. The forward row puts padding at the
    // start slot and each hop's timestamp at the node it arrives at. With length 3 of 4, the last
    // node slot is padded and the last of the three edge-id slots is -1.
    const InternalWalkResult f = generate_walks_cpu(*g, &g->sources[0], 1, config(4, Forward_In_Time, Uniform, Uniform, 9));
    EXPECT_EQ(f.walk_lens, WalkArray<int64_t>({3}));
    EXPECT_EQ(f.nodes, WalkArray<int32_t>({0, 1, 2, -7}));
    EXPECT_EQ(f.timestamps, WalkArray<int64_t>({-7, 1, 2, -7}));
    EXPECT_EQ(f.edge_ids, WalkArray<int64_t>({0, 1, -1}));
}

// The starts cover a source, an inner node, the sink 2, the unknown id 7, -1 and -3.
TEST(HostWalks, ShortAndEmptyRequests) {
    auto g = make_graph({{0, 1, 1}, {1, 2, 2}});
    const std::vector<int32_t> starts = {0, 1, 2, 7, -1, -3};
    // Zero starts give zero walks.
    EXPECT_EQ(generate_walks_cpu(*g, starts.data(), 0, config(5, Forward_In_Time, Uniform, Uniform, 1)).num_walks, 0u);
    // max_walk_len 0 leaves every array empty, even with three starts.
    const InternalWalkResult empty = generate_walks_cpu(*g, starts.data(), 3, config(0, Forward_In_Time, Uniform, Uniform, 1));
    EXPECT_EQ(empty.num_walks, 0u);
    EXPECT_EQ(empty.max_walk_len, 0u);
    EXPECT_TRUE(empty.nodes.empty() && empty.timestamps.empty() && empty.edge_ids.empty() && empty.walk_lens.empty());

    // With length 1 each row is still present, but walk_lens is 0 and the node and timestamp slots
    // hold padding. No edge-id slots exist, since a row holds length - 1 of them. A single node
    // never counts as a walk.
    const InternalWalkResult one = generate_walks_cpu(*g, starts.data(), 3, config(1, Forward_In_Time, Uniform, Uniform, 1));
    EXPECT_EQ(one.walk_lens, WalkArray<int64_t>(3, 0));
    EXPECT_EQ(one.nodes, WalkArray<int32_t>(3, -7));
    EXPECT_EQ(one.timestamps, WalkArray<int64_t>(3, -7));
    EXPECT_TRUE(one.edge_ids.empty());

    const InternalWalkResult two = generate_walks_cpu(*g, starts.data(), starts.size(), config(2, Forward_In_Time, Uniform, Uniform, 1));
    // Sink 2, unknown 7, other negative entries: no start. -1 samples a start edge.
    EXPECT_EQ(two.walk_lens, WalkArray<int64_t>({2, 2, 0, 0, 2, 0}));
}

// Global starts, marked -1, use the start picker to sample an edge and begin at one of its
// endpoints.
TEST(HostWalks, GlobalStartsPickEndpointsByDirection) {
    auto directed = make_graph({{0, 1, 5}});
    auto undirected = make_graph({{0, 1, 5}}, {false});
    const std::vector<int32_t> starts(4000, -1);
    const InternalWalkResult f = generate_walks_cpu(*directed, starts.data(), starts.size(), config(2, Forward_In_Time, Uniform, Linear, 3));
    const InternalWalkResult b = generate_walks_cpu(*directed, starts.data(), starts.size(), config(2, Backward_In_Time, Uniform, ExponentialIndex, 3));
    const InternalWalkResult u = generate_walks_cpu(*undirected, starts.data(), starts.size(), config(2, Forward_In_Time, Uniform, TemporalNode2Vec, 3));
    int started_at_target = 0;
    for (size_t w = 0; w < starts.size(); ++w) {
        EXPECT_EQ(f.nodes[2 * w], 0);      // forward: source then target
        EXPECT_EQ(b.nodes[2 * w + 1], 1);  // backward: started at the target, stored reversed
        EXPECT_EQ(b.nodes[2 * w], 0);
        started_at_target += u.nodes[2 * w] == 1;
    }
    // With an undirected edge either endpoint may start, so about half of the 4000 walks must
    // begin at node 1.
    EXPECT_NEAR(started_at_target / 4000.0, 0.5, 0.05);
    // An empty graph gives rows of length 0 rather than an error.
    auto empty = std::make_unique<TemporalGraph>(true, false, -1, false, 1.0, 1.0, 1.0);
    EXPECT_EQ(generate_walks_cpu(*empty, starts.data(), 3, config(4, Forward_In_Time, Uniform, Uniform, 3)).walk_lens,
              WalkArray<int64_t>(3, 0));
}

// Ids are drawn from [0, nodes - 1] and timestamps from [t0, t0 + span] inclusive, so self-loops,
// repeated pairs and shared timestamps all occur.
std::vector<Edge> random_edges(std::mt19937_64& rng, int nodes, int edges, int64_t t0, int64_t span) {
    std::uniform_int_distribution<int32_t> node(0, nodes - 1);
    std::uniform_int_distribution<int64_t> ts(t0, t0 + span);
    std::vector<Edge> out;
    for (int i = 0; i < edges; ++i) out.push_back({node(rng), node(rng), ts(rng)});
    return out;
}

// Every row is a time-respecting walk over stored edges, padded exactly past its length.
void check_walks(const TemporalGraph& g, const InternalWalkResult& r, const std::vector<int32_t>& starts,
                 const WalkConfig& c) {
    // Rows are L node and timestamp slots wide and L - 1 edge-id slots wide.
    const size_t L = r.max_walk_len;
    const bool forward = c.direction == Forward_In_Time;
    ASSERT_EQ(r.num_walks, starts.size());
    std::multiset<int32_t> want_starts(starts.begin(), starts.end());
    for (size_t w = 0; w < r.num_walks; ++w) {
        const int32_t* nodes = &r.nodes[w * L];
        const int64_t* ts = &r.timestamps[w * L];
        const int64_t* edges = &r.edge_ids[w * (L - 1)];
        const int64_t len = r.walk_lens[w];
        ASSERT_GE(len, 0);
        ASSERT_LE(len, static_cast<int64_t>(L));
        // Length 1 never appears: a row has either no hop or at least one.
        ASSERT_NE(len, 1);
        for (size_t p = static_cast<size_t>(len); p < L; ++p) {
            EXPECT_EQ(nodes[p], c.padding_value);
            EXPECT_EQ(ts[p], c.padding_value);
        }
        // Edge-id slots from len - 1 on are -1; for len 0, every slot is.
        for (size_t h = len > 0 ? static_cast<size_t>(len - 1) : 0; h + 1 < L; ++h) EXPECT_EQ(edges[h], -1);
        if (len == 0) continue;
        // Forward rows begin at the start node and backward rows end there. The start's timestamp
        // slot holds the padding.
        const int32_t start = forward ? nodes[0] : nodes[len - 1];
        EXPECT_EQ(ts[forward ? 0 : len - 1], c.padding_value);
        // Shuffled rows no longer line up with the start list, so the start is checked only with
        // shuffling off. Rows for -1 may start anywhere.
        if (!c.shuffle_walks) {
            EXPECT_TRUE(starts[w] == -1 || starts[w] == start);
        }
        // Both directions store hops in time order, so edge timestamps must rise strictly from
        // left to right. prev_t is only compared from the second hop on.
        int64_t prev_t = INT64_MIN;
        for (int64_t h = 0; h + 1 < len; ++h) {
            const int64_t e = edges[h];
            ASSERT_GE(e, 0);
            ASSERT_LT(e, static_cast<int64_t>(g.num_edges));
            const int32_t s = g.sources[e], d = g.targets[e];
            // Directed hops must follow the edge's orientation from left to right, which backward
            // rows meet because they are stored reversed. Undirected hops may use either
            // orientation.
            if (g.is_directed) {
                EXPECT_EQ(s, nodes[h]);
                EXPECT_EQ(d, nodes[h + 1]);
            } else {
                EXPECT_TRUE((s == nodes[h] && d == nodes[h + 1]) || (d == nodes[h] && s == nodes[h + 1]));
            }
            EXPECT_EQ(ts[forward ? h + 1 : h], g.timestamps[e]);
            if (h > 0) {
                EXPECT_GT(g.timestamps[e], prev_t) << "walk " << w << " is not time-respecting";
            }
            prev_t = g.timestamps[e];
        }
    }
}

TEST(HostWalks, RandomGraphsGiveValidReproducibleWalks) {
    std::mt19937_64 rng(2026);
    for (int trial = 0; trial < 12; ++trial) {
        const bool directed = trial % 2 == 0;
        const bool node2vec = trial % 3 == 0;
        GraphOptions o{directed, node2vec, 0.5, 2.0, trial % 4 == 0 ? 0.0 : 1.0};
        auto g = make_graph(random_edges(rng, 30, 300, -20, 40), o);
        std::vector<int32_t> starts;
        // Starts run from -1 to 31, so -1 samples a start, and 30 and 31 are never active.
        for (int i = 0; i < 40; ++i) starts.push_back(static_cast<int32_t>(i % 33) - 1);  // -1, inactive ids too
        for (PickerType walk : {Uniform, Linear, ExponentialIndex, ReservoirExponential, TemporalNode2Vec}) {
            for (WalkDirection dir : {Forward_In_Time, Backward_In_Time}) {
                // The start picker cycles through all five pickers as walk and trial change, and
                // shuffling is on for odd trials. The fixed seed 77 makes the second run repeat
                // the first exactly.
                const WalkConfig c = config(6, dir, walk, static_cast<PickerType>((walk + trial) % 5), 77, trial % 2 == 1);
                const InternalWalkResult r = generate_walks_cpu(*g, starts.data(), starts.size(), c);
                check_walks(*g, r, starts, c);
                const InternalWalkResult again = generate_walks_cpu(*g, starts.data(), starts.size(), c);
                EXPECT_EQ(r.nodes, again.nodes);
                EXPECT_EQ(r.timestamps, again.timestamps);
                EXPECT_EQ(r.edge_ids, again.edge_ids);
                EXPECT_EQ(r.walk_lens, again.walk_lens);
            }
        }
    }
}

TEST(HostWalks, ShuffleAndFreshSeeds) {
    std::mt19937_64 rng(7);
    auto g = make_graph(random_edges(rng, 50, 800, 0, 100));
    std::vector<int32_t> starts;
    for (int32_t i = 0; i < 50; ++i) starts.push_back(i);
    WalkConfig c = config(8, Forward_In_Time, Uniform, Uniform, 99, true);
    const InternalWalkResult a = generate_walks_cpu(*g, starts.data(), starts.size(), c);
    const InternalWalkResult b = generate_walks_cpu(*g, starts.data(), starts.size(), c);
    // A fixed seed repeats even a shuffled result.
    EXPECT_EQ(a.nodes, b.nodes);
    // The rows are the start list permuted: each start that could walk appears once.
    std::multiset<int32_t> got, want;
    for (size_t w = 0; w < a.num_walks; ++w) {
        // Stride 8 is max_walk_len, so nodes[w * 8] is each forward row's start node.
        if (a.walk_lens[w] > 0) got.insert(a.nodes[w * 8]);
    }
    c.shuffle_walks = false;
    const InternalWalkResult plain = generate_walks_cpu(*g, starts.data(), starts.size(), c);
    for (size_t w = 0; w < plain.num_walks; ++w) {
        if (plain.walk_lens[w] > 0) {
            want.insert(plain.nodes[w * 8]);
            EXPECT_EQ(plain.nodes[w * 8], starts[w]);
        }
    }
    EXPECT_EQ(got, want);
    // Under seed 99, shuffling must actually move rows.
    EXPECT_NE(a.nodes, plain.nodes);
    // Seed 0 asks for a fresh seed on each call, so two runs differ.
    c.seed = 0;
    const InternalWalkResult f1 = generate_walks_cpu(*g, starts.data(), starts.size(), c);
    const InternalWalkResult f2 = generate_walks_cpu(*g, starts.data(), starts.size(), c);
    EXPECT_NE(f1.nodes, f2.nodes);
    // A single start is never shuffled and only depends on its row and the seed.
    c.seed = 5;
    c.shuffle_walks = true;
    const InternalWalkResult single = generate_walks_cpu(*g, &starts[3], 1, c);
    if (single.walk_lens[0] > 0) {
        EXPECT_EQ(single.nodes[0], 3);
    }
}

// Names are checked in the order walk picker, direction, start picker, kernel mode, and the first
// bad one is reported. The first case fails on "uniform" although "fullwalk" is also bad, and the
// second fails on "forward" before reaching "x". Matching is exact and case-sensitive, down to a
// leading space. The direction also accepts "Backward_In_Time", though the message lists only
// Forward and Backward.
TEST(WalkConfigParsing, FirstBadNameInParseOrderIsReported) {
    struct Case {
        const char* walk;
        const char* dir;
        const char* start;
        const char* mode;
        const char* message;
    };
    const Case cases[] = {
        {"uniform", "Forward", "Uniform", "fullwalk",
         "Unknown picker type: 'uniform'. Valid types: Uniform, Linear, ExponentialIndex, ReservoirExponential, "
         "TemporalNode2Vec"},
        {"Uniform", "forward", "x", "NodeGrouped", "Unknown walk direction: 'forward'. Valid directions: Forward, Backward"},
        {"Uniform", "Backward_In_Time", " Linear", "NodeGrouped",
         "Unknown picker type: ' Linear'. Valid types: Uniform, Linear, ExponentialIndex, ReservoirExponential, "
         "TemporalNode2Vec"},
        {"Uniform", "Forward", "Linear", "fullwalk", "Unknown kernel mode: 'fullwalk'. Valid modes: NodeGrouped, FullWalk"},
    };
    for (const Case& c : cases) {
        try {
            make_walk_config(10, 1, c.walk, c.dir, c.start, c.mode, 0, true, -1);
            ADD_FAILURE() << "accepted " << c.walk << " " << c.dir << " " << c.start << " " << c.mode;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // In this valid call the second argument sets num_walks_per_node to 3, and num_walks_total
    // stays 0.
    const WalkConfig ok = make_walk_config(5, 3, "TemporalNode2Vec", "Backward", "Linear", "FullWalk", 9, false, -2);
    EXPECT_EQ(ok.walk_bias, TemporalNode2Vec);
    EXPECT_EQ(ok.direction, Backward_In_Time);
    EXPECT_EQ(ok.start_bias, Linear);
    EXPECT_EQ(ok.kernel_mode, FullWalk);
    EXPECT_EQ(ok.num_walks_total, 0);
    EXPECT_EQ(ok.num_walks_per_node, 3);
    EXPECT_EQ(ok.seed, 9u);
    EXPECT_FALSE(ok.shuffle_walks);
    EXPECT_EQ(ok.padding_value, -2);
}

}  // namespace
}  // namespace strellis
