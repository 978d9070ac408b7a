#include "core/graph/graph.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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
    size_t edge_head;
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
    last_sort_prefix = 0;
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

bool TemporalGraph::keeps_stored_positions(const int64_t* ts, size_t count) const noexcept {
    if (num_edges == 0 || use_gpu) return num_edges == 0;
    const int64_t newest = timestamps[num_edges - 1];
    for (size_t i = 0; i < count; ++i) {
        if (ts[i] < newest) return false;
    }
    return true;
}

size_t TemporalGraph::edges_kept_after(const int64_t* ts, size_t count, bool with_stored) const {
    if (count == 0) return with_stored ? num_edges : 0;
    if (max_time_capacity <= 0) return (with_stored ? num_edges : 0) + count;
    const int64_t batch_max = *std::max_element(ts, ts + count);
    const int64_t cutoff =
        window_cutoff(has_timestamp ? std::max(latest_timestamp, batch_max) : batch_max, max_time_capacity);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) kept += ts[i] >= cutoff ? 1 : 0;
    if (num_edges == 0 || !with_stored) return kept;
#ifdef STRELLIS_WITH_CUDA
    if (use_gpu) return kept + num_edges - count_stored_before_gpu(cutoff);
#endif
    return kept + static_cast<size_t>(timestamps + num_edges - std::lower_bound(timestamps, timestamps + num_edges, cutoff));
}

bool TemporalGraph::reaches_behind(const int64_t* ts, size_t count) const noexcept {
    return num_edges > 0 && count > 0 && *std::min_element(ts, ts + count) < latest_timestamp;
}

std::vector<size_t> TemporalGraph::sort_order() const {
    std::vector<size_t> order;
    if (last_sort_prefix == 0 && last_sort_order.empty()) return order;
    order.reserve(last_sort_prefix + last_sort_order.size());
    for (size_t i = 0; i < last_sort_prefix; ++i) order.push_back(i);
    order.insert(order.end(), last_sort_order.begin(), last_sort_order.end());
    return order;
}

