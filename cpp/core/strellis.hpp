// core/: the facade, its replica hooks and the memory limits; may include every folder
// below it (sampling/, graph/, host/, gpu/) and cuda/.
//
// The object callers hold: a windowed temporal graph, its edge features kept
// row-aligned with the store, the last batch's node sets and the walk requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/sampling/walk_config.hpp"
#include "cuda/device_buffer.hpp"
#include "cuda/device_pool.hpp"

namespace strellis {

/// Answer of every walk request. edge_features holds
/// num_walks x (max_walk_len - 1) x feature_dim floats when has_edge_features.
struct WalkResult {
    WalkArray<int32_t> nodes;
    WalkArray<int64_t> timestamps;
    WalkArray<int64_t> walk_lens;
    WalkArray<float> edge_features;
    size_t num_walks = 0;
    size_t max_walk_len = 0;
    size_t feature_dim = 0;
    bool has_edge_features = false;
};

/// The active edges in store order (ascending time).
struct EdgeArrays {
    std::vector<int32_t> sources;
    std::vector<int32_t> targets;
    std::vector<int64_t> timestamps;
};

/// The four walk requests, by the start list they walk from.
enum class WalkRequestKind : int32_t {
    AllNodes = 0,    // get_walks
    LastBatch = 1,   // get_walks_for_last_batch
    Global = 2,      // get_walks_global
    GivenNodes = 3,  // get_walks_for_nodes
};

/// Throws std::invalid_argument when the request's walk count is below 1
/// (num_walks_per_node for AllNodes and LastBatch, num_walks_total for Global).
void check_walk_request(WalkRequestKind kind, const WalkConfig& config);

/// A request's final start list (after its shuffle) and its resolved seed.
struct PreparedStarts {
    std::vector<int32_t> starts;
    uint64_t seed = 0;  // never 0
};

/// Everything later batches and walks depend on. features holds
/// edges x feature_dim floats in store order, or nothing when no matrix is
/// stored (feature_dim may still be pinned then).
struct WindowSnapshot {
    EdgeArrays edges;
    std::vector<float> features;
    size_t feature_dim = 0;
    std::vector<int32_t> last_batch_sources;
    std::vector<int32_t> last_batch_targets;
    int64_t latest_timestamp = -1;
    bool has_timestamp = false;
};

/// Safe to share between threads: walk requests and reads run together,
/// add_edges and clear run alone.
///
/// A failed device call throws DeviceMemoryError (out of device memory: the
/// call changed nothing), DeviceFaultError (a sticky device fault) or
/// DeviceError (any other runtime failure). After a device fault the object's
/// device data is lost: every later call that would use the device throws
/// DeviceFaultError naming the fault, without touching the device, until
/// clear() starts afresh.
class Strellis {
public:
    /// Allocates nothing and touches no device, also with use_gpu.
    /// fast_sampling: ReservoirExponential and TemporalNode2Vec choices in
    /// O(log groups) from cumulative weights kept per node, with the same
    /// distribution as the default pickers but other draws.
    Strellis(bool is_directed, bool use_gpu, int64_t max_time_capacity, bool enable_node2vec, double node2vec_p,
             double node2vec_q, double timescale_bound, bool fast_sampling = false);
    ~Strellis() = default;
    Strellis(const Strellis&) = delete;
    Strellis& operator=(const Strellis&) = delete;

    void add_edges(const int32_t* sources, const int32_t* targets, const int64_t* timestamps, size_t num_edges);
    /// features: num_edges x feature_dim floats, row-major, or null. A null
    /// pointer or a zero width is a batch without features. If anything throws,
    /// store, feature matrix and last-batch sets are left as they were.
    void add_edges(const int32_t* sources, const int32_t* targets, const int64_t* timestamps, size_t num_edges,
                   const float* features, size_t feature_dim);

    void clear();
    /// Frees the device memory kept for later walk requests (clear() and the
    /// destructor do too). Never throws.
    void release_device_pool() const noexcept;

    size_t edge_count() const;
    size_t node_count() const;
    std::vector<int32_t> get_node_ids() const;
    EdgeArrays get_edges() const;

    bool is_directed() const noexcept { return graph_.is_directed; }
    bool use_gpu() const noexcept { return graph_.use_gpu; }
    bool enable_node2vec() const noexcept { return graph_.enable_node2vec; }
    int64_t max_time_capacity() const noexcept { return graph_.max_time_capacity; }
    size_t feature_dim() const;
    std::vector<int32_t> last_batch_sources() const;
    std::vector<int32_t> last_batch_targets() const;

    /// The edge store and its index, read-only.
    const TemporalGraph& graph() const noexcept { return graph_; }

    /// The feature matrix (edge_count() x feature_dim() floats, row r for edge r),
    /// or null when none is stored; valid until the next add_edges or clear.
    const float* features() const noexcept { return features_ptr_; }

    // Every request throws std::invalid_argument for a walk count below 1 (see
    // check_walk_request). A request with nothing to walk returns no rows of
    // width max(max_walk_len, 0), with the feature dimension of its walks.

