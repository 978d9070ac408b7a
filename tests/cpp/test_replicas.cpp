// Replicas of one stream: a request split into row ranges gives exactly the
// rows of the whole request, and a window copied into a fresh instance answers
// every later batch and request as the original does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sampling/walk_config.hpp"
#include "core/strellis.hpp"
#include "cuda/device_buffer.hpp"

namespace {

using strellis::PreparedStarts;
using strellis::Strellis;
using strellis::WalkConfig;
using strellis::WalkRequestKind;
using strellis::WalkResult;
using strellis::WindowSnapshot;

constexpr size_t kDim = 2;
// Passed as the third constructor argument. make_batch spreads timestamps over t0 to t0+39, so
// make_graph's two batches (0..39 and 30..69) together span more than this width.
constexpr int64_t kWindow = 60;

// A batch of a small bursty graph: repeated timestamps, repeated pairs, and
// ids spread so some nodes are sinks. Feature rows are distinct per edge.
struct Batch {
    std::vector<int32_t> src, dst;
    std::vector<int64_t> ts;
    std::vector<float> feat;
};

Batch make_batch(uint64_t salt, int64_t t0, size_t n) {
    Batch b;
    // The salt changes the starting state, so equal salts give equal batches and different salts
    // give different ones.
    uint64_t x = 0x2545f4914f6cdd1dULL ^ salt;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        b.src.push_back(static_cast<int32_t>((x >> 33) % 23));
        b.dst.push_back(static_cast<int32_t>((x >> 17) % 29));
        b.ts.push_back(t0 + static_cast<int64_t>((x >> 45) % 40));
        // The first value of the row is distinct per edge while i stays below 1000; for example,
        // salt 2 and i 5 give 2005. The second value repeats the edge's timestamp.
        b.feat.push_back(static_cast<float>(salt * 1000 + i));
        b.feat.push_back(static_cast<float>(b.ts.back()));
    }
    return b;
}

// Without features, a null pointer and width 0 are passed, so the instance stores no feature rows.
void add(Strellis& g, const Batch& b, bool features) {
    g.add_edges(b.src.data(), b.dst.data(), b.ts.data(), b.src.size(), features ? b.feat.data() : nullptr,
                features ? kDim : 0);
}

std::unique_ptr<Strellis> make_graph(bool directed, bool features, bool use_gpu = false) {
    // Node2Vec is on with p 0.5, q 2.0 and timescale_bound 1, so the TemporalNode2Vec cases
    // actually weigh candidates.
    auto g = std::make_unique<Strellis>(directed, use_gpu, kWindow, true, 0.5, 2.0, 1.0);
    add(*g, make_batch(1, 0, 120), features);
    add(*g, make_batch(2, 30, 120), features);  // merges into the stored run, evicts the oldest edges
    return g;
}

// Every field is compared, edge feature rows included, so the split and whole answers must agree
// exactly, not just in shape.
void expect_same_walks(const WalkResult& a, const WalkResult& b) {
    EXPECT_EQ(a.num_walks, b.num_walks);
    EXPECT_EQ(a.max_walk_len, b.max_walk_len);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.timestamps, b.timestamps);
    EXPECT_EQ(a.walk_lens, b.walk_lens);
    EXPECT_EQ(a.has_edge_features, b.has_edge_features);
    EXPECT_EQ(a.feature_dim, b.feature_dim);
    EXPECT_EQ(a.edge_features, b.edge_features);
}

// Rows of one prepared request taken in uneven ranges and appended in row order.
WalkResult in_ranges(const Strellis& g, const PreparedStarts& p, const WalkConfig& c) {
    const size_t n = p.starts.size();
    // An empty request still goes through the row call, so the empty answer's scalar fields come
    // from the library, not from a default-built WalkResult.
    if (n == 0) return g.get_walks_for_start_rows(nullptr, 0, 0, c, p.seed);
    // For n = 10 the cuts are {0, 3, 4, 10}, giving ranges [0,3), [3,4) and [4,10). For n = 1 they
    // are {0, 0, 1, 1}, and only [0,1) is walked.
    const std::vector<size_t> cuts = {0, n / 3, n / 3 + 1, n};  // includes a one-row range
    WalkResult all;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        // Equal cuts (small n) would make a zero-row call, so they are skipped.
        if (cuts[i] == cuts[i + 1]) continue;
        // The third argument is the row index of the range's first row within the whole request.
        // Together with the prepared seed, this tells the part which rows of the whole request it
        // computes.
        WalkResult part = g.get_walks_for_start_rows(p.starts.data() + cuts[i], cuts[i + 1] - cuts[i], cuts[i], c,
                                                     p.seed);
        all.nodes.insert(all.nodes.end(), part.nodes.begin(), part.nodes.end());
        all.timestamps.insert(all.timestamps.end(), part.timestamps.begin(), part.timestamps.end());
        all.walk_lens.insert(all.walk_lens.end(), part.walk_lens.begin(), part.walk_lens.end());
        all.edge_features.insert(all.edge_features.end(), part.edge_features.begin(), part.edge_features.end());
        all.num_walks += part.num_walks;
        // Scalar fields are taken from the last part, so the comparison also requires every part
        // to report the same ones as the whole request.
        all.max_walk_len = part.max_walk_len;
        all.feature_dim = part.feature_dim;
        all.has_edge_features = part.has_edge_features;
    }
    return all;
}

