/*
 * Updates the host temporal index after eviction of the oldest edges and an append of a batch
 * behind the kept ones, reusing the old index instead of rebuilding it. index_before snapshots the
 * old arrays' pointers and counts. update_index_after_append_cpu checks that the snapshot can be
 * extended, then counts per node the entries the evicted front removes and the batch adds. It
 * trims the node range to the highest id still holding an entry, sizes the new arrays, and copies
 * the kept old lists and runs, renumbered by the evicted count, ahead of the batch's entries.
 * Allocation stays on the calling thread; for a directed graph, counting and filling run for both
 * directions on two threads, and the Node2Vec adjacency is rebuilt in full.
 */
#include "core/graph/index_update.hpp"

#include <algorithm>
#include <cstring>

#include "core/host/parallel.hpp"

namespace strellis {

namespace {

// One direction: the old lists lose their evicted front (whole timestamp
// groups, as eviction goes by time) and gain the batch's entries at the back.
// Allocation happens in the calling thread only; count and fill may run on
// two threads at once.
class DirectionUpdate {
public:
    // b is the store and index before the append and old this direction's old lists; g must
    // already hold the new edges, the kept ones at [0, b.num_edges - drop) and the batch after
    // them.
    DirectionUpdate(const TemporalGraph& g, const IndexBefore& b, const NodeIndex& old, bool key_by_target,
                    size_t dropped, size_t m, DirectionOut out)
        : g_(g), b_(b), old_(old), key_by_target_(key_by_target), drop_(dropped), m_(m), out_(out) {}

    void allocate_counts() {
        evicted_.allocate_zeroed(m_);
        batch_offsets_.allocate_zeroed(m_ + 1);
        // Batch size: the new count minus the old edges that survived eviction.
        const size_t batch = g_.num_edges - (b_.num_edges - drop_);
        batch_entries_.allocate(g_.is_directed ? batch : 2 * batch);
        batch_ts_.allocate(g_.is_directed ? batch : 2 * batch);
        cursor_.allocate(m_);
        first_group_.allocate(m_);
    }

    // Entries each node loses and gains; the batch's entries in node order.
    void count() {
        size_t* ev = evicted_.data();
        // Evicted edges are read from the old arrays at [0, drop). Eviction takes the oldest edges
        // and every list ascends in time, so a node loses exactly the first evicted_[v] entries of
        // its old list.
        count_keys(b_.sources, b_.targets, 0, drop_, ev);
        size_t* boff = batch_offsets_.data() + 1;
        const size_t base = b_.num_edges - drop_;
        // Counted one slot up so the prefix sum leaves batch_offsets[v] at node v's first batch
        // entry.
        count_keys(g_.sources, g_.targets, base, g_.num_edges, boff);
        boff = batch_offsets_.data();
        for (size_t v = 1; v <= m_; ++v) boff[v] += boff[v - 1];
        size_t* cur = cursor_.data();
        std::memcpy(cur, boff, m_ * sizeof(size_t));
        size_t* pos = batch_entries_.data();
        int64_t* ts = batch_ts_.data();
        const int32_t* keys = key_by_target_ ? g_.targets : g_.sources;
        for (size_t e = base; e < g_.num_edges; ++e) {
            if (g_.is_directed) {
                const size_t at = cur[keys[e]]++;
                pos[at] = e;
                ts[at] = g_.timestamps[e];
            } else {
                const size_t a = cur[g_.sources[e]]++;
                pos[a] = e;
                ts[a] = g_.timestamps[e];
                const size_t c = cur[g_.targets[e]]++;
                pos[c] = e;
                ts[c] = g_.timestamps[e];
            }
        }
    }

    // True when some old entry survived eviction or the batch added one.
    bool has_entries(size_t v) const { return old_end(v) - old_begin(v) > evicted_.data()[v] || batch_count(v) > 0; }

    void allocate_out(size_t n) {
        n_ = n;
        out_.node_offsets.allocate(n + 1);
        out_.node_ts_group_offsets.allocate(n + 1);
        size_t* off = out_.node_offsets.data();
        size_t* goff = out_.node_ts_group_offsets.data();
        size_t* first = first_group_.data();
        off[0] = 0;
        goff[0] = 0;
        for (size_t v = 0; v < n; ++v) {
            const size_t kept_begin = old_begin(v) + evicted_.data()[v];
            size_t groups = 0;
            bool has_prev = false;
            int64_t prev = 0;
            if (v < old_nodes()) {
                const size_t* gs = old_.ts_group_starts;
                const size_t g0 = old_.node_ts_group_offsets[v];
                const size_t g1 = old_.node_ts_group_offsets[v + 1];
                // Eviction drops whole timestamp runs, so kept_begin is a run start and
                // lower_bound finds that run; if the node lost every entry it lands on g1 and no
                // old run is kept.
                first[v] = static_cast<size_t>(std::lower_bound(gs + g0, gs + g1, kept_begin) - gs);
                groups = g1 - first[v];
                if (groups > 0) {
                    has_prev = true;
                    prev = old_.group_timestamps[g1 - 1];
                }
            }
            const int64_t* ts = batch_ts_.data();
            for (size_t j = batch_offsets_.data()[v]; j < batch_offsets_.data()[v + 1]; ++j) {
                // A batch entry opens a run unless it ties with the previous timestamp, the last
                // kept old run included: kept runs [4,6] and batch [6,6,8] give 3 runs.
                groups += !has_prev || ts[j] != prev;
                has_prev = true;
                prev = ts[j];
            }
            off[v + 1] = off[v] + (old_end(v) - kept_begin) + batch_count(v);
            goff[v + 1] = goff[v] + groups;
        }
        entries_ = off[n];
        groups_ = goff[n];
        out_.edge_indices.allocate(entries_);
        out_.ts_group_starts.allocate(groups_);
        out_.group_timestamps.allocate(groups_);
    }

