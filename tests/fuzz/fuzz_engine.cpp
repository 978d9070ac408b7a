// libFuzzer harness: random sequences of batches (duplicate and out-of-order
// timestamps, timestamps at the int64 limits, features), walk requests with
// random settings, and clear, with host allocation failures and memory limits
// injected. After every step the engine must match a plain model of the
// window, its index must equal a brute-force rebuild, the host store's runs
// and arenas must be consistent, and every walk must be time-respecting and
// made of stored edges.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/graph/flat_index.hpp"
#include "core/host/host_walks.hpp"
#include "core/limits.hpp"
#include "core/strellis.hpp"

namespace {

using strellis::Strellis;
using strellis::TemporalGraph;
using strellis::WalkConfig;

// The int64 limits are used for extreme timestamps and as the clamp for the window cutoff.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Aborts instead of using assert, so checks stay active in any build and the failing input is
// reported with file, line and condition.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// One edge as the model keeps it, with its feature row copied so it can be compared after the
// engine reorders and evicts.
struct Edge {
    int32_t s;
    int32_t t;
    int64_t ts;
    std::vector<float> f;
};

// What the engine should hold: the window in store order, the stream state,
// the pinned feature width and the last batch's node sets.
struct Model {
    bool directed;
    // A capacity above zero bounds the window: edges older than latest - capacity are evicted.
    // Zero or below keeps everything.
    int64_t capacity;
    // Kept sorted by timestamp with ties in arrival order, the order the engine's arrays must
    // match position by position.
    std::vector<Edge> edges;
    bool has_latest = false;
    // Largest timestamp seen since the last clear. has_latest marks whether one exists, since -1
    // is itself a valid timestamp.
    int64_t latest = -1;
    // Feature width pinned by the first featured batch. It stays even after eviction empties the
    // window, and only clear resets it.
    size_t dim = 0;
    // Sorted, distinct ids of the last non-empty accepted batch.
    std::vector<int32_t> last_sources;
    std::vector<int32_t> last_targets;

    // Returns false when the engine must refuse the batch (feature rule, negative id).
    bool accepts(const std::vector<Edge>& batch, size_t width) const {
        // An empty batch is accepted whatever its width, and add leaves the model untouched for
        // it.
        if (batch.empty()) return true;
        // A featured batch must match the pinned width, and a first width can only be pinned while
        // the window is empty, so featureless and featured edges never share the window. Once a
        // width is pinned, a featureless batch is refused. Large ids are accepted; only negative
        // ones are refused.
        if (width != 0) {
            if (dim != 0 && dim != width) return false;
            if (dim == 0 && !edges.empty()) return false;
        } else if (dim != 0) {
            return false;
        }
        for (const Edge& e : batch) {
            if (e.s < 0 || e.t < 0) return false;
        }
        return true;
    }

    void add(const std::vector<Edge>& batch, size_t width) {
        if (batch.empty()) return;
        // latest only grows: with latest 50, a batch whose maximum is 30 leaves it at 50.
        int64_t batch_max = batch[0].ts;
        for (const Edge& e : batch) batch_max = std::max(batch_max, e.ts);
        latest = has_latest ? std::max(latest, batch_max) : batch_max;
        has_latest = true;
        edges.insert(edges.end(), batch.begin(), batch.end());
        // stable_sort keeps equal timestamps in insertion order, so a new edge at an existing time
        // goes after the stored ones.
        std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.ts < b.ts; });
        if (capacity > 0) {
            // Edges below the cutoff go, and an edge exactly at it stays: with latest 50 and
            // capacity 10 the cutoff is 40, so 39 is evicted and 40 kept. A batch that raises
            // latest can evict older edges and may empty the window.
            const int64_t cutoff = cutoff_value();
            edges.erase(edges.begin(), std::find_if(edges.begin(), edges.end(),
                                                    [cutoff](const Edge& e) { return e.ts >= cutoff; }));
        }
        if (width != 0) dim = width;
        // std::set yields the batch's ids sorted and deduplicated.
        std::set<int32_t> s, t;
        for (const Edge& e : batch) {
            s.insert(e.s);
            t.insert(e.t);
        }
        last_sources.assign(s.begin(), s.end());
        last_targets.assign(t.begin(), t.end());
    }

    int64_t cutoff_value() const {
        // Widened to 128 bits because latest - capacity can fall below INT64_MIN, e.g. latest kMin
        // + 5 with capacity 60. Such a cutoff clamps to kMin and keeps every edge.
        const __int128 c = static_cast<__int128>(latest) - capacity;
        return c < kMin ? kMin : static_cast<int64_t>(c);
    }

    void clear() {
        // Clear also unpins the feature width and forgets the last batch.
        edges.clear();
        has_latest = false;
        latest = -1;
        dim = 0;
        last_sources.clear();
        last_targets.clear();
    }
};