// Stable sort of the batch, the window cutoff and the records, computed over
// the stored run and the batch without touching either: the stored run is
// sorted already and its prefix up to the batch's earliest timestamp keeps its
// place, so only the batch is sorted and only the tail merged. A batch that
// keeps every stored edge in place (the streaming case) then updates the host
// store in time proportional to itself and the evicted edges; any other batch
// rebuilds it. Everything that can fail happens before the first change.
void TemporalGraph::add_edges_host(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count) {
    const size_t old_count = num_edges;
    const int64_t* old_ts = timestamps;
    const size_t n = old_count + count;
    int64_t batch_max = ts[0];
    for (size_t i = 1; i < count; ++i) batch_max = std::max(batch_max, ts[i]);
    const int64_t latest = has_timestamp ? std::max(latest_timestamp, batch_max) : batch_max;
    const auto key = [old_ts, ts, old_count](size_t pos) { return pos < old_count ? old_ts[pos] : ts[pos - old_count]; };

    // The batch in time order; the common already-sorted batch skips the sort.
    // Sorted positions below prefix hold the edge of the same number; tail
    // lists the pre-sort numbers of the others. Stored edges win ties. A
    // sorted batch landing after every stored edge (the streaming case, and a
    // load into an empty store) leaves every edge where it is: no lists at all.
    const bool batch_sorted = std::is_sorted(ts, ts + count);
    std::vector<size_t> batch;
    if (!batch_sorted) {
        batch.resize(count);
        for (size_t i = 0; i < count; ++i) batch[i] = old_count + i;
        std::stable_sort(batch.begin(), batch.end(),
                         [ts, old_count](size_t a, size_t b) { return ts[a - old_count] < ts[b - old_count]; });
    }
    const int64_t batch_min = batch_sorted ? ts[0] : ts[batch[0] - old_count];
    size_t prefix = static_cast<size_t>(std::upper_bound(old_ts, old_ts + old_count, batch_min) - old_ts);
    const bool streaming = prefix == old_count;
    const bool identity = streaming && batch_sorted;
    std::vector<size_t> tail;
    if (identity) {
        prefix = n;
    } else if (streaming) {
        tail = std::move(batch);
    } else {
        if (batch_sorted) {
            batch.resize(count);
            for (size_t i = 0; i < count; ++i) batch[i] = old_count + i;
        }
        tail.reserve(n - prefix);
        std::vector<size_t> stored_tail(old_count - prefix);
        for (size_t i = prefix; i < old_count; ++i) stored_tail[i - prefix] = i;
        std::merge(stored_tail.begin(), stored_tail.end(), batch.begin(), batch.end(), std::back_inserter(tail),
                   [&key](size_t a, size_t b) { return key(a) < key(b); });
    }
    const auto at = [&tail, prefix](size_t i) { return i < prefix ? i : tail[i - prefix]; };

    size_t drop = 0;
    if (max_time_capacity > 0) {
        const int64_t cutoff = window_cutoff(latest, max_time_capacity);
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
    const size_t stored_dropped = std::min(drop, old_count);

    // The new store, planned and reserved.
    StreamStore fresh;
    AppendPlan plan;
    std::vector<int32_t> kept_src;
    std::vector<int32_t> kept_dst;
    std::vector<int64_t> kept_ts;
    // A batch reaching into the past takes back the stored tail it reaches
    // (whole timestamp groups: stored edges win ties, so that tail is newer
    // than the batch's oldest edge) and appends it again, merged with the
    // batch, when tail and batch are small beside the stored edges that stay
    // put; else the store is built again.
    const size_t pop = streaming ? 0 : old_count - prefix;
    const bool pops = !streaming && drop < prefix && 4 * (pop + count) <= prefix - drop;
    const bool rebuild = keep > 0 && ((!streaming && !pops) || stored_dropped == old_count);
    if (rebuild) {
        // Every edge the new store keeps, gathered once, with a quarter more
        // room for the batches to come.
        const size_t room = keep + keep / 4;
        EdgeOwners<HostBuffer> kept;
        kept.sources.allocate(room);
        kept.targets.allocate(room);
        kept.timestamps.allocate(room);
        int32_t* new_src = kept.sources.data();
        int32_t* new_dst = kept.targets.data();
        int64_t* new_ts = kept.timestamps.data();
        size_t i = drop;
        if (i < std::min(prefix, old_count)) {  // the untouched stored run: one sequential copy
            const size_t run = std::min(prefix, old_count) - i;
            copy_n_or_nothing(sources + i, run, new_src);
            copy_n_or_nothing(targets + i, run, new_dst);
            copy_n_or_nothing(timestamps + i, run, new_ts);
            i += run;
        }
        if (identity) {  // and the batch behind it, as given
            const size_t from = i - old_count;
            copy_n_or_nothing(src + from, count - from, new_src + (i - drop));
            copy_n_or_nothing(dst + from, count - from, new_dst + (i - drop));
            copy_n_or_nothing(ts + from, count - from, new_ts + (i - drop));
            i = n;
        }
        for (; i < n; ++i) {
            const size_t from = at(i);
            const bool stored = from < old_count;
            new_src[i - drop] = stored ? sources[from] : src[from - old_count];
            new_dst[i - drop] = stored ? targets[from] : dst[from - old_count];
            new_ts[i - drop] = stored ? timestamps[from] : ts[from - old_count];
        }
        fresh.build(std::move(kept.sources), std::move(kept.targets), std::move(kept.timestamps), keep, is_directed,
                    enable_node2vec, max_time_capacity <= 0);
    } else if (keep > 0) {
        const size_t first = std::max(drop, streaming ? old_count : prefix);
        // Planning may move the log's blocks (contents kept): mirror them
        // again whatever happens.
        struct Remirror {
            TemporalGraph& g;
            ~Remirror() { g.mirror_host_store(); }
        } remirror{*this};
        // A window that never evicts only grows: its blocks are sized for that.
        const bool grows_only = max_time_capacity <= 0;
        if (identity) {
            plan = h.plan_append(stored_dropped, 0, src + (first - old_count), dst + (first - old_count),
                                 ts + (first - old_count), n - first, grows_only);
        } else {
            kept_src.resize(n - first);
            kept_dst.resize(n - first);
            kept_ts.resize(n - first);
            for (size_t i = first; i < n; ++i) {
                const size_t from = at(i);
                const bool stored = from < old_count;
                kept_src[i - first] = stored ? sources[from] : src[from - old_count];
                kept_dst[i - first] = stored ? targets[from] : dst[from - old_count];
                kept_ts[i - first] = stored ? timestamps[from] : ts[from - old_count];
            }
            plan = h.plan_append(stored_dropped, pop, kept_src.data(), kept_dst.data(), kept_ts.data(), n - first,
                                 grows_only);
        }
    }
    if (n < 2) {
        tail.clear();
        prefix = 0;
    }

    // Nothing below can fail.
    latest_timestamp = latest;
    has_timestamp = true;
    if (rebuild) {
        h = std::move(fresh);
        ++host_rebuilds;
    } else if (keep == 0) {
        h.release();
    } else {
        h.apply(plan);
    }
    last_sort_prefix = prefix;
    last_sort_order = std::move(tail);
    last_evicted_count = drop;
    mirror_host_store();
    if (fast_sampling) refresh_masses(rebuild || keep == 0 ? nullptr : &plan);
}

// The batch is in: a failure here must not fail it. Without masses the exact
// pickers choose (the same distribution), and the next batch rebuilds them.
void TemporalGraph::refresh_masses(const AppendPlan* plan) noexcept {
    try {
        if (plan == nullptr || h.num_edges() == 0) {
            mass.rebuild(h, timescale_bound);
            return;
        }
        std::vector<int32_t> nodes;
        for (int d = 0; d < 2; ++d) {
            nodes.clear();
            for (const NodeChange& c : plan->dirs[d].nodes) nodes.push_back(c.node);
            mass.refresh(h, d == 1, nodes.data(), nodes.size(), timescale_bound);
        }
    } catch (const std::bad_alloc&) {
        mass.release();
    }
}

void TemporalGraph::mirror_host_store() noexcept {
    sources = h.sources();
    targets = h.targets();
    timestamps = h.timestamps();
    num_edges = h.num_edges();
    active_node_flags = h.active_node_flags();
    max_node_id = h.max_node_id();
    num_active_nodes = h.num_active_nodes();
    num_ts_groups = h.num_ts_groups();
    adj_nnz = h.adj_nnz();
    ts_group_offsets = nullptr;
    ts_group_timestamps = nullptr;
    outbound = NodeIndex{};
    inbound = NodeIndex{};
    adj_offsets = nullptr;
    adj_neighbors = nullptr;
}

#ifdef STRELLIS_WITH_CUDA
void TemporalGraph::add_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count) {
    const size_t old_count = num_edges;
    // The newest stored edge carries latest_timestamp: eviction never takes it.
    const int64_t batch_min = *std::min_element(ts, ts + count);
    if (old_count == 0 || batch_min >= latest_timestamp) {
        append_edges_device(src, dst, ts, count, std::is_sorted(ts, ts + count));
        return;
    }
    merge_edges_device(src, dst, ts, count, batch_min);
}

