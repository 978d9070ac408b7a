// Device steps of add_edges: the stable sort by time of the part of the store
// a batch reaches (which also yields the sort record) and the searches that
// place a batch and the window's cutoff.
#include <thrust/binary_search.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <utility>
#include <vector>

#include "core/graph/graph.hpp"
#include "cuda/thrust.cuh"

namespace strellis {

// Sorts the live positions [prefix, n) in place, by time and stably, carrying
// each edge's pre-sort number (prefix, prefix + 1, ...), which comes back as
// the tail of the sort record. The stored edges in the range precede the
// batch's and are sorted already, so a stable sort gives the host's
// sort-then-merge order.
void TemporalGraph::sort_and_merge_edges_gpu(size_t prefix, size_t n, std::vector<size_t>& order) {
    const size_t m = n - prefix;
    DeviceBuffer<size_t> indices(m);
    STRELLIS_THRUST(sequence, indices.data(), indices.data() + m, prefix);
    int32_t* src = d.edges.sources.data() + edge_head_ + prefix;
    int32_t* dst = d.edges.targets.data() + edge_head_ + prefix;
    int64_t* keys = d.edges.timestamps.data() + edge_head_ + prefix;
    auto values = thrust::make_zip_iterator(thrust::make_tuple(src, dst, indices.data()));
    STRELLIS_THRUST(stable_sort_by_key, keys, keys + m, values);
    std::vector<size_t> host_order(m);
    STRELLIS_CUDA_CHECK(device_memcpy(host_order.data(), indices.data(), m * sizeof(size_t), cudaMemcpyDeviceToHost));
    order = std::move(host_order);
}

size_t TemporalGraph::count_stored_through_gpu(int64_t t) const {
    if (num_edges == 0) return 0;
    const int64_t* last = STRELLIS_THRUST(upper_bound, timestamps, timestamps + num_edges, t);
    return static_cast<size_t>(last - timestamps);
}

size_t TemporalGraph::count_stored_before_gpu(int64_t cutoff) const {
    if (num_edges == 0) return 0;
    const int64_t* first = STRELLIS_THRUST(lower_bound, timestamps, timestamps + num_edges, cutoff);
    return static_cast<size_t>(first - timestamps);
}

}  // namespace strellis
