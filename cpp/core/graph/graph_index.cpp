// Host build of the temporal index. Every pass is linear in edges plus the id
// range, except the per-node neighbour sort of the Node2Vec adjacency; the
// two directions of a directed graph are built on two threads.
#include <algorithm>
#include <cstring>

#include "core/graph/direction_out.hpp"
#include "core/graph/graph.hpp"
#include "core/host/parallel.hpp"

namespace strellis {

namespace {

// One direction's build. Allocation happens in the calling thread only
// (allocate_*), the fills may run on two threads at once.
class DirectionBuild {
public:
    // Builds one direction of the node index into the owners and mirrors named by out.
    // key_by_target picks targets over sources as the key for a directed graph; an undirected
    // graph keys every edge by both endpoints. The steps must run in order, each using sizes the
    // one before computed.
    DirectionBuild(const TemporalGraph& g, bool key_by_target, DirectionOut out)
        : g_(g), key_by_target_(key_by_target), out_(out) {}

    void allocate_entries() {
        // Sized from max_node_id, so populate_active_nodes_cpu must have run first. An undirected
        // self-loop appears twice in its node's list, inside one run.
        n_ = static_cast<size_t>(g_.max_node_id) + 1;
        entries_ = g_.is_directed ? g_.num_edges : 2 * g_.num_edges;
        out_.node_offsets.allocate_zeroed(n_ + 1);
        out_.edge_indices.allocate(entries_);
        out_.node_ts_group_offsets.allocate_zeroed(n_ + 1);
        sorted_ts_.allocate(entries_);
        cursor_.allocate(n_);
    }

    // Counting sort of edge positions by node (source, target, or both
    // endpoints when undirected), carrying each entry's timestamp along so
    // that the runs of equal timestamp are then found by sequential reads.
    void sort_entries() {
        const size_t m = g_.num_edges;
        const int32_t* src = g_.sources;
        const int32_t* dst = g_.targets;
        const int32_t* keys = key_by_target_ ? dst : src;
        const int64_t* ts = g_.timestamps;
        size_t* offsets = out_.node_offsets.data();
        if (g_.is_directed) {
            // Counts go to offsets[key + 1], so the prefix sum leaves offsets[v] at the start of
            // node v's range: counts 2, 0 and 3 on nodes 0 to 2 turn [0,2,0,3] into [0,2,2,5].
            for (size_t e = 0; e < m; ++e) ++offsets[static_cast<size_t>(keys[e]) + 1];
        } else {
            for (size_t e = 0; e < m; ++e) {
                ++offsets[static_cast<size_t>(src[e]) + 1];
                ++offsets[static_cast<size_t>(dst[e]) + 1];
            }
        }
        for (size_t v = 1; v <= n_; ++v) offsets[v] += offsets[v - 1];

        size_t* cur = cursor_.data();
        size_t* indices = out_.edge_indices.data();
        int64_t* sts = sorted_ts_.data();
        // The cursor is a copy, so offsets keeps each node's range start for the run pass below.
        std::memcpy(cur, offsets, n_ * sizeof(size_t));
        // Position order in, position order out: each node's list comes out ascending.
        if (g_.is_directed) {
            for (size_t e = 0; e < m; ++e) {
                const size_t at = cur[keys[e]]++;
                indices[at] = e;
                sts[at] = ts[e];
            }
        } else {
            for (size_t e = 0; e < m; ++e) {
                const size_t a = cur[src[e]]++;
                indices[a] = e;
                sts[a] = ts[e];
                const size_t b = cur[dst[e]]++;
                indices[b] = e;
                sts[b] = ts[e];
            }
        }

        size_t* run_offsets = out_.node_ts_group_offsets.data();
        for (size_t v = 0; v < n_; ++v) {
            const size_t begin = offsets[v];
            const size_t end = offsets[v + 1];
            size_t runs = begin < end ? 1 : 0;
            // Edges are stored in time order and each list ascends in position, so equal
            // timestamps are adjacent: sorted timestamps [5,5,7,7,7] give two runs.
            for (size_t j = begin + 1; j < end; ++j) runs += sts[j] != sts[j - 1];
            run_offsets[v + 1] = run_offsets[v] + runs;
        }
        // Total run count, which sizes allocate_groups; node_ts_group_offsets already holds each
        // node's first run slot.
        groups_ = run_offsets[n_];
    }

