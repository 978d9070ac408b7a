// Device-side walk matrices of one request, shared by both GPU strategies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/graph/graph.hpp"
#include "core/sampling/walk_config.hpp"
#include "cuda/device_buffer.hpp"

namespace strellis {

#ifdef STRELLIS_WITH_CUDA

/// The four walk matrices in the InternalWalkResult layout. edge_ids is empty
/// when L = 1.
struct DeviceWalkBuffers {
    DeviceBuffer<int32_t> nodes;
    DeviceBuffer<int64_t> timestamps;
    DeviceBuffer<int64_t> edge_ids;
    DeviceBuffer<int64_t> walk_lens;
    size_t num_walks = 0;
    int32_t max_walk_len = 0;

    /// With `initialised`, the matrices start with their initial values
    /// (padding, -1 edges, length 0), written on the device by one kernel;
    /// without, their contents are undefined until the walks write every row.
    /// Throws std::length_error when n x L cannot be addressed.
    DeviceWalkBuffers(size_t n, int32_t max_walk_len, int32_t padding_value, bool initialised);

    /// Copies nodes, timestamps, edge_ids (only when asked) and walk_lens back,
    /// in that order, each in one transfer straight into the result's
    /// uninitialised arrays.
    InternalWalkResult to_host(bool with_edge_ids) const;
};

/// Uploads the start list (null: every active node of `graph` in id order,
/// n / active-node-count times each, built on the device) and, when asked and
/// n > 1, shuffles it on the device.
DeviceBuffer<int32_t> upload_start_list(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                        bool shuffle, uint64_t seed);

#endif

/// ceil(n / 256): blocks of a one-thread-per-item launch.
constexpr unsigned int blocks_for(size_t n) { return static_cast<unsigned int>((n + 255) / 256); }
constexpr unsigned int kThreadsPerBlock = 256;

}  // namespace strellis
