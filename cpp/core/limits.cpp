#include "core/limits.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/device_buffer.hpp"

namespace strellis {

namespace {

#ifdef STRELLIS_FAULT_INJECTION
uint64_t g_memory_override = 0;
#endif

// A cgroup limit file holds a byte count, or "max" when there is none.
uint64_t read_limit(const char* path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text[0] < '0' || text[0] > '9') return 0;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string gigabytes(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
    return buf;
}

void check_finite(const char* name, double value) {
    if (std::isfinite(value)) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    throw std::invalid_argument(std::string(name) + " must be a finite number, got " + buf);
}

// Read once: the files are cheap but every batch and request asks.
uint64_t read_machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    uint64_t total = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const uint64_t limit = read_limit(path);
        if (limit != 0 && (total == 0 || limit < total)) total = limit;
    }
    return total == 0 ? UINT64_MAX : total;
}

}  // namespace

uint64_t machine_memory_bytes() {
#ifdef STRELLIS_FAULT_INJECTION
    if (g_memory_override != 0) return g_memory_override;
#endif
    static const uint64_t bytes = read_machine_memory();
    return bytes;
}

#ifdef STRELLIS_FAULT_INJECTION
void set_machine_memory_for_testing(uint64_t bytes) { g_memory_override = bytes; }
#endif

void check_walk_parameters(bool enable_node2vec, double node2vec_p, double node2vec_q, double timescale_bound) {
    check_finite("node2vec_p", node2vec_p);
    check_finite("node2vec_q", node2vec_q);
    check_finite("timescale_bound", timescale_bound);
    if (!enable_node2vec) return;
    // The walk weighs by 1/p and 1/q: at or below 0 there is no such weight.
    const std::pair<const char*, double> params[] = {{"node2vec_p", node2vec_p}, {"node2vec_q", node2vec_q}};
    for (const auto& [name, value] : params) {
        if (value > 0.0) continue;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", value);
        throw std::invalid_argument(std::string(name) + " must be greater than 0 when enable_node2vec is set, got " +
                                    buf);
    }
}

void check_walk_count(const char* name, int64_t value) {
    if (value >= 1) return;
    throw std::invalid_argument(std::string(name) + " must be at least 1, got " + std::to_string(value));
}

double store_bytes_estimate(int32_t max_node_id, size_t num_edges, bool is_directed, bool enable_node2vec,
                            size_t feature_dim, bool fast_sampling) {
    const double ids = max_node_id < 0 ? 0.0 : static_cast<double>(max_node_id) + 1.0;
    const double edges = static_cast<double>(num_edges);
    const double word = sizeof(size_t);
    const double directions = is_directed ? 2.0 : 1.0;
    // Blocks with room to grow hold up to half again their contents, and a
    // batch that rebuilds the store (or copies an arena) holds the old block
    // and the new one at once: 2.5 times the exact size at the peak.
    const double peak = 2.5;
    // Per id: active flag; per direction the node's span and blocks (four
    // words, and a fifth to spare), and a full build's offsets and cursors;
    // Node2Vec adds its run's span and block.
    const double per_id = peak * (4.0 + directions * (5.0 * word) + (enable_node2vec ? 4.0 * word : 0.0)) +
                          directions * 3.0 * word;
    // Per edge: the log (ids and timestamp), the global groups (32-bit slot
    // and timestamp), two entries (a 32-bit slot each) and up to two groups
    // (32-bit first entry and timestamp) over both directions, the Node2Vec
    // pairs (neighbour and multiplicity, two per edge when undirected) and
    // the feature row; plus the sort record and a full build's sorted timestamps.
    const double per_edge = peak * (16.0 + 12.0 + 2.0 * 4.0 + 2.0 * 12.0 +
                                    (enable_node2vec ? (is_directed ? 8.0 : 16.0) : 0.0) +
                                    4.0 * static_cast<double>(feature_dim)) +
                            word + 2.0 * word;
    // fast_sampling: per id and direction a block's start and room; per edge
    // a cumulative weight (double) for each of up to two groups, twice on an
    // undirected graph (one per walk direction), and two for the global group.
    const double masses = fast_sampling ? ids * peak * directions * 2.0 * word +
                                              edges * peak * (2.0 * 8.0 * (is_directed ? 1.0 : 2.0) + 2.0 * 8.0)
                                        : 0.0;
    return ids * per_id + edges * per_edge + masses;
}