// The list has invalid ids (-1), repeats (7, 3) and 500, which is beyond any id make_batch
// produces (at most 28). Each part must treat these just as the whole request does.
const std::vector<int32_t> kGivenNodes = {3, -1, 7, 7, 500, 0, -1, 12, 3, 21};

WalkResult whole_request(const Strellis& g, WalkRequestKind kind, const WalkConfig& c) {
    switch (kind) {
        case WalkRequestKind::AllNodes:
            return g.get_walks(c);
        case WalkRequestKind::LastBatch:
            return g.get_walks_for_last_batch(c);
        case WalkRequestKind::Global:
            return g.get_walks_global(c);
        case WalkRequestKind::GivenNodes:
            break;
    }
    // GivenNodes breaks out of the switch to this call, which uses the same node list as prepare.
    return g.get_walks_for_nodes(kGivenNodes.data(), kGivenNodes.size(), c);
}

PreparedStarts prepare(const Strellis& g, WalkRequestKind kind, const WalkConfig& c) {
    // The given-node list is passed for every request kind, not only GivenNodes.
    return g.prepare_walk_starts(kind, c, kGivenNodes.data(), kGivenNodes.size());
}

struct SplitCase {
    WalkRequestKind kind;
    bool directed;
    bool features;
    strellis::WalkDirection direction;
    strellis::PickerType walk_bias;
    strellis::PickerType start_bias;
    bool shuffle;
    int32_t max_walk_len;
};

// Test names may hold only letters, digits and underscores, so a negative length is spelled
// "minus". The index keeps names unique even when two cases share every field.
std::string case_name(const testing::TestParamInfo<SplitCase>& info) {
    const SplitCase& c = info.param;
    return "kind" + std::to_string(static_cast<int>(c.kind)) + (c.directed ? "_dir" : "_undir") +
           (c.features ? "_feat" : "") + (c.direction == strellis::Backward_In_Time ? "_back" : "_fwd") + "_bias" +
           std::to_string(c.walk_bias) + "_start" + std::to_string(c.start_bias) + (c.shuffle ? "_shuf" : "") +
           "_len" + (c.max_walk_len < 0 ? "minus" : "") + std::to_string(std::abs(c.max_walk_len)) + "_" +
           std::to_string(info.index);
}

class SplitRequest : public testing::TestWithParam<SplitCase> {};

// The graph, prepared starts and whole request all use one config. Only the seed is swapped for
// the one the preparation resolved.
void expect_split_equals_whole(const SplitCase& sc, bool use_gpu, strellis::KernelMode mode) {
    const auto g = make_graph(sc.directed, sc.features, use_gpu);
    WalkConfig c;
    c.kernel_mode = mode;
    c.max_walk_len = sc.max_walk_len;
    c.num_walks_per_node = 3;
    c.num_walks_total = 37;
    c.direction = sc.direction;
    c.walk_bias = sc.walk_bias;
    c.start_bias = sc.start_bias;
    c.shuffle_walks = sc.shuffle;
    // A seed of 0 asks the preparation to draw one; the other two seeds must pass through
    // unchanged.
    for (const uint64_t seed : {uint64_t{0}, uint64_t{42}, uint64_t{0xfedcba9876543210ULL}}) {
        SCOPED_TRACE(seed);
        c.seed = seed;
        const PreparedStarts p = prepare(*g, sc.kind, c);
        // The prepared seed is never 0, whatever the request seed was.
        ASSERT_NE(p.seed, 0u);
        if (seed != 0) {
            EXPECT_EQ(p.seed, seed);
        }
        // A request seed of 0 is drawn once: the parts must agree with the whole
        // request run with the seed the preparation drew.
        WalkConfig resolved = c;
        resolved.seed = p.seed;
        const WalkResult whole = whole_request(*g, sc.kind, resolved);
        // The preparation yields one start row per walk of the whole request.
        EXPECT_EQ(p.starts.size(), whole.num_walks);
        expect_same_walks(in_ranges(*g, p, c), whole);
        if (sc.max_walk_len > 1 && !p.starts.empty()) {
            // Not vacuous: some walk has moved.
            EXPECT_NE(std::count_if(whole.walk_lens.begin(), whole.walk_lens.end(), [](int64_t l) { return l > 1; }),
                      0);
        }
    }
}

