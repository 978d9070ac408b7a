// Temporal index layout: worked examples, plus a randomized comparison of
// the store and every index array against a brute-force description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/graph/flat_index.hpp"
#include "core/graph/graph.hpp"
#include "core/sampling/graph_view.hpp"
#include "graph_test_util.hpp"

namespace {

using strellis::FlatDirection;
using strellis::FlatIndex;
using strellis::flat_index;
using strellis::TemporalGraph;

using namespace strellis::test;

// Copies the store in position order, 0 to num_edges, as plain edges for comparison with the
// models.
std::vector<Edge> stored(const TemporalGraph& g) {
    std::vector<Edge> out;
    for (size_t i = 0; i < g.num_edges; ++i) out.push_back({g.sources[i], g.targets[i], g.timestamps[i]});
    return out;
}

// Node ids form the dense range 0..max_node_id, so arrays indexed by node have this length.
size_t id_range(const TemporalGraph& g) { return static_cast<size_t>(g.max_node_id + 1); }

using Sizes = std::vector<size_t>;

// Edges 0->1@5, 0->2@5 and 0->1@7 form two timestamp groups, so the store group offsets are {0, 2,
// 3}. Outbound, node 0 owns all three entries: the group starts are {0, 2}, and nodes 1 and 2 have
// empty ranges.
TEST(IndexLayout, DirectedThreeEdgeExample) {
    TemporalGraph g(true, false, -1, true, 1.0, 1.0, 1.0);
    add(g, {{0, 1, 5}, {0, 2, 5}, {0, 1, 7}});
    const FlatIndex f = flat_index(g);

    EXPECT_EQ(g.max_node_id, 2);
    EXPECT_EQ(g.num_active_nodes, 3u);
    EXPECT_EQ(f.active_node_flags, (std::vector<int32_t>{1, 1, 1}));

    EXPECT_EQ(g.num_ts_groups, 2u);
    EXPECT_EQ(f.ts_group_offsets, (Sizes{0, 2, 3}));
    EXPECT_EQ(f.ts_group_timestamps, (std::vector<int64_t>{5, 7}));

    const FlatDirection& out = f.outbound;
    EXPECT_EQ(out.num_entries, 3u);
    EXPECT_EQ(out.num_groups, 2u);
    EXPECT_EQ(out.node_offsets, (Sizes{0, 3, 3, 3}));
    EXPECT_EQ(out.edge_indices, (Sizes{0, 1, 2}));
    EXPECT_EQ(out.ts_group_starts, (Sizes{0, 2}));
    EXPECT_EQ(out.node_ts_group_offsets, (Sizes{0, 2, 2, 2}));

    // Inbound, node 1 receives edges 0 and 2 at entries 0 and 1, with timestamps 5 and 7 giving
    // two groups. Node 2 receives edge 1 at entry 2, giving one group. That makes three groups
    // starting at entries {0, 1, 2}.
    const FlatDirection& in = f.inbound;
    EXPECT_EQ(in.num_entries, 3u);
    EXPECT_EQ(in.num_groups, 3u);
    EXPECT_EQ(in.node_offsets, (Sizes{0, 0, 2, 3}));
    EXPECT_EQ(in.edge_indices, (Sizes{0, 2, 1}));
    EXPECT_EQ(in.ts_group_starts, (Sizes{0, 1, 2}));
    EXPECT_EQ(in.node_ts_group_offsets, (Sizes{0, 0, 2, 3}));

    // Directed adjacency: out-neighbours only, the repeated 0->1 once.
    EXPECT_EQ(g.adj_nnz, 2u);
    EXPECT_EQ(f.adj_offsets, (Sizes{0, 2, 2, 2}));
    EXPECT_EQ(f.adj_neighbors, (std::vector<int32_t>{1, 2}));
}

// An undirected self-loop is listed twice under node 3, once as source and once as target. Both
// entries share timestamp 1 and form one group. Undirected graphs keep no inbound index, and the
// adjacency holds 3 only once.
TEST(IndexLayout, UndirectedSelfLoop) {
    TemporalGraph g(false, false, -1, true, 1.0, 1.0, 1.0);
    add(g, {{3, 3, 1}});
    const FlatIndex f = flat_index(g);

    EXPECT_EQ(g.max_node_id, 3);
    EXPECT_EQ(g.num_active_nodes, 1u);
    EXPECT_EQ(f.active_node_flags, (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(g.num_ts_groups, 1u);
    EXPECT_EQ(f.ts_group_offsets, (Sizes{0, 1}));

    const FlatDirection& out = f.outbound;
    EXPECT_EQ(out.num_entries, 2u);
    EXPECT_EQ(out.node_offsets, (Sizes{0, 0, 0, 0, 2}));
    EXPECT_EQ(out.edge_indices, (Sizes{0, 0}));
    EXPECT_EQ(out.num_groups, 1u);
    EXPECT_EQ(out.ts_group_starts, (Sizes{0}));
    EXPECT_EQ(out.node_ts_group_offsets, (Sizes{0, 0, 0, 0, 1}));

    expect_no_index(f.inbound);

    EXPECT_EQ(g.adj_nnz, 1u);
    EXPECT_EQ(f.adj_offsets, (Sizes{0, 0, 0, 0, 1}));
    EXPECT_EQ(f.adj_neighbors, (std::vector<int32_t>{3}));
}

// Only ids 0 and 9 occur, all at one timestamp: the range is dense, the gap inactive and empty.
TEST(IndexLayout, IdsWithGapsAndOneTimestamp) {
    // Each undirected edge 0-9 appears under both endpoints, so nodes 0 and 9 each get entries {0,
    // 1, 2}. With one shared timestamp, each node's entries form a single group, starting at
    // entries 0 and 3.
    TemporalGraph g(false, false, -1, true, 1.0, 1.0, 1.0);
    add(g, {{0, 9, 4}, {9, 0, 4}, {0, 9, 4}});
    const FlatIndex f = flat_index(g);

    ASSERT_EQ(g.max_node_id, 9);
    EXPECT_EQ(g.num_active_nodes, 2u);
    std::vector<int32_t> flags(10, 0);
    flags[0] = flags[9] = 1;
    EXPECT_EQ(f.active_node_flags, flags);
    EXPECT_EQ(g.get_node_ids(), (std::vector<int32_t>{0, 9}));

    EXPECT_EQ(g.num_ts_groups, 1u);
    EXPECT_EQ(f.ts_group_offsets, (Sizes{0, 3}));

    EXPECT_EQ(f.outbound.node_offsets, (Sizes{0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6}));
    EXPECT_EQ(f.outbound.edge_indices, (Sizes{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(f.outbound.ts_group_starts, (Sizes{0, 3}));
    EXPECT_EQ(f.outbound.node_ts_group_offsets, (Sizes{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));

    EXPECT_EQ(f.adj_offsets, (Sizes{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(f.adj_neighbors, (std::vector<int32_t>{9, 0}));
}

// Directed: 0 reaches {1, 2}, 1 reaches itself and 2 reaches 0. Undirected adds the reverse of
// each pair: node 1 gets {0, 1} and node 2 gets {0}, with the repeated 0-2 edges collapsed. That
// gives offsets {0, 2, 4, 5}.
TEST(IndexLayout, AdjacencyIsSortedUniqueAndFollowsDirection) {
    const std::vector<Edge> edges = {{0, 2, 1}, {0, 1, 2}, {2, 0, 3}, {0, 2, 4}, {1, 1, 5}};
    struct Case {
        bool directed;
        Sizes offsets;
        std::vector<int32_t> neighbors;
    };
    const Case cases[] = {
        {true, {0, 2, 3, 4}, {1, 2, 1, 0}},
        {false, {0, 2, 4, 5}, {1, 2, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directed ? "directed" : "undirected");
        TemporalGraph g(c.directed, false, -1, true, 1.0, 1.0, 1.0);
        add(g, edges);
        const FlatIndex f = flat_index(g);
        EXPECT_EQ(g.adj_nnz, c.neighbors.size());
        EXPECT_EQ(f.adj_offsets, c.offsets);
        EXPECT_EQ(f.adj_neighbors, c.neighbors);
    }

    // With the fourth constructor argument false, Node2Vec is off and no adjacency arrays are
    // built.
    TemporalGraph off(true, false, -1, false, 1.0, 1.0, 1.0);
    add(off, edges);
    const FlatIndex fo = flat_index(off);
    EXPECT_TRUE(fo.adj_offsets.empty());
    EXPECT_TRUE(fo.adj_neighbors.empty());
    EXPECT_EQ(off.adj_nnz, 0u);
}

// A host graph's view reads edges at slots (position + first_slot) and each
// node's lists through its spans; a walk sees the same lists as the flat layout.
TEST(IndexLayout, GraphViewReadsTheStore) {
    // Capacity 3 with p 2.0 and q 4.0 should show up in the view as inv_p 0.5 and inv_q 0.25, and
    // 3.5 as the timescale bound. After the second batch the latest time is 10, so edges older
    // than 7 are dropped.
    TemporalGraph g(true, false, 3, true, 2.0, 4.0, 3.5);
    add(g, {{0, 1, 5}, {0, 2, 5}, {0, 1, 7}});
    add(g, {{2, 0, 9}, {1, 1, 9}, {0, 2, 10}});  // evicts the edges at 5, moves the head
    const strellis::DeviceGraphView v = strellis::make_graph_view(g);
    const FlatIndex f = flat_index(g);

    EXPECT_EQ(v.num_edges, g.num_edges);
    EXPECT_EQ(v.first_slot, g.h.first_slot());
    for (size_t p = 0; p < g.num_edges; ++p) {
        EXPECT_EQ(v.sources[v.first_slot + p], g.sources[p]);
        EXPECT_EQ(v.targets[v.first_slot + p], g.targets[p]);
        EXPECT_EQ(v.timestamps[v.first_slot + p], g.timestamps[p]);
    }
    ASSERT_EQ(v.num_ts_groups, f.num_ts_groups);
    for (size_t k = 0; k < v.num_ts_groups; ++k) {
        // View offsets are absolute slots, so first_slot is subtracted to compare them with the
        // flat positions.
        EXPECT_EQ(v.ts_group_offsets[k] - v.first_slot, f.ts_group_offsets[k]);
        EXPECT_EQ(v.ts_group_timestamps[k], f.ts_group_timestamps[k]);
    }
    for (bool forward : {true, false}) {
        // Forward walks read the outbound lists and backward walks the inbound ones.
        const strellis::IndexView idx = strellis::walk_index(v, forward);
        const FlatDirection& d = forward ? f.outbound : f.inbound;
        ASSERT_NE(idx.spans, nullptr);
        for (size_t n = 0; n + 1 < d.node_offsets.size(); ++n) {
            const strellis::NodeSpan& s = idx.spans[n];
            std::vector<size_t> entries, starts;
            // A view's edge indices are slots, and shifting them by first_slot should give the
            // flat layout's store positions.
            for (size_t e = s.entry_begin; e < s.entry_end; ++e) entries.push_back(idx.edge_indices[e] - v.first_slot);
            for (size_t k = s.group_begin; k < s.group_end; ++k) {
                // Both group starts are rebased to the node's first entry, because the span and
                // the flat layout count entries from different origins.
                starts.push_back(idx.ts_group_starts[k] - s.entry_begin);
                // A group's timestamp must equal the timestamp of the edge at its first entry.
                EXPECT_EQ(idx.group_timestamps[k], v.timestamps[idx.edge_indices[idx.ts_group_starts[k]]]);
            }
            EXPECT_EQ(entries, Sizes(d.edge_indices.begin() + static_cast<std::ptrdiff_t>(d.node_offsets[n]),
                                     d.edge_indices.begin() + static_cast<std::ptrdiff_t>(d.node_offsets[n + 1])));
            Sizes flat_starts;
            for (size_t k = d.node_ts_group_offsets[n]; k < d.node_ts_group_offsets[n + 1]; ++k) {
                flat_starts.push_back(d.ts_group_starts[k] - d.node_offsets[n]);
            }
            EXPECT_EQ(starts, flat_starts) << "node " << n;
        }
    }
    EXPECT_EQ(v.active_node_flags, g.active_node_flags);
    EXPECT_EQ(v.max_node_id, g.max_node_id);
    // A host view gives each node's adjacency as a span instead of through offsets.
    EXPECT_EQ(v.adj_offsets, nullptr);
    ASSERT_NE(v.adj_spans, nullptr);
    for (int32_t n = 0; n <= g.max_node_id; ++n) {
        const strellis::NeighbourSpan& s = v.adj_spans[n];
        EXPECT_EQ(std::vector<int32_t>(v.adj_neighbors + s.begin, v.adj_neighbors + s.end),
                  std::vector<int32_t>(f.adj_neighbors.begin() + static_cast<std::ptrdiff_t>(f.adj_offsets[n]),
                                       f.adj_neighbors.begin() + static_cast<std::ptrdiff_t>(f.adj_offsets[n + 1])));
    }
    EXPECT_EQ(v.adj_nnz, g.adj_nnz);
    EXPECT_DOUBLE_EQ(v.inv_p, 0.5);
    EXPECT_DOUBLE_EQ(v.inv_q, 0.25);
    EXPECT_TRUE(v.enable_node2vec);
    EXPECT_TRUE(v.is_directed);
    EXPECT_DOUBLE_EQ(v.timescale_bound, 3.5);
}

// ---- Randomized comparison against brute force ----

void expect_direction_matches(const std::vector<Edge>& edges, size_t n, const FlatDirection& ix, bool directed,
                              bool key_by_target) {
    // Brute force: for each node, in store order, collect the positions of its edges. That means
    // the source's edges, or the target's for inbound, and both endpoints when undirected, so a
    // self-loop counts twice. Since the store is time-sorted, each node's list is ascending, and a
    // group starts wherever its timestamp changes. The group starts are absolute entry indices.
    std::vector<size_t> offsets{0}, indices, starts, run_offsets{0};
    for (size_t v = 0; v < n; ++v) {
        std::vector<size_t> mine;
        for (size_t e = 0; e < edges.size(); ++e) {
            const int32_t id = static_cast<int32_t>(v);
            if (directed) {
                if ((key_by_target ? edges[e].dst : edges[e].src) == id) mine.push_back(e);
            } else {
                if (edges[e].src == id) mine.push_back(e);
                if (edges[e].dst == id) mine.push_back(e);
            }
        }
        for (size_t j = 0; j < mine.size(); ++j) {
            if (j == 0 || edges[mine[j]].ts != edges[mine[j - 1]].ts) starts.push_back(indices.size() + j);
        }
        indices.insert(indices.end(), mine.begin(), mine.end());
        offsets.push_back(indices.size());
        run_offsets.push_back(starts.size());
    }
    EXPECT_EQ(ix.num_entries, indices.size());
    EXPECT_EQ(ix.num_groups, starts.size());
    EXPECT_EQ(ix.node_offsets, offsets);
    EXPECT_EQ(ix.edge_indices, indices);
    EXPECT_EQ(ix.ts_group_starts, starts);
    EXPECT_EQ(ix.node_ts_group_offsets, run_offsets);
}

void expect_index_matches(const TemporalGraph& g) {
    const std::vector<Edge> edges = stored(g);
    // An empty store has nothing to rebuild, so it is checked only for empty arrays.
    if (edges.empty()) {
        expect_empty_arrays(g);
        return;
    }

    int32_t max_id = -1;
    for (const Edge& e : edges) max_id = std::max({max_id, e.src, e.dst});
    ASSERT_EQ(g.max_node_id, max_id);
    const FlatIndex f = flat_index(g);
    const size_t n = id_range(g);

    std::vector<int32_t> flags(n, 0);
    std::vector<int32_t> ids;
    for (const Edge& e : edges) flags[e.src] = flags[e.dst] = 1;
    for (size_t v = 0; v < n; ++v) {
        if (flags[v]) ids.push_back(static_cast<int32_t>(v));
    }
    EXPECT_EQ(f.active_node_flags, flags);
    EXPECT_EQ(g.num_active_nodes, ids.size());
    EXPECT_EQ(g.get_node_ids(), ids);

    std::vector<size_t> group_offsets;
    std::vector<int64_t> group_ts;
    // Store groups are runs of equal timestamps in position order, ending with a sentinel equal to
    // the edge count.
    for (size_t i = 0; i < edges.size(); ++i) {
        if (i == 0 || edges[i].ts != edges[i - 1].ts) {
            group_offsets.push_back(i);
            group_ts.push_back(edges[i].ts);
        }
    }
    group_offsets.push_back(edges.size());
    EXPECT_EQ(g.num_ts_groups, group_ts.size());
    EXPECT_EQ(f.ts_group_offsets, group_offsets);
    EXPECT_EQ(f.ts_group_timestamps, group_ts);

    {
        SCOPED_TRACE("outbound");
        expect_direction_matches(edges, n, f.outbound, g.is_directed, false);
    }
    if (g.is_directed) {
        SCOPED_TRACE("inbound");
        expect_direction_matches(edges, n, f.inbound, true, true);
    } else {
        expect_no_index(f.inbound);
    }

    // Without Node2Vec, no adjacency may exist, whatever the edges.
    if (!g.enable_node2vec) {
        EXPECT_TRUE(f.adj_offsets.empty());
        EXPECT_EQ(g.adj_nnz, 0u);
        return;
    }
    // std::set keeps each list sorted and unique. An undirected edge is entered both ways, and a
    // self-loop is entered once.
    std::vector<std::set<int32_t>> sets(n);
    for (const Edge& e : edges) {
        sets[e.src].insert(e.dst);
        if (!g.is_directed) sets[e.dst].insert(e.src);
    }
    std::vector<size_t> adj_offsets{0};
    std::vector<int32_t> adj;
    for (const auto& s : sets) {
        adj.insert(adj.end(), s.begin(), s.end());
        adj_offsets.push_back(adj.size());
    }
    EXPECT_EQ(g.adj_nnz, adj.size());
    EXPECT_EQ(f.adj_offsets, adj_offsets);
    EXPECT_EQ(f.adj_neighbors, adj);
}

// Store kept as "everything added, stable-sorted by time, minus the evicted prefix";
// the records must rebuild the new store from the old store and the batch.
TEST(IndexRandomized, StoreAndIndexMatchBruteForce) {
    // In the model, only positive capacities evict; -1 and 0 keep everything.
    const int64_t capacities[] = {-1, 0, 1, 3, 10, 40};
    for (uint32_t seed = 0; seed < 400; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int64_t lo, int64_t hi) {
            return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
        };
        const bool directed = pick(0, 1) == 1;
        const bool node2vec = pick(0, 1) == 1;
        const int64_t capacity = capacities[pick(0, 5)];
        const int32_t max_id = static_cast<int32_t>(pick(0, 12));
        const int64_t ts_lo = pick(-30, 5);
        const int64_t ts_hi = ts_lo + pick(0, 25);
        const int batches = static_cast<int>(pick(1, 6));
        // One seed in nine clears the graph after a random batch, testing that an emptied graph
        // indexes like a new one.
        const int clear_after = seed % 9 == 0 ? static_cast<int>(pick(0, batches - 1)) : -1;

        TemporalGraph g(directed, false, capacity, node2vec, 1.0, 1.0, 1.0);
        std::vector<Edge> model;
        bool has_ts = false;
        int64_t latest = -1;

        for (int b = 0; b < batches; ++b) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " batch " + std::to_string(b) +
                         (directed ? " directed" : " undirected") + " capacity " + std::to_string(capacity));
            // One batch in five is empty on average, testing that an empty add changes nothing.
            std::vector<Edge> batch(static_cast<size_t>(pick(0, 4) == 0 ? 0 : pick(1, 12)));
            for (Edge& e : batch) {
                e = {static_cast<int32_t>(pick(0, max_id)), static_cast<int32_t>(pick(0, max_id)),
                     pick(ts_lo, ts_hi)};
            }

            const std::vector<Edge> before = stored(g);
            add(g, batch);
            const std::vector<Edge> after = stored(g);

            // Records: gather (old ++ batch) by last_sort_order, then drop the evicted prefix.
            std::vector<Edge> concat = before;
            concat.insert(concat.end(), batch.begin(), batch.end());
            const std::vector<size_t> order = g.sort_order();
            // An empty sort order stands for the identity, and that is what an empty batch or a
            // combined store of fewer than two edges must produce.
            if (batch.empty() || concat.size() < 2) {
                EXPECT_TRUE(order.empty());
            } else {
                ASSERT_EQ(order.size(), concat.size());
            }
            std::vector<Edge> rebuilt;
            for (size_t i = 0; i < concat.size(); ++i) {
                const size_t from = order.empty() ? i : order[i];
                ASSERT_LT(from, concat.size());
                rebuilt.push_back(concat[from]);
            }
            ASSERT_LE(g.last_evicted_count, rebuilt.size());
            // The evicted count covers the oldest edges after sorting, so they are removed from
            // the front.
            rebuilt.erase(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(g.last_evicted_count));
            EXPECT_EQ(rebuilt, after);

            size_t model_evicted = 0;
            if (!batch.empty()) {
                model.insert(model.end(), batch.begin(), batch.end());
                // A stable sort keeps stored edges ahead of new ones at the same timestamp, and
                // batch edges in their given order.
                std::stable_sort(model.begin(), model.end(),
                                 [](const Edge& x, const Edge& y) { return x.ts < y.ts; });
                for (const Edge& e : batch) {
                    // The latest timestamp only grows, including across batches that reach into
                    // the past.
                    latest = has_ts ? std::max(latest, e.ts) : e.ts;
                    has_ts = true;
                }
                if (capacity > 0) {
                    // For example, with latest 10 and capacity 3, edges at timestamps below 7 are
                    // evicted and an edge at 7 stays.
                    while (model_evicted < model.size() && model[model_evicted].ts < latest - capacity) {
                        ++model_evicted;
                    }
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(model_evicted));
                }
            }
            EXPECT_EQ(after, model);
            EXPECT_EQ(g.last_evicted_count, model_evicted);
            EXPECT_EQ(g.latest_timestamp, latest);
            EXPECT_EQ(g.has_timestamp, has_ts);
            expect_index_matches(g);
            // Stops this seed at its first failing batch, so that one fault does not report every
            // later batch as well.
            if (HasFailure()) return;

            if (b == clear_after) {
                // Clearing resets the timestamp state too, so the model drops its edges and
                // returns to no timestamp and latest -1.
                g.clear();
                model.clear();
                has_ts = false;
                latest = -1;
                expect_index_matches(g);
            }
        }
    }
}

}  // namespace