    void fill() {
        const size_t* off = out_.node_offsets.data();
        const size_t* goff = out_.node_ts_group_offsets.data();
        size_t* indices = out_.edge_indices.data();
        size_t* starts = out_.ts_group_starts.data();
        int64_t* gts = out_.group_timestamps.data();
        const size_t* pos = batch_entries_.data();
        const int64_t* ts = batch_ts_.data();
        for (size_t v = 0; v < n_; ++v) {
            size_t out = off[v];
            size_t slot = goff[v];
            bool has_prev = false;
            int64_t prev = 0;
            if (v < old_nodes()) {
                const size_t kept_begin = old_begin(v) + evicted_.data()[v];
                const size_t end = old_end(v);
                // The store dropped its first drop edges, so every kept position moves down by
                // drop.
                for (size_t p = kept_begin; p < end; ++p) indices[out++] = old_.edge_indices[p] - drop_;
                const size_t g1 = old_.node_ts_group_offsets[v + 1];
                for (size_t k = first_group_.data()[v]; k < g1; ++k) {
                    // Rebases a run start onto the new list: old start 14, kept_begin 12 and
                    // off[v] 30 give 32.
                    starts[slot] = old_.ts_group_starts[k] - kept_begin + off[v];
                    gts[slot++] = old_.group_timestamps[k];
                }
                if (g1 > first_group_.data()[v]) {
                    has_prev = true;
                    prev = old_.group_timestamps[g1 - 1];
                }
            }
            for (size_t j = batch_offsets_.data()[v]; j < batch_offsets_.data()[v + 1]; ++j) {
                if (!has_prev || ts[j] != prev) {
                    starts[slot] = out;
                    gts[slot++] = ts[j];
                }
                has_prev = true;
                prev = ts[j];
                indices[out++] = pos[j];
            }
        }
    }

    void publish() noexcept {
        out_.publish(entries_, groups_);
    }

private:
    size_t old_nodes() const { return static_cast<size_t>(b_.max_node_id) + 1; }
    size_t old_begin(size_t v) const { return v < old_nodes() ? old_.node_offsets[v] : 0; }
    size_t old_end(size_t v) const { return v < old_nodes() ? old_.node_offsets[v + 1] : 0; }
    size_t batch_count(size_t v) const { return batch_offsets_.data()[v + 1] - batch_offsets_.data()[v]; }

    void count_keys(const int32_t* src, const int32_t* dst, size_t from, size_t to, size_t* counts) const {
        if (g_.is_directed) {
            const int32_t* keys = key_by_target_ ? dst : src;
            for (size_t e = from; e < to; ++e) ++counts[keys[e]];
        } else {
            for (size_t e = from; e < to; ++e) {
                ++counts[src[e]];
                ++counts[dst[e]];
            }
        }
    }

