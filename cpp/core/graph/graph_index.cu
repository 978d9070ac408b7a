// Device build of the temporal index: the host's counting passes become atomic
// counts and scans, its cursor scatter a stable sort by node, its run walks
// flag-and-scan compaction. The arrays equal the host build's element for element.
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/unique.h>

#include <utility>

#include "core/graph/graph.hpp"
#include "cuda/device.cuh"
#include "cuda/thrust.cuh"

namespace strellis {

namespace {

constexpr unsigned kThreadsPerBlock = 256;

static_assert(sizeof(size_t) == sizeof(unsigned long long), "counters are updated as 64-bit atomics");

__device__ __forceinline__ size_t thread_index() {
    return static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Counts land at id + 1, formed in size_t so that the largest id cannot wrap.
__device__ __forceinline__ void count_at(unsigned long long* counts, int32_t id) {
    atomicAdd(counts + static_cast<size_t>(id) + 1, 1ULL);
}

__global__ void k_mark_active_nodes(const int32_t* sources, const int32_t* targets, size_t n, int32_t* flags) {
    const size_t i = thread_index();
    if (i >= n) return;
    flags[sources[i]] = 1;
    flags[targets[i]] = 1;
}

__global__ void k_count_degree_directed(const int32_t* keys, size_t n, unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    count_at(counts, keys[i]);
}

__global__ void k_count_degree_undirected(const int32_t* sources, const int32_t* targets, size_t n,
                                          unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    count_at(counts, sources[i]);
    count_at(counts, targets[i]);
}

__global__ void k_fill_keys_directed(const int32_t* keys_in, size_t n, int32_t* keys_out, size_t* values_out) {
    const size_t i = thread_index();
    if (i >= n) return;
    keys_out[i] = keys_in[i];
    values_out[i] = i;
}

__global__ void k_fill_keys_undirected(const int32_t* sources, const int32_t* targets, size_t n, int32_t* keys_out,
                                       size_t* values_out) {
    const size_t i = thread_index();
    if (i >= n) return;
    keys_out[2 * i] = sources[i];
    values_out[2 * i] = i;
    keys_out[2 * i + 1] = targets[i];
    values_out[2 * i + 1] = i;
}

__global__ void k_scatter_group_offsets(const size_t* flags, const size_t* positions, size_t n, size_t* out) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (flags[i] == 1) out[positions[i]] = i;
}

__global__ void k_scatter_global_ts_groups(const size_t* flags, const size_t* positions, const int64_t* timestamps,
                                           size_t n, size_t* out_offsets, int64_t* out_timestamps) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (flags[i] == 1) {
        out_offsets[positions[i]] = i;
        out_timestamps[positions[i]] = timestamps[i];
    }
}

__global__ void k_count_groups_per_node(const size_t* flags, const int32_t* keys, size_t n,
                                        unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (flags[i] == 1) count_at(counts, keys[i]);
}

__global__ void k_emit_adj_pairs(const int32_t* sources, const int32_t* targets, size_t n, bool both_directions,
                                 int32_t* pair_src, int32_t* pair_tgt) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (both_directions) {
        pair_src[2 * i] = sources[i];
        pair_tgt[2 * i] = targets[i];
        pair_src[2 * i + 1] = targets[i];
        pair_tgt[2 * i + 1] = sources[i];
    } else {
        pair_src[i] = sources[i];
        pair_tgt[i] = targets[i];
    }
}

__global__ void k_count_adj_degree(const int32_t* pair_src, size_t n, unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    count_at(counts, pair_src[i]);
}

// One thread per item, 256 per block; n > 0.
template <typename... Params, typename... Args>
void launch_per_item(void (*kernel)(Params...), size_t n, Args... args) {
    const size_t blocks = (n + kThreadsPerBlock - 1) / kThreadsPerBlock;
    launch_kernel(kernel, dim3(static_cast<unsigned>(blocks)), dim3(kThreadsPerBlock), 0, args...);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
}

