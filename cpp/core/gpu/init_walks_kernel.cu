// Node-grouped initialisation: one thread per walk, or walks sorted by start
// node so that the walks of one node share a cached copy of its groups.
#include "core/gpu/init_walks_kernel.hpp"

#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "core/gpu/device_rng.cuh"
#include "core/gpu/device_walk_buffers.hpp"
#include "core/gpu/group_cache.cuh"
#include "core/sampling/hop.hpp"
#include "core/sampling/walk.hpp"
#include "cuda/device.cuh"
#include "cuda/thrust.cuh"

namespace strellis {

namespace {

/// Records walk w at state position p: its start row and live state, or an
/// ended state and length 0 when it has no start edge.
__device__ inline void record_start(const WalkStateOutput& o, size_t p, int32_t w, const StartEdge& s) {
    const size_t len = static_cast<size_t>(o.max_walk_len);
    const size_t row = static_cast<size_t>(w);
    if (s.next_node == -1 || o.max_walk_len < 2) {
        o.walk_lens[row] = 0;
        return;
    }
    write_start(s, o.nodes + row * len, o.timestamps + row * len, o.edge_ids + row * (len - 1));
    o.cur_nodes[p] = s.next_node;
    o.cur_timestamps[p] = s.timestamp;
    o.prev_nodes[p] = s.start_node;
    o.walk_lens[row] = 2;
}

__device__ inline void clear_state(const WalkStateOutput& o, size_t p, int32_t w) {
    o.walk_ids[p] = w;
    o.cur_nodes[p] = -1;
    o.cur_timestamps[p] = -1;
    o.prev_nodes[p] = -1;
}

}  // namespace

/// Thread w starts walk w at state position w; -1 entries start globally.
__global__ void init_walks_kernel(DeviceGraphView view, const int32_t* start_nodes, WalkStateOutput out,
                                  size_t num_walks, bool forward, PickerType start_bias, uint64_t seed,
                                  uint64_t first_row) {
    const size_t w = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (w >= num_walks) return;
    clear_state(out, w, static_cast<int32_t>(w));
    if (out.max_walk_len < 1) {
        out.walk_lens[w] = 0;
        return;
    }
    PhiloxWalkRng rng(seed, first_row + w);
    const StartEdge s = draw_start(view, walk_index(view, forward), start_nodes[w], forward, start_bias, rng);
    record_start(out, w, static_cast<int32_t>(w), s);
}

/// Walks sorted by start node, in tiles of blockDim.x positions: block b
/// serves tiles b, b + gridDim.x, ..., thread t position t of a tile, which
/// holds walk walk_order[p] starting at sorted_starts[p]. A tile caches the
/// group table of at most one start node, the one whose walks there save the
/// most global loads by it.
__global__ void node_grouped_init_kernel(DeviceGraphView view, const int32_t* walk_order,
                                         const int32_t* sorted_starts, size_t num_walks, WalkStateOutput out,
                                         bool forward, PickerType start_bias, uint64_t seed, uint64_t first_row,
                                         int32_t max_smem_groups, CacheRule cache_rule) {
    STRELLIS_DYNAMIC_SHARED(size_t, smem_raw);
    const IndexView idx = walk_index(view, forward);
    const size_t tile_stride = static_cast<size_t>(gridDim.x) * blockDim.x;
    for (size_t tile = static_cast<size_t>(blockIdx.x) * blockDim.x; tile < num_walks; tile += tile_stride) {
        const size_t tile_len = num_walks - tile < blockDim.x ? num_walks - tile : blockDim.x;
        const size_t p = tile + threadIdx.x;
        const bool live = threadIdx.x < tile_len;
        const int32_t v = live ? sorted_starts[p] : -1;
        const IndexGroupTable table = index_table(view, idx, find_node(view, idx, v));
        const int32_t cache_node =
            tile_cache_node(smem_raw, v, table, tile_len, start_bias, max_smem_groups, cache_rule);
        SharedGroupTable cache{};
        if (cache_node != -1) {
            cache = fill_group_cache(
                smem_raw, v == cache_node ? table : index_table(view, idx, find_node(view, idx, cache_node)));
            __syncthreads();
        }
        if (live) {
            const int32_t w = walk_order[p];
            clear_state(out, p, w);
            if (out.max_walk_len < 1) {
                out.walk_lens[w] = 0;
            } else {
                // Words 0 and 1; a start from a node needs no orientation draw.
                PhiloxWalkRng rng(seed, first_row + static_cast<uint64_t>(w));
                const double r_group = rng.next();
                const double r_edge = rng.next();
                const HopResult h =
                    cache_node != -1 && v == cache_node
                        ? pick_start_over_table(view, idx, v, cache, forward, start_bias, r_group, r_edge)
                        : pick_start_over_table(view, idx, v, table, forward, start_bias, r_group, r_edge);
                record_start(out, p, w, StartEdge{v, h.node, h.timestamp, h.edge_id});
            }
        }
        __syncthreads();  // the next tile reuses the shared memory
    }
}

void run_node_grouped_init(const DeviceGraphView& view, int32_t* start_nodes, int32_t* walk_ids, int32_t* cur_nodes,
                           int64_t* cur_timestamps, int32_t* prev_nodes, int32_t* nodes, int64_t* timestamps,
                           int64_t* edge_ids, int64_t* walk_lens, size_t n, int32_t max_walk_len,
                           int32_t num_walks_per_node, int32_t num_walks_total, bool forward, PickerType start_bias,
                           uint64_t seed, uint64_t first_row, int32_t max_smem_groups, int32_t max_node_blocks,
                           CacheRule cache_rule) {
    if (n == 0) return;
    const WalkStateOutput out{walk_ids, cur_nodes, cur_timestamps, prev_nodes, nodes,
                         timestamps, edge_ids, walk_lens, max_walk_len};
    if (!groups_start_nodes(n, num_walks_per_node, num_walks_total)) {
        launch_kernel(init_walks_kernel, dim3(blocks_for(n)), dim3(kThreadsPerBlock), 0, view,
                      static_cast<const int32_t*>(start_nodes), out, n, forward, start_bias, seed, first_row);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        return;
    }

    // Sort the walk ids by start node (stable: ascending walk ids per node).
    // Nothing on the host reads the result, so nothing waits for the device.
    DeviceBuffer<int32_t> d_walk_order(n);
    STRELLIS_THRUST_NOSYNC(sequence, d_walk_order.data(), d_walk_order.data() + n, 0);
    STRELLIS_THRUST_NOSYNC(stable_sort_by_key, start_nodes, start_nodes + n, d_walk_order.data());
    launch_kernel(node_grouped_init_kernel, dim3(tile_blocks(n, max_node_blocks)), dim3(kThreadsPerBlock),
                  kGroupCacheBytes, view, static_cast<const int32_t*>(d_walk_order.data()),
                  static_cast<const int32_t*>(start_nodes), n, out, forward, start_bias, seed, first_row,
                  max_smem_groups, cache_rule);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
}

}  // namespace strellis
