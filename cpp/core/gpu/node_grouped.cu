// NodeGrouped: walks advance together one position per step; the walks that
// stand on one node are served by one block from a cached copy of its groups.
#include <thrust/copy.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/tuple.h>

#include <stdexcept>
#include <string>

#include "core/gpu/device_rng.cuh"
#include "core/gpu/device_walk_buffers.hpp"
#include "core/gpu/gpu_walks.hpp"
#include "core/gpu/group_cache.cuh"
#include "core/gpu/init_walks_kernel.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/random.hpp"
#include "core/sampling/walk.hpp"
#include "cuda/device.cuh"
#include "cuda/thrust.cuh"

namespace strellis {

/// A state entry whose walk is still live.
struct IsActiveNode {
    STRELLIS_HD bool operator()(int32_t node) const { return node != -1; }
};

/// The eligible groups among G cached group timestamps; [0, 0) when none.
STRELLIS_HD inline GroupRange find_valid_groups_smem(const int64_t* stamps, size_t G, int64_t timestamp,
                                                     bool forward) {
    return eligible_groups(CachedGroupTable{nullptr, stamps, G, 0}, timestamp, forward);
}

/// Block b serves distinct nodes b, b + gridDim.x, ...; thread t takes the
/// sorted positions first + t, first + t + blockDim.x, ... of the node's walks.
/// The hop filling position `step` of row r draws words 2 step and 2 step + 1
/// of subsequence first_row + r.
__global__ void node_grouped_step_kernel(DeviceGraphView view, const int32_t* active_walk_ids,
                                         const int64_t* active_timestamps, const int32_t* active_prev_nodes,
                                         const int32_t* unique_nodes, const int32_t* node_walk_offsets,
                                         int32_t num_unique, int32_t* next_nodes, int64_t* next_timestamps,
                                         int64_t* next_edge_ids, bool forward, PickerType walk_bias, uint64_t seed,
                                         int32_t step, int32_t max_smem_groups, uint64_t first_row) {
    STRELLIS_DYNAMIC_SHARED(size_t, smem_raw);
    const IndexView idx = walk_index(view, forward);
    for (int32_t k = static_cast<int32_t>(blockIdx.x); k < num_unique; k += static_cast<int32_t>(gridDim.x)) {
        const int32_t node = unique_nodes[k];
        const size_t first = static_cast<size_t>(node_walk_offsets[k]);
        const size_t last = static_cast<size_t>(node_walk_offsets[k + 1]);
        const IndexGroupTable table = index_table(view, idx, find_node(view, idx, node));
        const bool cached = uses_group_cache(table.size, max_smem_groups);
        SharedGroupTable cache{};
        if (cached) {
            cache = fill_group_cache(smem_raw, table);
            __syncthreads();
        }
        for (size_t p = first + threadIdx.x; p < last; p += blockDim.x) {
            const uint64_t row = first_row + static_cast<uint64_t>(active_walk_ids[p]);
            PhiloxWalkRng rng(seed, row, 2 * static_cast<uint64_t>(step));
            const double r_group = rng.next();
            const double r_edge = rng.next();
            const int64_t ts = active_timestamps[p];
            const int32_t prev = active_prev_nodes[p];
            const HopResult h =
                cached ? hop_over_table(view, idx, node, cache, ts, true, prev, forward, walk_bias, r_group, r_edge)
                       : hop_over_table(view, idx, node, table, ts, true, prev, forward, walk_bias, r_group, r_edge);
            next_nodes[p] = h.node;
            next_timestamps[p] = h.timestamp;
            next_edge_ids[p] = h.edge_id;
        }
        __syncthreads();  // the next node overwrites the cache
    }
}

/// Writes each hop into its walk's row and rewrites the state in sorted order.
__global__ void scatter_step_results_kernel(const int32_t* active_walk_ids, const int32_t* active_nodes,
                                            const int32_t* next_nodes, const int64_t* next_timestamps,
                                            const int64_t* next_edge_ids, int32_t* walk_ids, int32_t* cur_nodes,
                                            int64_t* cur_timestamps, int32_t* prev_nodes, int32_t* nodes,
                                            int64_t* timestamps, int64_t* edge_ids, int64_t* walk_lens,
                                            size_t num_active, int32_t step, int32_t max_walk_len) {
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= num_active) return;
    const int32_t w = active_walk_ids[i];
    walk_ids[i] = w;
    const int32_t v = next_nodes[i];
    if (v == -1) {  // ended: the row keeps its padding behind the last position
        cur_nodes[i] = -1;
        cur_timestamps[i] = -1;
        prev_nodes[i] = -1;
        return;
    }
    const size_t len = static_cast<size_t>(max_walk_len);
    const size_t row = static_cast<size_t>(w);
    nodes[row * len + step] = v;
    timestamps[row * len + step] = next_timestamps[i];
    if (step >= 1 && step < max_walk_len) edge_ids[row * (len - 1) + step - 1] = next_edge_ids[i];
    walk_lens[row] = step + 1;
    cur_nodes[i] = v;
    cur_timestamps[i] = next_timestamps[i];
    prev_nodes[i] = active_nodes[i];
}

