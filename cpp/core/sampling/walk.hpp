// sampling/: the one definition of the walk math (request record, graph view, pickers,
// hop, walk body, STRELLIS_HD), run by host loops and kernels; includes nothing else of the engine.
//
// The body of one walk, generic over its random source, so the host loop and
// the per-thread kernel run the same logic.
#pragma once

#include <cstdint>

#include "core/sampling/graph_view.hpp"
#include "core/sampling/hd.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/walk_config.hpp"

namespace strellis {

struct WalkParams {
    int32_t max_walk_len;
    bool forward;
    PickerType walk_bias;
    PickerType start_bias;  // TemporalNode2Vec already replaced
    int32_t padding_value;  // node and timestamp slots the walk does not reach
};

/// The start-edge picker: TemporalNode2Vec has no previous node to use.
STRELLIS_HD inline PickerType start_picker(PickerType start_bias) {
    return start_bias == TemporalNode2Vec ? ReservoirExponential : start_bias;
}

template <class T>
STRELLIS_HD inline void reverse_range(T* p, int64_t n) {
    for (int64_t i = 0, j = n - 1; i < j; ++i, --j) {
        const T t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

/// Turns a walk of `len` positions, stored in walking order, into a row that
/// reads forward in time; edge slot h still joins positions h and h + 1.
STRELLIS_HD inline void reverse_walk(int32_t* nodes, int64_t* timestamps, int64_t* edge_ids, int64_t len) {
    if (len < 2) return;
    reverse_range(nodes, len);
    reverse_range(timestamps, len);
    reverse_range(edge_ids, len - 1);
}

/// Writes the part of a row that a walk of `len` positions (0, or 2 and more,
/// already in its final orientation) left alone: padding in the node and
/// timestamp slots from len on, -1 in the edge slots past its last edge.
/// edge_ids may be null (no edge slots kept).
STRELLIS_HD inline void pad_row_tail(int32_t* nodes, int64_t* timestamps, int64_t* edge_ids, int64_t len,
                                     int32_t max_walk_len, int32_t padding_value) {
    // One plain run per array: each loop becomes a vector fill.
    for (int64_t i = len; i < max_walk_len; ++i) nodes[i] = padding_value;
    for (int64_t i = len; i < max_walk_len; ++i) timestamps[i] = padding_value;
    if (edge_ids == nullptr) return;
    for (int64_t i = len > 0 ? len - 1 : 0; i < max_walk_len - 1; ++i) edge_ids[i] = -1;
}

/// Draws the group, edge and orientation draws (always all three, in that
/// order) and chooses the start edge of one start entry.
template <class Rng>
STRELLIS_HD StartEdge draw_start(const DeviceGraphView& g, const IndexView& idx, int32_t start_entry, bool forward,
                                 PickerType start_bias, Rng& rng) {
    const double r_a = rng.next();
    const double r_b = rng.next();
    const double r_c = rng.next();
    return choose_start(g, idx, start_entry, forward, start_bias, r_a, r_b, r_c);
}

/// Writes positions 0 and 1 of a row (and its first edge slot) from a start edge.
STRELLIS_HD inline void write_start(const StartEdge& s, int32_t* nodes, int64_t* timestamps, int64_t* edge_ids) {
    nodes[0] = s.start_node;
    nodes[1] = s.next_node;
    timestamps[1] = s.timestamp;
    edge_ids[0] = s.edge_id;
}

/// Generates one walk and writes its whole row (padding included, nothing
/// needs to be there before); returns its length (0 when it cannot start).
/// `rng.next()` yields one uniform double. Draws: group, edge and orientation
/// draw at the start (always), then a group and an edge draw per hop.
template <class Rng>
STRELLIS_HD int64_t generate_walk(const DeviceGraphView& g, const IndexView& idx, int32_t start_entry,
                                  const WalkParams& p, Rng& rng, int32_t* nodes, int64_t* timestamps,
                                  int64_t* edge_ids) {
    const int32_t len_max = p.max_walk_len;
    if (len_max < 1) return 0;
    const StartEdge s = draw_start(g, idx, start_entry, p.forward, p.start_bias, rng);
    if (s.next_node == -1 || len_max < 2) {
        pad_row_tail(nodes, timestamps, edge_ids, 0, len_max, p.padding_value);
        return 0;
    }

    write_start(s, nodes, timestamps, edge_ids);
    timestamps[0] = p.padding_value;  // the start node's slot has no edge
    // The walk's state lives in registers: the row is only written, never
    // read back, until a backward walk is turned around at the end.
    int32_t prev = s.start_node;
    int32_t cur = s.next_node;
    int64_t cur_ts = s.timestamp;
    int64_t len = 2;
    for (int32_t i = 2; i < len_max; ++i) {
        const double r_group = rng.next();
        const double r_edge = rng.next();
        const HopResult h = do_hop(g, idx, cur, cur_ts, prev, p.forward, p.walk_bias, r_group, r_edge);
        if (h.node == -1) break;
        nodes[i] = h.node;
        timestamps[i] = h.timestamp;
        edge_ids[i - 1] = h.edge_id;
        prev = cur;
        cur = h.node;
        cur_ts = h.timestamp;
        len = i + 1;
    }
    if (!p.forward) reverse_walk(nodes, timestamps, edge_ids, len);  // every row reads forward in time
    pad_row_tail(nodes, timestamps, edge_ids, len, len_max, p.padding_value);
    return len;
}

}  // namespace strellis