void check_store_memory(int32_t max_node_id, size_t num_edges, bool is_directed, bool enable_node2vec,
                        size_t feature_dim, bool fast_sampling) {
    const double need =
        store_bytes_estimate(max_node_id, num_edges, is_directed, enable_node2vec, feature_dim, fast_sampling);
    const double have = static_cast<double>(machine_memory_bytes());
    if (need <= have) return;
    throw MemoryLimitError("add_edges: storing " + std::to_string(num_edges) + " edges with node ids up to " +
                           std::to_string(max_node_id) + " needs about " + gigabytes(need) +
                           ", more than this machine's memory (" + gigabytes(have) +
                           "); the index is dense over the id range 0..max id, so use dense node ids: map them to "
                           "0..n-1 first, as strellis.read_edges does with relabel=True (its default)");
}

double walk_bytes_estimate(size_t num_walks, int64_t max_walk_len, size_t feature_dim) {
    if (num_walks == 0 || max_walk_len <= 0) return 0.0;
    const double walks = static_cast<double>(num_walks);
    const double len = static_cast<double>(max_walk_len);
    // nodes, timestamps, edge ids, lengths, the start list and the feature rows.
    return walks * (len * 12.0 + (len - 1.0) * (8.0 + 4.0 * static_cast<double>(feature_dim)) + 12.0);
}

void check_walk_memory(size_t num_walks, int64_t max_walk_len, size_t feature_dim) {
    if (num_walks == 0 || max_walk_len <= 0) return;
    const double need = walk_bytes_estimate(num_walks, max_walk_len, feature_dim);
    const double have = static_cast<double>(machine_memory_bytes());
    if (need <= have) return;
    throw MemoryLimitError("walk request: " + std::to_string(num_walks) + " walks of max_walk_len " +
                           std::to_string(max_walk_len) + " need about " + gigabytes(need) +
                           ", more than this machine's memory (" + gigabytes(have) +
                           "); ask for fewer or shorter walks, or split the request");
}

uint64_t device_memory_bytes() {
#ifdef STRELLIS_WITH_CUDA
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    STRELLIS_CUDA_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
    return total_bytes;
#else
    throw std::runtime_error("Strellis was built without CUDA support; use_gpu=True is not available");
#endif
}

double device_store_bytes_estimate(int32_t max_node_id, size_t num_edges, size_t kept_edges, bool late,
                                   bool is_directed, bool enable_node2vec, bool fast_sampling) {
    const double ids = max_node_id < 0 ? 0.0 : static_cast<double>(max_node_id) + 1.0;
    const double total = static_cast<double>(num_edges);
    const double edges = static_cast<double>(kept_edges);  // what the index is built for
    const double word = sizeof(size_t);
    const double directions = is_directed ? 2.0 : 1.0;
    // Index entries over all directions: each edge appears twice (out and in,
    // or both ends of an undirected edge); at most one group per entry.
    const double entries = 2.0 * edges;
    // The edges (ids and timestamp) with a quarter more room, when the store
    // moves into larger arrays (the old ones go before the index is built).
    const double edge_arrays = total * 20.0;
    // Index: active flags, global groups (offset and timestamp), per direction
    // two offset arrays over the ids, and per entry a slot, a group start and
    // a group timestamp; Node2Vec adds its offsets and one neighbour per entry.
    const double index = 4.0 * ids + 2.0 * word * (edges + 1.0) + directions * 2.0 * word * (ids + 1.0) +
                         entries * 3.0 * word + (enable_node2vec ? word * (ids + 1.0) + 4.0 * entries : 0.0);
    // The build's largest temporary: one direction's sort scratch (a word per
    // entry of the direction) or Node2Vec's packed pairs and their sort (two
    // words per pair). A late batch also keeps the stored tail it reaches
    // aside (two words per edge at most) until the batch is complete.
    const double direction_entries = is_directed ? edges : 2.0 * edges;
    const double scratch = std::max(word * direction_entries, enable_node2vec ? 2.0 * word * direction_entries : 0.0) +
                           (late ? 2.0 * word * total : 0.0);
    // A late batch's time sort comes before the index: the tail aside, its
    // order and the sort's copy, six words per edge at most.
    const double sort = late ? 6.0 * word * total : 0.0;
    // fast_sampling: a double per group of every direction a walk reads (at
    // most one per entry) and two per global group.
    const double masses = fast_sampling ? 8.0 * entries + 2.0 * 8.0 * edges : 0.0;
    // The instance's pool hands out blocks up to an eighth larger than asked.
    return (edge_arrays + std::max(sort, index + scratch + masses)) * 1.125;
}

