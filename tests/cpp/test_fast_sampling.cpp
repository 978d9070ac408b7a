// fast_sampling: time-weighted and Node2Vec choices from cumulative weights
// must follow the exact pickers' distribution. The reference below computes
// that distribution from the edge list alone (long double, shifted exponents),
// so it also defines the behaviour where the weights overflow a double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/host/host_walks.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/log_mass.hpp"
#include "graph_test_util.hpp"

namespace strellis {
namespace {

using test::Edge;

struct Mode {
    bool directed;
    bool forward;
    double p;
    double q;
    double bound;
};

std::string name(const Mode& s) {
    return std::string(s.directed ? "directed" : "undirected") + (s.forward ? " forward" : " backward") +
           " p=" + std::to_string(s.p) + " q=" + std::to_string(s.q) + " bound=" + std::to_string(s.bound);
}

std::unique_ptr<TemporalGraph> make(const std::vector<Edge>& edges, const Mode& s, bool fast, int64_t window = -1) {
    auto g = std::make_unique<TemporalGraph>(s.directed, false, window, true, s.p, s.q, s.bound);
    g->fast_sampling = fast;
    test::add(*g, edges);
    return g;
}

// ---- Reference: the exact distribution over a node's candidate edges ----

struct Choice {
    int64_t edge;
    int32_t next;
};

// Probabilities of the candidate edges of a hop from `node` (time-filtered
// unless ts is -1 for a start): an edge of group g weighs exp(x_g) (times its
// Node2Vec factor when prev is a node), x_g the temporal exponent.
std::vector<std::pair<Choice, long double>> reference_hop(const TemporalGraph& g, int32_t node, int64_t ts,
                                                          int32_t prev, bool forward, bool node2vec) {
    std::vector<Choice> all;
    for (size_t e = 0; e < g.num_edges; ++e) {
        const int32_t s = g.sources[e];
        const int32_t t = g.targets[e];
        if (g.is_directed) {
            if ((forward ? s : t) == node) all.push_back({static_cast<int64_t>(e), forward ? t : s});
        } else if (s == node || t == node) {
            all.push_back({static_cast<int64_t>(e), s == node ? t : s});
        }
    }
    std::vector<std::pair<Choice, long double>> out;
    if (all.empty()) return out;
    const int64_t first = g.timestamps[all.front().edge];
    const int64_t last = g.timestamps[all.back().edge];
    const long double scale = g.timescale_bound > 0 && last > first
                                  ? static_cast<long double>(g.timescale_bound) / static_cast<long double>(last - first)
                                  : 1.0L;
    std::vector<long double> logw;
    for (const Choice& c : all) {
        const int64_t t = g.timestamps[c.edge];
        if (ts != -1 && (forward ? t <= ts : t >= ts)) continue;
        long double x = scale * static_cast<long double>(forward ? last - t : t - first);
        if (node2vec && prev != -1) {
            long double f = 1.0L / g.node2vec_q;
            if (c.next == prev) {
                f = 1.0L / g.node2vec_p;
            } else {
                for (size_t e = 0; e < g.num_edges; ++e) {  // is c.next a neighbour of prev?
                    const bool out_edge = g.sources[e] == prev && g.targets[e] == c.next;
                    const bool in_edge = g.targets[e] == prev && g.sources[e] == c.next;
                    if (out_edge || (!g.is_directed && in_edge)) {
                        f = 1.0L;
                        break;
                    }
                }
            }
            x += std::log(f);
        }
        out.push_back({c, 0.0L});
        logw.push_back(x);
    }
    if (out.empty()) return out;
    const long double top = *std::max_element(logw.begin(), logw.end());
    long double sum = 0;
    for (long double x : logw) sum += std::exp(x - top);
    for (size_t i = 0; i < out.size(); ++i) out[i].second = std::exp(logw[i] - top) / sum;
    return out;
}

// Reference probabilities of every two-hop walk from `start`, keyed by its
// edges in walking order (-1: the walk stopped after its start edge).
std::map<std::pair<int64_t, int64_t>, long double> reference_paths(const TemporalGraph& g, int32_t start,
                                                                   bool forward, bool node2vec) {
    std::map<std::pair<int64_t, int64_t>, long double> out;
    for (const auto& [c1, p1] : reference_hop(g, start, -1, -1, forward, false)) {
        const auto second = reference_hop(g, c1.next, g.timestamps[c1.edge], start, forward, node2vec);
        if (second.empty()) out[{c1.edge, -1}] += p1;
        for (const auto& [c2, p2] : second) out[{c1.edge, c2.edge}] += p1 * p2;
    }
    return out;
}

// Frequencies of the walks of n rows from `start` with max_walk_len 3, keyed as above.
std::map<std::pair<int64_t, int64_t>, long double> sampled_paths(const TemporalGraph& g, int32_t start, bool forward,
                                                                 PickerType bias, size_t n, uint64_t seed) {
    WalkConfig c;
    c.max_walk_len = 3;
    c.direction = forward ? Forward_In_Time : Backward_In_Time;
    c.walk_bias = bias;
    c.start_bias = ReservoirExponential;
    c.seed = seed;
    c.shuffle_walks = false;
    const std::vector<int32_t> starts(n, start);
    const InternalWalkResult r = generate_walks_cpu(g, starts.data(), n, c);
    std::map<std::pair<int64_t, int64_t>, long double> out;
    for (size_t w = 0; w < n; ++w) {
        const int64_t len = r.walk_lens[w];
        const int64_t* e = r.edge_ids.data() + w * 2;
        std::pair<int64_t, int64_t> key{-2, -2};
        if (len == 2) key = {e[0], -1};
        if (len == 3) key = forward ? std::make_pair(e[0], e[1]) : std::make_pair(e[1], e[0]);
        out[key] += 1.0L / static_cast<long double>(n);
    }
    return out;
}

long double total_variation(const std::map<std::pair<int64_t, int64_t>, long double>& a,
                            const std::map<std::pair<int64_t, int64_t>, long double>& b) {
    long double tv = 0;
    for (const auto& [k, p] : a) tv += std::fabs(p - (b.count(k) ? b.at(k) : 0.0L));
    for (const auto& [k, p] : b) {
        if (!a.count(k)) tv += p;
    }
    return tv / 2;
}

// A hub (node 0) with many groups of several sizes, neighbours that link to
// each other, back to the hub and to outsiders, so that every Node2Vec
// factor occurs after the first hop in both directions.
std::vector<Edge> hub_graph() {
    std::mt19937_64 rng(7);
    std::vector<Edge> edges;
    int64_t t = 0;
    for (int grp = 0; grp < 30; ++grp) {
        t += 1 + static_cast<int64_t>(rng() % 3);
        const int size = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < size; ++k) {
            const int32_t nb = 1 + static_cast<int32_t>(rng() % 8);
            if (rng() % 2 == 0) {
                edges.push_back({0, nb, t});
            } else {
                edges.push_back({nb, 0, t});
            }
        }
    }
    const int64_t span = t;
    for (int i = 0; i < 60; ++i) {
        const int32_t a = 1 + static_cast<int32_t>(rng() % 8);
        int32_t b = static_cast<int32_t>(rng() % 14);  // 0: the hub; 9..13: outsiders
        if (b == a) b = 0;
        edges.push_back({a, b, static_cast<int64_t>(rng() % static_cast<uint64_t>(span + 1))});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.ts < y.ts; });
    return edges;
}

