// graph/: the edge store and the temporal index, host and device builds; may include
// sampling/ (the view record), host/parallel.hpp (threads of the host build) and cuda/.
//
// Time-sorted edge store of a sliding window, with the temporal index that
// the walk samplers read. Host or device storage, chosen once by use_gpu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph/mass_cache.hpp"
#include "core/graph/stream_store.hpp"
#include "cuda/device_buffer.hpp"

namespace strellis {

/// Per-node edge lists grouped into runs of equal timestamp (non-owning).
struct NodeIndex {
    const size_t* node_offsets = nullptr;           // N + 1
    const size_t* edge_indices = nullptr;           // num_entries edge positions, grouped by node
    const size_t* ts_group_starts = nullptr;        // num_groups positions into edge_indices
    const size_t* node_ts_group_offsets = nullptr;  // N + 1
    // Derived: the timestamp of every run (num_groups), so that a search probe
    // is one load instead of three dependent ones. Device builds only.
    const int64_t* group_timestamps = nullptr;
    size_t num_entries = 0;
    size_t num_groups = 0;
};

/// Owners of one NodeIndex's arrays, in NodeIndex field order.
template <template <typename> class Buffer>
struct NodeIndexOwners {
    Buffer<size_t> node_offsets;
    Buffer<size_t> edge_indices;
    Buffer<size_t> ts_group_starts;
    Buffer<size_t> node_ts_group_offsets;
    Buffer<int64_t> group_timestamps;
};

/// Owners of every index array; resetting the struct releases the index.
template <template <typename> class Buffer>
struct IndexOwners {
    Buffer<size_t> ts_group_offsets;
    Buffer<int64_t> ts_group_timestamps;
    NodeIndexOwners<Buffer> outbound;
    NodeIndexOwners<Buffer> inbound;
    Buffer<int32_t> active_node_flags;
    Buffer<size_t> adj_offsets;
    Buffer<int32_t> adj_neighbors;
    // fast_sampling: cumulative log-weights parallel to the groups (see
    // DeviceGraphView), per walk direction; empty otherwise.
    Buffer<double> out_mass_fwd;
    Buffer<double> out_mass_bwd;
    Buffer<double> in_mass_bwd;
    Buffer<double> global_mass_fwd;
    Buffer<double> global_mass_bwd;
};

/// Owners of the edge arrays.
template <template <typename> class Buffer>
struct EdgeOwners {
    Buffer<int32_t> sources;
    Buffer<int32_t> targets;
    Buffer<int64_t> timestamps;
};

/// Every array a device graph owns. The set is written once here, so
/// snapshots, rollback and release move or reset it whole.
template <template <typename> class Buffer>
struct GraphOwners {
    EdgeOwners<Buffer> edges;
    IndexOwners<Buffer> index;
};

/// latest - capacity for capacity > 0, saturating at INT64_MIN instead of overflowing.
int64_t window_cutoff(int64_t latest, int64_t capacity) noexcept;

/// Throws std::runtime_error if any source or target id is negative.
void check_node_ids(const int32_t* src, const int32_t* dst, size_t count);

class TemporalGraph {
public:
    // Configuration
    bool is_directed;
    bool use_gpu;
    int64_t max_time_capacity;  // <= 0: no eviction
    bool enable_node2vec;
    double node2vec_p;
    double node2vec_q;
    double timescale_bound;
    // Time-weighted choices (ReservoirExponential, TemporalNode2Vec) sample
    // from cumulative weights kept per node: the same distribution as the
    // default pickers, other draws. Set before the first batch.
    bool fast_sampling = false;

    // Active edge view (positions ascend in time, ties in arrival order)
    const int32_t* sources = nullptr;
    const int32_t* targets = nullptr;
    const int64_t* timestamps = nullptr;
    size_t num_edges = 0;

    // Index. A host graph keeps it in `h` (stream_store.hpp) and mirrors here
    // only the active node set and the counts; the flat arrays below are the
    // device build's (flat_index.hpp gives them for either side).
    const size_t* ts_group_offsets = nullptr;
    const int64_t* ts_group_timestamps = nullptr;
    size_t num_ts_groups = 0;
    NodeIndex outbound;
    NodeIndex inbound;  // directed graphs only
    const int32_t* active_node_flags = nullptr;
    int32_t max_node_id = -1;
    size_t num_active_nodes = 0;
    const size_t* adj_offsets = nullptr;
    const int32_t* adj_neighbors = nullptr;
    size_t adj_nnz = 0;