void check_device_store_memory(int32_t max_node_id, size_t num_edges, size_t kept_edges, bool late,
                               bool is_directed, bool enable_node2vec, size_t feature_dim, uint64_t held,
                               bool fast_sampling) {
    // Host side: the feature matrix, old and regathered, and the sort record.
    const double edges = static_cast<double>(num_edges);
    const double host_need = edges * (2.0 * 4.0 * static_cast<double>(feature_dim) + 2.0 * sizeof(size_t));
    const double host_have = static_cast<double>(machine_memory_bytes());
    if (host_need > host_have) {
        throw MemoryLimitError("add_edges: the feature rows of " + std::to_string(num_edges) + " edges need about " +
                               gigabytes(host_need) + ", more than this machine's memory (" + gigabytes(host_have) +
                               ")");
    }
    const double need = static_cast<double>(held) +
                        device_store_bytes_estimate(max_node_id, num_edges, kept_edges, late, is_directed,
                                                    enable_node2vec, fast_sampling);
    const double have = static_cast<double>(device_memory_bytes());
    if (need <= have) return;
    throw MemoryLimitError("add_edges: storing " + std::to_string(num_edges) + " edges with node ids up to " +
                           std::to_string(max_node_id) + " on the GPU needs about " + gigabytes(need) +
                           " of device memory, more than the device has (" + gigabytes(have) +
                           "); use a shorter max_time_capacity, dense node ids (map them to 0..n-1 first, as "
                           "strellis.read_edges does with relabel=True, its default) or use_gpu=False");
}

double device_walk_bytes_estimate(size_t num_walks, int64_t max_walk_len, bool node_grouped) {
    if (num_walks == 0 || max_walk_len <= 0) return 0.0;
    const double walks = static_cast<double>(num_walks);
    const double len = static_cast<double>(max_walk_len);
    // Walk matrices (node, timestamp, edge per position; length per walk), the
    // start list and its shuffle's scratch.
    const double matrices = walks * (len * 12.0 + (len - 1.0) * 8.0 + 8.0 + 8.0);
    // Node-grouped: walk state (20 bytes), grouping by start node (16), step
    // buffers (52) and the scratch of sorting the state by node (40).
    const double bytes = matrices + (node_grouped ? walks * (20.0 + 16.0 + 52.0 + 40.0) : 0.0);
    // The instance's pool hands out blocks up to an eighth larger than asked,
    // and 512 bytes at least (a few dozen blocks per request).
    return bytes * 1.125 + 64.0 * 512.0;
}

void check_device_walk_memory(size_t num_walks, int64_t max_walk_len, bool node_grouped, uint64_t held) {
    if (num_walks == 0 || max_walk_len <= 0) return;
    const double request = device_walk_bytes_estimate(num_walks, max_walk_len, node_grouped);
    const double have = static_cast<double>(device_memory_bytes());
    if (request + static_cast<double>(held) <= have) return;
    throw MemoryLimitError("walk request: " + std::to_string(num_walks) + " walks of max_walk_len " +
                           std::to_string(max_walk_len) + " need about " + gigabytes(request) +
                           " of device memory besides the graph's " + gigabytes(static_cast<double>(held)) +
                           ", more than the device has (" + gigabytes(have) +
                           "); ask for fewer or shorter walks, or split the request");
}

}  // namespace strellis
