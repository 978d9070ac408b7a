// One time-respecting step of a walk, and the choice of a walk's start edge.
// Shared by the host walk loop and the GPU kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sampling/graph_view.hpp"
#include "core/sampling/hd.hpp"
#include "core/sampling/log_mass.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/walk_config.hpp"

namespace strellis {

/// Next node, edge timestamp and edge position; all -1 for a dead end.
struct HopResult {
    int32_t node;
    int64_t timestamp;
    int64_t edge_id;
};

STRELLIS_HD inline HopResult dead_end() { return {-1, -1, -1}; }

/// One node's whole group table (groups 0 .. size - 1, ascending in time),
/// read from the index in global memory.
struct IndexGroupTable {
    Positions ts_group_starts;  // the node's first group entry
    Positions edge_indices;
    const int64_t* timestamps;
    const int64_t* group_stamps;  // the node's first group timestamp, when the index keeps them; else null
    size_t size;
    size_t node_end;  // end of the node's entries

    STRELLIS_HD size_t start(size_t j) const { return ts_group_starts[j]; }
    STRELLIS_HD int64_t timestamp(size_t j) const {
        return group_stamps != nullptr ? group_stamps[j] : timestamps[edge_indices[ts_group_starts[j]]];
    }
    STRELLIS_HD const int64_t* contiguous_stamps() const { return group_stamps; }
};

/// The same table copied into a block's shared memory: group starts and
/// group timestamps side by side. The pointer types are those through which
/// the copy is reached (plain pointers, or the device's shared-memory pointers).
template <class StartPtr, class StampPtr>
struct GroupTableCopy {
    StartPtr starts;
    StampPtr stamps;
    size_t size;
    size_t node_end;

    STRELLIS_HD size_t start(size_t j) const { return starts[j]; }
    STRELLIS_HD int64_t timestamp(size_t j) const { return stamps[j]; }
    STRELLIS_HD StampPtr contiguous_stamps() const { return stamps; }
};
using CachedGroupTable = GroupTableCopy<const size_t*, const int64_t*>;

/// Candidate groups first .. first + count() - 1 of one node's group table.
template <class Table>
struct NodeGroups {
    Table table;
    size_t first;
    int32_t n;

    STRELLIS_HD int32_t count() const { return n; }
    STRELLIS_HD size_t start(int32_t g) const { return table.start(first + g); }
    STRELLIS_HD size_t end(int32_t g) const {
        const size_t j = first + g + 1;
        return j < table.size ? table.start(j) : table.node_end;
    }
    STRELLIS_HD int64_t timestamp(int32_t g) const { return table.timestamp(first + g); }
};

/// Candidate groups first .. first + count() - 1 of the whole edge store.
struct GlobalGroups {
    Positions offsets;
    const int64_t* timestamps;
    size_t num_groups;
    size_t end_slot;  // one past the newest edge's slot
    int32_t n;