// The engine must hold exactly the model's window, position by position, in non-decreasing time
// and at or above the cutoff. An empty window must leave null arrays. Features are null without a
// width or edges; otherwise row i of dim floats belongs to edge i. Last-batch ids are compared as
// sorted, distinct vectors.
void check_store(const Strellis& engine, const Model& m) {
    const TemporalGraph& g = engine.graph();
    CHECK(engine.edge_count() == m.edges.size());
    for (size_t i = 0; i < m.edges.size(); ++i) {
        CHECK(g.sources[i] == m.edges[i].s);
        CHECK(g.targets[i] == m.edges[i].t);
        CHECK(g.timestamps[i] == m.edges[i].ts);
        if (i > 0) CHECK(g.timestamps[i - 1] <= g.timestamps[i]);
        if (m.capacity > 0) CHECK(g.timestamps[i] >= m.cutoff_value());
    }
    if (m.edges.empty()) CHECK(g.sources == nullptr && g.targets == nullptr && g.timestamps == nullptr);
    CHECK(engine.feature_dim() == m.dim);
    const float* f = engine.features();
    if (m.dim == 0 || m.edges.empty()) {
        CHECK(f == nullptr);
    } else {
        CHECK(f != nullptr);
        for (size_t i = 0; i < m.edges.size(); ++i) {
            CHECK(std::equal(m.edges[i].f.begin(), m.edges[i].f.end(), f + i * m.dim));
        }
    }
    CHECK(engine.last_batch_sources() == m.last_sources);
    CHECK(engine.last_batch_targets() == m.last_targets);
}

// One direction's index against lists built edge by edge.
void check_direction(const TemporalGraph& g, const strellis::FlatDirection& idx, bool key_by_target) {
    // Rebuilds each node's list for ids 0 to max_node_id. Directed lists key by source, or by
    // target for the inbound side. Undirected lists hold every edge under both endpoints, so a
    // self-loop appears twice under its node. Lists fill in edge order, so index entries must
    // follow store order.
    const size_t n = static_cast<size_t>(g.max_node_id) + 1;
    std::vector<std::vector<size_t>> lists(n);
    for (size_t e = 0; e < g.num_edges; ++e) {
        if (g.is_directed) {
            lists[static_cast<size_t>(key_by_target ? g.targets[e] : g.sources[e])].push_back(e);
        } else {
            lists[static_cast<size_t>(g.sources[e])].push_back(e);
            lists[static_cast<size_t>(g.targets[e])].push_back(e);
        }
    }
    // Undirected indexes store two entries per edge.
    CHECK(idx.num_entries == (g.is_directed ? g.num_edges : 2 * g.num_edges));
    CHECK(idx.node_offsets.size() == n + 1 && idx.node_ts_group_offsets.size() == n + 1);
    CHECK(idx.edge_indices.size() == idx.num_entries && idx.ts_group_starts.size() == idx.num_groups);
    CHECK(idx.node_offsets[0] == 0 && idx.node_offsets[n] == idx.num_entries);
    CHECK(idx.node_ts_group_offsets[0] == 0 && idx.node_ts_group_offsets[n] == idx.num_groups);
    for (size_t v = 0; v < n; ++v) {
        const size_t b = idx.node_offsets[v];
        CHECK(idx.node_offsets[v + 1] - b == lists[v].size());
        std::vector<size_t> runs;
        for (size_t j = 0; j < lists[v].size(); ++j) {
            CHECK(idx.edge_indices[b + j] == lists[v][j]);
            // A group starts whenever the timestamp changes between neighbouring entries of one
            // node. Because the store is time-sorted, these are maximal same-time runs, recorded
            // as absolute positions into edge_indices.
            if (j == 0 || g.timestamps[lists[v][j]] != g.timestamps[lists[v][j - 1]]) runs.push_back(b + j);
        }
        const size_t rb = idx.node_ts_group_offsets[v];
        CHECK(idx.node_ts_group_offsets[v + 1] - rb == runs.size());
        for (size_t k = 0; k < runs.size(); ++k) CHECK(idx.ts_group_starts[rb + k] == runs[k]);
    }
}

