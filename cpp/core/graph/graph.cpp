#include "core/graph/graph.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/graph/index_update.hpp"
#include "core/sampling/graph_view.hpp"

namespace strellis {

int64_t window_cutoff(int64_t latest, int64_t capacity) noexcept {
    if (latest < std::numeric_limits<int64_t>::min() + capacity) return std::numeric_limits<int64_t>::min();
    return latest - capacity;
}

namespace {

template <typename T>
void copy_n_or_nothing(const T* from, size_t n, T* to) noexcept {
    if (n > 0) std::memcpy(to, from, n * sizeof(T));
}

}  // namespace

void check_node_ids(const int32_t* src, const int32_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char* which = nullptr;
        int32_t id = 0;
        if (src[i] < 0) {
            which = "source";
            id = src[i];
        } else if (dst[i] < 0) {
            which = "target";
            id = dst[i];
        }
        if (which != nullptr) {
            throw std::runtime_error("add_edges: node ids must be non-negative (" + std::string(which) + " " +
                                     std::to_string(id) + " at index " + std::to_string(i) + ")");
        }
    }
}

// Every non-owning member that add_edges may change.
struct TemporalGraph::ViewState {
    const int32_t* sources;
    const int32_t* targets;
    const int64_t* timestamps;
    size_t num_edges;
    const size_t* ts_group_offsets;
    const int64_t* ts_group_timestamps;
    size_t num_ts_groups;
    NodeIndex outbound;
    NodeIndex inbound;
    const int32_t* active_node_flags;
    int32_t max_node_id;
    size_t num_active_nodes;
    const size_t* adj_offsets;
    const int32_t* adj_neighbors;
    size_t adj_nnz;
    int64_t latest_timestamp;
    bool has_timestamp;
};

// The owners are moved in, so the old arrays stay alive (and readable through
// the raw pointers) until the new state is complete or has been rolled back.
template <template <typename> class Buffer>
struct TemporalGraph::Snapshot {
    GraphOwners<Buffer> owners;
    ViewState view;
};

TemporalGraph::TemporalGraph(bool is_directed, bool use_gpu, int64_t max_time_capacity, bool enable_node2vec,
                             double node2vec_p, double node2vec_q, double timescale_bound)
    : is_directed(is_directed),
      use_gpu(use_gpu),
      max_time_capacity(max_time_capacity),
      enable_node2vec(enable_node2vec),
      node2vec_p(node2vec_p),
      node2vec_q(node2vec_q),
      timescale_bound(timescale_bound),
      // Written as "> 0" so that NaN falls back to 1 as well.
      inv_p(node2vec_p > 0 ? 1.0 / node2vec_p : 1.0),
      inv_q(node2vec_q > 0 ? 1.0 / node2vec_q : 1.0) {}

TemporalGraph::~TemporalGraph() { free_all(); }

void TemporalGraph::add_edges(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count) {
    check_node_ids(src, dst, count);
#ifndef STRELLIS_WITH_CUDA
    if (use_gpu && count > 0) {
        throw std::runtime_error("Strellis was built without CUDA support; use_gpu=True is not available");
    }
#endif

    last_sort_order.clear();
    last_evicted_count = 0;
    if (count == 0) return;
    if (count > std::numeric_limits<size_t>::max() - num_edges) throw std::bad_alloc();

#ifdef STRELLIS_WITH_CUDA
    if (use_gpu) {
        add_edges_device(src, dst, ts, count);
        return;
    }
#endif
    add_edges_host(src, dst, ts, count);
}

void TemporalGraph::raise_latest_timestamp(const int64_t* ts, size_t count) noexcept {
    int64_t batch_max = ts[0];
    for (size_t i = 1; i < count; ++i) batch_max = std::max(batch_max, ts[i]);
    latest_timestamp = has_timestamp ? std::max(latest_timestamp, batch_max) : batch_max;
    has_timestamp = true;
}