// A batch older than the newest stored edge: the stored edges up to its
// earliest timestamp keep their positions (ties keep stored edges first), so
// the batch is written behind the store as given and only the stored tail
// after that prefix and the batch are sorted, in place. The tail is copied
// aside first and the old index kept, so that a failure puts both back;
// eviction moves the head.
void TemporalGraph::merge_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count,
                                       int64_t batch_min) {
    const size_t old_count = num_edges;
    const int64_t batch_max = *std::max_element(ts, ts + count);
    const int64_t latest = std::max(latest_timestamp, batch_max);
    const size_t prefix = count_stored_through_gpu(batch_min);
    const size_t tail = old_count - prefix;  // at least the newest stored edge
    const size_t n = old_count + count;
    make_room_device(count);

    const ViewState saved = save_view();
    IndexOwners<DeviceBuffer> old_index = std::move(d.index);
    const size_t head = edge_head_;
    int32_t* to_src = d.edges.sources.data() + head;
    int32_t* to_dst = d.edges.targets.data() + head;
    int64_t* to_ts = d.edges.timestamps.data() + head;
    EdgeOwners<DeviceBuffer> kept;  // the stored tail, as it was
    bool sorting = false;
    std::vector<size_t> order;
    size_t drop = 0;
    try {
        kept.sources = DeviceBuffer<int32_t>(tail);
        kept.targets = DeviceBuffer<int32_t>(tail);
        kept.timestamps = DeviceBuffer<int64_t>(tail);
        kept.sources.copy_from_device(to_src + prefix, tail);
        kept.targets.copy_from_device(to_dst + prefix, tail);
        kept.timestamps.copy_from_device(to_ts + prefix, tail);
        STRELLIS_CUDA_CHECK(device_memcpy(to_src + old_count, src, count * sizeof(int), cudaMemcpyHostToDevice));
        STRELLIS_CUDA_CHECK(device_memcpy(to_dst + old_count, dst, count * sizeof(int), cudaMemcpyHostToDevice));
        STRELLIS_CUDA_CHECK(device_memcpy(to_ts + old_count, ts, count * sizeof(int64_t), cudaMemcpyHostToDevice));
        sorting = true;
        sort_and_merge_edges_gpu(prefix, n, order);
        num_edges = n;
        if (max_time_capacity > 0) drop = count_stored_before_gpu(window_cutoff(latest, max_time_capacity));
        // The newest edge is never evicted, so the store keeps at least it.
        edge_head_ = head + drop;
        sources = d.edges.sources.data() + edge_head_;
        targets = d.edges.targets.data() + edge_head_;
        timestamps = d.edges.timestamps.data() + edge_head_;
        num_edges = n - drop;
        latest_timestamp = latest;
        rebuild_index_gpu();
    } catch (...) {
        if (sorting) {
            // Only a device fault fails these copies, after which nothing of
            // the instance can be read.
            (void)device_memcpy(to_src + prefix, kept.sources.data(), tail * sizeof(int32_t), cudaMemcpyDeviceToDevice);
            (void)device_memcpy(to_dst + prefix, kept.targets.data(), tail * sizeof(int32_t), cudaMemcpyDeviceToDevice);
            (void)device_memcpy(to_ts + prefix, kept.timestamps.data(), tail * sizeof(int64_t),
                                cudaMemcpyDeviceToDevice);
            (void)cudaGetLastError();
        }
        d.index = std::move(old_index);
        restore_view(saved);
        last_sort_order.clear();
        last_sort_prefix = 0;
        last_evicted_count = 0;
        throw;
    }
    // Nothing below can fail.
    last_sort_prefix = prefix;
    last_sort_order = std::move(order);
    last_evicted_count = drop;
}