TEST_P(SplitRequest, RangesEqualTheWholeRequest) { expect_split_equals_whole(GetParam(), false, strellis::NodeGrouped); }

// Device replicas: the shuffle follows the device rule and row w draws from
// Philox subsequence w, in both strategies.
TEST_P(SplitRequest, RangesEqualTheWholeRequestOnTheDevice) {
    // Skipped rather than failed when the build or machine lacks a device.
    if (!strellis::cuda_device_available()) GTEST_SKIP() << "no device backend or no device";
    // The same split check runs under both kernel strategies.
    for (const strellis::KernelMode mode : {strellis::NodeGrouped, strellis::FullWalk}) {
        SCOPED_TRACE(mode);
        expect_split_equals_whole(GetParam(), true, mode);
    }
}

using strellis::Backward_In_Time;
using strellis::ExponentialIndex;
using strellis::Forward_In_Time;
using strellis::Linear;
using strellis::ReservoirExponential;
using strellis::TemporalNode2Vec;
using strellis::Uniform;
// Short names for the request kinds, used in the case table below.
constexpr auto kAll = WalkRequestKind::AllNodes;
constexpr auto kLast = WalkRequestKind::LastBatch;
constexpr auto kGlobal = WalkRequestKind::Global;
constexpr auto kNodes = WalkRequestKind::GivenNodes;

// Each request kind appears with both time directions and several walk and start biases. The last
// three cases use lengths 0, -2 and 1.
INSTANTIATE_TEST_SUITE_P(
    EveryRequest, SplitRequest,
    testing::Values(
        SplitCase{kAll, true, true, Forward_In_Time, Uniform, Uniform, true, 6},
        SplitCase{kAll, false, false, Backward_In_Time, TemporalNode2Vec, Linear, true, 5},
        SplitCase{kAll, true, false, Forward_In_Time, ExponentialIndex, Uniform, false, 4},
        SplitCase{kLast, true, true, Backward_In_Time, Linear, ExponentialIndex, true, 6},
        SplitCase{kLast, false, true, Forward_In_Time, ReservoirExponential, TemporalNode2Vec, true, 5},
        SplitCase{kGlobal, true, true, Forward_In_Time, TemporalNode2Vec, ReservoirExponential, true, 7},
        SplitCase{kGlobal, false, false, Backward_In_Time, Uniform, Uniform, false, 3},
        SplitCase{kNodes, true, true, Forward_In_Time, ReservoirExponential, Uniform, true, 5},
        SplitCase{kNodes, false, true, Backward_In_Time, ExponentialIndex, Linear, false, 4},
        // Requests with nothing to walk: the parts are the empty result too.
        SplitCase{kAll, true, true, Forward_In_Time, Uniform, Uniform, true, 0},
        SplitCase{kNodes, true, true, Forward_In_Time, Uniform, Uniform, true, -2},
        SplitCase{kLast, true, true, Forward_In_Time, Uniform, Uniform, true, 1}),
    case_name);

// On an empty graph every request kind prepares no starts, yet it still resolves a non-zero seed.
TEST(SplitRequest, EmptyAnswersAndBadSeed) {
    Strellis empty(true, false, -1, false, 1.0, 1.0, 1.0);
    WalkConfig c;
    c.num_walks_total = 5;
    for (const auto kind : {kAll, kLast, kGlobal}) {
        const PreparedStarts p = empty.prepare_walk_starts(kind, c);
        EXPECT_TRUE(p.starts.empty());
        EXPECT_NE(p.seed, 0u);
    }
    const auto g = make_graph(true, false);
    const int32_t start = 3;
    // On the row call, a seed of 0 is refused, whereas a request seed of 0 means draw one.
    EXPECT_THROW(g->get_walks_for_start_rows(&start, 1, 0, c, 0), std::invalid_argument);
}

WindowSnapshot snap(const Strellis& g) { return g.snapshot_window(); }

// Compares the whole visible window: edges, feature rows and width, last batch endpoints and
// newest-timestamp state.
void expect_same_window(const WindowSnapshot& a, const WindowSnapshot& b) {
    EXPECT_EQ(a.edges.sources, b.edges.sources);
    EXPECT_EQ(a.edges.targets, b.edges.targets);
    EXPECT_EQ(a.edges.timestamps, b.edges.timestamps);
    EXPECT_EQ(a.features, b.features);
    EXPECT_EQ(a.feature_dim, b.feature_dim);
    EXPECT_EQ(a.last_batch_sources, b.last_batch_sources);
    EXPECT_EQ(a.last_batch_targets, b.last_batch_targets);
    EXPECT_EQ(a.latest_timestamp, b.latest_timestamp);
    EXPECT_EQ(a.has_timestamp, b.has_timestamp);
}