// Append, stable sort, eviction and the new store in one pass over the kept
// edges: the stored run is sorted already and its prefix up to the batch's
// earliest timestamp keeps its place, so only the batch is sorted and only
// the tail merged; evicted edges are never copied. The records are those of
// sorting the whole concatenation and then dropping the front.
void TemporalGraph::add_edges_host(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count) {
    const size_t old_count = num_edges;
    Snapshot<HostBuffer> snapshot = take_snapshot(h);
    try {
        raise_latest_timestamp(ts, count);

        const IndexBefore before = index_before(*this);
        const size_t n = old_count + count;
        const int64_t* old_ts = timestamps;  // stored arrays, owned by the snapshot now
        const auto key = [old_ts, ts, old_count](size_t pos) {
            return pos < old_count ? old_ts[pos] : ts[pos - old_count];
        };

        // last_sort_order keeps its capacity from batch to batch.
        std::vector<size_t>& order = last_sort_order;
        size_t prefix = n;  // sorted positions below prefix hold the edge of the same number
        if (n >= 2) {
            std::vector<size_t> batch(count);
            for (size_t i = 0; i < count; ++i) batch[i] = old_count + i;
            std::stable_sort(batch.begin(), batch.end(), [ts, old_count](size_t a, size_t b) {
                return ts[a - old_count] < ts[b - old_count];
            });
            prefix = static_cast<size_t>(std::upper_bound(old_ts, old_ts + old_count, key(batch[0])) - old_ts);
            order.reserve(n);
            for (size_t i = 0; i < prefix; ++i) order.push_back(i);
            // Stored edges win ties: merge takes from its first range on equal keys.
            std::vector<size_t> stored_tail(old_count - prefix);
            for (size_t i = prefix; i < old_count; ++i) stored_tail[i - prefix] = i;
            std::merge(stored_tail.begin(), stored_tail.end(), batch.begin(), batch.end(), std::back_inserter(order),
                       [&key](size_t a, size_t b) { return key(a) < key(b); });
        }
        const auto at = [&order](size_t i) { return order.empty() ? i : order[i]; };

        size_t drop = 0;
        if (max_time_capacity > 0) {
            const int64_t cutoff = window_cutoff(latest_timestamp, max_time_capacity);
            size_t lo = 0;
            size_t hi = n;
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (key(at(mid)) < cutoff) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            drop = lo;
        }

        const size_t keep = n - drop;
        EdgeOwners<HostBuffer> kept;
        kept.sources.allocate(keep);
        kept.targets.allocate(keep);
        kept.timestamps.allocate(keep);
        int32_t* new_src = kept.sources.data();
        int32_t* new_dst = kept.targets.data();
        int64_t* new_ts = kept.timestamps.data();
        size_t i = drop;
        if (i < prefix) {  // the untouched stored run: one sequential copy
            const size_t run = std::min(prefix, old_count) - i;
            copy_n_or_nothing(sources + i, run, new_src);
            copy_n_or_nothing(targets + i, run, new_dst);
            copy_n_or_nothing(timestamps + i, run, new_ts);
            i += run;
        }
        for (; i < n; ++i) {
            const size_t from = at(i);
            const bool stored = from < old_count;
            new_src[i - drop] = stored ? sources[from] : src[from - old_count];
            new_dst[i - drop] = stored ? targets[from] : dst[from - old_count];
            new_ts[i - drop] = stored ? timestamps[from] : ts[from - old_count];
        }
        install_edges(h, std::move(kept), keep);
        last_evicted_count = drop;
        // A batch that lands after every stored edge extends the old index.
        const bool appended = old_count > 0 && prefix >= old_count && drop < old_count;
        if (!appended || !update_index_after_append_cpu(*this, before, drop)) rebuild_index_cpu();
    } catch (...) {
        restore_snapshot(h, snapshot);
        throw;
    }
}

