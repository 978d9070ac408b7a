// What replicas of one stream need to share a request and to rebuild one
// another: a request's final start list, walks for a range of its rows, and a
// copy of the window.
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/gpu/gpu_walks.hpp"
#include "core/host/host_walks.hpp"
#include "core/limits.hpp"
#include "core/sampling/random.hpp"
#include "core/strellis.hpp"

namespace strellis {

namespace {

// Builds a node-major start list, each id repeated k times in a row: ids {3,7} with
// num_walks_per_node 2 give {3,3,7,7}. The memory check runs on k times the id count before
// anything is reserved, so an oversized request throws MemoryLimitError instead of allocating.
std::vector<int32_t> repeat_node_major(const std::vector<int32_t>& ids, const WalkConfig& config,
                                       size_t feature_dim) {
    const auto k = static_cast<size_t>(config.num_walks_per_node);  // at least 1, checked by the caller
    check_walk_memory(k * ids.size(), config.max_walk_len, feature_dim);
    std::vector<int32_t> starts;
    starts.reserve(k * ids.size());
    for (const int32_t id : ids) starts.insert(starts.end(), k, id);
    return starts;
}

// True when each id is strictly below the next. adjacent_find stops at the first pair with a >= b,
// so {1,2,2} fails on the repeated 2, while an empty or one-element list passes.
bool ascending_distinct(const std::vector<int32_t>& ids) {
    return std::adjacent_find(ids.begin(), ids.end(), [](int32_t a, int32_t b) { return a >= b; }) == ids.end();
}

}  // namespace

// The request is validated before the read lock is taken. The starts are then built inside
// device_call under that lock, so the graph cannot change while the list is built.
PreparedStarts Strellis::prepare_walk_starts(WalkRequestKind kind, const WalkConfig& config, const int32_t* nodes,
                                             size_t num_nodes) const {
    check_walk_request(kind, config);
    const ReadLock lock(mutex_);
    return device_call([&] { return prepare_starts_locked(kind, config, nodes, num_nodes); });
}

PreparedStarts Strellis::prepare_starts_locked(WalkRequestKind kind, const WalkConfig& config, const int32_t* nodes,
                                               size_t num_nodes) const {
    PreparedStarts out;
    // Resolved once here for every replica; 0 would mean "draw again" downstream.
    out.seed = resolve_seed(config.seed);
    while (out.seed == 0) out.seed = random_seed();
    // With max_walk_len at or below 0 the list stays empty, but the seed has already been resolved
    // and is still returned.
    if (config.max_walk_len <= 0) return out;

    switch (kind) {
        case WalkRequestKind::AllNodes:
            out.starts = repeat_node_major(graph_.get_node_ids(), config, feature_dim_);
            break;
        case WalkRequestKind::LastBatch:
            // On a directed graph a backward walk starts at the last batch's targets and any other
            // direction at its sources. An undirected graph starts from the union of both sets,
            // which set_union emits ascending and without duplicates when both inputs are
            // ascending and distinct: sources {1,4} and targets {2,4} give {1,2,4}.
            if (graph_.is_directed) {
                out.starts = repeat_node_major(
                    config.direction == Backward_In_Time ? last_batch_targets_ : last_batch_sources_, config,
                    feature_dim_);
            } else {
                std::vector<int32_t> ids;
                ids.reserve(last_batch_sources_.size() + last_batch_targets_.size());
                std::set_union(last_batch_sources_.begin(), last_batch_sources_.end(), last_batch_targets_.begin(),
                               last_batch_targets_.end(), std::back_inserter(ids));
                out.starts = repeat_node_major(ids, config, feature_dim_);
            }
            break;
        case WalkRequestKind::Global:
            if (graph_.num_edges > 0) {
                check_walk_memory(static_cast<size_t>(config.num_walks_total), config.max_walk_len, feature_dim_);
                // Global requests fill num_walks_total slots with -1 instead of node ids. A graph
                // with no edges leaves the list empty.
                out.starts.assign(static_cast<size_t>(config.num_walks_total), -1);
            }
            break;
        case WalkRequestKind::GivenNodes:
            check_walk_memory(num_nodes, config.max_walk_len, feature_dim_);
            // Given nodes are copied in the given order with any duplicates kept; num_nodes 0
            // never reads the nodes pointer.
            if (num_nodes != 0) out.starts.assign(nodes, nodes + num_nodes);
            break;
        default:
            throw std::invalid_argument("prepare_walk_starts: unknown request kind");
    }

    // The list is shuffled once here with the resolved seed, so every holder of this
    // PreparedStarts sees the same order. Lists of 0 or 1 starts are left as they are.
    if (config.shuffle_walks && out.starts.size() > 1) {
        if (graph_.use_gpu) {
            // Device requests shuffle with the device rule, on the device.
#ifdef STRELLIS_WITH_CUDA
            DeviceBuffer<int32_t> d_starts = DeviceBuffer<int32_t>::from_host(out.starts.data(), out.starts.size());
            shuffle_start_list_gpu(d_starts.data(), out.starts.size(), out.seed);
            d_starts.copy_to_host(out.starts.data(), out.starts.size());
#else
            throw std::runtime_error("Strellis was built without CUDA support; use_gpu=True is not available");
#endif
        } else {
            shuffle_start_list_host(out.starts.data(), out.starts.size(), out.seed);
        }
    }
    return out;
}

WalkResult Strellis::get_walks_for_start_rows(const int32_t* starts, size_t n, uint64_t first_row,
                                              const WalkConfig& config, uint64_t seed) const {
    const ReadLock lock(mutex_);
    // An empty range or a non-positive length returns before the seed is checked, so seed 0 is
    // only rejected when walks would actually be generated.
    if (n == 0 || config.max_walk_len <= 0) return empty_result(config);
    if (seed == 0) throw std::invalid_argument("get_walks_for_start_rows: seed must be the resolved, non-zero seed");
    check_walk_memory(n, config.max_walk_len, feature_dim_);
    // The copy carries the prepared seed and turns shuffling off, since the rows arrive already in
    // their final order. first_row passes the range's position in the full list through to the
    // generators.
    WalkConfig rows_config = config;
    rows_config.seed = seed;
    rows_config.shuffle_walks = false;
    if (!graph_.use_gpu) {
        return output_of(generate_walks_cpu(graph_, starts, n, rows_config, first_row, feature_dim_ != 0));
    }
    return device_call([&] {
        // Device rows get their own device memory check, inside device_call, before generation.
        check_device_request(n, rows_config);
        return output_of(generate_walks_gpu(starts, n, rows_config, first_row));
    });
}

WindowSnapshot Strellis::snapshot_window() const {
    const ReadLock lock(mutex_);
    WindowSnapshot s;
    // Edges, features (num_edges × feature_dim floats, skipped without a feature pointer),
    // last-batch sets and the newest timestamp are all read under one read lock, so they describe
    // one window.
    s.edges = device_call([&] { return copy_edges(); });
    if (features_ptr_ != nullptr) s.features.assign(features_ptr_, features_ptr_ + graph_.num_edges * feature_dim_);
    s.feature_dim = feature_dim_;
    s.last_batch_sources = last_batch_sources_;
    s.last_batch_targets = last_batch_targets_;
    s.latest_timestamp = graph_.latest_timestamp;
    s.has_timestamp = graph_.has_timestamp;
    return s;
}

void Strellis::restore_window(const WindowSnapshot& s) {
    const EdgeArrays& e = s.edges;
    const size_t m = e.sources.size();
    const auto bad = [](const char* why) { throw std::invalid_argument(std::string("restore_window: ") + why); };
    // Every check runs before clear(), so a bad snapshot throws invalid_argument and leaves the
    // instance untouched.
    if (e.targets.size() != m || e.timestamps.size() != m) bad("edge arrays of different lengths");
    if (!std::is_sorted(e.timestamps.begin(), e.timestamps.end())) bad("edges not in time order");
    if (m != 0 && (!s.has_timestamp || s.latest_timestamp < e.timestamps.back())) {
        bad("newest timestamp older than a stored edge");
    }
    // With feature_dim 4 and 3 edges the matrix must hold exactly 12 floats. With feature_dim 0,
    // or with no edges, it must be empty.
    if (s.feature_dim == 0 ? !s.features.empty() : s.features.size() != (m != 0 ? m * s.feature_dim : 0)) {
        bad("feature matrix does not match edges x feature_dim");
    }
    if (!ascending_distinct(s.last_batch_sources) || !ascending_distinct(s.last_batch_targets)) {
        bad("last-batch sets not ascending and distinct");
    }
    check_node_ids(e.sources.data(), e.targets.data(), m);

    clear();
    try {
        // The edges are in store order, so the stable sort keeps them as they are,
        // the rebuilt index is the source's, and nothing falls out of the window.
        add_edges(e.sources.data(), e.targets.data(), e.timestamps.data(), m,
                  s.features.empty() ? nullptr : s.features.data(), s.feature_dim);
        // After add_edges rebuilds the store, the write lock guards overwriting the feature dim,
        // last-batch sets and timestamp with the snapshot's own values.
        const WriteLock lock(mutex_);
        feature_dim_ = s.feature_dim;
        last_batch_sources_ = s.last_batch_sources;
        last_batch_targets_ = s.last_batch_targets;
        graph_.latest_timestamp = s.latest_timestamp;
        graph_.has_timestamp = s.has_timestamp;
    } catch (...) {
        // A failed rebuild clears again before rethrowing, so the instance ends empty rather than
        // half restored.
        clear();
        throw;
    }
}

}  // namespace strellis