// The host store beneath the index: every node's runs inside its blocks, the
// blocks inside the arenas' used part and apart from one another, the counts
// and room totals what the runs add up to, entries ascending live slots,
// groups maximal runs of one timestamp with the timestamp stored beside them,
// and the Node2Vec runs sorted with every multiplicity the number of edges.
void check_direction_store(const TemporalGraph& g, const strellis::DirectionStore& d, bool inbound) {
    // Entries hold slot numbers. Subtracting first_slot gives the edge's position in g's arrays,
    // so live slots run from first to first + num_edges - 1.
    const strellis::StreamStore& s = g.h;
    const size_t first = s.first_slot();
    // The per-node arrays grow where they stand, one after another: a failed
    // batch may leave some longer than the ids they cover.
    const size_t nodes = s.node_capacity();
    CHECK(d.spans.size() >= nodes);
    CHECK(s.active_node_flags() == nullptr || s.num_active_nodes() <= nodes);
    // Every id up to max_node_id must have a span.
    CHECK(nodes > static_cast<size_t>(g.max_node_id));
    // A failed grow of the second group array leaves the first one larger.
    CHECK(d.entries_used <= d.entries.size() && d.groups_used <= d.group_starts.size());
    CHECK(d.groups_used <= d.group_stamps.size());
    std::vector<std::pair<size_t, size_t>> entry_blocks, group_blocks;
    size_t entries = 0, groups = 0, entry_room = 0, group_room = 0;
    for (size_t v = 0; v < nodes; ++v) {
        const strellis::NodeSpan& sp = d.spans.data()[v];
        // One NodeSpan carries both the live range and the reserved block around it. Live entries
        // [entry_begin, entry_end) must lie within the room [entry_cap_begin, entry_cap_end),
        // groups likewise, and every block within the used part of its arena.
        const strellis::NodeSpan& r = sp;
        CHECK(r.entry_cap_begin <= sp.entry_begin && sp.entry_begin <= sp.entry_end && sp.entry_end <= r.entry_cap_end);
        CHECK(r.group_cap_begin <= sp.group_begin && sp.group_begin <= sp.group_end && sp.group_end <= r.group_cap_end);
        CHECK(r.entry_cap_end <= d.entries_used && r.group_cap_end <= d.groups_used);
        // A node has entries exactly when it has groups.
        CHECK((sp.entry_begin == sp.entry_end) == (sp.group_begin == sp.group_end));
        // Ids above max_node_id may keep room but no live entries.
        if (v > static_cast<size_t>(g.max_node_id)) CHECK(sp.entry_begin == sp.entry_end);
        if (r.entry_cap_end > r.entry_cap_begin) entry_blocks.emplace_back(r.entry_cap_begin, r.entry_cap_end);
        if (r.group_cap_end > r.group_cap_begin) group_blocks.emplace_back(r.group_cap_begin, r.group_cap_end);
        entries += sp.entry_end - sp.entry_begin;
        groups += sp.group_end - sp.group_begin;
        entry_room += r.entry_cap_end - r.entry_cap_begin;
        group_room += r.group_cap_end - r.group_cap_begin;
        for (size_t e = sp.entry_begin; e < sp.entry_end; ++e) {
            const size_t slot = d.entries.data()[e];
            CHECK(slot >= first && slot < first + g.num_edges);
            const size_t p = slot - first;
            const int32_t key = g.is_directed ? (inbound ? g.targets[p] : g.sources[p]) : -1;
            // Directed entries must be keyed by this node: as target for inbound, as source for
            // outbound. Undirected entries must touch it at either end.
            CHECK(g.is_directed ? key == static_cast<int32_t>(v)
                                : (g.sources[p] == static_cast<int32_t>(v) || g.targets[p] == static_cast<int32_t>(v)));
            // Slots ascend within a node. Equal neighbours are allowed because an undirected
            // self-loop lists one slot twice.
            if (e > sp.entry_begin) CHECK(d.entries.data()[e - 1] <= slot);
        }
        for (size_t k = sp.group_begin; k < sp.group_end; ++k) {
            const size_t start = d.group_starts.data()[k];
            // A group ends at the next group's start or, for the last group, at the node's
            // entry_end.
            const size_t end = k + 1 < sp.group_end ? d.group_starts.data()[k + 1] : sp.entry_end;
            CHECK(start < end && start >= sp.entry_begin && end <= sp.entry_end);
            if (k == sp.group_begin) CHECK(start == sp.entry_begin);
            const int64_t t = d.group_stamps.data()[k];
            for (size_t e = start; e < end; ++e) CHECK(g.timestamps[d.entries.data()[e] - first] == t);
            // Strictly rising stamps between a node's groups make each group a maximal
            // same-timestamp run.
            if (k > sp.group_begin) CHECK(d.group_stamps.data()[k - 1] < t);
        }
    }
    CHECK(entries == d.num_entries && groups == d.num_groups);
    CHECK(d.num_entries == (g.is_directed ? g.num_edges : 2 * g.num_edges));
    // entry_room and group_room must total every node's reserved block.
    CHECK(entry_room == d.entry_room && group_room == d.group_room);
    // Once sorted by begin, the blocks of different nodes must not overlap.
    for (auto* blocks : {&entry_blocks, &group_blocks}) {
        std::sort(blocks->begin(), blocks->end());
        for (size_t i = 1; i < blocks->size(); ++i) CHECK((*blocks)[i - 1].second <= (*blocks)[i].first);
    }
}

