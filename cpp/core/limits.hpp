// Checks that run before the engine allocates: construction parameters, and the
// memory an index or a walk request would need against the machine's memory.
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
                            size_t feature_dim);

/// Throws MemoryLimitError when a store as above would not fit in memory.
void check_store_memory(int32_t max_node_id, size_t num_edges, bool is_directed, bool enable_node2vec,
                        size_t feature_dim);

/// Upper estimate of the bytes a request's output of num_walks walks of
/// max_walk_len (with feature_dim floats per hop) needs, start list included.
double walk_bytes_estimate(size_t num_walks, int64_t max_walk_len, size_t feature_dim);

/// Throws MemoryLimitError when the output of num_walks walks of max_walk_len
/// (with feature_dim floats per hop) would not fit in memory.
void check_walk_memory(size_t num_walks, int64_t max_walk_len, size_t feature_dim);

}  // namespace strellis