    /// Walks from every active node, num_walks_per_node each, node-major.
    WalkResult get_walks(const WalkConfig& config) const;
    /// Walks from the nodes of the most recent non-empty batch.
    WalkResult get_walks_for_last_batch(const WalkConfig& config) const;
    /// num_walks_total walks whose start edges are sampled from the whole graph.
    WalkResult get_walks_global(const WalkConfig& config) const;
    /// One walk per entry; -1 asks for a start edge sampled from the whole graph.
    WalkResult get_walks_for_nodes(const int32_t* start_nodes, size_t num_starts, const WalkConfig& config) const;

    /// The start list the request of `kind` walks from, shuffled as that request
    /// shuffles it, and its resolved seed; `nodes` is read for GivenNodes only.
    /// Empty when the request returns the empty result; refuses what the request
    /// refuses (a walk count below 1, an output beyond memory). Rows [r, r + n)
    /// of the request are get_walks_for_start_rows(starts + r, n, r, config, seed).
    PreparedStarts prepare_walk_starts(WalkRequestKind kind, const WalkConfig& config,
                                       const int32_t* nodes = nullptr, size_t num_nodes = 0) const;
    /// Rows first_row .. first_row + n - 1 of a request whose prepared start list
    /// holds `starts` at those rows: no shuffle, `seed` the resolved seed (not 0).
    WalkResult get_walks_for_start_rows(const int32_t* starts, size_t n, uint64_t first_row, const WalkConfig& config,
                                        uint64_t seed) const;

    /// A copy of the window: restore_window on an instance built with the same
    /// arguments makes it answer every later batch and request identically.
    WindowSnapshot snapshot_window() const;
    /// Replaces the whole state by `snapshot`. Throws std::invalid_argument for an
    /// inconsistent snapshot before any change; on a later failure the instance
    /// is left cleared.
    void restore_window(const WindowSnapshot& snapshot);

    /// Moves the walk buffers into a WalkResult and gathers the feature rows of
    /// the traversed edges when features are stored.
    WalkResult build_walk_output(InternalWalkResult&& raw) const;

private:
    using ReadLock = std::shared_lock<std::shared_mutex>;
    using WriteLock = std::unique_lock<std::shared_mutex>;

    // Bodies of the requests; the caller holds the lock.
    WalkResult walks_for_nodes(const int32_t* start_nodes, size_t num_starts, const WalkConfig& config) const;
    WalkResult output_of(InternalWalkResult&& raw) const;
    /// No rows, as wide as the request's walks.
    WalkResult empty_result(const WalkConfig& config) const;

    /// Fills dst with the rows of the edges now in the store, taken from the
    /// pre-sort sequence (old matrix rows, then the batch rows) by way of the
    /// store's last sort order and eviction count. Never throws.
    void sync_edge_features(float* dst, size_t dim, size_t old_count, const float* batch_features) const noexcept;
    /// Room behind the stored rows for `count` more, sliding the rows down or
    /// moving them to a larger block; the rows themselves stay as they are.
    void reserve_feature_rows(size_t count, size_t dim);
    /// After a batch that kept the stored edges in place: drops the evicted
    /// rows from the front and writes the kept batch rows behind the others.
    void append_feature_rows(size_t dim, size_t old_count, size_t count, const float* batch_features) noexcept;
    InternalWalkResult generate_walks_gpu(const int32_t* start_nodes, size_t num_starts, const WalkConfig& config,
                                          uint64_t first_row = 0) const;
    EdgeArrays copy_edges() const;
    WalkResult walks_from_repeated(const std::vector<int32_t>& ids, const WalkConfig& config) const;

    /// Runs f, a call that may use the device: refuses it when an earlier call
    /// met a device fault, and remembers such a fault when f meets one.
    template <typename F>
    decltype(auto) device_call(F&& f) const;
    void throw_if_device_lost() const;
    void remember_device_fault(const DeviceFaultError& e) const noexcept;
    void add_edges_locked(const int32_t* sources, const int32_t* targets, const int64_t* timestamps,
                          size_t num_edges, const float* features, size_t feature_dim);
    /// Throws MemoryLimitError when a device request of n walks would not fit
    /// in the device's memory beside the graph.
    void check_device_request(size_t n, const WalkConfig& config) const;
    PreparedStarts prepare_starts_locked(WalkRequestKind kind, const WalkConfig& config, const int32_t* nodes,
                                         size_t num_nodes) const;

    mutable std::shared_mutex mutex_;
    // The fault that cost a device instance its device data; status 0: none.
    mutable std::mutex fault_mutex_;
    mutable std::string lost_to_;
    mutable int lost_status_ = 0;
    TemporalGraph graph_;
#ifdef STRELLIS_WITH_CUDA
    // Device memory of walk requests, kept for the next request.
    mutable DevicePool pool_;
#endif
    HostBuffer<float> features_;  // rows from features_head_ on, with room behind them
    size_t features_head_ = 0;
    const float* features_ptr_ = nullptr;
    size_t feature_dim_ = 0;
    std::vector<int32_t> last_batch_sources_;
    std::vector<int32_t> last_batch_targets_;
};

template <typename F>
decltype(auto) Strellis::device_call(F&& f) const {
    if (!graph_.use_gpu) return f();
    throw_if_device_lost();
    try {
        return f();
    } catch (const DeviceFaultError& e) {
        remember_device_fault(e);
        throw;
    }
}

}  // namespace strellis