void check_store_structure(const TemporalGraph& g) {
    const strellis::StreamStore& s = g.h;
    // The graph view and the store must share one source array.
    CHECK(s.num_edges() == g.num_edges && s.sources() == g.sources);
    if (g.num_edges == 0) {
        // An empty store keeps no spans or groups.
        CHECK(s.direction(false).spans.size() == 0 && s.num_ts_groups() == 0);
        return;
    }
    // direction(false) is the outbound index, and the only one for undirected graphs.
    // direction(true) holds the inbound side of directed graphs.
    check_direction_store(g, s.direction(false), false);
    if (g.is_directed) check_direction_store(g, s.direction(true), true);
    if (!g.enable_node2vec) return;
    const strellis::AdjacencyStore& a = s.adjacency();
    // Multiplicity of each ordered (node, neighbour) pair in the window. Undirected edges count
    // both orientations, and a self-loop counts twice under one pair.
    std::map<std::pair<int32_t, int32_t>, uint32_t> pairs;
    for (size_t e = 0; e < g.num_edges; ++e) {
        ++pairs[{g.sources[e], g.targets[e]}];
        if (!g.is_directed) ++pairs[{g.targets[e], g.sources[e]}];
    }
    size_t nnz = 0;
    CHECK(a.spans.size() >= s.node_capacity() && a.rooms.size() >= s.node_capacity());
    for (size_t v = 0; v < s.node_capacity(); ++v) {
        const strellis::NeighbourSpan& sp = a.spans.data()[v];
        const strellis::NeighbourSpan& r = a.rooms.data()[v];
        // The live neighbour range must lie inside its room, and the room inside the used arena
        // prefix.
        CHECK(r.begin <= sp.begin && sp.begin <= sp.end && sp.end <= r.end && r.end <= a.used);
        for (size_t k = sp.begin; k < sp.end; ++k) {
            // Neighbours strictly ascend, so each appears once, with its edge count beside it.
            if (k > sp.begin) CHECK(a.neighbours.data()[k - 1] < a.neighbours.data()[k]);
            const auto it = pairs.find({static_cast<int32_t>(v), a.neighbours.data()[k]});
            CHECK(it != pairs.end() && it->second == a.counts.data()[k]);
        }
        nnz += sp.end - sp.begin;
    }
    // The live neighbour total must equal both the distinct pair count and the store's nnz.
    CHECK(nnz == pairs.size() && nnz == a.nnz);
}

void check_index(const TemporalGraph& g) {
    check_store_structure(g);
    // flat_index flattens the store into offset arrays. Each field is compared with a rebuild from
    // the raw edge arrays.
    const strellis::FlatIndex f = strellis::flat_index(g);
    if (g.num_edges == 0) {
        // An empty graph has max_node_id -1 and empty arrays.
        CHECK(g.max_node_id == -1 && g.num_active_nodes == 0 && g.num_ts_groups == 0);
        CHECK(g.active_node_flags == nullptr && f.ts_group_offsets.empty() && f.outbound.node_offsets.empty());
        CHECK(f.adj_offsets.empty() && g.adj_nnz == 0);
        return;
    }
    int32_t max_id = -1;
    std::set<int32_t> active;
    for (size_t e = 0; e < g.num_edges; ++e) {
        max_id = std::max({max_id, g.sources[e], g.targets[e]});
        active.insert(g.sources[e]);
        active.insert(g.targets[e]);
    }
    CHECK(g.max_node_id == max_id);
    CHECK(g.num_active_nodes == active.size());
    // active_node_flags is 1 exactly for ids that are an edge endpoint, and 0 for the gaps up to
    // max_node_id.
    for (int32_t v = 0; v <= max_id; ++v) CHECK(g.active_node_flags[v] == (active.count(v) ? 1 : 0));

    std::vector<size_t> group_starts;
    for (size_t e = 0; e < g.num_edges; ++e) {
        // Global groups start where the timestamp changes in store order. The offsets carry one
        // closing entry equal to num_edges.
        if (e == 0 || g.timestamps[e] != g.timestamps[e - 1]) group_starts.push_back(e);
    }
    CHECK(g.num_ts_groups == group_starts.size() && f.ts_group_offsets.size() == group_starts.size() + 1);
    for (size_t k = 0; k < group_starts.size(); ++k) {
        CHECK(f.ts_group_offsets[k] == group_starts[k]);
        CHECK(f.ts_group_timestamps[k] == g.timestamps[group_starts[k]]);
    }
    CHECK(f.ts_group_offsets[group_starts.size()] == g.num_edges);

    check_direction(g, f.outbound, false);
    if (g.is_directed) {
        check_direction(g, f.inbound, true);
    } else {
        // Undirected graphs keep only the outbound index.
        CHECK(f.inbound.node_offsets.empty() && f.inbound.num_entries == 0 && f.inbound.num_groups == 0);
    }

    if (!g.enable_node2vec) {
        CHECK(f.adj_offsets.empty() && g.adj_nnz == 0);
        return;
    }
    const size_t n = static_cast<size_t>(max_id) + 1;
    // std::set gives each node's distinct neighbours in sorted order. Undirected edges add both
    // ways.
    std::vector<std::set<int32_t>> nb(n);
    for (size_t e = 0; e < g.num_edges; ++e) {
        nb[static_cast<size_t>(g.sources[e])].insert(g.targets[e]);
        if (!g.is_directed) nb[static_cast<size_t>(g.targets[e])].insert(g.sources[e]);
    }
    size_t total = 0;
    CHECK(f.adj_offsets.size() == n + 1);
    for (size_t v = 0; v < n; ++v) {
        // adj_offsets must be the running prefix sum of the neighbour counts.
        CHECK(f.adj_offsets[v] == total);
        size_t k = total;
        for (const int32_t x : nb[v]) CHECK(f.adj_neighbors[k++] == x);
        total = k;
    }
    CHECK(f.adj_offsets[n] == total && g.adj_nnz == total);
}

