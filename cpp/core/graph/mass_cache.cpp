#include "core/graph/mass_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/sampling/hop.hpp"
#include "core/sampling/log_mass.hpp"

namespace strellis {

namespace {

// Node v's whole group table in one direction of the store; size 0 when it has none.
NodeGroups<IndexGroupTable> store_groups(const DirectionStore& d, int32_t v) {
    const NodeSpan& s = d.spans.data()[v];
    if (s.group_begin >= s.group_end) return {IndexGroupTable{nullptr, nullptr, nullptr, nullptr, 0, 0}, 0, 0};
    const size_t n = s.group_end - s.group_begin;
    const IndexGroupTable t{d.group_starts.data() + s.group_begin, d.entries.data(), nullptr,
                            d.group_stamps.data() + s.group_begin, n, s.entry_end};
    return {t, 0, clamp_count(n)};
}

// Masses of one candidate set in one preference, weighted as reservoir_pick
// weighs them: reference at the preferred end's far side, scale from the span.
template <class Groups>
void fill_set(const Groups& groups, int64_t first_ts, int64_t last_ts, bool forward, double timescale_bound,
              double* out) {
    fill_log_mass(groups, forward, forward ? last_ts : first_ts, temporal_scale(first_ts, last_ts, timescale_bound),
                  out);
}

}  // namespace

void MassCache::release() noexcept {
    out_ = Side();
    in_ = Side();
    built_ = false;
    const std::lock_guard<std::mutex> lock(global_mutex_);
    global_fwd_ = std::vector<double>();
    global_bwd_ = std::vector<double>();
    global_fwd_valid_ = global_bwd_valid_ = false;
}

void MassCache::set_up(const StreamStore& h) {
    const size_t nodes = static_cast<size_t>(h.max_node_id() + 1);
    for (Side* s : {&out_, &in_}) {
        s->begin.resize(std::max(s->begin.size(), nodes), kNoMass);
        s->room.resize(std::max(s->room.size(), nodes), 0);
    }
    out_.has_fwd = true;
    out_.has_bwd = !h.directed();
    in_.has_fwd = false;
    in_.has_bwd = h.directed();
}

void MassCache::rebuild(const StreamStore& h, double timescale_bound) {
    release();
    if (h.num_edges() == 0) return;
    try {
        set_up(h);
        for (bool inbound : {false, true}) {
            Side& s = inbound ? in_ : out_;
            if (!s.has_fwd && !s.has_bwd) continue;
            const DirectionStore& d = h.direction(inbound);
            // Exact room: the total is known, and a batch moves a grown node to the end.
            size_t total = 0;
            for (int32_t v = 0; v <= h.max_node_id(); ++v) {
                const NodeSpan& sp = d.spans.data()[v];
                if (sp.group_end > sp.group_begin) total += sp.group_end - sp.group_begin;
            }
            if (s.has_fwd) s.fwd.resize(total);
            if (s.has_bwd) s.bwd.resize(total);
            for (int32_t v = 0; v <= h.max_node_id(); ++v) refresh_node(h, inbound, v, timescale_bound);
        }
        built_ = true;
    } catch (const std::bad_alloc&) {
        release();
        throw;
    }
}

void MassCache::refresh(const StreamStore& h, bool inbound, const int32_t* nodes, size_t count,
                        double timescale_bound) {
    if (!built_) {
        rebuild(h, timescale_bound);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(global_mutex_);
        global_fwd_valid_ = global_bwd_valid_ = false;
    }
    if (h.num_edges() == 0) {
        release();
        return;
    }
    try {
        set_up(h);
        for (size_t i = 0; i < count; ++i) refresh_node(h, inbound, nodes[i], timescale_bound);
    } catch (const std::bad_alloc&) {
        release();
        throw;
    }
}

void MassCache::refresh_node(const StreamStore& h, bool inbound, int32_t v, double timescale_bound) {
    Side& s = inbound ? in_ : out_;
    if (!s.has_fwd && !s.has_bwd) return;
    if (v < 0 || static_cast<size_t>(v) >= s.begin.size()) return;
    const size_t node = static_cast<size_t>(v);
    // A node above the largest active id has lost every entry (the id range
    // shrinks with it); it may come back later, so its masses go now.
    const NodeGroups<IndexGroupTable> groups =
        v <= h.max_node_id() ? store_groups(h.direction(inbound), v) : NodeGroups<IndexGroupTable>{};
    const size_t n = groups.table.size;
    if (n == 0) {
        if (s.begin[node] != kNoMass) s.garbage += s.room[node];
        s.begin[node] = kNoMass;
        s.room[node] = 0;
        return;
    }
    if (s.begin[node] == kNoMass || s.room[node] < n) {
        // A new block at the end of the arena, with room for the node to grow.
        if (s.begin[node] != kNoMass) s.garbage += s.room[node];
        // A rebuild sizes the arena exactly; later a node that grew is likely to grow again.
        const size_t room = built_ ? n + n / 2 : n;
        const size_t arena = s.has_fwd ? s.fwd.size() : s.bwd.size();
        if (s.used + room > arena) {
            if (s.garbage > arena / 2) compact(s);
            const size_t need = s.used + room;
            const size_t grown = std::max(need, arena + arena / 2);
            if (s.has_fwd) s.fwd.resize(grown);
            if (s.has_bwd) s.bwd.resize(grown);
        }
        s.begin[node] = s.used;
        s.room[node] = room;
        s.used += room;
    }
    const int64_t first_ts = groups.timestamp(0);
    const int64_t last_ts = groups.timestamp(groups.n - 1);
    if (s.has_fwd) fill_set(groups, first_ts, last_ts, true, timescale_bound, s.fwd.data() + s.begin[node]);
    if (s.has_bwd) fill_set(groups, first_ts, last_ts, false, timescale_bound, s.bwd.data() + s.begin[node]);
}

// Slides the live blocks down in position order; no allocation beyond an order of the nodes.
void MassCache::compact(Side& s) {
    std::vector<size_t> order;
    order.reserve(s.begin.size());
    for (size_t v = 0; v < s.begin.size(); ++v) {
        if (s.begin[v] != kNoMass) order.push_back(v);
    }
    std::sort(order.begin(), order.end(), [&s](size_t a, size_t b) { return s.begin[a] < s.begin[b]; });
    size_t at = 0;
    for (size_t v : order) {
        if (s.begin[v] != at) {
            if (s.has_fwd) std::memmove(s.fwd.data() + at, s.fwd.data() + s.begin[v], s.room[v] * sizeof(double));
            if (s.has_bwd) std::memmove(s.bwd.data() + at, s.bwd.data() + s.begin[v], s.room[v] * sizeof(double));
            s.begin[v] = at;
        }
        at += s.room[v];
    }
    s.used = at;
    s.garbage = 0;
}

void MassCache::fill_view(DeviceGraphView& v) const noexcept {
    v.out_mass_fwd = v.out_mass_bwd = v.in_mass_bwd = nullptr;
    v.out_mass_begin = v.in_mass_begin = nullptr;
    if (!built_) return;
    v.out_mass_begin = out_.begin.data();
    v.out_mass_fwd = out_.has_fwd ? out_.fwd.data() : nullptr;
    v.out_mass_bwd = out_.has_bwd ? out_.bwd.data() : nullptr;
    v.in_mass_begin = in_.has_bwd ? in_.begin.data() : nullptr;
    v.in_mass_bwd = in_.has_bwd ? in_.bwd.data() : nullptr;
}

const double* MassCache::global_mass(const StreamStore& h, bool forward, double timescale_bound) const {
    const size_t m = h.num_ts_groups();
    const size_t e = h.num_edges();
    if (!built_ || m == 0 || e == 0) return nullptr;
    const std::lock_guard<std::mutex> lock(global_mutex_);
    std::vector<double>& out = forward ? global_fwd_ : global_bwd_;
    bool& valid = forward ? global_fwd_valid_ : global_bwd_valid_;
    if (valid) return out.data();
    out.resize(m);
    // The global groups as choose_start reads them: starts at store
    // positions, the last one ending at the newest edge.
    struct Ring {
        const StreamStore& h;
        size_t m;
        size_t e;
        int32_t count() const { return clamp_count(m); }
        size_t start(int32_t g) const { return h.ts_group_position(static_cast<size_t>(g)); }
        size_t end(int32_t g) const {
            return static_cast<size_t>(g) + 1 < m ? h.ts_group_position(static_cast<size_t>(g) + 1) : e;
        }
        int64_t timestamp(int32_t g) const { return h.ts_group_timestamp(static_cast<size_t>(g)); }
    } ring{h, m, e};
    fill_set(ring, h.timestamps()[0], h.timestamps()[e - 1], forward, timescale_bound, out.data());
    valid = true;
    return out.data();
}

size_t MassCache::bytes() const noexcept {
    size_t b = 0;
    for (const Side* s : {&out_, &in_}) {
        b += (s->begin.capacity() + s->room.capacity()) * sizeof(size_t) +
             (s->fwd.capacity() + s->bwd.capacity()) * sizeof(double);
    }
    return b + (global_fwd_.capacity() + global_bwd_.capacity()) * sizeof(double);
}

}  // namespace strellis
