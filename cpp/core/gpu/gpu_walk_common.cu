// Pieces both GPU strategies share: the walk matrices and the start list.
#include <thrust/random.h>
#include <thrust/shuffle.h>

#include <limits>
#include <stdexcept>

#include "core/gpu/device_walk_buffers.hpp"
#include "core/gpu/gpu_walks.hpp"
#include "cuda/thrust.cuh"

namespace strellis {

void shuffle_start_list_gpu(int32_t* d_starts, size_t n, uint64_t seed) {
    if (n < 2) return;
    thrust::minstd_rand engine(device_shuffle_seed(seed));
    STRELLIS_THRUST(shuffle, d_starts, d_starts + n, engine);
}

namespace {
size_t checked_cells(size_t n, int32_t max_walk_len) {
    const size_t len = static_cast<size_t>(max_walk_len);
    if (n > std::numeric_limits<size_t>::max() / len / sizeof(int64_t)) {
        throw std::length_error("GPU walk output too large");
    }
    return n * len;
}
}  // namespace

DeviceWalkBuffers::DeviceWalkBuffers(size_t n, int32_t L, int32_t padding_value)
    : nodes(checked_cells(n, L), padding_value),
      timestamps(n * static_cast<size_t>(L), static_cast<int64_t>(padding_value)),
      edge_ids(n * static_cast<size_t>(L - 1), int64_t{-1}),
      walk_lens(n, int64_t{0}),
      num_walks(n),
      max_walk_len(L) {}

InternalWalkResult DeviceWalkBuffers::to_host() const {
    InternalWalkResult out;
    out.nodes = nodes.to_host();
    out.timestamps = timestamps.to_host();
    out.edge_ids = edge_ids.to_host();
    out.walk_lens = walk_lens.to_host();
    out.num_walks = num_walks;
    out.max_walk_len = static_cast<size_t>(max_walk_len);
    return out;
}

DeviceBuffer<int32_t> upload_start_list(const int32_t* start_nodes, size_t n, bool shuffle, uint64_t seed) {
    DeviceBuffer<int32_t> d = DeviceBuffer<int32_t>::from_host(start_nodes, n);
    if (shuffle && n != 1) shuffle_start_list_gpu(d.data(), n, seed);
    return d;
}

}  // namespace strellis