unsigned long long* as_counters(size_t* p) { return reinterpret_cast<unsigned long long*>(p); }

template <typename T>
T read_back(const T* device_value) {
    T value{};
    STRELLIS_CUDA_CHECK(device_memcpy(&value, device_value, sizeof(T), cudaMemcpyDeviceToHost));
    return value;
}

struct MaxId {
    __host__ __device__ int32_t operator()(int32_t a, int32_t b) const { return a < b ? b : a; }
};

struct FlagSum {
    __host__ __device__ size_t operator()(size_t a, size_t b) const { return a + b; }
};

struct FlagToSize {
    __host__ __device__ size_t operator()(int32_t flag) const { return static_cast<size_t>(flag); }
};

// Number of run starts (last position + last flag) of a flag array of n > 0 entries.
size_t count_runs(const DeviceBuffer<size_t>& flags, const DeviceBuffer<size_t>& positions) {
    const size_t n = flags.size();
    return read_back(positions.data() + n - 1) + read_back(flags.data() + n - 1);
}

}  // namespace

/// 1 where a global run of equal timestamps starts.
struct TsGroupFlag {
    const int64_t* timestamps;
    __host__ __device__ size_t operator()(size_t i) const {
        return (i == 0 || timestamps[i] != timestamps[i - 1]) ? 1 : 0;
    }
};

/// 1 where a run of equal timestamps starts inside one node's entries.
struct NodeTsGroupFlag {
    const int32_t* keys;
    const size_t* edge_indices;
    const int64_t* timestamps;
    __host__ __device__ size_t operator()(size_t i) const {
        if (i == 0 || keys[i] != keys[i - 1]) return 1;
        return timestamps[edge_indices[i]] != timestamps[edge_indices[i - 1]] ? 1 : 0;
    }
};

// The device counterpart of build_direction_cpu: counts, scan, stable sort of
// (node, slot) pairs, then flag-and-scan of the runs.
void build_direction_gpu(const int32_t* sources, const int32_t* targets, const int64_t* timestamps, size_t num_edges,
                         int32_t max_node_id, bool is_directed, bool key_by_target,
                         DeviceBuffer<size_t>& d_node_offsets, DeviceBuffer<size_t>& d_edge_indices,
                         DeviceBuffer<size_t>& d_ts_group_starts, DeviceBuffer<size_t>& d_ts_group_counts,
                         const size_t*& node_offsets, const size_t*& edge_indices, const size_t*& ts_group_starts,
                         const size_t*& node_ts_group_offsets, size_t& num_entries, size_t& num_groups) {
    const size_t N = static_cast<size_t>(max_node_id) + 1;
    const size_t entries = is_directed ? num_edges : 2 * num_edges;
    const int32_t* keys_in = key_by_target ? targets : sources;

    d_node_offsets = DeviceBuffer<size_t>(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_node_offsets.data(), 0, (N + 1) * sizeof(size_t)));
    node_offsets = d_node_offsets.data();
    if (is_directed) {
        launch_per_item(k_count_degree_directed, num_edges, keys_in, num_edges, as_counters(d_node_offsets.data()));
    } else {
        launch_per_item(k_count_degree_undirected, num_edges, sources, targets, num_edges,
                        as_counters(d_node_offsets.data()));
    }
    STRELLIS_THRUST(inclusive_scan, d_node_offsets.data(), d_node_offsets.data() + N + 1, d_node_offsets.data());

    d_edge_indices = DeviceBuffer<size_t>(entries);
    edge_indices = d_edge_indices.data();
    num_entries = entries;
    DeviceBuffer<int32_t> keys(entries);
    int32_t* keys_ptr = keys.data();
    if (is_directed) {
        launch_per_item(k_fill_keys_directed, num_edges, keys_in, num_edges, keys_ptr, d_edge_indices.data());
    } else {
        launch_per_item(k_fill_keys_undirected, num_edges, sources, targets, num_edges, keys_ptr,
                        d_edge_indices.data());
    }
    // Stable: within a node the slots keep edge order, as the host's cursors do.
    STRELLIS_THRUST(stable_sort_by_key, keys_ptr, keys_ptr + entries, d_edge_indices.data());

    DeviceBuffer<size_t> flags(entries);
    DeviceBuffer<size_t> positions(entries);
    STRELLIS_THRUST(transform, thrust::counting_iterator<size_t>(0), thrust::counting_iterator<size_t>(entries),
                    flags.data(), NodeTsGroupFlag{keys_ptr, d_edge_indices.data(), timestamps});
    STRELLIS_THRUST(exclusive_scan, flags.data(), flags.data() + entries, positions.data(), size_t{0});
    const size_t groups = count_runs(flags, positions);

    d_ts_group_starts = DeviceBuffer<size_t>(groups);
    ts_group_starts = d_ts_group_starts.data();
    num_groups = groups;
    launch_per_item(k_scatter_group_offsets, entries, flags.data(),
                    positions.data(), entries, d_ts_group_starts.data());

    d_ts_group_counts = DeviceBuffer<size_t>(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_ts_group_counts.data(), 0, (N + 1) * sizeof(size_t)));
    node_ts_group_offsets = d_ts_group_counts.data();
    launch_per_item(k_count_groups_per_node, entries, flags.data(),
                    keys_ptr, entries, as_counters(d_ts_group_counts.data()));
    STRELLIS_THRUST(inclusive_scan, d_ts_group_counts.data(), d_ts_group_counts.data() + N + 1,
                    d_ts_group_counts.data());
}