    const TemporalGraph& g_;
    const IndexBefore& b_;
    const NodeIndex& old_;
    bool key_by_target_;
    size_t drop_;
    size_t m_;
    DirectionOut out_;
    size_t n_ = 0;
    size_t entries_ = 0;
    size_t groups_ = 0;
    HostBuffer<size_t> evicted_;
    HostBuffer<size_t> batch_offsets_;
    HostBuffer<size_t> batch_entries_;
    HostBuffer<int64_t> batch_ts_;
    HostBuffer<size_t> cursor_;
    HostBuffer<size_t> first_group_;
};

// The global timestamp groups: the old ones past the evicted front, then the batch's.
void update_ts_groups(TemporalGraph& g, const IndexBefore& b, size_t drop) {
    const size_t* old_off = b.ts_group_offsets;
    const size_t m = b.num_ts_groups;
    // First global group at or past the evicted front; drop is a group boundary because eviction
    // goes by timestamp.
    const size_t k0 = static_cast<size_t>(std::lower_bound(old_off, old_off + m, drop) - old_off);
    const size_t base = b.num_edges - drop;
    size_t groups = m - k0;
    bool has_prev = groups > 0;
    int64_t prev = has_prev ? b.ts_group_timestamps[m - 1] : 0;
    for (size_t e = base; e < g.num_edges; ++e) {
        groups += !has_prev || g.timestamps[e] != prev;
        has_prev = true;
        prev = g.timestamps[e];
    }
    g.h.index.ts_group_offsets.allocate(groups + 1);
    g.h.index.ts_group_timestamps.allocate(groups);
    size_t* off = g.h.index.ts_group_offsets.data();
    int64_t* gts = g.h.index.ts_group_timestamps.data();
    size_t slot = 0;
    // Old offsets [0,2,3], timestamps [3,4,9], 5 edges and drop 2 give k0 = 1 and kept starts 0
    // and 1; a batch [9,10] at positions 3 and 4 extends the 9 group and opens one at 4, so
    // offsets become [0,1,4,5].
    for (size_t k = k0; k < m; ++k, ++slot) {
        off[slot] = old_off[k] - drop;
        gts[slot] = b.ts_group_timestamps[k];
    }
    has_prev = slot > 0;
    prev = has_prev ? gts[slot - 1] : 0;
    for (size_t e = base; e < g.num_edges; ++e) {
        if (!has_prev || g.timestamps[e] != prev) {
            off[slot] = e;
            gts[slot++] = g.timestamps[e];
        }
        has_prev = true;
        prev = g.timestamps[e];
    }
    off[groups] = g.num_edges;
    g.ts_group_offsets = off;
    g.ts_group_timestamps = gts;
    g.num_ts_groups = groups;
}

}  // namespace

// Copies pointers and counts only; the arrays must stay alive until update_index_after_append_cpu,
// which reads them after its free_index call, returns.
IndexBefore index_before(const TemporalGraph& g) noexcept {
    IndexBefore b;
    b.sources = g.sources;
    b.targets = g.targets;
    b.timestamps = g.timestamps;
    b.num_edges = g.num_edges;
    b.ts_group_offsets = g.ts_group_offsets;
    b.ts_group_timestamps = g.ts_group_timestamps;
    b.num_ts_groups = g.num_ts_groups;
    b.outbound = g.outbound;
    b.inbound = g.inbound;
    b.max_node_id = g.max_node_id;
    return b;
}

bool update_index_after_append_cpu(TemporalGraph& g, const IndexBefore& b, size_t drop) {
    // Returns false before touching g when no old index exists, eviction emptied the old store,
    // the batch is empty, or a needed group array is missing.
    const bool usable = b.num_edges > 0 && b.max_node_id >= 0 && drop < b.num_edges && g.num_edges > b.num_edges - drop &&
                        b.ts_group_offsets != nullptr && b.outbound.group_timestamps != nullptr &&
                        (!g.is_directed || b.inbound.group_timestamps != nullptr);
    if (!usable) return false;

    int32_t batch_max = -1;
    for (size_t e = b.num_edges - drop; e < g.num_edges; ++e) batch_max = std::max({batch_max, g.sources[e], g.targets[e]});
    // The range covers old and batch ids; it shrinks below if the top nodes lost every entry.
    const size_t m = std::max(static_cast<size_t>(b.max_node_id), static_cast<size_t>(batch_max)) + 1;

    g.free_index();
    DirectionUpdate out(g, b, b.outbound, false, drop, m,
                        {g.h.index.outbound.node_offsets, g.h.index.outbound.edge_indices,
                         g.h.index.outbound.ts_group_starts, g.h.index.outbound.node_ts_group_offsets,
                         g.h.index.outbound.group_timestamps, g.outbound});
    DirectionUpdate in(g, b, b.inbound, true, drop, m,
                       {g.h.index.inbound.node_offsets, g.h.index.inbound.edge_indices,
                        g.h.index.inbound.ts_group_starts, g.h.index.inbound.node_ts_group_offsets,
                        g.h.index.inbound.group_timestamps, g.inbound});
    const bool two = g.is_directed;
    out.allocate_counts();
    if (two) in.allocate_counts();
    // An undirected graph builds only outbound, so in is never allocated or filled.
    run_both([&] { out.count(); }, [&] { if (two) in.count(); });

    // Active nodes: those left with an entry in some direction.
    size_t n = m;
    while (n > 0 && !out.has_entries(n - 1) && !(two && in.has_entries(n - 1))) --n;
    // n is one past the highest id with an entry in some direction; it sizes the flags and
    // per-node arrays and sets max_node_id.
    g.h.index.active_node_flags.allocate_zeroed(n);
    int32_t* flags = g.h.index.active_node_flags.data();
    size_t active = 0;
    for (size_t v = 0; v < n; ++v) {
        flags[v] = out.has_entries(v) || (two && in.has_entries(v)) ? 1 : 0;
        active += static_cast<size_t>(flags[v]);
    }

    out.allocate_out(n);
    if (two) in.allocate_out(n);
    // Allocates the global groups here on the calling thread, before the parallel fills.
    update_ts_groups(g, b, drop);
    run_both([&] { out.fill(); }, [&] { if (two) in.fill(); });
    out.publish();
    if (two) in.publish();
    g.active_node_flags = flags;
    g.max_node_id = static_cast<int32_t>(n) - 1;
    g.num_active_nodes = active;
    // Rebuilt in full from the new edges, after max_node_id is set because it sizes the adjacency.
    if (g.enable_node2vec) g.build_adjacency_csr_cpu();
    return true;
}

}  // namespace strellis
