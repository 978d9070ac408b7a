// Plain, trivially copyable view of a TemporalGraph's arrays: what the walk
// samplers read, on the host loop and inside kernels alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sampling/hd.hpp"

namespace strellis {

class TemporalGraph;

/// Where one node's lists sit in a direction's arenas (the host's streaming
/// layout): groups [group_begin, group_end), entries [entry_begin, entry_end),
/// and the blocks around them, which only the store's maintenance reads.
/// Positions are 32-bit: the store refuses to grow an arena past
/// kMaxArenaPositions, so a record is half a cache line.
struct NodeSpan {
    uint32_t group_begin;
    uint32_t group_end;
    uint32_t entry_begin;
    uint32_t entry_end;
    uint32_t entry_cap_begin;
    uint32_t entry_cap_end;
    uint32_t group_cap_begin;
    uint32_t group_cap_end;
};

/// Largest size of a streaming store's entry or group arena (positions and
/// block bounds of a NodeSpan must fit).
constexpr size_t kMaxArenaPositions = UINT32_MAX;

/// An index array of positions (entries' edge slots, groups' first
/// entries): 64-bit in the flat layout, 32-bit in the host's streaming
/// arenas, whose positions and slots stay below kMaxArenaPositions, so that
/// they take half the bytes. Reads as a plain array of either. The width
/// rides in the address's low bit (32-bit elements are 4-aligned), so the
/// type is one word, as the pointer it replaces. Device indexes are always
/// flat (make_graph_view fills a device view from 64-bit arrays only), so
/// device code reads 64-bit elements without testing the width, and kernels
/// keep the registers a plain pointer takes.
struct Positions {
    uintptr_t bits = 0;

    Positions() = default;
    STRELLIS_HD Positions(const size_t* p)  // NOLINT(google-explicit-constructor)
        : bits(reinterpret_cast<uintptr_t>(p)) {}
    STRELLIS_HD Positions(const uint32_t* p)  // NOLINT(google-explicit-constructor)
        : bits(p == nullptr ? 0 : reinterpret_cast<uintptr_t>(p) | 1) {}
    STRELLIS_HD Positions(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

#if defined(__CUDA_ARCH__)
    STRELLIS_HD bool narrow() const { return false; }
#else
    STRELLIS_HD bool narrow() const { return (bits & 1) != 0; }
#endif
    STRELLIS_HD size_t operator[](size_t i) const {
        if (narrow()) return reinterpret_cast<const uint32_t*>(bits & ~uintptr_t{1})[i];
        return reinterpret_cast<const size_t*>(bits)[i];
    }
    STRELLIS_HD Positions operator+(size_t i) const {
        Positions q;
        q.bits = bits + i * (narrow() ? sizeof(uint32_t) : sizeof(size_t));
        return q;
    }
    /// Where element i lies, for prefetching.
    STRELLIS_HD const void* address(size_t i) const {
        return reinterpret_cast<const void*>((*this + i).bits & ~uintptr_t{1});
    }
};

/// One node's neighbour run [begin, end) in the adjacency arena.
struct NeighbourSpan {
    size_t begin;
    size_t end;
};

/// Non-owning copies of the graph's pointers and scalars; valid while the graph is unchanged.
/// Edges are read at slots: store position p sits at slot first_slot + p, and
/// every index array holds slots. The flat layout has first_slot 0 and null spans.
struct DeviceGraphView {
    const int32_t* sources;
    const int32_t* targets;
    const int64_t* timestamps;
    size_t num_edges;
    Positions ts_group_offsets;  // num_ts_groups starts (a flat build adds the end)
    const int64_t* ts_group_timestamps;
    size_t num_ts_groups;
    const size_t* out_node_offsets;
    Positions out_edge_indices;
    Positions out_ts_group_starts;
    const size_t* out_node_ts_group_offsets;
    size_t out_num_entries;
    const size_t* in_node_offsets;
    Positions in_edge_indices;
    Positions in_ts_group_starts;
    const size_t* in_node_ts_group_offsets;
    size_t in_num_entries;
    const int64_t* out_group_timestamps;  // derived, may be null
    const int64_t* in_group_timestamps;   // derived, may be null
    // Host streaming layout: per-node spans instead of neighbouring offsets
    // (the arenas stand in for edge_indices, ts_group_starts and group_timestamps).
    const NodeSpan* out_spans;
    const NodeSpan* in_spans;
    const NeighbourSpan* adj_spans;  // instead of adj_offsets
    size_t first_slot;
    const int32_t* active_node_flags;
    int32_t max_node_id;
    const size_t* adj_offsets;
    const int32_t* adj_neighbors;
    size_t adj_nnz;
    double inv_p;
    double inv_q;
    bool enable_node2vec;
    bool is_directed;
    double timescale_bound;
    // Cumulative log-masses of the group weights (log_mass.hpp), only when
    // the engine samples time-weighted choices from them; else null. Per
    // direction the array a walk direction reads: outbound forward, outbound
    // backward (undirected graphs) and inbound (backward). Entries follow the
    // flat groups (parallel to ts_group_starts) unless *_mass_begin gives
    // each node's first entry (kNoMass: none; the exact pickers serve it).
    const double* out_mass_fwd;
    const double* out_mass_bwd;
    const double* in_mass_bwd;
    const size_t* out_mass_begin;
    const size_t* in_mass_begin;
    const double* global_mass_fwd;  // over the global groups, forward and backward
    const double* global_mass_bwd;
};

/// A node without cumulative masses.
constexpr size_t kNoMass = ~size_t{0};

/// The per-direction index arrays a walk reads.
struct IndexView {
    const size_t* node_offsets;
    Positions edge_indices;
    Positions ts_group_starts;
    const size_t* node_ts_group_offsets;
    size_t num_entries;               // bound of the entry positions
    const int64_t* group_timestamps;  // timestamp of every group, or null
    const NodeSpan* spans;            // per-node spans, or null for the flat offsets
    const double* log_mass;           // cumulative log-masses for this walk direction, or null
    const size_t* mass_begin;         // per node, where its masses begin; null: flat
};

/// outbound for forward walks and every walk on an undirected graph; inbound otherwise.
STRELLIS_HD inline IndexView walk_index(const DeviceGraphView& g, bool forward) {
    if (forward || !g.is_directed) {
        return {g.out_node_offsets, g.out_edge_indices, g.out_ts_group_starts, g.out_node_ts_group_offsets,
                g.out_num_entries, g.out_group_timestamps, g.out_spans,
                forward ? g.out_mass_fwd : g.out_mass_bwd, g.out_mass_begin};
    }
    return {g.in_node_offsets, g.in_edge_indices, g.in_ts_group_starts, g.in_node_ts_group_offsets,
            g.in_num_entries, g.in_group_timestamps, g.in_spans, g.in_mass_bwd, g.in_mass_begin};
}

/// Copies the graph's current pointers and scalars.
DeviceGraphView make_graph_view(const TemporalGraph& graph);

}  // namespace strellis
