// Device build of fast_sampling's cumulative log-weights, parallel to the
// flat index's groups: the same fill_log_mass as the host store runs, so both
// hold the same values bit for bit.
#include "core/graph/graph.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/log_mass.hpp"
#include "cuda/device.cuh"

namespace strellis {

namespace {

constexpr unsigned kThreadsPerBlock = 256;

// One thread per node: its groups in one preference.
__global__ void k_fill_node_masses(const size_t* node_offsets, const size_t* edge_indices,
                                   const size_t* ts_group_starts, const size_t* node_ts_group_offsets,
                                   const int64_t* timestamps, int32_t max_node_id, bool forward,
                                   double timescale_bound, double* out) {
    const size_t v = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (v > static_cast<size_t>(max_node_id)) return;
    const size_t gs = node_ts_group_offsets[v];
    const size_t ge = node_ts_group_offsets[v + 1];
    if (gs >= ge) return;
    const IndexGroupTable t{ts_group_starts + gs, edge_indices, timestamps, nullptr, ge - gs, node_offsets[v + 1]};
    const NodeGroups<IndexGroupTable> groups{t, 0, clamp_count(ge - gs)};
    const int64_t first = t.timestamp(0);
    const int64_t last = t.timestamp(t.size - 1);
    fill_log_mass(groups, forward, forward ? last : first, temporal_scale(first, last, timescale_bound), out + gs);
}

// The global groups, in one pass (a single thread: the sums are sequential).
__global__ void k_fill_global_masses(const size_t* ts_group_offsets, const int64_t* timestamps,
                                     size_t num_ts_groups, size_t num_edges, bool forward, double timescale_bound,
                                     double* out) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const GlobalGroups groups{ts_group_offsets, timestamps, num_ts_groups, num_edges, clamp_count(num_ts_groups)};
    const int64_t first = timestamps[0];
    const int64_t last = timestamps[num_edges - 1];
    fill_log_mass(groups, forward, forward ? last : first, temporal_scale(first, last, timescale_bound), out);
}

}  // namespace

void TemporalGraph::build_masses_gpu() {
    if (num_edges == 0 || max_node_id < 0) return;
    IndexOwners<DeviceBuffer>& ix = d.index;
    const size_t nodes = static_cast<size_t>(max_node_id) + 1;
    const unsigned blocks = static_cast<unsigned>((nodes + kThreadsPerBlock - 1) / kThreadsPerBlock);
    const auto fill = [&](const NodeIndex& idx, bool forward, DeviceBuffer<double>& out) {
        out = DeviceBuffer<double>(idx.num_groups);
        if (idx.num_groups == 0) return;
        launch_kernel(k_fill_node_masses, dim3(blocks), dim3(kThreadsPerBlock), 0, idx.node_offsets,
                      idx.edge_indices, idx.ts_group_starts, idx.node_ts_group_offsets, timestamps, max_node_id,
                      forward, timescale_bound, out.data());
        STRELLIS_CUDA_CHECK(cudaGetLastError());
    };
    // Forward walks read outbound; backward ones inbound, or outbound when undirected.
    fill(outbound, true, ix.out_mass_fwd);
    if (is_directed) {
        fill(inbound, false, ix.in_mass_bwd);
    } else {
        fill(outbound, false, ix.out_mass_bwd);
    }
    for (bool forward : {true, false}) {
        DeviceBuffer<double>& out = forward ? ix.global_mass_fwd : ix.global_mass_bwd;
        out = DeviceBuffer<double>(num_ts_groups);
        launch_kernel(k_fill_global_masses, dim3(1), dim3(1), 0, ts_group_offsets, timestamps, num_ts_groups,
                      num_edges, forward, timescale_bound, out.data());
        STRELLIS_CUDA_CHECK(cudaGetLastError());
    }
}

}  // namespace strellis