// Room behind the live edges for `extra` more, without moving any live edge
// relative to the head: the index holds positions relative to `sources`, so it
// stays valid and nothing observable changes. The live run moves to the front
// of its arrays when that frees enough room in a few copies (each copies at
// most `head` edges forward, so never onto its own source), or else into larger
// arrays, and the old ones go back to the device at once: the index build that
// follows needs their bytes, and a store that grew will not ask for them again.
void TemporalGraph::make_room_device(size_t extra) {
    constexpr size_t kMaxCompactionCopies = 8;
    const size_t live = num_edges;
    const size_t head = edge_head_;
    const size_t capacity = d.edges.sources.size();
    if (head + live + extra <= capacity) return;
    if (live + extra <= capacity && head * kMaxCompactionCopies >= live) {
        int32_t* src = d.edges.sources.data();
        int32_t* dst = d.edges.targets.data();
        int64_t* ts = d.edges.timestamps.data();
        // A failed copy here can only be a device fault, after which no call
        // of the instance succeeds: nothing half-moved can be seen.
        for (size_t at = 0; at < live; at += head) {
            const size_t n = std::min(head, live - at);
            STRELLIS_CUDA_CHECK(
                device_memcpy(src + at, src + head + at, n * sizeof(int32_t), cudaMemcpyDeviceToDevice));
            STRELLIS_CUDA_CHECK(
                device_memcpy(dst + at, dst + head + at, n * sizeof(int32_t), cudaMemcpyDeviceToDevice));
            STRELLIS_CUDA_CHECK(device_memcpy(ts + at, ts + head + at, n * sizeof(int64_t), cudaMemcpyDeviceToDevice));
        }
    } else {
        // A quarter more room than asked, for the batches to come.
        const size_t want = live + extra;
        const size_t room = want + want / 4;
        EdgeOwners<DeviceBuffer> grown;
        grown.sources = DeviceBuffer<int32_t>(room);
        grown.targets = DeviceBuffer<int32_t>(room);
        grown.timestamps = DeviceBuffer<int64_t>(room);
        if (live > 0) {
            grown.sources.copy_from_device(sources, live);
            grown.targets.copy_from_device(targets, live);
            grown.timestamps.copy_from_device(timestamps, live);
        }
        d.edges.sources.reset_uncached();
        d.edges.targets.reset_uncached();
        d.edges.timestamps.reset_uncached();
        d.edges = std::move(grown);
    }
    edge_head_ = 0;
    sources = live > 0 ? d.edges.sources.data() : nullptr;
    targets = live > 0 ? d.edges.targets.data() : nullptr;
    timestamps = live > 0 ? d.edges.timestamps.data() : nullptr;
}

