// Device build of the temporal index: the host's counting passes become atomic
// counts and scans, its cursor scatter a sort of packed (node, position) keys,
// its run walks flag-and-scan compaction. The arrays equal the host build's
// element for element; each direction also gets its runs' timestamps.
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/copy.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/unique.h>

#include <stdexcept>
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

// An index entry while the index is built: its node in the high bits, its edge
// position in the low kEntryBits, so that one sort of plain 64-bit keys orders
// the entries by node and, within a node, by position (what a stable sort by
// node of slots filled in edge order gives), without a values array.
constexpr int kEntryBits = 33;
constexpr size_t kEntryMask = (size_t{1} << kEntryBits) - 1;

__host__ __device__ __forceinline__ size_t pack_entry(int32_t node, size_t edge) {
    return (static_cast<size_t>(node) << kEntryBits) | edge;
}
__host__ __device__ __forceinline__ int32_t entry_node(size_t key) { return static_cast<int32_t>(key >> kEntryBits); }
__host__ __device__ __forceinline__ size_t entry_edge(size_t key) { return key & kEntryMask; }

// 1 where a run of equal timestamps starts among the sorted packed entries.
__host__ __device__ __forceinline__ bool starts_node_run(const size_t* keys, const int64_t* timestamps, size_t i) {
    if (i == 0 || entry_node(keys[i]) != entry_node(keys[i - 1])) return true;
    return timestamps[entry_edge(keys[i])] != timestamps[entry_edge(keys[i - 1])];
}

__global__ void k_fill_entries_directed(const int32_t* keys_in, size_t n, size_t* entries) {
    const size_t i = thread_index();
    if (i >= n) return;
    entries[i] = pack_entry(keys_in[i], i);
}

__global__ void k_fill_entries_undirected(const int32_t* sources, const int32_t* targets, size_t n,
                                          size_t* entries) {
    const size_t i = thread_index();
    if (i >= n) return;
    entries[2 * i] = pack_entry(sources[i], i);
    entries[2 * i + 1] = pack_entry(targets[i], i);
}

// Run r's timestamp, from the position of its first entry.
__global__ void k_node_group_timestamps(const size_t* keys, const size_t* starts, const int64_t* timestamps,
                                        size_t n, int64_t* out_timestamps) {
    const size_t r = thread_index();
    if (r >= n) return;
    out_timestamps[r] = timestamps[entry_edge(keys[starts[r]])];
}

__global__ void k_unpack_entries(size_t* entries, size_t n) {
    const size_t i = thread_index();
    if (i >= n) return;
    entries[i] = entry_edge(entries[i]);
}

__global__ void k_global_group_timestamps(const size_t* offsets, const int64_t* timestamps, size_t n,
                                          int64_t* out_timestamps) {
    const size_t g = thread_index();
    if (g >= n) return;
    out_timestamps[g] = timestamps[offsets[g]];
}

__global__ void k_count_groups_per_node(const size_t* keys, const int64_t* timestamps, size_t n,
                                        unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (starts_node_run(keys, timestamps, i)) count_at(counts, entry_node(keys[i]));
}

// An adjacency pair as one key: owner in the high half, neighbour in the low,
// so that sorting and de-duplicating plain 64-bit keys orders the pairs.
__device__ __forceinline__ uint64_t pack_pair(int32_t owner, int32_t neighbour) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(owner)) << 32) | static_cast<uint32_t>(neighbour);
}

__global__ void k_emit_adj_pairs(const int32_t* sources, const int32_t* targets, size_t n, bool both_directions,
                                 uint64_t* pairs) {
    const size_t i = thread_index();
    if (i >= n) return;
    if (both_directions) {
        pairs[2 * i] = pack_pair(sources[i], targets[i]);
        pairs[2 * i + 1] = pack_pair(targets[i], sources[i]);
    } else {
        pairs[i] = pack_pair(sources[i], targets[i]);
    }
}

__global__ void k_count_adj_degree(const uint64_t* pairs, size_t n, unsigned long long* counts) {
    const size_t i = thread_index();
    if (i >= n) return;
    count_at(counts, static_cast<int32_t>(pairs[i] >> 32));
}

__global__ void k_unpack_neighbours(const uint64_t* pairs, size_t n, int32_t* neighbours) {
    const size_t i = thread_index();
    if (i >= n) return;
    neighbours[i] = static_cast<int32_t>(static_cast<uint32_t>(pairs[i]));
}

