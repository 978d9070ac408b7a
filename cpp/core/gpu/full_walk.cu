// FullWalk: one thread generates one whole walk with the shared walk body.
#include "core/gpu/device_rng.cuh"
#include "core/gpu/device_walk_buffers.hpp"
#include "core/gpu/gpu_walks.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/random.hpp"
#include "core/sampling/walk.hpp"
#include "cuda/device.cuh"

namespace strellis {

/// Thread w walks row w from start entry w and writes the whole row, padding
/// included (rows arrive uninitialised). Stream: subsequence first_row + w,
/// words drawn in order.
__global__ void full_walk_kernel(DeviceGraphView view, const int32_t* start_nodes, int32_t* nodes,
                                 int64_t* timestamps, int64_t* edge_ids, int64_t* walk_lens, size_t num_walks,
                                 int32_t max_walk_len, bool forward, PickerType walk_bias, PickerType start_bias,
                                 uint64_t seed, uint64_t first_row, int32_t padding_value) {
    const size_t w = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (w >= num_walks || max_walk_len < 1) return;
    const size_t len = static_cast<size_t>(max_walk_len);
    PhiloxWalkRng rng(seed, first_row + w);
    const WalkParams params{max_walk_len, forward, walk_bias, start_bias, padding_value};
    walk_lens[w] = generate_walk(view, walk_index(view, forward), start_nodes[w], params, rng, nodes + w * len,
                                 timestamps + w * len, edge_ids + w * (len - 1));
}

InternalWalkResult run_full_walks(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                  const WalkConfig& config, uint64_t first_row, bool with_edge_ids) {
    if (n == 0 || config.max_walk_len <= 0) return InternalWalkResult{};
    const PickerType start_bias = start_picker(config.start_bias);
    const bool forward = config.direction == Forward_In_Time;
    const uint64_t seed = resolve_seed(config.seed);

    DeviceBuffer<int32_t> d_starts = upload_start_list(graph, start_nodes, n, config.shuffle_walks, seed);
    DeviceWalkBuffers walks(n, config.max_walk_len, config.padding_value, false);
    const DeviceGraphView view = make_graph_view(graph);

    launch_kernel(full_walk_kernel, dim3(blocks_for(n)), dim3(kThreadsPerBlock), 0, view,
                  static_cast<const int32_t*>(d_starts.data()), walks.nodes.data(), walks.timestamps.data(),
                  walks.edge_ids.data(), walks.walk_lens.data(), n, config.max_walk_len, forward, config.walk_bias,
                  start_bias, seed, first_row, config.padding_value);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
    return walks.to_host(with_edge_ids);
}

}  // namespace strellis