void TemporalGraph::rebuild_index_gpu() {
    free_index();
    if (num_edges == 0) return;
    populate_active_nodes_gpu();
    build_ts_groups_gpu();
    build_node_index_gpu();
    if (enable_node2vec) build_adjacency_csr_gpu();
    if (fast_sampling) build_masses_gpu();
}

void TemporalGraph::populate_active_nodes_gpu() {
    if (num_edges == 0) {
        max_node_id = -1;
        num_active_nodes = 0;
        return;
    }
    const int32_t max_source = STRELLIS_THRUST(reduce, sources, sources + num_edges, int32_t{-1}, MaxId{});
    const int32_t max_target = STRELLIS_THRUST(reduce, targets, targets + num_edges, int32_t{-1}, MaxId{});
    max_node_id = max_source < max_target ? max_target : max_source;
    if (max_node_id < 0) {
        num_active_nodes = 0;
        return;
    }

    const size_t n = static_cast<size_t>(max_node_id) + 1;
    DeviceBuffer<int32_t> d_active_node_flags(n);
    STRELLIS_CUDA_CHECK(device_memset(d_active_node_flags.data(), 0, n * sizeof(int)));
    d.index.active_node_flags = std::move(d_active_node_flags);
    int32_t* flags = d.index.active_node_flags.data();
    active_node_flags = flags;
    launch_per_item(k_mark_active_nodes, num_edges, sources, targets, num_edges, flags);
    // Summed in size_t: a 32-bit sum could wrap with ids up to INT32_MAX.
    num_active_nodes = STRELLIS_THRUST(transform_reduce, flags, flags + n, FlagToSize{}, size_t{0}, FlagSum{});
}