// One thread per item, 256 per block; n > 0.
template <typename... Params, typename... Args>
void launch_per_item(void (*kernel)(Params...), size_t n, Args... args) {
    const size_t blocks = (n + kThreadsPerBlock - 1) / kThreadsPerBlock;
    launch_kernel(kernel, dim3(static_cast<unsigned>(blocks)), dim3(kThreadsPerBlock), 0, args...);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
}

unsigned long long* as_counters(size_t* p) { return reinterpret_cast<unsigned long long*>(p); }

struct MaxId {
    __host__ __device__ int32_t operator()(int32_t a, int32_t b) const { return a < b ? b : a; }
};

struct FlagSum {
    __host__ __device__ size_t operator()(size_t a, size_t b) const { return a + b; }
};

struct FlagToSize {
    __host__ __device__ size_t operator()(int32_t flag) const { return static_cast<size_t>(flag); }
};

struct IsSet {
    __host__ __device__ bool operator()(size_t flag) const { return flag != 0; }
};

}  // namespace

/// 1 where a global run of equal timestamps starts.
struct TsGroupFlag {
    const int64_t* timestamps;
    __host__ __device__ size_t operator()(size_t i) const {
        return (i == 0 || timestamps[i] != timestamps[i - 1]) ? 1 : 0;
    }
};

/// 1 where a run of equal timestamps starts among the sorted packed entries.
struct NodeTsGroupFlag {
    const size_t* keys;
    const int64_t* timestamps;
    __host__ __device__ size_t operator()(size_t i) const { return starts_node_run(keys, timestamps, i) ? 1 : 0; }
};

// One direction: degree counts and a scan give the node offsets; one sort of
// packed (node, position) entries replaces the host's cursor scatter; the runs
// are flagged on the fly, counted and compacted. Besides the index arrays, the
// build holds only the sort's scratch.
void build_direction_gpu(const int32_t* sources, const int32_t* targets, const int64_t* timestamps, size_t num_edges,
                         int32_t max_node_id, bool is_directed, bool key_by_target,
                         NodeIndexOwners<DeviceBuffer>& owners, NodeIndex& ix) {
    const size_t N = static_cast<size_t>(max_node_id) + 1;
    const size_t entries = is_directed ? num_edges : 2 * num_edges;
    const int32_t* keys_in = key_by_target ? targets : sources;
    if (num_edges - 1 > kEntryMask) {  // far beyond any device's memory; kept from wrapping all the same
        throw std::length_error("device index: at most 2^33 edges");
    }

    DeviceBuffer<size_t>& d_node_offsets = owners.node_offsets;
    d_node_offsets = DeviceBuffer<size_t>(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_node_offsets.data(), 0, (N + 1) * sizeof(size_t)));
    ix.node_offsets = d_node_offsets.data();
    if (is_directed) {
        launch_per_item(k_count_degree_directed, num_edges, keys_in, num_edges, as_counters(d_node_offsets.data()));
    } else {
        launch_per_item(k_count_degree_undirected, num_edges, sources, targets, num_edges,
                        as_counters(d_node_offsets.data()));
    }
    STRELLIS_THRUST(inclusive_scan, d_node_offsets.data(), d_node_offsets.data() + N + 1, d_node_offsets.data());

    // The entries are sorted packed, in the edge-index array itself.
    owners.edge_indices = DeviceBuffer<size_t>(entries);
    size_t* keys = owners.edge_indices.data();
    ix.edge_indices = keys;
    ix.num_entries = entries;
    if (is_directed) {
        launch_per_item(k_fill_entries_directed, num_edges, keys_in, num_edges, keys);
    } else {
        launch_per_item(k_fill_entries_undirected, num_edges, sources, targets, num_edges, keys);
    }
    STRELLIS_THRUST(sort, keys, keys + entries);

    // The runs: counted, then their first positions compacted straight into
    // the run-start array (no scan array of one word per entry).
    const auto flags =
        thrust::make_transform_iterator(thrust::counting_iterator<size_t>(0), NodeTsGroupFlag{keys, timestamps});
    const size_t groups = STRELLIS_THRUST(reduce, flags, flags + entries, size_t{0}, FlagSum{});
    owners.ts_group_starts = DeviceBuffer<size_t>(groups);
    ix.ts_group_starts = owners.ts_group_starts.data();
    owners.group_timestamps = DeviceBuffer<int64_t>(groups);
    ix.group_timestamps = owners.group_timestamps.data();
    ix.num_groups = groups;
    STRELLIS_THRUST(copy_if, thrust::counting_iterator<size_t>(0), thrust::counting_iterator<size_t>(entries), flags,
                    owners.ts_group_starts.data(), IsSet{});
    launch_per_item(k_node_group_timestamps, groups, static_cast<const size_t*>(keys),
                    static_cast<const size_t*>(owners.ts_group_starts.data()), timestamps, groups,
                    owners.group_timestamps.data());

    DeviceBuffer<size_t>& d_ts_group_counts = owners.node_ts_group_offsets;
    d_ts_group_counts = DeviceBuffer<size_t>(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_ts_group_counts.data(), 0, (N + 1) * sizeof(size_t)));
    ix.node_ts_group_offsets = d_ts_group_counts.data();
    launch_per_item(k_count_groups_per_node, entries, static_cast<const size_t*>(keys), timestamps, entries,
                    as_counters(d_ts_group_counts.data()));
    STRELLIS_THRUST(inclusive_scan, d_ts_group_counts.data(), d_ts_group_counts.data() + N + 1,
                    d_ts_group_counts.data());
    launch_per_item(k_unpack_entries, entries, keys, entries);
}

