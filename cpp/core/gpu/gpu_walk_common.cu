// Pieces both GPU strategies share: the walk matrices and the start list.
#include <thrust/copy.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/random.h>
#include <thrust/shuffle.h>

#include <limits>
#include <stdexcept>

#include "core/gpu/device_walk_buffers.hpp"
#include "core/gpu/gpu_walks.hpp"
#include "cuda/device.cuh"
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

// Grid cap of the fill: each thread strides over the cells past it.
constexpr size_t kMaxFillBlocks = 65535;

template <class T>
void copy_back(const DeviceBuffer<T>& d, WalkArray<T>& host) {
    host.resize(d.size());  // uninitialised: the copy writes every element
    if (d.size() > 0) d.copy_to_host(host.data(), d.size());
}
}  // namespace

/// Cell i of the request's matrices gets its initial value: padding in the
/// node and timestamp cells, -1 in the edge cells, 0 in the lengths.
__global__ void init_walk_buffers_kernel(int32_t* nodes, int64_t* timestamps, int64_t* edge_ids, int64_t* walk_lens,
                                         size_t num_walks, int32_t max_walk_len, int32_t padding_value) {
    const size_t len = static_cast<size_t>(max_walk_len);
    const size_t cells = num_walks * len;
    const size_t edge_cells = num_walks * (len - 1);
    const size_t stride = static_cast<size_t>(gridDim.x) * blockDim.x;
    for (size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < cells; i += stride) {
        nodes[i] = padding_value;
        timestamps[i] = padding_value;
        if (i < edge_cells) edge_ids[i] = -1;
        if (i < num_walks) walk_lens[i] = 0;
    }
}

DeviceWalkBuffers::DeviceWalkBuffers(size_t n, int32_t L, int32_t padding_value, bool initialised)
    : nodes(checked_cells(n, L)),
      timestamps(n * static_cast<size_t>(L)),
      edge_ids(n * static_cast<size_t>(L - 1)),
      walk_lens(n),
      num_walks(n),
      max_walk_len(L) {
    if (!initialised || n == 0) return;
    const size_t cells = n * static_cast<size_t>(L);
    const size_t blocks = (cells + kThreadsPerBlock - 1) / kThreadsPerBlock;
    launch_kernel(init_walk_buffers_kernel, dim3(static_cast<unsigned int>(blocks < kMaxFillBlocks ? blocks : kMaxFillBlocks)),
                  dim3(kThreadsPerBlock), 0, nodes.data(), timestamps.data(), edge_ids.data(), walk_lens.data(), n, L,
                  padding_value);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
}

InternalWalkResult DeviceWalkBuffers::to_host(bool with_edge_ids) const {
    InternalWalkResult out;
    copy_back(nodes, out.nodes);
    copy_back(timestamps, out.timestamps);
    if (with_edge_ids) copy_back(edge_ids, out.edge_ids);
    copy_back(walk_lens, out.walk_lens);
    out.num_walks = num_walks;
    out.max_walk_len = static_cast<size_t>(max_walk_len);
    return out;
}

namespace {
struct IsFlagged {
    STRELLIS_HD bool operator()(int32_t flag) const { return flag != 0; }
};
struct EntryOwner {
    size_t repeat;
    STRELLIS_HD size_t operator()(size_t entry) const { return entry / repeat; }
};

// Every active node in id order, each `repeat` times: what the host would
// build from get_node_ids, without the flags crossing to the host.
DeviceBuffer<int32_t> active_node_starts(const TemporalGraph& graph, size_t n) {
    const size_t ids = graph.num_active_nodes;
    if (ids == 0 || n % ids != 0) throw std::logic_error("start list: not a multiple of the active nodes");
    const size_t repeat = n / ids;
    // 64-bit ids, so that the end past the largest id cannot wrap.
    const thrust::counting_iterator<int64_t> first(0);
    const auto end = first + (static_cast<int64_t>(graph.max_node_id) + 1);
    DeviceBuffer<int32_t> active(ids);
    STRELLIS_THRUST_NOSYNC(copy_if, first, end, graph.active_node_flags, active.data(), IsFlagged{});
    if (repeat == 1) return active;
    DeviceBuffer<int32_t> starts(n);
    const auto owner = thrust::make_transform_iterator(thrust::counting_iterator<size_t>(0), EntryOwner{repeat});
    STRELLIS_THRUST_NOSYNC(gather, owner, owner + n, active.data(), starts.data());
    return starts;
}
}  // namespace

DeviceBuffer<int32_t> upload_start_list(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                        bool shuffle, uint64_t seed) {
    DeviceBuffer<int32_t> d =
        start_nodes != nullptr ? DeviceBuffer<int32_t>::from_host(start_nodes, n) : active_node_starts(graph, n);
    if (shuffle && n != 1) shuffle_start_list_gpu(d.data(), n, seed);
    return d;
}

}  // namespace strellis