    STRELLIS_HD int32_t count() const { return n; }
    STRELLIS_HD size_t start(int32_t g) const { return offsets[g]; }
    STRELLIS_HD size_t end(int32_t g) const {
        return static_cast<size_t>(g) + 1 < num_groups ? offsets[g + 1] : end_slot;
    }
    STRELLIS_HD int64_t timestamp(int32_t g) const { return timestamps[offsets[g]]; }
};

STRELLIS_HD inline int32_t clamp_count(size_t n) {
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

/// Where a node's groups sit in the index; size 0 for an invalid or inactive
/// node and for one without groups.
struct NodeSlot {
    size_t first_group;
    size_t size;
    size_t node_end;
};

STRELLIS_HD inline NodeSlot find_node(const DeviceGraphView& g, const IndexView& idx, int32_t node) {
    if (node < 0 || node > g.max_node_id || g.active_node_flags == nullptr || g.active_node_flags[node] == 0) {
        return {0, 0, 0};
    }
    if (idx.spans != nullptr) {
        const NodeSpan& s = idx.spans[node];
        if (s.group_begin >= s.group_end) return {0, 0, 0};
        return {s.group_begin, s.group_end - s.group_begin, s.entry_end};
    }
    const size_t gs = idx.node_ts_group_offsets[node];
    const size_t ge = idx.node_ts_group_offsets[static_cast<size_t>(node) + 1];
    if (gs >= ge) return {0, 0, 0};
    return {gs, ge - gs, idx.node_offsets[static_cast<size_t>(node) + 1]};
}

STRELLIS_HD inline IndexGroupTable index_table(const DeviceGraphView& g, const IndexView& idx, const NodeSlot& s) {
    return {idx.ts_group_starts + s.first_group, idx.edge_indices, g.timestamps,
            idx.group_timestamps != nullptr ? idx.group_timestamps + s.first_group : nullptr, s.size, s.node_end};
}

/// Half-open range [lo, hi) of table groups.
struct GroupRange {
    size_t lo;
    size_t hi;
};

/// The search of count_not_after as a cursor that reads one probe per step,
/// so that a loop can interleave the searches of several walks. Ptr is the
/// pointer type through which the array is reached.
template <class Ptr>
struct NotAfterSearch {
    Ptr a;
    Ptr base;
    size_t n;
    int64_t t;

    STRELLIS_HD bool done() const { return n <= 1; }
    /// What the next step reads.
    STRELLIS_HD Ptr probe() const { return base + (n / 2 - 1); }
    STRELLIS_HD void step() {
        const size_t half = n / 2;
        base = base[half - 1] <= t ? base + half : base;
        n -= half;
    }
    STRELLIS_HD size_t result() const { return n == 0 ? 0 : static_cast<size_t>(base - a) + (*base <= t ? 1 : 0); }
};

/// Number of leading entries of the ascending array `a` that are <= t,
/// without data-dependent branches.
template <class Ptr>
STRELLIS_HD size_t count_not_after(Ptr a, size_t n, int64_t t) {
    NotAfterSearch<Ptr> s{a, a, n, t};
    while (!s.done()) s.step();
    return s.result();
}

/// The search that splits a node's n > 0 contiguous group timestamps for a
/// time filter. Forward, the groups <= timestamp come first; backward, those
/// < timestamp, that is <= timestamp - 1, of which there are none at INT64_MIN.
template <class Ptr>
STRELLIS_HD NotAfterSearch<Ptr> time_filter_search(Ptr stamps, size_t n, int64_t timestamp, bool forward) {
    if (forward) return {stamps, stamps, n, timestamp};
    if (timestamp == INT64_MIN) return {stamps, stamps, 0, 0};
    return {stamps, stamps, n, timestamp - 1};
}

/// The groups on the walk's side of the first `split` groups of `size`: the
/// rest forward, those groups backward. Empty: [0, 0).
STRELLIS_HD inline GroupRange groups_past_split(size_t split, size_t size, bool forward) {
    const GroupRange r = forward ? GroupRange{split, size} : GroupRange{0, split};
    return r.lo < r.hi ? r : GroupRange{0, 0};
}

/// Groups strictly later (forward) or strictly earlier (backward) than
/// `timestamp`, by binary search over the table. Empty: [0, 0).
template <class Table>
STRELLIS_HD GroupRange eligible_groups(const Table& t, int64_t timestamp, bool forward) {
    const auto stamps = t.contiguous_stamps();
    if (stamps != nullptr && t.size > 0) {
        auto s = time_filter_search(stamps, t.size, timestamp, forward);
        while (!s.done()) s.step();
        return groups_past_split(s.result(), t.size, forward);
    }
    size_t lo = 0;
    size_t hi = t.size;
    while (lo < hi) {  // forward: first group later than timestamp; backward: first not earlier
        const size_t mid = lo + (hi - lo) / 2;
        const int64_t ts = t.timestamp(mid);
        const bool before = forward ? ts <= timestamp : ts < timestamp;
        if (before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return groups_past_split(lo, t.size, forward);
}

/// Candidate groups c of table t (count() 0 when c is empty).
template <class Table>
STRELLIS_HD NodeGroups<Table> groups_in_range(const Table& t, const GroupRange& c) {
    if (c.lo >= c.hi) return {t, 0, 0};
    return {t, c.lo, clamp_count(c.hi - c.lo)};
}

/// The picker a hop really uses: TemporalNode2Vec needs the neighbour sets.
STRELLIS_HD inline PickerType resolve_picker(const DeviceGraphView& g, PickerType picker) {
    return picker == TemporalNode2Vec && !g.enable_node2vec ? ReservoirExponential : picker;
}

/// Pickers that choose among n candidate groups from n and the draw alone, without reading them.
STRELLIS_HD inline bool picks_by_rank(PickerType picker) {
    return picker == Uniform || picker == Linear || picker == ExponentialIndex;
}

/// The candidate groups of a hop (strictly later or earlier than `timestamp`)
/// or of a start (every group); count() 0 when there is none.
template <class Table>
STRELLIS_HD NodeGroups<Table> candidate_groups(const Table& t, int64_t timestamp, bool time_filter, bool forward) {
    if (t.size == 0) return {t, 0, 0};
    return groups_in_range(t, time_filter ? eligible_groups(t, timestamp, forward) : GroupRange{0, t.size});
}

/// Entry position of the edge drawn from candidate group k, or -1 when the
/// group does not lie inside the index.
template <class Groups>
STRELLIS_HD int64_t entry_in_group(const Groups& groups, int32_t k, double r_edge, size_t num_entries) {
    const size_t start = groups.start(k);
    const size_t end = groups.end(k);
    if (!group_in_bounds(start, end, num_entries)) return -1;
    return static_cast<int64_t>(pick_edge_in_group(start, end, r_edge));
}

/// The hop along the entry at position `pos` of the node's list.
STRELLIS_HD inline HopResult hop_along_entry(const DeviceGraphView& g, const IndexView& idx, int32_t node,
                                             int64_t pos, bool forward) {
    const size_t edge = idx.edge_indices[pos];
    return {far_endpoint(g, edge, node, forward), g.timestamps[edge], static_cast<int64_t>(edge - g.first_slot)};
}

/// Where a node's cumulative log-masses begin, or null when the engine keeps
/// none for it (then the exact pickers choose, with the same distribution).
STRELLIS_HD inline const double* node_log_mass(const IndexView& idx, int32_t node) {
    if (idx.log_mass == nullptr || node < 0) return nullptr;
    if (idx.mass_begin != nullptr) {
        const size_t b = idx.mass_begin[node];
        return b == kNoMass ? nullptr : idx.log_mass + b;
    }
    if (idx.node_ts_group_offsets == nullptr) return nullptr;
    return idx.log_mass + idx.node_ts_group_offsets[node];
}

/// The time-weighted group choice from a node's masses, by inverse CDF over
/// the candidates: a candidate index, or -1.
template <class Table>
STRELLIS_HD int32_t group_by_log_mass(const NodeGroups<Table>& groups, const double* mass, size_t table_size,
                                      bool forward, double r_group) {
    const size_t lo = groups.first;
    const size_t hi = groups.first + static_cast<size_t>(groups.n);
    // The masses are cumulative from the node's light end: the candidates
    // must reach its heavy end, as a hop's always do.
    if (groups.n <= 0 || (forward ? hi != table_size : lo != 0)) return -1;
    const int64_t g = pick_by_log_mass(mass, lo, hi, r_group, forward);
    return g < 0 ? -1 : static_cast<int32_t>(static_cast<size_t>(g) - lo);
}

/// The time-weighted choice from a node's masses: a group as above, then an
/// edge of it uniformly. Returns an entry position, or -1.
template <class Table>
STRELLIS_HD int64_t entry_by_log_mass(const NodeGroups<Table>& groups, const double* mass, size_t table_size,
                                      bool forward, double r_group, double r_edge, size_t num_entries) {
    const int32_t k = group_by_log_mass(groups, mass, table_size, forward, r_group);
    return k < 0 ? -1 : entry_in_group(groups, k, r_edge, num_entries);
}

/// Temporal Node2Vec by rejection: an edge proposed with its temporal weight
/// (entry_by_log_mass) is accepted with its Node2Vec factor over the largest
/// factor, so an accepted edge has exactly node2vec_pick's probability, after
/// at most max/min factor tries on average. After kNode2VecMaxTries the exact
/// scan decides, with fresh draws, which keeps the distribution and bounds
/// the work. Every draw beyond the hop's two comes from a DrawStream keyed by
/// them. Returns an entry position, or -1.
template <class Table>
STRELLIS_HD int64_t node2vec_by_rejection(const DeviceGraphView& g, const IndexView& idx, const Table& t,
                                          const NodeGroups<Table>& groups, const double* mass, int32_t node,
                                          int32_t prev, bool forward, double r_group, double r_edge) {
    const double f_max = fmax(fmax(g.inv_p, 1.0), g.inv_q);
    const double lo_factor = fmin(1.0, g.inv_q);
    const double hi_factor = fmax(1.0, g.inv_q);
    DrawStream s = DrawStream::from_draws(r_group, r_edge);
    // Proposals are drawn kProposalBatch at a time and their edges prefetched
    // together, so that their reads overlap; they are judged in order, so the
    // choice is that of proposing one at a time.
    for (int tries = 0; tries < kNode2VecMaxTries; tries += kProposalBatch) {
        int64_t pos[kProposalBatch];
        double bar[kProposalBatch];
        for (int j = 0; j < kProposalBatch; ++j) {
            const double u_group = s.next();
            const double u_edge = s.next();
            bar[j] = s.next() * f_max;
            pos[j] = entry_by_log_mass(groups, mass, t.size, forward, u_group, u_edge, idx.num_entries);
            if (pos[j] >= 0) prefetch_hint(idx.edge_indices.address(static_cast<size_t>(pos[j])));
        }
        for (int j = 0; j < kProposalBatch; ++j) {
            if (pos[j] < 0) continue;
            const size_t edge = idx.edge_indices[pos[j]];
            if (!g.is_directed || !forward) prefetch_hint(g.sources + edge);
            if (!g.is_directed || forward) prefetch_hint(g.targets + edge);
        }
        for (int j = 0; j < kProposalBatch; ++j) {
            if (pos[j] < 0) return -1;
            // The neighbour search only when the draw falls between the
            // factors a non-return edge can have (1 and 1/q).
            const int32_t x = far_endpoint(g, idx.edge_indices[pos[j]], node, forward);
            const double b = bar[j];
            if (x == prev ? b < g.inv_p : (b < lo_factor || (b < hi_factor && b < node2vec_factor(g, prev, x)))) {
                return pos[j];
            }
        }
    }
    // Measured from the nearest candidate instead of the node's far end, the
    // weights lose a common factor and stay finite where exp would overflow.
    const double scale = temporal_scale(t.timestamp(0), t.timestamp(t.size - 1), g.timescale_bound);
    const int64_t nearest = groups.timestamp(forward ? 0 : groups.n - 1);
    const double u_group = s.next();
    const double u_edge = s.next();
    return node2vec_pick(groups, u_group, u_edge, forward, nearest, scale, node, prev, g, idx, forward);
}

/// Shared body of a hop and of a start from a node, over the node's group
/// table wherever it is kept. Only a start takes every group of the node; a
/// hop always filters strictly by time, whatever the timestamp's value.
/// Loops that overlap the memory reads of several walks run the same steps
/// one at a time: candidate_groups, the pick, entry_in_group, hop_along_entry.
template <class Table>
STRELLIS_HD HopResult hop_over_table(const DeviceGraphView& g, const IndexView& idx, int32_t node, const Table& t,
                                     int64_t timestamp, bool time_filter, int32_t prev_node, bool forward,
                                     PickerType picker, double r_group, double r_edge) {
    const NodeGroups<Table> groups = candidate_groups(t, timestamp, time_filter, forward);
    if (groups.n <= 0) return dead_end();
    picker = resolve_picker(g, picker);

    int64_t pos = -1;
    const double* mass = picks_by_rank(picker) ? nullptr : node_log_mass(idx, node);
    if (mass != nullptr && (picker == ReservoirExponential || picker == TemporalNode2Vec)) {
        pos = picker == TemporalNode2Vec && prev_node != -1
                  ? node2vec_by_rejection(g, idx, t, groups, mass, node, prev_node, forward, r_group, r_edge)
                  : entry_by_log_mass(groups, mass, t.size, forward, r_group, r_edge, idx.num_entries);
    } else if (picks_by_rank(picker)) {
        const int32_t k = pick_group_index(picker, groups.n, r_group, forward);
        if (k < 0) return dead_end();
        pos = entry_in_group(groups, k, r_edge, idx.num_entries);
    } else if (picker == ReservoirExponential || picker == TemporalNode2Vec) {
        const int64_t first_ts = t.timestamp(0);
        const int64_t last_ts = t.timestamp(t.size - 1);
        const int64_t reference = forward ? last_ts : first_ts;
        const double scale = temporal_scale(first_ts, last_ts, g.timescale_bound);
        if (picker == TemporalNode2Vec && prev_node != -1) {
            pos = node2vec_pick(groups, r_group, r_edge, forward, reference, scale, node, prev_node, g, idx,
                                forward);
        } else {
            const int32_t k = reservoir_pick(groups, r_group, forward, reference, scale);
            if (k < 0) return dead_end();
            pos = entry_in_group(groups, k, r_edge, idx.num_entries);
        }
    }
    if (pos < 0) return dead_end();
    return hop_along_entry(g, idx, node, pos, forward);
}

STRELLIS_HD inline HopResult hop_impl(const DeviceGraphView& g, const IndexView& idx, int32_t node,
                                      int64_t timestamp, bool time_filter, int32_t prev_node, bool forward,
                                      PickerType picker, double r_group, double r_edge) {
    const NodeSlot s = find_node(g, idx, node);
    return hop_over_table(g, idx, node, index_table(g, idx, s), timestamp, time_filter, prev_node, forward, picker,
                          r_group, r_edge);
}

/// A hop from `node`, reached at `timestamp`: only edges strictly later
/// (forward) or strictly earlier (backward) qualify. prev_node -1: none.
STRELLIS_HD inline HopResult do_hop(const DeviceGraphView& g, const IndexView& idx, int32_t node,
                                    int64_t timestamp, int32_t prev_node, bool forward, PickerType picker,
                                    double r_group, double r_edge) {
    return hop_impl(g, idx, node, timestamp, true, prev_node, forward, picker, r_group, r_edge);
}

/// A walk's start edge from `node` over its group table: every group is a
/// candidate and there is no previous node.
template <class Table>
STRELLIS_HD HopResult pick_start_over_table(const DeviceGraphView& g, const IndexView& idx, int32_t node,
                                            const Table& t, bool forward, PickerType picker, double r_group,
                                            double r_edge) {
    return hop_over_table(g, idx, node, t, 0, false, -1, forward, picker, r_group, r_edge);
}

/// A walk's start edge from `node`: every group of the node is a candidate.
STRELLIS_HD inline HopResult pick_start_from_node(const DeviceGraphView& g, const IndexView& idx, int32_t node,
                                                  bool forward, PickerType picker, double r_group,
                                                  double r_edge) {
    return pick_start_over_table(g, idx, node, index_table(g, idx, find_node(g, idx, node)), forward, picker,
                                 r_group, r_edge);
}

/// A start edge and the first two nodes of a walk.
struct StartEdge {
    int32_t start_node;
    int32_t next_node;
    int64_t timestamp;
    int64_t edge_id;
};

/// The start of a walk for one start entry: a node id, or -1 for an edge
/// sampled from the whole graph. next_node -1 when the walk cannot start.
/// `picker` must already have TemporalNode2Vec replaced.
STRELLIS_HD inline StartEdge choose_start(const DeviceGraphView& g, const IndexView& idx, int32_t entry,
                                          bool forward, PickerType picker, double r_a, double r_b, double r_c) {
    const StartEdge none{entry, -1, -1, -1};
    if (entry >= 0) {
        const HopResult h = pick_start_from_node(g, idx, entry, forward, picker, r_a, r_b);
        return {entry, h.node, h.timestamp, h.edge_id};
    }
    if (entry != -1 || g.num_ts_groups == 0 || g.num_edges == 0) return none;

    const size_t end_slot = g.first_slot + g.num_edges;
    const GlobalGroups groups{g.ts_group_offsets, g.timestamps, g.num_ts_groups, end_slot,
                              clamp_count(g.num_ts_groups)};
    int32_t k;
    if (picker == Uniform || picker == Linear || picker == ExponentialIndex) {
        k = pick_group_index(picker, groups.n, r_a, forward);
    } else if (picker == ReservoirExponential && (forward ? g.global_mass_fwd : g.global_mass_bwd) != nullptr) {
        const int64_t p = pick_by_log_mass(forward ? g.global_mass_fwd : g.global_mass_bwd, 0,
                                           static_cast<size_t>(groups.n), r_a, forward);
        k = p < 0 ? -1 : static_cast<int32_t>(p);
    } else if (picker == ReservoirExponential) {
        const int64_t first_ts = g.timestamps[g.first_slot];
        const int64_t last_ts = g.timestamps[end_slot - 1];
        k = reservoir_pick(groups, r_a, forward, forward ? last_ts : first_ts,
                           temporal_scale(first_ts, last_ts, g.timescale_bound));
    } else {
        return none;
    }
    if (k < 0) return none;
    const size_t start = groups.start(k);
    const size_t end = groups.end(k);
    if (end <= start || end > end_slot) return none;
    const size_t edge = pick_edge_in_group(start, end, r_b);
    const int32_t u = g.sources[edge];
    const int32_t v = g.targets[edge];
    const bool u_first = g.is_directed ? forward : !(r_c < 0.5);
    return {u_first ? u : v, u_first ? v : u, g.timestamps[edge], static_cast<int64_t>(edge - g.first_slot)};
}

}  // namespace strellis