#ifdef STRELLIS_WITH_CUDA
void TemporalGraph::add_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count) {
    const size_t old_count = num_edges;
    // Same guarantee as the host: new arrays are allocated before the old ones
    // go, so on any failure the snapshot puts store and index back.
    Snapshot<DeviceBuffer> snapshot = take_snapshot(d);
    try {
        raise_latest_timestamp(ts, count);

        const size_t total = old_count + count;
        DeviceBuffer<int32_t> new_src(total);
        DeviceBuffer<int32_t> new_tgt(total);
        DeviceBuffer<int64_t> new_ts(total);
        if (old_count > 0) {
            new_src.copy_from_device(sources, old_count);
            new_tgt.copy_from_device(targets, old_count);
            new_ts.copy_from_device(timestamps, old_count);
        }
        STRELLIS_CUDA_CHECK(cudaMemcpy(new_src.data() + old_count, src, count * sizeof(int), cudaMemcpyHostToDevice));
        STRELLIS_CUDA_CHECK(cudaMemcpy(new_tgt.data() + old_count, dst, count * sizeof(int), cudaMemcpyHostToDevice));
        STRELLIS_CUDA_CHECK(
            cudaMemcpy(new_ts.data() + old_count, ts, count * sizeof(int64_t), cudaMemcpyHostToDevice));
        install_edges(d, EdgeOwners<DeviceBuffer>{std::move(new_src), std::move(new_tgt), std::move(new_ts)}, total);

        sort_and_merge_edges_gpu(old_count);
        if (max_time_capacity > 0) evict_old_edges_gpu();
        rebuild_index_gpu();
    } catch (...) {
        restore_snapshot(d, snapshot);
        throw;
    }
}
#endif

TemporalGraph::ViewState TemporalGraph::save_view() const noexcept {
    return ViewState{sources,          targets,       timestamps,          num_edges,
                     ts_group_offsets, ts_group_timestamps, num_ts_groups,  outbound,
                     inbound,          active_node_flags,   max_node_id,    num_active_nodes,
                     adj_offsets,      adj_neighbors,       adj_nnz,        latest_timestamp,
                     has_timestamp};
}

void TemporalGraph::restore_view(const ViewState& v) noexcept {
    sources = v.sources;
    targets = v.targets;
    timestamps = v.timestamps;
    num_edges = v.num_edges;
    ts_group_offsets = v.ts_group_offsets;
    ts_group_timestamps = v.ts_group_timestamps;
    num_ts_groups = v.num_ts_groups;
    outbound = v.outbound;
    inbound = v.inbound;
    active_node_flags = v.active_node_flags;
    max_node_id = v.max_node_id;
    num_active_nodes = v.num_active_nodes;
    adj_offsets = v.adj_offsets;
    adj_neighbors = v.adj_neighbors;
    adj_nnz = v.adj_nnz;
    latest_timestamp = v.latest_timestamp;
    has_timestamp = v.has_timestamp;
}

template <template <typename> class Buffer>
TemporalGraph::Snapshot<Buffer> TemporalGraph::take_snapshot(GraphOwners<Buffer>& side) noexcept {
    return Snapshot<Buffer>{std::move(side), save_view()};
}

template <template <typename> class Buffer>
void TemporalGraph::restore_snapshot(GraphOwners<Buffer>& side, Snapshot<Buffer>& s) noexcept {
    // Move assignment frees whatever the failed attempt had installed.
    side = std::move(s.owners);
    restore_view(s.view);
    // The records describe a call that did not happen.
    last_sort_order.clear();
    last_evicted_count = 0;
}

void TemporalGraph::sort_and_merge_edges_cpu(size_t old_count) {
    const size_t n = num_edges;
    if (n < 2 || old_count >= n) return;

    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    const int64_t* t = timestamps;
    const auto earlier = [t](size_t a, size_t b) { return t[a] < t[b]; };

    // The stored run is sorted already: sort only the batch, then merge with
    // stored edges winning ties.
    const auto batch_begin = order.begin() + static_cast<std::ptrdiff_t>(old_count);
    std::stable_sort(batch_begin, order.end(), earlier);
    if (old_count > 0) std::inplace_merge(order.begin(), batch_begin, order.end(), earlier);

    bool identity = true;
    for (size_t i = 0; i < n && identity; ++i) identity = order[i] == i;
    if (!identity) {
        EdgeOwners<HostBuffer> sorted;
        sorted.sources.allocate(n);
        sorted.targets.allocate(n);
        sorted.timestamps.allocate(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t from = order[i];
            sorted.sources.data()[i] = sources[from];
            sorted.targets.data()[i] = targets[from];
            sorted.timestamps.data()[i] = timestamps[from];
        }
        install_edges(h, std::move(sorted), n);
    }
    last_sort_order = std::move(order);
}