// A batch no older than any stored edge: the stored edges keep their positions,
// so the batch is put in time order on the host and written behind them (after
// making room, see make_room_device), and eviction moves the head. Sort records
// as on the host. The old edges stay untouched and the old index alive until
// the new one is complete, so a failure puts both back.
void TemporalGraph::append_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count,
                                        bool batch_sorted) {
    const size_t old_count = num_edges;
    // Pre-sort numbers (old_count + i) of the batch in time order; empty: in order.
    std::vector<size_t> order;
    if (!batch_sorted) {
        order.resize(count);
        for (size_t i = 0; i < count; ++i) order[i] = old_count + i;
        std::stable_sort(order.begin(), order.end(),
                         [ts, old_count](size_t a, size_t b) { return ts[a - old_count] < ts[b - old_count]; });
    }
    const auto batch_at = [&order, old_count](size_t k) { return order.empty() ? k : order[k] - old_count; };
    const int64_t batch_max = ts[batch_at(count - 1)];
    const int64_t latest = has_timestamp ? std::max(latest_timestamp, batch_max) : batch_max;

    size_t drop_stored = 0;
    size_t drop_batch = 0;
    if (max_time_capacity > 0) {
        const int64_t cutoff = window_cutoff(latest, max_time_capacity);
        if (old_count > 0) drop_stored = count_stored_before_gpu(cutoff);
        if (drop_stored == old_count) {
            while (drop_batch < count && ts[batch_at(drop_batch)] < cutoff) ++drop_batch;
        }
    }
    const size_t kept_stored = old_count - drop_stored;
    const size_t kept_batch = count - drop_batch;
    const size_t keep = kept_stored + kept_batch;

    // The kept part of the batch in time order, as it is uploaded.
    std::vector<int32_t> staged_src;
    std::vector<int32_t> staged_dst;
    std::vector<int64_t> staged_ts;
    const int32_t* up_src = src + drop_batch;
    const int32_t* up_dst = dst + drop_batch;
    const int64_t* up_ts = ts + drop_batch;
    if (!order.empty()) {
        staged_src.resize(kept_batch);
        staged_dst.resize(kept_batch);
        staged_ts.resize(kept_batch);
        for (size_t k = 0; k < kept_batch; ++k) {
            const size_t i = batch_at(drop_batch + k);
            staged_src[k] = src[i];
            staged_dst[k] = dst[i];
            staged_ts[k] = ts[i];
        }
        up_src = staged_src.data();
        up_dst = staged_dst.data();
        up_ts = staged_ts.data();
    }

    // A batch that evicts every stored edge goes into arrays of its own size
    // (the old ones stay until it is complete); any other is written behind
    // the live edges.
    const bool fresh = keep > 0 && kept_stored == 0 && old_count > 0 &&
                       edge_head_ + old_count + kept_batch > d.edges.sources.size();
    if (keep > 0 && !fresh) make_room_device(kept_batch);

    const ViewState saved = save_view();
    const size_t head = edge_head_;
    EdgeOwners<DeviceBuffer> other;  // new arrays, then the old ones until the batch is complete
    IndexOwners<DeviceBuffer> old_index = std::move(d.index);
    bool swapped = false;
    try {
        size_t new_head = head + drop_stored;
        size_t at = head + old_count;
        if (fresh) {
            const size_t room = keep + keep / 4;
            other.sources = DeviceBuffer<int32_t>(room);
            other.targets = DeviceBuffer<int32_t>(room);
            other.timestamps = DeviceBuffer<int64_t>(room);
            new_head = 0;
            at = 0;
        }
        if (kept_batch > 0) {
            DeviceBuffer<int32_t>& to_src = fresh ? other.sources : d.edges.sources;
            DeviceBuffer<int32_t>& to_dst = fresh ? other.targets : d.edges.targets;
            DeviceBuffer<int64_t>& to_ts = fresh ? other.timestamps : d.edges.timestamps;
            STRELLIS_CUDA_CHECK(
                device_memcpy(to_src.data() + at, up_src, kept_batch * sizeof(int), cudaMemcpyHostToDevice));
            STRELLIS_CUDA_CHECK(
                device_memcpy(to_dst.data() + at, up_dst, kept_batch * sizeof(int), cudaMemcpyHostToDevice));
            STRELLIS_CUDA_CHECK(
                device_memcpy(to_ts.data() + at, up_ts, kept_batch * sizeof(int64_t), cudaMemcpyHostToDevice));
        }
        if (fresh || keep == 0) {
            std::swap(d.edges, other);
            swapped = true;
        }
        edge_head_ = keep > 0 ? new_head : 0;
        sources = keep > 0 ? d.edges.sources.data() + edge_head_ : nullptr;
        targets = keep > 0 ? d.edges.targets.data() + edge_head_ : nullptr;
        timestamps = keep > 0 ? d.edges.timestamps.data() + edge_head_ : nullptr;
        num_edges = keep;
        latest_timestamp = latest;
        has_timestamp = true;
        rebuild_index_gpu();
    } catch (...) {
        if (swapped) std::swap(d.edges, other);
        d.index = std::move(old_index);
        restore_view(saved);
        last_sort_order.clear();
        last_sort_prefix = 0;
        last_evicted_count = 0;
        throw;
    }
    // Nothing below can fail.
    if (order.empty()) {
        last_sort_prefix = old_count + count;
    } else {
        last_sort_prefix = old_count;
        last_sort_order = std::move(order);
    }
    if (old_count + count < 2) {
        last_sort_order.clear();
        last_sort_prefix = 0;
    }
    last_evicted_count = drop_stored + drop_batch;
}
#endif