std::vector<Mode> all_setups() {
    std::vector<Mode> out;
    for (bool directed : {true, false}) {
        for (bool forward : {true, false}) {
            for (double p : {0.25, 1.0, 4.0}) {
                for (double q : {0.25, 1.0, 4.0}) {
                    for (double bound : {0.0, 1.0, 20.0}) out.push_back({directed, forward, p, q, bound});
                }
            }
        }
    }
    return out;
}

constexpr size_t kDraws = 100000;

// The stated bound: an empirical distribution of n draws lies at an expected
// total variation of sum_i sqrt(2 p_i (1 - p_i) / (pi n)) / 2 from the truth,
// and, over this many outcomes, hardly ever at more than twice that.
long double tv_bound(const std::map<std::pair<int64_t, int64_t>, long double>& want, size_t n) {
    long double sum = 0;
    for (const auto& [k, p] : want) sum += std::sqrt(2 * p * (1 - p) / (3.14159265358979L * n));
    return 2 * sum / 2 + 0.002L;
}

std::map<std::pair<int64_t, int64_t>, long double> first_hops(const std::map<std::pair<int64_t, int64_t>, long double>& m) {
    std::map<std::pair<int64_t, int64_t>, long double> out;
    for (const auto& [k, p] : m) out[{k.first, 0}] += p;
    return out;
}

void expect_close(const std::map<std::pair<int64_t, int64_t>, long double>& got,
                  const std::map<std::pair<int64_t, int64_t>, long double>& want, size_t n) {
    EXPECT_LT(total_variation(got, want), tv_bound(want, n)) << "paths";
    const auto want1 = first_hops(want);
    EXPECT_LT(total_variation(first_hops(got), want1), tv_bound(want1, n)) << "first hops";
}

