// NodeGrouped: walks advance together one position per step, sorted by their
// current node so that the walks of one node share a cached copy of its groups.
#include <thrust/copy.h>
#include <thrust/iterator/zip_iterator.h>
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

/// One step over the live walks sorted by node: block b serves the tiles of
/// blockDim.x positions b, b + gridDim.x, ..., thread t position t of a tile,
/// so a hub's walks spread over many blocks and small nodes share one. A tile
/// caches the group table of at most one node, the one whose walks there save
/// the most global loads by it. The hop filling position `step` of row r
/// draws words 2 step and 2 step + 1 of subsequence first_row + r, so neither
/// the layout nor the cache changes a walk. The result goes straight into the
/// walk's row and into the state at its sorted position.
__global__ void node_grouped_step_kernel(DeviceGraphView view, const int32_t* active_walk_ids,
                                         const int32_t* active_nodes, const int64_t* active_timestamps,
                                         const int32_t* active_prev_nodes, size_t num_active, WalkStateOutput out,
                                         bool forward, PickerType walk_bias, uint64_t seed, int32_t step,
                                         int32_t max_smem_groups, CacheRule cache_rule, uint64_t first_row) {
    STRELLIS_DYNAMIC_SHARED(size_t, smem_raw);
    const IndexView idx = walk_index(view, forward);
    const PickerType picker = resolve_picker(view, walk_bias);
    const size_t tile_stride = static_cast<size_t>(gridDim.x) * blockDim.x;
    for (size_t tile = static_cast<size_t>(blockIdx.x) * blockDim.x; tile < num_active; tile += tile_stride) {
        const size_t tile_len = num_active - tile < blockDim.x ? num_active - tile : blockDim.x;
        const size_t p = tile + threadIdx.x;
        const bool live = threadIdx.x < tile_len;
        const int32_t node = live ? active_nodes[p] : -1;
        const IndexGroupTable table = index_table(view, idx, find_node(view, idx, node));
        const int32_t cache_node =
            tile_cache_node(smem_raw, node, table, tile_len, picker, max_smem_groups, cache_rule);
        SharedGroupTable cache{};
        if (cache_node != -1) {
            cache = fill_group_cache(smem_raw, node == cache_node
                                                   ? table
                                                   : index_table(view, idx, find_node(view, idx, cache_node)));
            __syncthreads();
        }
        if (live) {
            const int32_t w = active_walk_ids[p];
            PhiloxWalkRng rng(seed, first_row + static_cast<uint64_t>(w), 2 * static_cast<uint64_t>(step));
            const double r_group = rng.next();
            const double r_edge = rng.next();
            const int64_t ts = active_timestamps[p];
            const int32_t prev = active_prev_nodes[p];
            const HopResult h =
                cache_node != -1 && node == cache_node
                    ? hop_over_table(view, idx, node, cache, ts, true, prev, forward, walk_bias, r_group, r_edge)
                    : hop_over_table(view, idx, node, table, ts, true, prev, forward, walk_bias, r_group, r_edge);
            out.walk_ids[p] = w;
            if (h.node == -1) {  // ended: the row keeps its padding behind the last position
                out.cur_nodes[p] = -1;
                out.cur_timestamps[p] = -1;
                out.prev_nodes[p] = -1;
            } else {
                const size_t len = static_cast<size_t>(out.max_walk_len);
                const size_t row = static_cast<size_t>(w);
                out.nodes[row * len + step] = h.node;
                out.timestamps[row * len + step] = h.timestamp;
                out.edge_ids[row * (len - 1) + step - 1] = h.edge_id;
                out.walk_lens[row] = step + 1;
                out.cur_nodes[p] = h.node;
                out.cur_timestamps[p] = h.timestamp;
                out.prev_nodes[p] = node;
            }
        }
        __syncthreads();  // the next tile reuses the shared memory
    }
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

/// Work arrays of the step loop, allocated once per request: the live walks'
/// state, compacted and then sorted by node.
struct StepBuffers {
    DeviceBuffer<int32_t> active_walk_ids, active_nodes, active_prev_nodes;
    DeviceBuffer<int64_t> active_timestamps;
    explicit StepBuffers(size_t n) : active_walk_ids(n), active_nodes(n), active_prev_nodes(n), active_timestamps(n) {}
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
    DeviceBuffer<int32_t> d_start_nodes = upload_start_list(graph, start_nodes, n, config.shuffle_walks, seed);

    run_node_grouped_init(view, d_start_nodes.data(), walk_ids.data(), cur_nodes.data(), cur_timestamps.data(),
                          prev_nodes.data(), walks.nodes.data(), walks.timestamps.data(), walks.edge_ids.data(),
                          walks.walk_lens.data(), n, L, config.num_walks_per_node, config.num_walks_total, forward,
                          start_picker(config.start_bias), seed, first_row, max_smem_groups, options.max_node_blocks,
                          options.cache_rule);
    if (L < 2) return walks.to_host(with_edge_ids);

    StepBuffers sb(n);
    const WalkStateOutput out{walk_ids.data(),       cur_nodes.data(),       cur_timestamps.data(),
                         prev_nodes.data(),     walks.nodes.data(),     walks.timestamps.data(),
                         walks.edge_ids.data(), walks.walk_lens.data(), L};
    size_t prev_count = n;
    for (int32_t step = 2; step < L; ++step) {
        // Compact the live walks, keeping their order. Reading their count is
        // the step's one wait for the device: the host sizes the sort and the
        // grid by it.
        const auto state = thrust::make_zip_iterator(
            thrust::make_tuple(walk_ids.data(), cur_nodes.data(), cur_timestamps.data(), prev_nodes.data()));
        const auto active = thrust::make_zip_iterator(thrust::make_tuple(
            sb.active_walk_ids.data(), sb.active_nodes.data(), sb.active_timestamps.data(), sb.active_prev_nodes.data()));
        const auto active_end =
            STRELLIS_THRUST_NOSYNC(copy_if, state, state + prev_count, cur_nodes.data(), active, IsActiveNode{});
        const size_t num_active = static_cast<size_t>(active_end - active);
        prev_count = num_active;
        if (num_active == 0) break;

        // Group by current node (stable), without waiting.
        int32_t* keys = sb.active_nodes.data();
        STRELLIS_THRUST_NOSYNC(stable_sort_by_key, keys, keys + num_active,
                               thrust::make_zip_iterator(thrust::make_tuple(
                                   sb.active_walk_ids.data(), sb.active_timestamps.data(), sb.active_prev_nodes.data())));

        launch_kernel(node_grouped_step_kernel, dim3(tile_blocks(num_active, options.max_node_blocks)),
                      dim3(kThreadsPerBlock), kGroupCacheBytes, view,
                      static_cast<const int32_t*>(sb.active_walk_ids.data()),
                      static_cast<const int32_t*>(sb.active_nodes.data()),
                      static_cast<const int64_t*>(sb.active_timestamps.data()),
                      static_cast<const int32_t*>(sb.active_prev_nodes.data()), num_active, out, forward,
                      config.walk_bias, seed, step, max_smem_groups, options.cache_rule, first_row);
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
