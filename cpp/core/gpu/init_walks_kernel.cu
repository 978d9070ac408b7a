// Node-grouped initialisation: one thread per walk, or one block per start
// node sharing a cached copy of that node's groups.
#include "core/gpu/init_walks_kernel.hpp"

#include <thrust/iterator/constant_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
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

struct InitOutput {
    int32_t* walk_ids;
    int32_t* cur_nodes;
    int64_t* cur_timestamps;
    int32_t* prev_nodes;
    int32_t* nodes;
    int64_t* timestamps;
    int64_t* edge_ids;
    int64_t* walk_lens;
    int32_t max_walk_len;
};

namespace {

/// Records walk w at state position p: its start row and live state, or an
/// ended state and length 0 when it has no start edge.
__device__ inline void record_start(const InitOutput& o, size_t p, int32_t w, const StartEdge& s) {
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

__device__ inline void clear_state(const InitOutput& o, size_t p, int32_t w) {
    o.walk_ids[p] = w;
    o.cur_nodes[p] = -1;
    o.cur_timestamps[p] = -1;
    o.prev_nodes[p] = -1;
}

}  // namespace

/// Thread w starts walk w at state position w; -1 entries start globally.
__global__ void init_walks_kernel(DeviceGraphView view, const int32_t* start_nodes, InitOutput out,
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

/// Block b serves distinct start nodes b, b + gridDim.x, ...; the walks of
/// start node k sit at state positions start_node_offsets[k] .. [k + 1] - 1.
__global__ void node_grouped_init_kernel(DeviceGraphView view, const int32_t* walk_order,
                                         const int32_t* unique_starts, const int32_t* start_node_offsets,
                                         int32_t num_unique_starts, InitOutput out, bool forward,
                                         PickerType start_bias, uint64_t seed, uint64_t first_row,
                                         int32_t max_smem_groups) {
    STRELLIS_DYNAMIC_SHARED(size_t, smem_raw);
    const IndexView idx = walk_index(view, forward);
    for (int32_t k = static_cast<int32_t>(blockIdx.x); k < num_unique_starts;
         k += static_cast<int32_t>(gridDim.x)) {
        const int32_t v = unique_starts[k];
        const size_t first = static_cast<size_t>(start_node_offsets[k]);
        const size_t last = static_cast<size_t>(start_node_offsets[k + 1]);
        const IndexGroupTable table = index_table(view, idx, find_node(view, idx, v));
        const bool cached = uses_group_cache(table.size, max_smem_groups);
        SharedGroupTable cache{};
        if (cached) {
            cache = fill_group_cache(smem_raw, table);
            __syncthreads();
        }
        for (size_t p = first + threadIdx.x; p < last; p += blockDim.x) {
            const int32_t w = walk_order[p];
            clear_state(out, p, w);
            if (out.max_walk_len < 1) {
                out.walk_lens[w] = 0;
                continue;
            }
            // Words 0 and 1; a start from a node needs no orientation draw.
            PhiloxWalkRng rng(seed, first_row + static_cast<uint64_t>(w));
            const double r_group = rng.next();
            const double r_edge = rng.next();
            const HopResult h =
                cached ? pick_start_over_table(view, idx, v, cache, forward, start_bias, r_group, r_edge)
                       : pick_start_over_table(view, idx, v, table, forward, start_bias, r_group, r_edge);
            record_start(out, p, w, StartEdge{v, h.node, h.timestamp, h.edge_id});
        }
        __syncthreads();  // the next start node overwrites the cache
    }
}

void run_node_grouped_init(const DeviceGraphView& view, int32_t* start_nodes, int32_t* walk_ids, int32_t* cur_nodes,
                           int64_t* cur_timestamps, int32_t* prev_nodes, int32_t* nodes, int64_t* timestamps,
                           int64_t* edge_ids, int64_t* walk_lens, size_t n, int32_t max_walk_len,
                           int32_t num_walks_per_node, int32_t num_walks_total, bool forward, PickerType start_bias,
                           uint64_t seed, uint64_t first_row, int32_t max_smem_groups, int32_t max_node_blocks) {
    if (n == 0) return;
    const InitOutput out{walk_ids, cur_nodes, cur_timestamps, prev_nodes, nodes,
                         timestamps, edge_ids, walk_lens, max_walk_len};
    if (!groups_start_nodes(n, num_walks_per_node, num_walks_total)) {
        launch_kernel(init_walks_kernel, dim3(blocks_for(n)), dim3(kThreadsPerBlock), 0, view,
                      static_cast<const int32_t*>(start_nodes), out, n, forward, start_bias, seed, first_row);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        return;
    }

    // Sort the walk ids by start node (stable: ascending walk ids per node),
    // then find each start node's range of state positions.
    DeviceBuffer<int32_t> d_walk_order(n);
    STRELLIS_THRUST(sequence, d_walk_order.data(), d_walk_order.data() + n, 0);
    STRELLIS_THRUST(stable_sort_by_key, start_nodes, start_nodes + n, d_walk_order.data());
    DeviceBuffer<int32_t> d_unique_starts(n);
    DeviceBuffer<int32_t> d_start_counts(n);
    DeviceBuffer<int32_t> d_start_node_offsets(n + 1);
    const auto ends = STRELLIS_THRUST(reduce_by_key, start_nodes, start_nodes + n,
                                      thrust::make_constant_iterator<int32_t>(1), d_unique_starts.data(),
                                      d_start_counts.data());
    const int32_t num_unique_starts = static_cast<int32_t>(ends.first - d_unique_starts.data());
    if (num_unique_starts <= 0) return;
    STRELLIS_THRUST(exclusive_scan, d_start_counts.data(), d_start_counts.data() + num_unique_starts,
                    d_start_node_offsets.data(), 0);
    const int32_t num_walks_int = static_cast<int32_t>(n);
    STRELLIS_CUDA_CHECK(device_memcpy(d_start_node_offsets.data() + num_unique_starts, &num_walks_int, sizeof(int),
                                   cudaMemcpyHostToDevice));

    const unsigned int blocks = node_blocks(num_unique_starts, max_node_blocks);
    launch_kernel(node_grouped_init_kernel, dim3(blocks), dim3(kThreadsPerBlock), kGroupCacheBytes, view,
                  static_cast<const int32_t*>(d_walk_order.data()),
                  static_cast<const int32_t*>(d_unique_starts.data()),
                  static_cast<const int32_t*>(d_start_node_offsets.data()), num_unique_starts, out, forward,
                  start_bias, seed, first_row, max_smem_groups);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
}

}  // namespace strellis