TEST(FastSampling, PathsFollowTheExactDistribution) {
    const std::vector<Edge> edges = hub_graph();
    uint64_t seed = 1;
    for (const Mode& s : all_setups()) {
        SCOPED_TRACE(name(s));
        const auto g = make(edges, s, true);
        // p and q do not matter to ReservoirExponential: once per bound and direction.
        for (PickerType bias : {ReservoirExponential, TemporalNode2Vec}) {
            if (bias == ReservoirExponential && (s.p != 1.0 || s.q != 1.0)) continue;
            SCOPED_TRACE(bias == TemporalNode2Vec ? "TemporalNode2Vec" : "ReservoirExponential");
            expect_close(sampled_paths(*g, 0, s.forward, bias, kDraws, seed++),
                         reference_paths(*g, 0, s.forward, bias == TemporalNode2Vec), kDraws);
        }
    }
}

// A return factor a million times the others makes nearly every proposal
// fail, so the exact scan after the last try decides: the distribution must
// hold there too, also with weights past a double's range (timestamps spread
// a thousandfold with timescale_bound 0).
TEST(FastSampling, RejectionFallbackKeepsTheDistribution) {
    for (int64_t spread : {1, 1000}) {
        std::vector<Edge> edges = hub_graph();
        for (Edge& e : edges) e.ts *= spread;
        for (const Mode& s : {Mode{true, true, 1e-6, 1.0, 0.0}, Mode{false, false, 1e-6, 4.0, 0.0},
                              Mode{true, false, 1e-6, 0.25, 1.0}}) {
            SCOPED_TRACE(name(s) + " spread " + std::to_string(spread));
            const auto g = make(edges, s, true);
            expect_close(sampled_paths(*g, 0, s.forward, TemporalNode2Vec, kDraws, 17),
                         reference_paths(*g, 0, s.forward, true), kDraws);
        }
    }
}

// The reference is the exact pickers' distribution: they agree with it too
// (where no weight overflows), so the fast mode agrees with them.
TEST(FastSampling, ReferenceIsTheExactPickersDistribution) {
    const std::vector<Edge> edges = hub_graph();
    for (const Mode& s : {Mode{true, true, 0.25, 4.0, 1.0}, Mode{true, false, 4.0, 0.25, 20.0},
                           Mode{false, true, 4.0, 4.0, 0.0}, Mode{false, false, 0.25, 0.25, 1.0}}) {
        SCOPED_TRACE(name(s));
        const auto g = make(edges, s, false);
        for (PickerType bias : {ReservoirExponential, TemporalNode2Vec}) {
            expect_close(sampled_paths(*g, 0, s.forward, bias, kDraws, 99),
                         reference_paths(*g, 0, s.forward, bias == TemporalNode2Vec), kDraws);
        }
    }
}

TEST(FastSampling, GlobalStartsFollowTheExactDistribution) {
    const std::vector<Edge> edges = hub_graph();
    for (const Mode& s : {Mode{true, true, 1, 1, 1.0}, Mode{true, false, 1, 1, 20.0}, Mode{false, true, 1, 1, 0.0},
                           Mode{false, false, 1, 1, 1.0}}) {
        SCOPED_TRACE(name(s));
        for (bool fast : {false, true}) {
            const auto g = make(edges, s, fast);
            // An edge weighs exp(x) of its timestamp over the whole store's span.
            const size_t m = g->num_edges;
            const int64_t first = g->timestamps[0];
            const int64_t last = g->timestamps[m - 1];
            const long double scale = s.bound > 0 ? s.bound / static_cast<long double>(last - first) : 1.0L;
            std::map<std::pair<int64_t, int64_t>, long double> want;
            long double sum = 0;
            for (size_t e = 0; e < m; ++e) {
                const int64_t t = g->timestamps[e];
                sum += want[{static_cast<int64_t>(e), 0}] = std::exp(scale * (s.forward ? last - t : t - first) -
                                                                     scale * (last - first));
            }
            for (auto& [k, p] : want) p /= sum;
            WalkConfig c;
            c.max_walk_len = 2;
            c.direction = s.forward ? Forward_In_Time : Backward_In_Time;
            c.start_bias = ReservoirExponential;
            c.seed = 5;
            const std::vector<int32_t> starts(kDraws, -1);
            const InternalWalkResult r = generate_walks_cpu(*g, starts.data(), kDraws, c);
            std::map<std::pair<int64_t, int64_t>, long double> got;
            for (size_t w = 0; w < kDraws; ++w) got[{r.edge_ids[w], 0}] += 1.0L / kDraws;
            EXPECT_LT(total_variation(got, want), tv_bound(want, kDraws)) << (fast ? "fast" : "exact");
        }
    }
}