// Rows of one request: lengths, padding, time order, and every hop a stored
// edge in the direction walked; feature rows those of a matching edge.
void check_walks(const strellis::WalkResult& r, const Strellis& engine, const WalkConfig& c, size_t expected_rows,
                 const std::vector<int32_t>* starts) {
    // Every result, empty or not, is as wide as the request's walks.
    const size_t len_max = c.max_walk_len > 0 ? static_cast<size_t>(c.max_walk_len) : 0;
    // A row of len_max nodes has len_max - 1 hop slots, or 0 for non-positive lengths.
    const size_t hops = len_max > 0 ? len_max - 1 : 0;
    const size_t d = engine.feature_dim();
    // Feature rows exist only with a pinned width, stored features and at least one hop slot.
    const bool features = d > 0 && engine.features() != nullptr && hops > 0;
    CHECK(r.has_edge_features == features);
    // A non-positive length or no expected rows gives an empty result that still reports len_max.
    if (c.max_walk_len <= 0 || expected_rows == 0) {
        CHECK(r.num_walks == 0 && r.max_walk_len == len_max && r.nodes.empty() && r.timestamps.empty());
        CHECK(r.walk_lens.empty() && r.edge_features.empty());
        return;
    }
    CHECK(r.num_walks == expected_rows && r.max_walk_len == len_max);
    CHECK(r.nodes.size() == expected_rows * len_max && r.timestamps.size() == r.nodes.size());
    CHECK(r.walk_lens.size() == expected_rows);
    const TemporalGraph& g = engine.graph();
    const bool forward = c.direction == strellis::Forward_In_Time;
    if (features) CHECK(r.edge_features.size() == expected_rows * hops * d);

    // Every stored edge is keyed by (source, target, timestamp). Repeated edges share a key, so
    // one hop can match several edges, and any of their feature rows may fit.
    std::multimap<std::tuple<int32_t, int32_t, int64_t>, size_t> stored;
    for (size_t e = 0; e < g.num_edges; ++e) {
        stored.emplace(std::make_tuple(g.sources[e], g.targets[e], g.timestamps[e]), e);
    }

    for (size_t w = 0; w < expected_rows; ++w) {
        const int32_t* nodes = r.nodes.data() + w * len_max;
        const int64_t* ts = r.timestamps.data() + w * len_max;
        const int64_t len = r.walk_lens[w];
        // Length is 0 or 2..len_max; a lone node is never a walk.
        CHECK(len == 0 || (len >= 2 && static_cast<size_t>(len) <= len_max));
        for (size_t i = static_cast<size_t>(len); i < len_max; ++i) {
            CHECK(nodes[i] == c.padding_value && ts[i] == static_cast<int64_t>(c.padding_value));
        }
        // Rows match their starts only without shuffling and only for non-negative starts.
        if (starts != nullptr && !c.shuffle_walks && len > 0 && (*starts)[w] >= 0) {
            CHECK((forward ? nodes[0] : nodes[len - 1]) == (*starts)[w]);
        }
        if (len > 0) {  // every walk starts at an active node
            const int32_t s = forward ? nodes[0] : nodes[len - 1];
            CHECK(s >= 0 && s <= g.max_node_id && g.active_node_flags[s] == 1);
        }
        if (len > 0) CHECK(ts[forward ? 0 : len - 1] == static_cast<int64_t>(c.padding_value));
        for (int64_t k = 0; k + 1 < len; ++k) {
            // The hop's timestamp sits at the arrival slot: k + 1 forward, k backward, because
            // rows are stored in time order.
            const int64_t t = forward ? ts[k + 1] : ts[k];
            // Consecutive hop timestamps must rise strictly.
            if (k + 2 < len) CHECK(forward ? ts[k + 1] < ts[k + 2] : ts[k] < ts[k + 1]);
            auto range = stored.equal_range(std::make_tuple(nodes[k], nodes[k + 1], t));
            std::vector<size_t> matches;
            for (auto it = range.first; it != range.second; ++it) matches.push_back(it->second);
            // Undirected hops may run against the stored orientation.
            if (!g.is_directed) {
                range = stored.equal_range(std::make_tuple(nodes[k + 1], nodes[k], t));
                for (auto it = range.first; it != range.second; ++it) matches.push_back(it->second);
            }
            CHECK(!matches.empty());
            if (features) {
                const float* row = r.edge_features.data() + (w * hops + static_cast<size_t>(k)) * d;
                bool found = false;
                for (const size_t e : matches) found = found || std::equal(row, row + d, engine.features() + e * d);
                CHECK(found);
            }
        }
        if (features) {
            // Hop slots beyond the walk's end must hold zero-filled feature rows.
            for (size_t k = len > 0 ? static_cast<size_t>(len - 1) : 0; k < hops; ++k) {
                const float* row = r.edge_features.data() + (w * hops + k) * d;
                CHECK(std::all_of(row, row + d, [](float x) { return x == 0.0f; }));
            }
        }
    }
}