    // Stream state
    int64_t latest_timestamp = -1;  // newest timestamp seen; meaningful once has_timestamp
    bool has_timestamp = false;     // whether any batch has been seen since construction/clear
    double inv_p;
    double inv_q;
    // Sort record: sorted positions below last_sort_prefix hold the pre-sort
    // edge of the same number; last_sort_order lists the pre-sort numbers of
    // the positions from there on. Both empty: no sort ran (identity).
    std::vector<size_t> last_sort_order;
    size_t last_sort_prefix = 0;
    size_t last_evicted_count = 0;
    size_t host_rebuilds = 0;  // batches that built the host store anew instead of updating it

    // Storage; exactly one side is ever filled, according to use_gpu.
    StreamStore h;
    MassCache mass;  // host graphs with fast_sampling
#ifdef STRELLIS_WITH_CUDA
    GraphOwners<DeviceBuffer> d;
#endif

    /// Allocates nothing and touches no device.
    TemporalGraph(bool is_directed, bool use_gpu, int64_t max_time_capacity, bool enable_node2vec,
                  double node2vec_p, double node2vec_q, double timescale_bound);
    ~TemporalGraph();
    TemporalGraph(const TemporalGraph&) = delete;
    TemporalGraph& operator=(const TemporalGraph&) = delete;

    /// Appends a batch, sorts stably by time, evicts edges older than the window
    /// and brings the index up to date: on the host in time proportional to the
    /// batch and the evicted edges when no timestamp of the batch is older than
    /// the newest stored edge, else by a full rebuild. Rejects negative ids
    /// before any change. On any failure the store, index and window are left
    /// as they were.
    void add_edges(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count);

    /// Whether a batch with these timestamps keeps every stored edge at its
    /// position (none older than the newest stored edge): the streaming path.
    bool keeps_stored_positions(const int64_t* ts, size_t count) const noexcept;

    /// How many edges the store keeps after a batch with these timestamps, the
    /// window's eviction applied (on a device graph, one search there); with
    /// `with_stored` false, only the batch's own (no search, a lower bound).
    size_t edges_kept_after(const int64_t* ts, size_t count, bool with_stored = true) const;

    /// Whether a batch with these timestamps reaches behind the newest stored edge.
    bool reaches_behind(const int64_t* ts, size_t count) const noexcept;

    /// The last sort record as one vector (empty when no sort ran).
    std::vector<size_t> sort_order() const;

    /// Active node ids, ascending.
    std::vector<int32_t> get_node_ids() const;

    /// Bytes of device memory the store and index hold (0 for a host graph).
    uint64_t device_bytes() const noexcept;

    void free_index();
    void free_all();
    void clear();

#ifdef STRELLIS_WITH_CUDA
    // Device steps of add_edges
    void sort_and_merge_edges_gpu(size_t prefix, size_t n, std::vector<size_t>& order);

    // Device index build
    void rebuild_index_gpu();
    void populate_active_nodes_gpu();
    void build_ts_groups_gpu();
    void build_node_index_gpu();
    void build_adjacency_csr_gpu();
    void build_masses_gpu();
#endif

private:
    struct ViewState;

    ViewState save_view() const noexcept;
    void restore_view(const ViewState& v) noexcept;
    void mirror_host_store() noexcept;
    void refresh_masses(const AppendPlan* plan) noexcept;
    void add_edges_host(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count);
#ifdef STRELLIS_WITH_CUDA
    void add_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count);
    void append_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count,
                             bool batch_sorted);
    void merge_edges_device(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t count,
                            int64_t batch_min);
    size_t count_stored_before_gpu(int64_t cutoff) const;
    size_t count_stored_through_gpu(int64_t t) const;
    void make_room_device(size_t extra);
#endif
    // Device store: the live edges sit at [edge_head_, edge_head_ + num_edges)
    // of arrays that keep room behind them, so that a batch later than every
    // stored edge is written in place and eviction only moves the head.
    size_t edge_head_ = 0;
};

}  // namespace strellis