/// Backward walks, built from their start, are turned to read forward in time.
__global__ void reverse_walks_kernel(int32_t* nodes, int64_t* timestamps, int64_t* edge_ids,
                                     const int64_t* walk_lens, size_t num_walks, int32_t max_walk_len) {
    const size_t w = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (w >= num_walks || max_walk_len < 2) return;
    const size_t len = static_cast<size_t>(max_walk_len);
    const int32_t n = static_cast<int32_t>(walk_lens[w]);
    reverse_walk(nodes + w * len, timestamps + w * len, edge_ids + w * (len - 1), n);
}

namespace {

/// Work arrays of the step loop, allocated once per request.
struct StepBuffers {
    DeviceBuffer<int32_t> active_walk_ids, active_nodes, active_prev_nodes;
    DeviceBuffer<int64_t> active_timestamps;
    DeviceBuffer<int32_t> unique_nodes, run_counts, node_walk_offsets;
    DeviceBuffer<int32_t> next_nodes;
    DeviceBuffer<int64_t> next_timestamps, next_edge_ids;
    explicit StepBuffers(size_t n)
        : active_walk_ids(n),
          active_nodes(n),
          active_prev_nodes(n),
          active_timestamps(n),
          unique_nodes(n),
          run_counts(n),
          node_walk_offsets(n + 1),
          next_nodes(n),
          next_timestamps(n),
          next_edge_ids(n) {}
};

}  // namespace

