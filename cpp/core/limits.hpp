// Checks that run before the engine allocates: construction parameters, and the
// memory an index or a walk request would need against the memory it would
// live in (the machine's for a host instance and for a device instance's host
// side, the device's for its device side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace strellis {

/// A request that would need more memory than the machine has. Derives from
/// std::bad_alloc so callers that handle allocation failure handle it too;
/// what() names the cause and the remedy.
class MemoryLimitError : public std::bad_alloc {
public:
    explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// Physical memory, lowered to the cgroup memory limit when one is set.
uint64_t machine_memory_bytes();

#ifdef STRELLIS_FAULT_INJECTION
/// Test builds only: pretend the machine has `bytes` of memory (0 restores the real value).
void set_machine_memory_for_testing(uint64_t bytes);
#endif

/// Throws std::invalid_argument unless p, q and timescale_bound are finite and,
/// with Node2Vec enabled, p and q are above 0 (without it they are never used).
void check_walk_parameters(bool enable_node2vec, double node2vec_p, double node2vec_q, double timescale_bound);

/// Throws std::invalid_argument when a walk count (num_walks_per_node,
/// num_walks_total) is below 1: a request for no walks is a caller's mistake.
void check_walk_count(const char* name, int64_t value);

/// Upper estimate of the bytes a store of num_edges edges with ids up to
/// max_node_id needs at the peak of a batch (edge log, index, features, with
/// their room to grow and the copies a rebuild holds at once).
double store_bytes_estimate(int32_t max_node_id, size_t num_edges, bool is_directed, bool enable_node2vec,
                            size_t feature_dim, bool fast_sampling = false);

/// Throws MemoryLimitError when a store as above would not fit in memory.
void check_store_memory(int32_t max_node_id, size_t num_edges, bool is_directed, bool enable_node2vec,
                        size_t feature_dim, bool fast_sampling = false);

/// Upper estimate of the bytes a request's output of num_walks walks of
/// max_walk_len (with feature_dim floats per hop) needs, start list included.
double walk_bytes_estimate(size_t num_walks, int64_t max_walk_len, size_t feature_dim);

/// Throws MemoryLimitError when the output of num_walks walks of max_walk_len
/// (with feature_dim floats per hop) would not fit in memory.
void check_walk_memory(size_t num_walks, int64_t max_walk_len, size_t feature_dim);

/// Total memory of the current device as cudaMemGetInfo reports it (the
/// emulated device: its cap). Throws the device errors of a failed call, and
/// std::runtime_error in a build without a device.
uint64_t device_memory_bytes();

/// Upper estimate of the device bytes a batch allocates at its peak, besides
/// the arrays the device store already holds (which stay until the batch is
/// complete): larger edge arrays when the store outgrows its own, the new
/// index and the largest temporary storage of one build step, for num_edges
/// stored and batch edges of which kept_edges stay in the window, with ids up
/// to max_node_id; `late`: the batch reaches behind the newest stored edge.
double device_store_bytes_estimate(int32_t max_node_id, size_t num_edges, size_t kept_edges, bool late,
                                   bool is_directed, bool enable_node2vec, bool fast_sampling = false);

/// Throws MemoryLimitError when a batch would not fit: on the device, its
/// estimate plus the `held` bytes the store keeps through the batch against
/// device_memory_bytes(); on the host, the feature rows and the sort record.
void check_device_store_memory(int32_t max_node_id, size_t num_edges, size_t kept_edges, bool late,
                               bool is_directed, bool enable_node2vec, size_t feature_dim, uint64_t held,
                               bool fast_sampling = false);

/// Upper estimate of the device bytes of a walk request: its walk matrices, start
/// list and, node-grouped, the walk state and step buffers, with Thrust's temporary storage
/// and the rounding of the instance's device pool.
double device_walk_bytes_estimate(size_t num_walks, int64_t max_walk_len, bool node_grouped);

/// Throws MemoryLimitError when a device request's buffers and the graph's
/// `held` bytes would not fit in device_memory_bytes().
void check_device_walk_memory(size_t num_walks, int64_t max_walk_len, bool node_grouped, uint64_t held);

}  // namespace strellis