void TemporalGraph::build_ts_groups_gpu() {
    if (num_edges == 0) {
        num_ts_groups = 0;
        return;
    }
    DeviceBuffer<size_t> flags(num_edges);
    DeviceBuffer<size_t> positions(num_edges);
    STRELLIS_THRUST(transform, thrust::counting_iterator<size_t>(0), thrust::counting_iterator<size_t>(num_edges),
                    flags.data(), TsGroupFlag{timestamps});
    STRELLIS_THRUST(exclusive_scan, flags.data(), flags.data() + num_edges, positions.data(), size_t{0});
    const size_t groups = count_runs(flags, positions);

    DeviceBuffer<size_t> d_ts_group_offsets(groups + 1);
    DeviceBuffer<int64_t> d_ts_group_timestamps(groups);
    launch_per_item(k_scatter_global_ts_groups, num_edges, flags.data(),
                    positions.data(), timestamps, num_edges, d_ts_group_offsets.data(),
                    d_ts_group_timestamps.data());
    num_ts_groups = groups;
    STRELLIS_CUDA_CHECK(device_memcpy(d_ts_group_offsets.data() + num_ts_groups, &num_edges, sizeof(size_t),
                                   cudaMemcpyHostToDevice));
    d.index.ts_group_offsets = std::move(d_ts_group_offsets);
    d.index.ts_group_timestamps = std::move(d_ts_group_timestamps);
    ts_group_offsets = d.index.ts_group_offsets.data();
    ts_group_timestamps = d.index.ts_group_timestamps.data();
}

void TemporalGraph::build_node_index_gpu() {
    if (max_node_id < 0) return;
    NodeIndexOwners<DeviceBuffer>& out = d.index.outbound;
    build_direction_gpu(sources, targets, timestamps, num_edges, max_node_id, is_directed, false, out.node_offsets,
                        out.edge_indices, out.ts_group_starts, out.node_ts_group_offsets, outbound.node_offsets,
                        outbound.edge_indices, outbound.ts_group_starts, outbound.node_ts_group_offsets,
                        outbound.num_entries, outbound.num_groups);
    if (is_directed) {
        NodeIndexOwners<DeviceBuffer>& in = d.index.inbound;
        build_direction_gpu(sources, targets, timestamps, num_edges, max_node_id, true, true, in.node_offsets,
                            in.edge_indices, in.ts_group_starts, in.node_ts_group_offsets, inbound.node_offsets,
                            inbound.edge_indices, inbound.ts_group_starts, inbound.node_ts_group_offsets,
                            inbound.num_entries, inbound.num_groups);
    }
}

void TemporalGraph::build_adjacency_csr_gpu() {
    if (max_node_id < 0 || num_edges == 0) return;
    const size_t N = static_cast<size_t>(max_node_id) + 1;
    const size_t m = is_directed ? num_edges : 2 * num_edges;

    DeviceBuffer<int32_t> pair_src(m);
    DeviceBuffer<int32_t> pair_tgt(m);
    launch_per_item(k_emit_adj_pairs, num_edges, sources, targets, num_edges, !is_directed, pair_src.data(),
                    pair_tgt.data());
    const auto pairs = thrust::make_zip_iterator(thrust::make_tuple(pair_src.data(), pair_tgt.data()));
    STRELLIS_THRUST(sort, pairs, pairs + m);
    const size_t nnz = static_cast<size_t>(STRELLIS_THRUST(unique, pairs, pairs + m) - pairs);

    DeviceBuffer<size_t> d_adj_offsets(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_adj_offsets.data(), 0, (N + 1) * sizeof(size_t)));
    if (nnz > 0) {
        launch_per_item(k_count_adj_degree, nnz, pair_src.data(), nnz,
                        as_counters(d_adj_offsets.data()));
    }
    STRELLIS_THRUST(inclusive_scan, d_adj_offsets.data(), d_adj_offsets.data() + N + 1, d_adj_offsets.data());

    DeviceBuffer<int32_t> d_adj_neighbors(nnz);
    if (nnz > 0) {
        STRELLIS_CUDA_CHECK(device_memcpy(d_adj_neighbors.data(), thrust::raw_pointer_cast(pair_tgt.data()),
                                       nnz * sizeof(int), cudaMemcpyDeviceToDevice));
    }
    d.index.adj_offsets = std::move(d_adj_offsets);
    d.index.adj_neighbors = std::move(d_adj_neighbors);
    adj_offsets = d.index.adj_offsets.data();
    adj_neighbors = d.index.adj_neighbors.data();
    adj_nnz = nnz;
}

}  // namespace strellis