TemporalGraph::ViewState TemporalGraph::save_view() const noexcept {
    return ViewState{sources,          targets,       timestamps,          num_edges,
                     ts_group_offsets, ts_group_timestamps, num_ts_groups,  outbound,
                     inbound,          active_node_flags,   max_node_id,    num_active_nodes,
                     adj_offsets,      adj_neighbors,       adj_nnz,        latest_timestamp,
                     has_timestamp,    edge_head_};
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
    edge_head_ = v.edge_head;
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

uint64_t TemporalGraph::device_bytes() const noexcept {
    uint64_t bytes = 0;
#ifdef STRELLIS_WITH_CUDA
    const auto add = [&bytes](const auto& buffer) {
        bytes += buffer.size() * sizeof(*buffer.data());
    };
    add(d.edges.sources);
    add(d.edges.targets);
    add(d.edges.timestamps);
    const IndexOwners<DeviceBuffer>& ix = d.index;
    add(ix.ts_group_offsets);
    add(ix.ts_group_timestamps);
    for (const NodeIndexOwners<DeviceBuffer>* dir : {&ix.outbound, &ix.inbound}) {
        add(dir->node_offsets);
        add(dir->edge_indices);
        add(dir->ts_group_starts);
        add(dir->node_ts_group_offsets);
        add(dir->group_timestamps);
    }
    add(ix.active_node_flags);
    add(ix.adj_offsets);
    add(ix.adj_neighbors);
    for (const DeviceBuffer<double>* m :
         {&ix.out_mass_fwd, &ix.out_mass_bwd, &ix.in_mass_bwd, &ix.global_mass_fwd, &ix.global_mass_bwd}) {
        add(*m);
    }
#endif
    return bytes;
}

// A host graph's index lives with its edges in `h`, which free_all releases.
void TemporalGraph::free_index() {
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
    h.release();
    mass.release();
#ifdef STRELLIS_WITH_CUDA
    d.edges = EdgeOwners<DeviceBuffer>{};
#endif
    edge_head_ = 0;
    sources = nullptr;
    targets = nullptr;
    timestamps = nullptr;
    num_edges = 0;
    last_sort_order.clear();
    last_sort_prefix = 0;
    last_evicted_count = 0;
}

void TemporalGraph::clear() {
    free_all();
    latest_timestamp = -1;
    has_timestamp = false;
}

DeviceGraphView make_graph_view(const TemporalGraph& g) {
    DeviceGraphView v{};
    v.inv_p = g.inv_p;
    v.inv_q = g.inv_q;
    v.enable_node2vec = g.enable_node2vec;
    v.is_directed = g.is_directed;
    v.timescale_bound = g.timescale_bound;
    if (!g.use_gpu) {
        g.h.fill_view(v);
        if (g.fast_sampling) g.mass.fill_view(v);
        return v;
    }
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
#ifdef STRELLIS_WITH_CUDA
    if (g.fast_sampling) {
        v.out_mass_fwd = g.d.index.out_mass_fwd.data();
        v.out_mass_bwd = g.d.index.out_mass_bwd.data();
        v.in_mass_bwd = g.d.index.in_mass_bwd.data();
        v.global_mass_fwd = g.d.index.global_mass_fwd.data();
        v.global_mass_bwd = g.d.index.global_mass_bwd.data();
    }
#endif
    return v;
}

}  // namespace strellis