TEST(FastSampling, SeedsReproduceAndTheExactModeKeepsItsDraws) {
    const std::vector<Edge> edges = hub_graph();
    const Mode s{false, true, 0.25, 4.0, 1.0};
    const auto fast = make(edges, s, true);
    const auto exact = make(edges, s, false);
    const auto plain = make(edges, s, false);
    for (PickerType bias : {ReservoirExponential, TemporalNode2Vec}) {
        WalkConfig c;
        c.max_walk_len = 8;
        c.walk_bias = bias;
        c.start_bias = ReservoirExponential;
        c.seed = 42;
        std::vector<int32_t> starts{-1, -1};
        for (int rep = 0; rep < 40; ++rep) {
            for (int32_t v = 0; v < 14; ++v) starts.push_back(v);
        }
        const InternalWalkResult a = generate_walks_cpu(*fast, starts.data(), starts.size(), c);
        const InternalWalkResult b = generate_walks_cpu(*fast, starts.data(), starts.size(), c);
        EXPECT_EQ(a.nodes, b.nodes);
        EXPECT_EQ(a.edge_ids, b.edge_ids);
        // One walk at a time (the shared walk body) gives the same walks as many in flight.
        set_walks_in_flight(1);
        const InternalWalkResult one = generate_walks_cpu(*fast, starts.data(), starts.size(), c);
        set_walks_in_flight(0);
        EXPECT_EQ(one.nodes, a.nodes);
        EXPECT_EQ(one.edge_ids, a.edge_ids);
        // Same seed, other draws: the modes differ, while an engine without
        // the option repeats the exact pickers' walks.
        EXPECT_NE(a.edge_ids, generate_walks_cpu(*exact, starts.data(), starts.size(), c).edge_ids);
        EXPECT_EQ(generate_walks_cpu(*plain, starts.data(), starts.size(), c).edge_ids,
                  generate_walks_cpu(*exact, starts.data(), starts.size(), c).edge_ids);
    }
}

// Weights past a double's range (timescale_bound <= 0 and large time gaps):
// the exact pickers take the first infinite weight, this mode samples the
// exact distribution itself, computed with shifted exponents.
TEST(FastSampling, OverflowingWeightsFollowTheLimitDistribution) {
    struct Case {
        std::vector<Edge> edges;
        bool forward;
        int64_t ts;  // -1: a start
        std::vector<long double> want;  // over the node's distinct edge timestamps, ascending
    };
    const long double e = std::exp(1.0L);
    const std::vector<Case> cases = {
        // Forward start: exponents 5000, 4999 (twice), 0: group shares 1 : 2/e : ~0.
        {{{0, 1, 0}, {0, 2, 1}, {0, 3, 1}, {0, 4, 5000}}, true, -1, {e / (e + 2), 2 / (e + 2), 0}},
        // Backward start: exponents 0 (twice), 4999, 5000.
        {{{1, 0, 0}, {2, 0, 0}, {3, 0, 4999}, {4, 0, 5000}}, false, -1, {0, 1 / (1 + e), e / (1 + e)}},
        // Forward hop from time 2 over a span of 3001: candidates at 3000 and 3001.
        {{{0, 1, 0}, {0, 2, 3000}, {0, 3, 3001}}, true, 2, {0, e / (1 + e), 1 / (1 + e)}},
    };
    for (const Case& c : cases) {
        const Mode s{true, c.forward, 1, 1, 0.0};
        const auto g = make(c.edges, s, true);
        const DeviceGraphView v = make_graph_view(*g);
        const IndexView idx = walk_index(v, c.forward);
        std::vector<int64_t> stamps;
        for (const Edge& x : c.edges) {
            if (stamps.empty() || stamps.back() != x.ts) stamps.push_back(x.ts);
        }
        std::vector<long double> got(stamps.size(), 0);
        std::mt19937_64 rng(3);
        for (size_t i = 0; i < kDraws; ++i) {
            const double r1 = host_uniform(rng());
            const double r2 = host_uniform(rng());
            const HopResult h = c.ts == -1 ? pick_start_from_node(v, idx, 0, c.forward, ReservoirExponential, r1, r2)
                                           : do_hop(v, idx, 0, c.ts, -1, c.forward, ReservoirExponential, r1, r2);
            ASSERT_NE(h.node, -1);
            got[static_cast<size_t>(std::find(stamps.begin(), stamps.end(), h.timestamp) - stamps.begin())] +=
                1.0L / kDraws;
        }
        for (size_t k = 0; k < stamps.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 0.006L) << "group at " << stamps[k];
    }
}