// Edge ids of the raw generator name the very edges walked.
void check_raw_edges(const Strellis& engine, const std::vector<int32_t>& starts, const WalkConfig& c) {
    const TemporalGraph& g = engine.graph();
    // Runs the host generator directly on the engine's graph with the same starts and config. Its
    // raw result carries edge ids, which are checked here against the graph.
    const strellis::InternalWalkResult raw = strellis::generate_walks_cpu(g, starts.data(), starts.size(), c);
    if (raw.num_walks == 0) return;
    const bool forward = c.direction == strellis::Forward_In_Time;
    const size_t L = raw.max_walk_len;
    for (size_t w = 0; w < raw.num_walks; ++w) {
        const int64_t len = raw.walk_lens[w];
        for (size_t k = 0; k + 1 < L; ++k) {
            const int64_t e = raw.edge_ids[w * (L - 1) + k];
            // Slots from len - 1 on are -1; for len 0, every slot is.
            if (static_cast<int64_t>(k) + 1 >= len) {
                CHECK(e == -1);
                continue;
            }
            CHECK(e >= 0 && static_cast<size_t>(e) < g.num_edges);
            const int32_t a = raw.nodes[w * L + k];
            const int32_t b = raw.nodes[w * L + k + 1];
            const bool joins = g.is_directed ? (g.sources[e] == a && g.targets[e] == b)
                                             : ((g.sources[e] == a && g.targets[e] == b) ||
                                                (g.sources[e] == b && g.targets[e] == a));
            CHECK(joins);
            // The edge's timestamp sits at the arrival slot: k + 1 forward, k backward.
            CHECK(g.timestamps[e] == raw.timestamps[w * L + (forward ? k + 1 : k)]);
        }
    }
}

// One pick in eight is an int64 limit, its neighbour, -1 or 0; one in eight is any int64; one in
// eight comes from -20..0; the rest come from 0..40. The small ranges give repeated timestamps and
// same-time groups, while the limits exercise the cutoff arithmetic.
int64_t pick_timestamp(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.PickValueInArray({kMin, kMin + 1, kMax - 1, kMax, int64_t{-1}, int64_t{0}});
        case 1: return in.ConsumeIntegral<int64_t>();
        case 2: return in.ConsumeIntegralInRange<int64_t>(-20, 0);
        default: return in.ConsumeIntegralInRange<int64_t>(0, 40);
    }
}

int32_t pick_id(FuzzedDataProvider& in, int32_t range) {
    // One pick in 64 is -1, which the batch must refuse, or 300 or 1000, far past the usual range.
    // The rest fall in 0..range.
    if (in.ConsumeIntegralInRange<int>(0, 63) == 0) return in.PickValueInArray({-1, 300, 1000});
    return in.ConsumeIntegralInRange<int32_t>(0, range);
}