void TemporalGraph::evict_old_edges_cpu() {
    if (max_time_capacity <= 0 || num_edges == 0) return;

    const int64_t cutoff = window_cutoff(latest_timestamp, max_time_capacity);
    const size_t drop = static_cast<size_t>(std::lower_bound(timestamps, timestamps + num_edges, cutoff) - timestamps);
    if (drop == 0) return;

    const size_t keep = num_edges - drop;
    EdgeOwners<HostBuffer> kept;
    kept.sources.allocate(keep);
    kept.targets.allocate(keep);
    kept.timestamps.allocate(keep);
    copy_n_or_nothing(sources + drop, keep, kept.sources.data());
    copy_n_or_nothing(targets + drop, keep, kept.targets.data());
    copy_n_or_nothing(timestamps + drop, keep, kept.timestamps.data());
    install_edges(h, std::move(kept), keep);
    last_evicted_count = drop;
}

std::vector<int32_t> TemporalGraph::get_node_ids() const {
    std::vector<int32_t> ids;
    if (max_node_id < 0) return ids;
    const size_t n = static_cast<size_t>(max_node_id) + 1;

    const int32_t* flags = active_node_flags;
#ifdef STRELLIS_WITH_CUDA
    std::vector<int32_t> host_flags;
    if (use_gpu) {
        host_flags.resize(n);
        d.index.active_node_flags.copy_to_host(host_flags.data(), n);
        flags = host_flags.data();
    }
#endif

    ids.reserve(num_active_nodes);
    for (size_t v = 0; v < n; ++v) {
        if (flags[v] != 0) ids.push_back(static_cast<int32_t>(v));
    }
    return ids;
}

void TemporalGraph::free_index() {
    h.index = IndexOwners<HostBuffer>{};
#ifdef STRELLIS_WITH_CUDA
    d.index = IndexOwners<DeviceBuffer>{};
#endif

    ts_group_offsets = nullptr;
    ts_group_timestamps = nullptr;
    num_ts_groups = 0;
    outbound = NodeIndex{};
    inbound = NodeIndex{};
    active_node_flags = nullptr;
    max_node_id = -1;
    num_active_nodes = 0;
    adj_offsets = nullptr;
    adj_neighbors = nullptr;
    adj_nnz = 0;
}

void TemporalGraph::free_all() {
    free_index();
    h.edges = EdgeOwners<HostBuffer>{};
#ifdef STRELLIS_WITH_CUDA
    d.edges = EdgeOwners<DeviceBuffer>{};
#endif
    sources = nullptr;
    targets = nullptr;
    timestamps = nullptr;
    num_edges = 0;
    last_sort_order.clear();
    last_evicted_count = 0;
}

void TemporalGraph::clear() {
    free_all();
    latest_timestamp = -1;
    has_timestamp = false;
}

DeviceGraphView make_graph_view(const TemporalGraph& g) {
    DeviceGraphView v{};
    v.sources = g.sources;
    v.targets = g.targets;
    v.timestamps = g.timestamps;
    v.num_edges = g.num_edges;
    v.ts_group_offsets = g.ts_group_offsets;
    v.ts_group_timestamps = g.ts_group_timestamps;
    v.num_ts_groups = g.num_ts_groups;
    v.out_node_offsets = g.outbound.node_offsets;
    v.out_edge_indices = g.outbound.edge_indices;
    v.out_ts_group_starts = g.outbound.ts_group_starts;
    v.out_node_ts_group_offsets = g.outbound.node_ts_group_offsets;
    v.out_num_entries = g.outbound.num_entries;
    v.out_group_timestamps = g.outbound.group_timestamps;
    v.in_node_offsets = g.inbound.node_offsets;
    v.in_edge_indices = g.inbound.edge_indices;
    v.in_ts_group_starts = g.inbound.ts_group_starts;
    v.in_node_ts_group_offsets = g.inbound.node_ts_group_offsets;
    v.in_num_entries = g.inbound.num_entries;
    v.in_group_timestamps = g.inbound.group_timestamps;
    v.active_node_flags = g.active_node_flags;
    v.max_node_id = g.max_node_id;
    v.adj_offsets = g.adj_offsets;
    v.adj_neighbors = g.adj_neighbors;
    v.adj_nnz = g.adj_nnz;
    v.inv_p = g.inv_p;
    v.inv_q = g.inv_q;
    v.enable_node2vec = g.enable_node2vec;
    v.is_directed = g.is_directed;
    v.timescale_bound = g.timescale_bound;
    return v;
}

}  // namespace strellis