// Appends and evictions change a node's first and last groups, hence all of
// its weights: the masses must follow, for nodes touched and untouched.
TEST(FastSampling, MassesFollowAppendsAndEvictions) {
    const std::vector<Edge> edges = hub_graph();
    for (bool directed : {true, false}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        auto streamed = std::make_unique<TemporalGraph>(directed, false, 30, false, 1, 1, 1.0);
        streamed->fast_sampling = true;
        std::mt19937_64 rng(11);
        int64_t t = edges.back().ts;
        for (int batch = 0; batch < 60; ++batch) {
            std::vector<Edge> b;
            const int n = batch == 0 ? static_cast<int>(edges.size()) : 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < n; ++i) {
                if (batch == 0) {
                    b.push_back(edges[static_cast<size_t>(i)]);
                    continue;
                }
                t += static_cast<int64_t>(rng() % 2);
                b.push_back({static_cast<int32_t>(rng() % 6), static_cast<int32_t>(rng() % 25), t});
            }
            test::add(*streamed, b);
        }
        // A graph built at once from the window's edges has the same masses.
        std::vector<Edge> window;
        for (size_t e = 0; e < streamed->num_edges; ++e) {
            window.push_back({streamed->sources[e], streamed->targets[e], streamed->timestamps[e]});
        }
        auto fresh = std::make_unique<TemporalGraph>(directed, false, 30, false, 1, 1, 1.0);
        fresh->fast_sampling = true;
        test::add(*fresh, window);
        for (bool forward : {true, false}) {
            const DeviceGraphView a = make_graph_view(*streamed);
            const DeviceGraphView b = make_graph_view(*fresh);
            const IndexView ia = walk_index(a, forward);
            const IndexView ib = walk_index(b, forward);
            for (int32_t node = 0; node <= streamed->max_node_id; ++node) {
                const NodeSlot sa = find_node(a, ia, node);
                const NodeSlot sb = find_node(b, ib, node);
                ASSERT_EQ(sa.size, sb.size) << "node " << node;
                const double* ma = node_log_mass(ia, node);
                const double* mb = node_log_mass(ib, node);
                ASSERT_EQ(ma == nullptr, sa.size == 0) << "node " << node;
                for (size_t j = 0; j < sa.size; ++j) {
                    EXPECT_NEAR(ma[j], mb[j], 1e-12 * (1 + std::fabs(mb[j]))) << "node " << node << " group " << j;
                }
            }
        }
    }
}

TEST(FastSampling, LogMassSearchTakesBothEndsAndSkipsEmptyWeight) {
    // Forward masses over weights 4, 0, 2, 2 (the light end last).
    const double l = std::log(2.0);
    const std::vector<double> fwd = {std::log(8.0), std::log(4.0), std::log(4.0), l};
    const struct {
        size_t lo;
        double r;
        int64_t want;
    } fwd_cases[] = {{0, 1.0, 0}, {0, 0.51, 0}, {0, 0.49, 2}, {0, 0.26, 2}, {0, 0.24, 3}, {0, 0.0, 3},
                     {1, 1.0, 2}, {1, 0.51, 2}, {1, 0.49, 3}, {3, 0.3, 3}, {4, 0.5, -1}};
    for (const auto& c : fwd_cases) {
        EXPECT_EQ(pick_by_log_mass(fwd.data(), c.lo, fwd.size(), c.r, true), c.want) << c.lo << " " << c.r;
    }
    // Backward masses over weights 2, 0, 2, 4.
    const std::vector<double> bwd = {l, l, std::log(4.0), std::log(8.0)};
    const struct {
        size_t hi;
        double r;
        int64_t want;
    } bwd_cases[] = {{4, 0.0, 0}, {4, 0.24, 0}, {4, 0.26, 2}, {4, 0.51, 3}, {4, 1.0, 3}, {2, 0.9, 0}, {0, 0.5, -1}};
    for (const auto& c : bwd_cases) {
        EXPECT_EQ(pick_by_log_mass(bwd.data(), 0, c.hi, c.r, false), c.want) << c.hi << " " << c.r;
    }
}

}  // namespace
}  // namespace strellis