WalkConfig pick_config(FuzzedDataProvider& in) {
    WalkConfig c;
    // Ranges reach -1 and 0 so that refused counts and empty results occur. The picker casts cover
    // values 0..4.
    c.max_walk_len = in.ConsumeIntegralInRange<int32_t>(-1, 12);
    c.num_walks_per_node = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    c.num_walks_total = in.ConsumeIntegralInRange<int32_t>(-1, 20);
    c.direction = in.ConsumeBool() ? strellis::Forward_In_Time : strellis::Backward_In_Time;
    c.walk_bias = static_cast<strellis::PickerType>(in.ConsumeIntegralInRange<int>(0, 4));
    c.start_bias = static_cast<strellis::PickerType>(in.ConsumeIntegralInRange<int>(0, 4));
    c.seed = in.ConsumeIntegral<uint64_t>() | 1;  // 0 would draw from the system's random device
    c.shuffle_walks = in.ConsumeBool();
    // Padding is either -1 or any int32, so it may equal a real id. The checks read walk_lens
    // rather than relying on padding values.
    c.padding_value = in.ConsumeBool() ? -1 : in.ConsumeIntegral<int32_t>();
    return c;
}

void run(FuzzedDataProvider& in) {
    const bool directed = in.ConsumeBool();
    // Capacity -1 or 0 keeps every edge. Capacity 1 keeps timestamps latest - 1 and latest. kMax
    // or 2^62, combined with extreme timestamps, can drive cutoff_value into its clamp. Otherwise
    // the window is 1..60.
    const int64_t capacity =
        in.ConsumeBool() ? in.PickValueInArray({int64_t{-1}, int64_t{0}, int64_t{1}, kMax, int64_t{1} << 62})
                         : in.ConsumeIntegralInRange<int64_t>(1, 60);
    const bool node2vec = in.ConsumeBool();
    // p and q include zero, negatives and extremes; the bound includes zero, a negative value and
    // 1e300.
    const double p = in.PickValueInArray({1.0, 0.5, 4.0, 0.0, -1.0, 1e-300, 1e300});
    const double q = in.PickValueInArray({1.0, 0.25, 2.0, 0.0, -2.0});
    const double bound = in.PickValueInArray({1.0, 0.0, -1.0, 1e-9, 5.0, 1e300});
    const size_t width = in.ConsumeIntegralInRange<size_t>(0, 3);
    const int32_t id_range = in.PickValueInArray({3, 15, 64});

    if (node2vec && (p <= 0.0 || q <= 0.0)) {
        // Node2Vec weighs by 1/p and 1/q: such an engine is refused, one with them is walked.
        bool refused = false;
        try {
            Strellis refused_engine(directed, false, capacity, node2vec, p, q, bound);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK(refused);
    }
    // An invalid p or q is replaced by 1.0 only when Node2Vec is on. Without Node2Vec the raw
    // values are passed and must be accepted, since nothing catches here.
    Strellis engine(directed, false, capacity, node2vec, node2vec && p <= 0.0 ? 1.0 : p,
                    node2vec && q <= 0.0 ? 1.0 : q, bound);
    // Aggregate order: empty window, no latest, no width, no last batch.
    Model m{directed, capacity, {}, false, -1, 0, {}, {}};

    // At most 48 steps, ending early when the input runs out.
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        // Ops 0..4 add a batch, 5..8 request walks and 9 clears.
        const int op = in.ConsumeIntegralInRange<int>(0, 9);
        if (op <= 4) {
            // A batch, possibly with features of another width, an injected
            // allocation failure or a memory limit.
            const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
            // One batch in eight draws a width of 0..3 instead of the run's width, exercising the
            // feature rule.
            const size_t w = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<size_t>(0, 3)
                                                                        : width;
            std::vector<Edge> batch(n);
            std::vector<int32_t> s(n), t(n);
            std::vector<int64_t> ts(n);
            std::vector<float> feats(n * w);
            for (size_t i = 0; i < n; ++i) {
                batch[i] = {pick_id(in, id_range), pick_id(in, id_range), pick_timestamp(in), {}};
                for (size_t k = 0; k < w; ++k) {
                    feats[i * w + k] = static_cast<float>(in.ConsumeIntegralInRange<int>(-1000, 1000)) * 0.5f;
                    batch[i].f.push_back(feats[i * w + k]);
                }
                s[i] = batch[i].s;
                t[i] = batch[i].t;
                ts[i] = batch[i].ts;
            }
            // One batch in four arms host_alloc_countdown with 1..40. One in sixteen sets a
            // machine memory figure of 1..65536 through set_machine_memory_for_testing.
            const long countdown =
                in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<long>(1, 40) : 0;
            const uint64_t memory =
                in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<uint64_t>(1, 1 << 16) : 0;
            strellis::detail::host_alloc_countdown() = countdown;
            strellis::set_machine_memory_for_testing(memory);
            bool refused = false;
            bool out_of_memory = false;
            try {
                engine.add_edges(s.data(), t.data(), ts.data(), n, w > 0 ? feats.data() : nullptr, w);
            } catch (const std::runtime_error&) {
                refused = true;
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
            // Both are reset whatever the outcome, so later walks and checks run without injected
            // failures.
            strellis::detail::host_alloc_countdown() = 0;
            strellis::set_machine_memory_for_testing(0);
            // A runtime_error must match a model refusal, and success must match a model
            // acceptance. bad_alloc may occur only when a failure or limit was injected, and it
            // leaves the model unchanged. So the checks after the step demand that the engine
            // rolled the whole batch back.
            const bool expected = m.accepts(batch, w);
            if (refused) CHECK(!expected);
            if (!refused && !out_of_memory) {
                CHECK(expected);
                m.add(batch, w);
            }
            if (out_of_memory) CHECK(countdown != 0 || memory != 0);
        } else if (op <= 8) {
            const WalkConfig c = pick_config(in);
            const int kind = in.ConsumeIntegralInRange<int>(0, 3);
            // Clamped to 1 only to keep the cast non-negative. Counts below 1 are refused before
            // any row count is used.
            const size_t per_node = static_cast<size_t>(std::max(c.num_walks_per_node, 1));
            strellis::WalkResult r;
            // A walk count below 1 is refused, whatever else the request says.
            if ((kind == 1 || kind == 3) && c.num_walks_per_node < 1) {
                bool refused = false;
                try {
                    if (kind == 1) {
                        engine.get_walks(c);
                    } else {
                        engine.get_walks_for_last_batch(c);
                    }
                } catch (const std::invalid_argument&) {
                    refused = true;
                }
                CHECK(refused);
            } else if (kind == 2 && c.num_walks_total < 1) {
                bool refused = false;
                try {
                    engine.get_walks_global(c);
                } catch (const std::invalid_argument&) {
                    refused = true;
                }
                CHECK(refused);
            } else if (kind == 0) {
                // Up to ten starts. One in ten is -1, -2 or an int32 extreme; the rest come from
                // 0..id_range + 2, active or not.
                std::vector<int32_t> starts(in.ConsumeIntegralInRange<size_t>(0, 10));
                for (int32_t& x : starts) {
                    x = in.ConsumeIntegralInRange<int>(0, 9) == 0
                            ? in.PickValueInArray({-1, -2, std::numeric_limits<int32_t>::max(),
                                                   std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max() - 1})
                            : in.ConsumeIntegralInRange<int32_t>(0, id_range + 2);
                }
                r = engine.get_walks_for_nodes(starts.data(), starts.size(), c);
                check_walks(r, engine, c, starts.size(), &starts);
                check_raw_edges(engine, starts, c);
            } else if (kind == 1) {
                r = engine.get_walks(c);
                // One set of per_node rows for each of the node_count() nodes.
                check_walks(r, engine, c, engine.node_count() * per_node, nullptr);
            } else if (kind == 2) {
                r = engine.get_walks_global(c);
                // A global request gives num_walks_total rows unless the length is non-positive or
                // the store is empty.
                const size_t rows = c.max_walk_len > 0 && engine.edge_count() > 0
                                        ? static_cast<size_t>(c.num_walks_total)
                                        : 0;
                check_walks(r, engine, c, rows, nullptr);
            } else {
                r = engine.get_walks_for_last_batch(c);
                std::set<int32_t> ids;
                // Directed forward walks start from the last batch's sources, backward ones from
                // its targets, and undirected walks from both. The model's ids survive eviction
                // and failed or empty batches, and they are distinct.
                if (directed) {
                    const auto& v = c.direction == strellis::Backward_In_Time ? m.last_targets : m.last_sources;
                    ids.insert(v.begin(), v.end());
                } else {
                    ids.insert(m.last_sources.begin(), m.last_sources.end());
                    ids.insert(m.last_targets.begin(), m.last_targets.end());
                }
                check_walks(r, engine, c, ids.size() * per_node, nullptr);
            }
        } else {
            // The engine and the model are cleared together, so the pinned width and last-batch
            // ids reset on both sides.
            engine.clear();
            m.clear();
        }
        // Runs after every step, walk requests included, so a walk request must leave the store
        // and index unchanged.
        check_store(engine, m);
        check_index(engine.graph());
    }
}

}  // namespace

// Each input drives one fresh engine and model through run. Returning 0 tells libFuzzer the input
// was processed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    run(in);
    return 0;
}
