#include "core/strellis.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/gpu/gpu_walks.hpp"
#include "core/host/host_walks.hpp"
#include "core/limits.hpp"

namespace strellis {

namespace {

// The distinct ids of a batch, ascending (ids are non-negative, max_id the
// largest). A large batch over a compact id range marks its ids in a bitmap
// and reads them back in order, one pass each instead of a sort; a small one
// is sorted.
std::vector<int32_t> distinct_sorted(const int32_t* ids, size_t n, int32_t max_id) {
    const size_t range = max_id < 0 ? 0 : static_cast<size_t>(max_id) + 1;
    if (n < 4096 || range / 64 > n) {
        std::vector<int32_t> out(ids, ids + n);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    std::vector<uint64_t> seen((range + 63) / 64, 0);
    for (size_t i = 0; i < n; ++i) {
        const auto id = static_cast<uint32_t>(ids[i]);
        seen[id >> 6] |= uint64_t{1} << (id & 63);
    }
    size_t count = 0;
    for (const uint64_t w : seen) count += static_cast<size_t>(__builtin_popcountll(w));
    std::vector<int32_t> out;
    out.reserve(count);
    for (size_t k = 0; k < seen.size(); ++k) {
        for (uint64_t w = seen[k]; w != 0; w &= w - 1) {
            out.push_back(static_cast<int32_t>(k * 64 + static_cast<size_t>(__builtin_ctzll(w))));
        }
    }
    return out;
}

}  // namespace

void check_walk_request(WalkRequestKind kind, const WalkConfig& config) {
    switch (kind) {
        case WalkRequestKind::AllNodes:
        case WalkRequestKind::LastBatch:
            check_walk_count("num_walks_per_node", config.num_walks_per_node);
            return;
        case WalkRequestKind::Global:
            check_walk_count("num_walks_total", config.num_walks_total);
            return;
        case WalkRequestKind::GivenNodes:
            return;
    }
    throw std::invalid_argument("unknown walk request kind");
}

Strellis::Strellis(bool is_directed, bool use_gpu, int64_t max_time_capacity, bool enable_node2vec,
                   double node2vec_p, double node2vec_q, double timescale_bound, bool fast_sampling)
    : graph_(is_directed, use_gpu, max_time_capacity, enable_node2vec, node2vec_p, node2vec_q, timescale_bound) {
    check_walk_parameters(enable_node2vec, node2vec_p, node2vec_q, timescale_bound);
    graph_.fast_sampling = fast_sampling;
}

void Strellis::add_edges(const int32_t* sources, const int32_t* targets, const int64_t* timestamps,
                         size_t num_edges) {
    add_edges(sources, targets, timestamps, num_edges, nullptr, 0);
}

void Strellis::throw_if_device_lost() const {
    const std::lock_guard<std::mutex> lock(fault_mutex_);
    if (lost_status_ == 0) return;
    throw DeviceFaultError("this Strellis object's device data was lost to a device fault (" + lost_to_ +
                               "); clear() it or create a new object (on a GPU, the device stays unusable until "
                               "the process restarts)",
                           lost_status_);
}

void Strellis::remember_device_fault(const DeviceFaultError& e) const noexcept {
    const std::lock_guard<std::mutex> lock(fault_mutex_);
    if (lost_status_ != 0) return;
    try {
        lost_to_ = e.what();
    } catch (...) {  // no room for the text: the status still marks the loss
    }
    lost_status_ = e.status() != 0 ? e.status() : -1;
#ifdef STRELLIS_WITH_CUDA
    pool_.release();  // the device data is gone; so is what the pool kept
#endif
}

void Strellis::add_edges(const int32_t* sources, const int32_t* targets, const int64_t* timestamps,
                         size_t num_edges, const float* features, size_t feature_dim) {
    if (num_edges == 0) return;
    const WriteLock lock(mutex_);
    device_call([&] { add_edges_locked(sources, targets, timestamps, num_edges, features, feature_dim); });
}

void Strellis::add_edges_locked(const int32_t* sources, const int32_t* targets, const int64_t* timestamps,
                                size_t num_edges, const float* features, size_t feature_dim) {
    const bool with_features = features != nullptr && feature_dim != 0;
    if (with_features) {
        if (feature_dim_ != 0 && feature_dim_ != feature_dim) {
            throw std::runtime_error("add_edges: feature_dim mismatch with previously stored features");
        }
        if (feature_dim_ == 0 && graph_.num_edges > 0) {
            throw std::runtime_error(
                "add_edges: features cannot be introduced mid-stream; either pass features from the very first "
                "add_edges call or none at all");
        }
    } else if (feature_dim_ != 0) {
        throw std::runtime_error(
            "add_edges: graph already has edge features; every add_edges call must provide features of the same "
            "dimension");
    }
    check_node_ids(sources, targets, num_edges);
    // The index is dense over the id range: refuse a batch whose largest id
    // would need more memory than the machine has, before anything changes.
    int32_t max_source = -1;
    int32_t max_target = -1;
    for (size_t i = 0; i < num_edges; ++i) {
        max_source = std::max(max_source, sources[i]);
        max_target = std::max(max_target, targets[i]);
    }
    const int32_t max_id = std::max({graph_.max_node_id, max_source, max_target});
    // A device store is held to the device's memory, its feature rows to the host's.
    if (graph_.use_gpu) {
        const auto check = [&](uint64_t held) {
            check_device_store_memory(max_id, graph_.num_edges + num_edges, graph_.is_directed,
                                      graph_.enable_node2vec, graph_.max_time_capacity > 0,
                                      with_features ? feature_dim : 0, held, graph_.fast_sampling);
        };
#ifdef STRELLIS_WITH_CUDA
        // What the pool keeps is free memory to the batch: when the batch
        // might need it, the pool gives it back first.
        try {
            check(graph_.device_bytes() + pool_.cached_bytes());
        } catch (const MemoryLimitError&) {
            pool_.release();
            check(graph_.device_bytes());
        }
#else
        check(graph_.device_bytes());
#endif
    } else {
        check_store_memory(max_id, graph_.num_edges + num_edges, graph_.is_directed, graph_.enable_node2vec,
                           with_features ? feature_dim : 0, graph_.fast_sampling);
    }

    // Everything that can fail is prepared before the store changes, so a
    // failure leaves store, matrix and last-batch sets as they were.
    std::vector<int32_t> batch_sources = distinct_sorted(sources, num_edges, max_source);
    std::vector<int32_t> batch_targets = distinct_sorted(targets, num_edges, max_target);

    const size_t old_count = graph_.num_edges;
    // Batches that keep every stored edge in place append their rows behind
    // the stored ones and evicted rows leave from the front (the matrix is a
    // log like the edge store); any other batch regathers the whole matrix.
    const bool in_place = with_features && graph_.keeps_stored_positions(timestamps, num_edges);
    HostBuffer<float> grown;
    if (in_place) {
        reserve_feature_rows(num_edges, feature_dim);  // same rows, maybe moved
    } else if (with_features) {
        const size_t rows = old_count + num_edges;
        if (feature_dim > std::numeric_limits<size_t>::max() / rows) throw std::bad_alloc();
        grown.allocate(rows * feature_dim);
    }

    {
#ifdef STRELLIS_WITH_CUDA
        // The store's arrays, the index and the build's temporaries come from
        // the instance's pool: what one batch releases, the next one reuses.
        std::optional<ScopedDevicePool> pooled;
        if (graph_.use_gpu) pooled.emplace(pool_, ScopedDevicePool::Kind::Batch);
#endif
        graph_.add_edges(sources, targets, timestamps, num_edges);  // unchanged if it throws
    }

    if (with_features) {
        const size_t m = graph_.num_edges;
        if (m == 0) {
            // Every edge left the window: no rows to keep, the width stays pinned.
            features_.reset();
            features_head_ = 0;
        } else if (in_place) {
            append_feature_rows(feature_dim, old_count, num_edges, features);
        } else {
            sync_edge_features(grown.data(), feature_dim, old_count, features);
            if (m < old_count + num_edges) {
                // Give back the rows of evicted edges when memory allows; the
                // larger block is still correct, its tail is never read.
                try {
                    HostBuffer<float> exact;
                    exact.allocate(m * feature_dim);
                    std::memcpy(exact.data(), grown.data(), m * feature_dim * sizeof(float));
                    grown = std::move(exact);
                } catch (const std::bad_alloc&) {
                }
            }
            features_ = std::move(grown);
            features_head_ = 0;
        }
        features_ptr_ = features_.data() != nullptr ? features_.data() + features_head_ * feature_dim : nullptr;
        feature_dim_ = feature_dim;
    }
    last_batch_sources_.swap(batch_sources);
    last_batch_targets_.swap(batch_targets);
}

void Strellis::reserve_feature_rows(size_t count, size_t dim) {
    const size_t live = graph_.num_edges;
    const size_t capacity = dim != 0 ? features_.size() / dim : 0;
    if (features_head_ + live + count <= capacity) return;
    const size_t need = live + count;
    if (need > std::numeric_limits<size_t>::max() / dim / 2) throw std::bad_alloc();
    if (capacity >= need + need / 4) {
        // Slide the rows down over the evicted ones.
        if (live > 0) std::memmove(features_.data(), features_ptr_, live * dim * sizeof(float));
    } else {
        HostBuffer<float> larger;
        larger.allocate((need + need / 2) * dim);
        if (live > 0) std::memcpy(larger.data(), features_ptr_, live * dim * sizeof(float));
        features_ = std::move(larger);
    }
    features_head_ = 0;
    features_ptr_ = live > 0 ? features_.data() : nullptr;
}

void Strellis::append_feature_rows(size_t dim, size_t old_count, size_t count, const float* batch_features) noexcept {
    // Stored rows keep their place: the evicted ones leave the front, and the
    // sorted positions from old_count on take their batch rows.
    const size_t k = graph_.last_evicted_count;
    const size_t n = old_count + count;
    features_head_ += std::min(k, old_count);
    float* base = features_.data() + features_head_ * dim;
    const size_t kept_old = old_count - std::min(k, old_count);
    for (size_t i = std::max(k, old_count); i < n; ++i) {
        const size_t p = graph_.last_sort_order.empty() ? i : graph_.last_sort_order[i - old_count];
        std::memcpy(base + (kept_old + i - std::max(k, old_count)) * dim, batch_features + (p - old_count) * dim,
                    dim * sizeof(float));
    }
}

void Strellis::sync_edge_features(float* dst, size_t dim, size_t old_count,
                                  const float* batch_features) const noexcept {
    // Pre-sort sequence: the old_count stored rows, then the batch rows. New row
    // i is entry i + k of that sequence after sorting, k edges having been
    // evicted from the front; an empty sort order is the identity.
    const std::vector<size_t>& order = graph_.last_sort_order;
    const size_t prefix = graph_.last_sort_prefix;
    const size_t k = graph_.last_evicted_count;
    const size_t m = graph_.num_edges;
    const size_t row_bytes = dim * sizeof(float);
    for (size_t i = 0; i < m; ++i) {
        const size_t j = i + k;
        const size_t p = j < prefix || order.empty() ? j : order[j - prefix];
        const float* row = p < old_count ? features_ptr_ + p * dim : batch_features + (p - old_count) * dim;
        std::memcpy(dst + i * dim, row, row_bytes);
    }
}

void Strellis::clear() {
    const WriteLock lock(mutex_);
    graph_.clear();
#ifdef STRELLIS_WITH_CUDA
    pool_.release();
#endif
    {
        // Whatever a fault cost is gone now; the next device call starts afresh.
        const std::lock_guard<std::mutex> fault_lock(fault_mutex_);
        lost_to_.clear();
        lost_status_ = 0;
    }
    features_.reset();
    features_head_ = 0;
    features_ptr_ = nullptr;
    feature_dim_ = 0;
    last_batch_sources_.clear();
    last_batch_targets_.clear();
}

void Strellis::release_device_pool() const noexcept {
#ifdef STRELLIS_WITH_CUDA
    pool_.release();
#endif
}

size_t Strellis::edge_count() const {
    const ReadLock lock(mutex_);
    return graph_.num_edges;
}

size_t Strellis::node_count() const {
    const ReadLock lock(mutex_);
    return graph_.num_active_nodes;
}

std::vector<int32_t> Strellis::get_node_ids() const {
    const ReadLock lock(mutex_);
    return device_call([&] { return graph_.get_node_ids(); });
}

size_t Strellis::feature_dim() const {
    const ReadLock lock(mutex_);
    return feature_dim_;
}

std::vector<int32_t> Strellis::last_batch_sources() const {
    const ReadLock lock(mutex_);
    return last_batch_sources_;
}

std::vector<int32_t> Strellis::last_batch_targets() const {
    const ReadLock lock(mutex_);
    return last_batch_targets_;
}

EdgeArrays Strellis::get_edges() const {
    const ReadLock lock(mutex_);
    return device_call([&] { return copy_edges(); });
}

EdgeArrays Strellis::copy_edges() const {
    EdgeArrays out;
    const size_t m = graph_.num_edges;
    if (m == 0) return out;
    out.sources.resize(m);
    out.targets.resize(m);
    out.timestamps.resize(m);
    if (graph_.use_gpu) {
#ifdef STRELLIS_WITH_CUDA
        STRELLIS_CUDA_CHECK(device_memcpy(out.sources.data(), graph_.sources, m * sizeof(int), cudaMemcpyDeviceToHost));
        STRELLIS_CUDA_CHECK(device_memcpy(out.targets.data(), graph_.targets, m * sizeof(int), cudaMemcpyDeviceToHost));
        STRELLIS_CUDA_CHECK(
            device_memcpy(out.timestamps.data(), graph_.timestamps, m * sizeof(int64_t), cudaMemcpyDeviceToHost));
        return out;
#else
        throw std::runtime_error("Strellis was built without CUDA support; use_gpu=True is not available");
#endif
    }
    std::memcpy(out.sources.data(), graph_.sources, m * sizeof(int32_t));
    std::memcpy(out.targets.data(), graph_.targets, m * sizeof(int32_t));
    std::memcpy(out.timestamps.data(), graph_.timestamps, m * sizeof(int64_t));
    return out;
}

WalkResult Strellis::walks_from_repeated(const std::vector<int32_t>& ids, const WalkConfig& config) const {
    if (ids.empty() || config.max_walk_len <= 0) return empty_result(config);
    const auto k = static_cast<size_t>(config.num_walks_per_node);  // at least 1, checked by the caller
    check_walk_memory(k * ids.size(), config.max_walk_len, feature_dim_);
    std::vector<int32_t> starts;
    starts.reserve(k * ids.size());
    for (const int32_t id : ids) starts.insert(starts.end(), k, id);
    return walks_for_nodes(starts.data(), starts.size(), config);
}

WalkResult Strellis::get_walks(const WalkConfig& config) const {
    check_walk_request(WalkRequestKind::AllNodes, config);
    const ReadLock lock(mutex_);
    return device_call([&] {
        if (config.max_walk_len <= 0) return empty_result(config);
        if (graph_.use_gpu && graph_.num_active_nodes > 0) {
            // The device builds the start list from its active flags, which
            // then never cross to the host.
            const size_t n = static_cast<size_t>(config.num_walks_per_node) * graph_.num_active_nodes;
            check_walk_memory(n, config.max_walk_len, feature_dim_);
            check_device_request(n, config);
            return output_of(generate_walks_gpu(nullptr, n, config));
        }
        return walks_from_repeated(graph_.get_node_ids(), config);
    });
}

WalkResult Strellis::get_walks_for_last_batch(const WalkConfig& config) const {
    check_walk_request(WalkRequestKind::LastBatch, config);
    const ReadLock lock(mutex_);
    return device_call([&] {
        if (graph_.is_directed) {
            return walks_from_repeated(
                config.direction == Backward_In_Time ? last_batch_targets_ : last_batch_sources_, config);
        }
        std::vector<int32_t> ids;
        ids.reserve(last_batch_sources_.size() + last_batch_targets_.size());
        std::set_union(last_batch_sources_.begin(), last_batch_sources_.end(), last_batch_targets_.begin(),
                       last_batch_targets_.end(), std::back_inserter(ids));
        return walks_from_repeated(ids, config);
    });
}

WalkResult Strellis::get_walks_global(const WalkConfig& config) const {
    check_walk_request(WalkRequestKind::Global, config);
    const ReadLock lock(mutex_);
    return device_call([&] {
        if (config.max_walk_len <= 0 || graph_.num_edges == 0) return empty_result(config);
        check_walk_memory(static_cast<size_t>(config.num_walks_total), config.max_walk_len, feature_dim_);
        const std::vector<int32_t> starts(static_cast<size_t>(config.num_walks_total), -1);
        return walks_for_nodes(starts.data(), starts.size(), config);
    });
}

WalkResult Strellis::get_walks_for_nodes(const int32_t* start_nodes, size_t num_starts,
                                         const WalkConfig& config) const {
    const ReadLock lock(mutex_);
    return device_call([&] { return walks_for_nodes(start_nodes, num_starts, config); });
}

WalkResult Strellis::walks_for_nodes(const int32_t* start_nodes, size_t num_starts, const WalkConfig& config) const {
    if (num_starts == 0 || config.max_walk_len <= 0) return empty_result(config);
    check_walk_memory(num_starts, config.max_walk_len, feature_dim_);
    if (!graph_.use_gpu) {
        return output_of(generate_walks_cpu(graph_, start_nodes, num_starts, config, 0, feature_dim_ != 0));
    }
    check_device_request(num_starts, config);
    return output_of(generate_walks_gpu(start_nodes, num_starts, config));
}

void Strellis::check_device_request(size_t n, const WalkConfig& config) const {
    const bool node_grouped = config.kernel_mode != FullWalk;
#ifdef STRELLIS_WITH_CUDA
    // What the pool keeps is free memory to the request: when the request
    // might need it, the pool gives it back first.
    try {
        check_device_walk_memory(n, config.max_walk_len, node_grouped, graph_.device_bytes() + pool_.cached_bytes());
        return;
    } catch (const MemoryLimitError&) {
        pool_.release();
    }
#endif
    check_device_walk_memory(n, config.max_walk_len, node_grouped, graph_.device_bytes());
}

InternalWalkResult Strellis::generate_walks_gpu(const int32_t* start_nodes, size_t num_starts,
                                                const WalkConfig& config, uint64_t first_row) const {
#ifdef STRELLIS_WITH_CUDA
    const ScopedDevicePool pooled(pool_);
    // Edge ids serve only the feature gather; without features they stay on the device.
    const bool with_edge_ids = feature_dim_ != 0;
    if (config.kernel_mode == FullWalk) {
        return run_full_walks(graph_, start_nodes, num_starts, config, first_row, with_edge_ids);
    }
    return run_node_grouped_walks(graph_, start_nodes, num_starts, config, first_row, {}, with_edge_ids);
#else
    (void)start_nodes;
    (void)num_starts;
    (void)config;
    (void)first_row;
    throw std::runtime_error("Strellis was built without CUDA support; use_gpu=True is not available");
#endif
}

WalkResult Strellis::build_walk_output(InternalWalkResult&& raw) const {
    const ReadLock lock(mutex_);
    return output_of(std::move(raw));
}

WalkResult Strellis::empty_result(const WalkConfig& config) const {
    // Callers concatenate results batch after batch: an empty one keeps the
    // row width and the feature layout of the others.
    InternalWalkResult raw;
    raw.max_walk_len = config.max_walk_len > 0 ? static_cast<size_t>(config.max_walk_len) : 0;
    return output_of(std::move(raw));
}

WalkResult Strellis::output_of(InternalWalkResult&& raw) const {
    WalkResult out;
    out.nodes = std::move(raw.nodes);
    out.timestamps = std::move(raw.timestamps);
    out.walk_lens = std::move(raw.walk_lens);
    out.num_walks = raw.num_walks;
    out.max_walk_len = raw.max_walk_len;

    const size_t hops = raw.max_walk_len > 0 ? raw.max_walk_len - 1 : 0;
    if (feature_dim_ == 0 || features_ptr_ == nullptr || hops == 0) return out;

    const size_t d = feature_dim_;
    const size_t m = graph_.num_edges;
    const size_t entries = raw.num_walks * hops;
    out.feature_dim = d;
    out.has_edge_features = true;
    out.edge_features.resize(entries * d);  // not filled: each row is written once below
    float* dst = out.edge_features.data();
    for (size_t i = 0; i < entries; ++i, dst += d) {
        const int64_t e = raw.edge_ids[i];
        if (e < 0 || static_cast<uint64_t>(e) >= m) {  // no edge: a zero row
            std::fill_n(dst, d, 0.0f);
            continue;
        }
        std::memcpy(dst, features_ptr_ + static_cast<size_t>(e) * d, d * sizeof(float));
    }
    return out;
}

}  // namespace strellis
