// Device steps of add_edges: the stable sort by time (which also yields the
// sort record) and the eviction of edges older than the window.
#include <thrust/binary_search.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <utility>
#include <vector>

#include "core/graph/graph.hpp"
#include "cuda/thrust.cuh"

namespace strellis {

void TemporalGraph::sort_and_merge_edges_gpu(size_t old_count) {
    const size_t n = num_edges;
    if (n == old_count || n < 2) return;

    DeviceBuffer<size_t> indices(n);
    STRELLIS_THRUST(sequence, indices.data(), indices.data() + n);

    // The stored edges precede the batch and are sorted already, so a stable
    // sort of the whole store gives the host's sort-then-merge order.
    int64_t* keys = d.edges.timestamps.data();
    auto values = thrust::make_zip_iterator(
        thrust::make_tuple(d.edges.sources.data(), d.edges.targets.data(), thrust::raw_pointer_cast(indices.data())));
    STRELLIS_THRUST(stable_sort_by_key, keys, keys + n, values);

    std::vector<size_t> host_order(n);
    STRELLIS_CUDA_CHECK(device_memcpy(host_order.data(), thrust::raw_pointer_cast(indices.data()),
                                   num_edges * sizeof(size_t), cudaMemcpyDeviceToHost));
    last_sort_order = std::move(host_order);
}

void TemporalGraph::evict_old_edges_gpu() {
    if (max_time_capacity < 1) return;
    if (num_edges == 0) return;

    size_t drop = 0;
    {
        const DeviceBuffer<int64_t> cutoff(1, window_cutoff(latest_timestamp, max_time_capacity));
        DeviceBuffer<size_t> result(1);
        STRELLIS_THRUST(lower_bound, timestamps, timestamps + num_edges, cutoff.data(), cutoff.data() + 1,
                        result.data());
        STRELLIS_CUDA_CHECK(
            device_memcpy(&drop, thrust::raw_pointer_cast(result.data()), sizeof(size_t), cudaMemcpyDeviceToHost));
    }
    if (drop == 0) return;

    last_evicted_count = drop;
    const size_t keep = num_edges - drop;
    if (keep == 0) {
        install_edges(d, EdgeOwners<DeviceBuffer>{}, 0);
        return;
    }

    DeviceBuffer<int32_t> new_src(keep);
    DeviceBuffer<int32_t> new_tgt(keep);
    DeviceBuffer<int64_t> new_ts(keep);
    const DeviceBuffer<int32_t>& d_sources = d.edges.sources;
    const DeviceBuffer<int32_t>& d_targets = d.edges.targets;
    const DeviceBuffer<int64_t>& d_timestamps = d.edges.timestamps;
    STRELLIS_CUDA_CHECK(
        device_memcpy(new_src.data(), d_sources.data() + drop, keep * sizeof(int), cudaMemcpyDeviceToDevice));
    STRELLIS_CUDA_CHECK(
        device_memcpy(new_tgt.data(), d_targets.data() + drop, keep * sizeof(int), cudaMemcpyDeviceToDevice));
    STRELLIS_CUDA_CHECK(
        device_memcpy(new_ts.data(), d_timestamps.data() + drop, keep * sizeof(int64_t), cudaMemcpyDeviceToDevice));
    install_edges(d, EdgeOwners<DeviceBuffer>{std::move(new_src), std::move(new_tgt), std::move(new_ts)}, keep);
}

size_t TemporalGraph::count_stored_before_gpu(int64_t cutoff) const {
    if (num_edges == 0) return 0;
    const int64_t* first = STRELLIS_THRUST(lower_bound, timestamps, timestamps + num_edges, cutoff);
    return static_cast<size_t>(first - timestamps);
}

}  // namespace strellis