void TemporalGraph::rebuild_index_gpu() {
    free_index();
    if (num_edges == 0) return;
    populate_active_nodes_gpu();
    build_ts_groups_gpu();
    // The adjacency's scratch (its pairs and their sort) is the build's
    // largest: taken while the fewest new arrays are held.
    if (enable_node2vec) build_adjacency_csr_gpu();
    build_node_index_gpu();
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
    // Counted, then compacted straight into the offsets (no scan array).
    const auto flags =
        thrust::make_transform_iterator(thrust::counting_iterator<size_t>(0), TsGroupFlag{timestamps});
    const size_t groups = STRELLIS_THRUST(reduce, flags, flags + num_edges, size_t{0}, FlagSum{});

    DeviceBuffer<size_t> d_ts_group_offsets(groups + 1);
    DeviceBuffer<int64_t> d_ts_group_timestamps(groups);
    STRELLIS_THRUST(copy_if, thrust::counting_iterator<size_t>(0), thrust::counting_iterator<size_t>(num_edges),
                    flags, d_ts_group_offsets.data(), IsSet{});
    launch_per_item(k_global_group_timestamps, groups, static_cast<const size_t*>(d_ts_group_offsets.data()),
                    timestamps, groups, d_ts_group_timestamps.data());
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
    build_direction_gpu(sources, targets, timestamps, num_edges, max_node_id, is_directed, false, d.index.outbound,
                        outbound);
    if (is_directed) {
        build_direction_gpu(sources, targets, timestamps, num_edges, max_node_id, true, true, d.index.inbound,
                            inbound);
    }
}

void TemporalGraph::build_adjacency_csr_gpu() {
    if (max_node_id < 0 || num_edges == 0) return;
    const size_t N = static_cast<size_t>(max_node_id) + 1;
    const size_t m = is_directed ? num_edges : 2 * num_edges;

    DeviceBuffer<uint64_t> pairs(m);
    uint64_t* p = pairs.data();
    launch_per_item(k_emit_adj_pairs, num_edges, sources, targets, num_edges, !is_directed, p);
    STRELLIS_THRUST(sort, p, p + m);
    const size_t nnz = static_cast<size_t>(STRELLIS_THRUST(unique, p, p + m) - p);

    DeviceBuffer<size_t> d_adj_offsets(N + 1);
    STRELLIS_CUDA_CHECK(device_memset(d_adj_offsets.data(), 0, (N + 1) * sizeof(size_t)));
    if (nnz > 0) {
        launch_per_item(k_count_adj_degree, nnz, static_cast<const uint64_t*>(p), nnz,
                        as_counters(d_adj_offsets.data()));
    }
    STRELLIS_THRUST(inclusive_scan, d_adj_offsets.data(), d_adj_offsets.data() + N + 1, d_adj_offsets.data());

    DeviceBuffer<int32_t> d_adj_neighbors(nnz);
    if (nnz > 0) launch_per_item(k_unpack_neighbours, nnz, static_cast<const uint64_t*>(p), nnz, d_adj_neighbors.data());
    d.index.adj_offsets = std::move(d_adj_offsets);
    d.index.adj_neighbors = std::move(d_adj_neighbors);
    adj_offsets = d.index.adj_offsets.data();
    adj_neighbors = d.index.adj_neighbors.data();
    adj_nnz = nnz;
}

}  // namespace strellis