    void allocate_groups() {
        out_.ts_group_starts.allocate(groups_);
        out_.group_timestamps.allocate(groups_);
    }

    void fill_groups() {
        const size_t* offsets = out_.node_offsets.data();
        const size_t* run_offsets = out_.node_ts_group_offsets.data();
        const int64_t* sts = sorted_ts_.data();
        size_t* starts = out_.ts_group_starts.data();
        int64_t* gts = out_.group_timestamps.data();
        for (size_t v = 0; v < n_; ++v) {
            const size_t begin = offsets[v];
            const size_t end = offsets[v + 1];
            if (begin == end) continue;
            size_t slot = run_offsets[v];
            // A run's start is an index into edge_indices, not an edge position; its timestamp is
            // stored beside it so a search reads one array.
            starts[slot] = begin;
            gts[slot++] = sts[begin];
            for (size_t j = begin + 1; j < end; ++j) {
                if (sts[j] != sts[j - 1]) {
                    starts[slot] = j;
                    gts[slot++] = sts[j];
                }
            }
        }
    }

    // Installs the mirrors and returns the scratch memory.
    void publish() noexcept {
        out_.publish(entries_, groups_);
        sorted_ts_.reset();
        cursor_.reset();
    }

private:
    const TemporalGraph& g_;
    bool key_by_target_;
    DirectionOut out_;
    size_t n_ = 0;
    size_t entries_ = 0;
    size_t groups_ = 0;
    HostBuffer<int64_t> sorted_ts_;
    HostBuffer<size_t> cursor_;
};

}  // namespace

void TemporalGraph::rebuild_index_cpu() {
    // The old index is released first, and with no edges nothing more is built. Active nodes come
    // before the other steps because they size their arrays from max_node_id.
    free_index();
    if (num_edges == 0) return;
    populate_active_nodes_cpu();
    build_ts_groups_cpu();
    build_node_index_cpu();
    if (enable_node2vec) build_adjacency_csr_cpu();
}

void TemporalGraph::populate_active_nodes_cpu() {
    if (num_edges == 0) {
        max_node_id = -1;
        num_active_nodes = 0;
        return;
    }
    int32_t max_id = -1;
    // Every per-node array is sized max_node_id + 1, so unused ids below the largest still take a
    // zeroed slot each.
    for (size_t e = 0; e < num_edges; ++e) max_id = std::max({max_id, sources[e], targets[e]});
    max_node_id = max_id;
    // Reached only when every id is negative; no flags are allocated then.
    if (max_id < 0) {
        num_active_nodes = 0;
        return;
    }

    const size_t n = static_cast<size_t>(max_id) + 1;
    h.index.active_node_flags.allocate_zeroed(n);
    active_node_flags = h.index.active_node_flags.data();
    int32_t* flags = h.index.active_node_flags.data();
    for (size_t e = 0; e < num_edges; ++e) {
        flags[sources[e]] = 1;
        flags[targets[e]] = 1;
    }
    size_t active = 0;
    for (size_t v = 0; v < n; ++v) active += static_cast<size_t>(flags[v]);
    num_active_nodes = active;
}

void TemporalGraph::build_ts_groups_cpu() {
    if (num_edges == 0) {
        num_ts_groups = 0;
        return;
    }
    size_t groups = 1;
    // Global runs over the time-sorted store: timestamps [3,3,4,9,9] give 3 groups, offsets
    // [0,2,3,5] and timestamps [3,4,9], the last offset being the num_edges sentinel.
    for (size_t i = 1; i < num_edges; ++i) groups += timestamps[i] != timestamps[i - 1];

    h.index.ts_group_offsets.allocate(groups + 1);
    h.index.ts_group_timestamps.allocate(groups);
    ts_group_offsets = h.index.ts_group_offsets.data();
    ts_group_timestamps = h.index.ts_group_timestamps.data();
    num_ts_groups = groups;

    size_t* offsets = h.index.ts_group_offsets.data();
    int64_t* group_ts = h.index.ts_group_timestamps.data();
    offsets[0] = 0;
    group_ts[0] = timestamps[0];
    size_t g = 0;
    for (size_t i = 1; i < num_edges; ++i) {
        if (timestamps[i] != timestamps[i - 1]) {
            ++g;
            offsets[g] = i;
            group_ts[g] = timestamps[i];
        }
    }
    offsets[groups] = num_edges;
}

void TemporalGraph::build_node_index_cpu() {
    if (max_node_id < 0) return;
    DirectionBuild out(*this, false,
                       {h.index.outbound.node_offsets, h.index.outbound.edge_indices, h.index.outbound.ts_group_starts,
                        h.index.outbound.node_ts_group_offsets, h.index.outbound.group_timestamps, outbound});
    // An undirected graph keys both endpoints into outbound alone; inbound is not built.
    if (!is_directed) {
        out.allocate_entries();
        out.sort_entries();
        out.allocate_groups();
        out.fill_groups();
        out.publish();
        return;
    }
    // The two directions share nothing but the edge arrays they read.
    DirectionBuild in(*this, true,
                      {h.index.inbound.node_offsets, h.index.inbound.edge_indices, h.index.inbound.ts_group_starts,
                       h.index.inbound.node_ts_group_offsets, h.index.inbound.group_timestamps, inbound});
    out.allocate_entries();
    in.allocate_entries();
    // Both sorts must finish before allocate_groups, which needs groups_; the allocations between
    // the two parallel phases stay on this thread.
    run_both([&] { out.sort_entries(); }, [&] { in.sort_entries(); });
    out.allocate_groups();
    in.allocate_groups();
    run_both([&] { out.fill_groups(); }, [&] { in.fill_groups(); });
    out.publish();
    in.publish();
}

void TemporalGraph::build_adjacency_csr_cpu() {
    // A directed graph lists only out-neighbours here; an undirected one lists each edge under
    // both endpoints.
    if (max_node_id < 0) return;
    const size_t n = static_cast<size_t>(max_node_id) + 1;

    // Counting sort of (owner, neighbour) pairs by owner into one shared array,
    // then each owner's range is sorted and deduplicated in place.
    HostBuffer<size_t> bounds;
    bounds.allocate_zeroed(n + 1);
    size_t* b = bounds.data();
    for (size_t e = 0; e < num_edges; ++e) {
        ++b[static_cast<size_t>(sources[e]) + 1];
        if (!is_directed) ++b[static_cast<size_t>(targets[e]) + 1];
    }
    for (size_t v = 1; v <= n; ++v) b[v] += b[v - 1];

    HostBuffer<int32_t> pairs;
    // b[n] counts every pair with repeats, so this scratch can exceed the final neighbour set.
    pairs.allocate(b[n]);
    int32_t* nb = pairs.data();
    {
        HostBuffer<size_t> cursor;
        cursor.allocate(n);
        size_t* cur = cursor.data();
        std::memcpy(cur, b, n * sizeof(size_t));
        for (size_t e = 0; e < num_edges; ++e) {
            nb[cur[sources[e]]++] = targets[e];
            if (!is_directed) nb[cur[targets[e]]++] = sources[e];
        }
    }

    h.index.adj_offsets.allocate(n + 1);
    size_t* offsets = h.index.adj_offsets.data();
    size_t written = 0;
    for (size_t v = 0; v < n; ++v) {
        int32_t* first = nb + b[v];
        int32_t* last = nb + b[v + 1];
        // Sort then unique keeps each neighbour once: [5,3,5] becomes [3,5], k = 2.
        std::sort(first, last);
        last = std::unique(first, last);
        // Compact towards the front; the write position never passes the read position.
        offsets[v] = written;
        const size_t k = static_cast<size_t>(last - first);
        // memmove because the compacted range can overlap its source; written never exceeds b[v],
        // as no earlier range grew.
        if (k > 0 && nb + written != first) std::memmove(nb + written, first, k * sizeof(int32_t));
        written += k;
    }
    offsets[n] = written;

    // Copied into an exact-sized array, so the scratch is released when pairs goes out of scope.
    h.index.adj_neighbors.allocate(written);
    if (written > 0) std::memcpy(h.index.adj_neighbors.data(), nb, written * sizeof(int32_t));
    adj_offsets = h.index.adj_offsets.data();
    adj_neighbors = h.index.adj_neighbors.data();
    adj_nnz = written;
}

}  // namespace strellis