// The parameters are (directed, features); all four combinations are instantiated.
class RestoreWindow : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(RestoreWindow, CopyAnswersLaterBatchesAndRequestsAlike) {
    const auto [directed, features] = GetParam();
    const auto original = make_graph(directed, features);
    // The copy starts from a different, populated state: restoring replaces it.
    Strellis copy(directed, false, kWindow, true, 0.5, 2.0, 1.0);
    // This batch sits at timestamps 500..539, far from the original's, so a leftover would show in
    // the comparisons.
    add(copy, make_batch(9, 500, 10), features);
    copy.restore_window(snap(*original));
    expect_same_window(snap(copy), snap(*original));
    // The node count is checked separately, since the snapshot holds no count.
    EXPECT_EQ(copy.node_count(), original->node_count());

    WalkConfig c;
    c.max_walk_len = 6;
    c.num_walks_per_node = 2;
    c.num_walks_total = 20;
    c.seed = 7;
    c.walk_bias = TemporalNode2Vec;
    // Walks are compared after the restore and again after each shared batch, so divergence that
    // only appears once edges are added is caught.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const auto kind : {kAll, kLast, kGlobal, kNodes}) {
            // Both instances get the same config and fixed seed 7, so any difference comes from
            // state, not from randomness.
            expect_same_walks(whole_request(copy, kind, c), whole_request(*original, kind, c));
        }
        // A batch older than the newest edge seen: the window cut-off must come
        // from the copied newest timestamp on both.
        const Batch later = make_batch(3, 40, 60);
        add(*original, later, features);
        // The same Batch object is fed to both instances.
        add(copy, later, features);
        expect_same_window(snap(copy), snap(*original));
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, RestoreWindow, testing::Combine(testing::Bool(), testing::Bool()));

TEST(RestoreWindow, PinnedFeatureWidthWithoutRowsAndEmptyWindow) {
    // Nothing is added, so the snapshot taken next has no edges.
    Strellis original(true, false, kWindow, false, 1.0, 1.0, 1.0);
    WindowSnapshot s = snap(original);
    s.feature_dim = 3;  // pinned although no edge is stored
    Strellis copy(true, false, kWindow, false, 1.0, 1.0, 1.0);
    copy.restore_window(s);
    // The width survives the restore even with no rows to show it.
    EXPECT_EQ(copy.feature_dim(), 3u);
    EXPECT_EQ(copy.edge_count(), 0u);
    const Batch b = make_batch(4, 0, 5);
    EXPECT_THROW(add(copy, b, false), std::runtime_error);  // the pinned width still rules
}

// Each breaker violates one consistency rule of a valid snapshot. Every broken snapshot must throw
// and leave the target exactly as it was.
TEST(RestoreWindow, InconsistentSnapshotsAreRejectedWithoutChange) {
    const auto original = make_graph(true, true);
    const WindowSnapshot good = snap(*original);
    using Breaker = void (*)(WindowSnapshot&);
    const std::vector<std::pair<const char*, Breaker>> breakers = {
        {"short targets", [](WindowSnapshot& s) { s.edges.targets.pop_back(); }},
        {"time order", [](WindowSnapshot& s) { std::swap(s.edges.timestamps.front(), s.edges.timestamps.back()); }},
        {"newest timestamp", [](WindowSnapshot& s) { s.latest_timestamp = s.edges.timestamps.back() - 1; }},
        {"no timestamp seen", [](WindowSnapshot& s) { s.has_timestamp = false; }},
        {"feature rows", [](WindowSnapshot& s) { s.features.pop_back(); }},
        {"rows without width", [](WindowSnapshot& s) { s.feature_dim = 0; }},
        {"unsorted last batch", [](WindowSnapshot& s) { std::swap(s.last_batch_sources[0], s.last_batch_sources[1]); }},
        {"negative id", [](WindowSnapshot& s) { s.edges.sources[4] = -3; }},
    };
    // The target holds its own populated window, so a partial restore would show as a difference
    // from before.
    Strellis target(true, false, kWindow, true, 0.5, 2.0, 1.0);
    add(target, make_batch(5, 0, 30), true);
    const WindowSnapshot before = snap(target);
    for (const auto& [name, breaker] : breakers) {
        SCOPED_TRACE(name);
        // Each breaker starts from a fresh copy of the good snapshot, so exactly one rule is
        // broken per round.
        WindowSnapshot bad = good;
        breaker(bad);
        EXPECT_ANY_THROW(target.restore_window(bad));
        // Checked after every failed restore, not just at the end, so a change left by any single
        // breaker is caught.
        expect_same_window(snap(target), before);
    }
}

}  // namespace