InternalWalkResult run_node_grouped_walks(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                          const WalkConfig& config, uint64_t first_row,
                                          const NodeGroupedOptions& options, bool with_edge_ids) {
    if (n == 0 || config.max_walk_len <= 0) return InternalWalkResult{};
    if (n > kMaxNodeGroupedWalks) {
        throw std::runtime_error("NodeGrouped walks hold at most " + std::to_string(kMaxNodeGroupedWalks) +
                                 " walks per request, got " + std::to_string(n) +
                                 "; split the request or use kernel_mode=\"FullWalk\"");
    }
    const int32_t max_smem_groups =
        options.max_smem_groups < kMaxSmemGroups ? options.max_smem_groups : kMaxSmemGroups;
    const int32_t L = config.max_walk_len;
    const bool forward = config.direction == Forward_In_Time;
    const uint64_t seed = resolve_seed(config.seed);
    const DeviceGraphView view = make_graph_view(graph);

    DeviceWalkBuffers walks(n, L, config.padding_value, true);
    DeviceBuffer<int32_t> walk_ids(n), cur_nodes(n), prev_nodes(n);
    DeviceBuffer<int64_t> cur_timestamps(n);
    DeviceBuffer<int32_t> d_start_nodes = upload_start_list(start_nodes, n, config.shuffle_walks, seed);

    run_node_grouped_init(view, d_start_nodes.data(), walk_ids.data(), cur_nodes.data(), cur_timestamps.data(),
                          prev_nodes.data(), walks.nodes.data(), walks.timestamps.data(), walks.edge_ids.data(),
                          walks.walk_lens.data(), n, L, config.num_walks_per_node, config.num_walks_total, forward,
                          start_picker(config.start_bias), seed, first_row, max_smem_groups, options.max_node_blocks);
    if (L < 2) return walks.to_host(with_edge_ids);

    StepBuffers sb(n);
    size_t prev_count = n;
    for (int32_t step = 2; step < L; ++step) {
        // Compact the live walks, keeping their order.
        const auto state = thrust::make_zip_iterator(
            thrust::make_tuple(walk_ids.data(), cur_nodes.data(), cur_timestamps.data(), prev_nodes.data()));
        const auto active = thrust::make_zip_iterator(thrust::make_tuple(
            sb.active_walk_ids.data(), sb.active_nodes.data(), sb.active_timestamps.data(), sb.active_prev_nodes.data()));
        const auto active_end =
            STRELLIS_THRUST(copy_if, state, state + prev_count, cur_nodes.data(), active, IsActiveNode{});
        const size_t num_active = static_cast<size_t>(active_end - active);
        prev_count = num_active;
        if (num_active == 0) break;

        // Group by current node (stable) and find each node's range.
        int32_t* keys = sb.active_nodes.data();
        STRELLIS_THRUST(stable_sort_by_key, keys, keys + num_active,
                        thrust::make_zip_iterator(thrust::make_tuple(
                            sb.active_walk_ids.data(), sb.active_timestamps.data(), sb.active_prev_nodes.data())));
        const auto runs = STRELLIS_THRUST(reduce_by_key, keys, keys + num_active,
                                          thrust::make_constant_iterator<int32_t>(1), sb.unique_nodes.data(),
                                          sb.run_counts.data());
        const int32_t num_unique = static_cast<int32_t>(runs.first - sb.unique_nodes.data());
        if (num_unique < 1) break;
        // Offsets 0, c0, c0+c1, ..., num_active, written on the device: no copy
        // from the host per step.
        STRELLIS_CUDA_CHECK(device_memset(sb.node_walk_offsets.data(), 0, sizeof(int32_t)));
        STRELLIS_THRUST(inclusive_scan, sb.run_counts.data(), sb.run_counts.data() + num_unique,
                        sb.node_walk_offsets.data() + 1);

        launch_kernel(node_grouped_step_kernel, dim3(node_blocks(num_unique, options.max_node_blocks)), dim3(kThreadsPerBlock), kGroupCacheBytes, view,
                      static_cast<const int32_t*>(sb.active_walk_ids.data()),
                      static_cast<const int64_t*>(sb.active_timestamps.data()),
                      static_cast<const int32_t*>(sb.active_prev_nodes.data()),
                      static_cast<const int32_t*>(sb.unique_nodes.data()),
                      static_cast<const int32_t*>(sb.node_walk_offsets.data()), num_unique, sb.next_nodes.data(),
                      sb.next_timestamps.data(), sb.next_edge_ids.data(), forward, config.walk_bias, seed, step,
                      max_smem_groups, first_row);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        launch_kernel(scatter_step_results_kernel, dim3(blocks_for(num_active)), dim3(kThreadsPerBlock), 0,
                      static_cast<const int32_t*>(sb.active_walk_ids.data()),
                      static_cast<const int32_t*>(sb.active_nodes.data()),
                      static_cast<const int32_t*>(sb.next_nodes.data()),
                      static_cast<const int64_t*>(sb.next_timestamps.data()),
                      static_cast<const int64_t*>(sb.next_edge_ids.data()), walk_ids.data(), cur_nodes.data(),
                      cur_timestamps.data(), prev_nodes.data(), walks.nodes.data(), walks.timestamps.data(),
                      walks.edge_ids.data(), walks.walk_lens.data(), num_active, step, L);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
    }

    if (!forward) {
        launch_kernel(reverse_walks_kernel, dim3(blocks_for(n)), dim3(kThreadsPerBlock), 0, walks.nodes.data(),
                      walks.timestamps.data(), walks.edge_ids.data(),
                      static_cast<const int64_t*>(walks.walk_lens.data()), n, L);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
    }
    return walks.to_host(with_edge_ids);
}

}  // namespace strellis
