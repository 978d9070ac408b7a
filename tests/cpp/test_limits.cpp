// Checks before allocation: non-finite walk parameters, and batches or walk
// requests that would need more memory than the machine has, refused with a
// message that names cause and remedy before anything changes. Also hops at
// the largest int32 id, where `id + 1` must not overflow.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/hop.hpp"
#include "core/strellis.hpp"

namespace {

using strellis::MemoryLimitError;
using strellis::Strellis;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMaxId = std::numeric_limits<int32_t>::max();

// Pretends the machine has `bytes` of memory for the life of the object.
struct MachineMemory {
    explicit MachineMemory(uint64_t bytes) { strellis::set_machine_memory_for_testing(bytes); }
    ~MachineMemory() { strellis::set_machine_memory_for_testing(0); }
};

TEST(Parameters, NonFiniteOnesAreRefusedAndNode2VecNeedsPositiveWeights) {
    struct Case {
        bool node2vec;
        double p, q, bound;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {true, kNaN, 1, 1, "node2vec_p must be a finite number, got nan"},
        {false, 1, kInf, 1, "node2vec_q must be a finite number, got inf"},
        {true, 1, 1, kInf, "timescale_bound must be a finite number, got inf"},
        {true, 1, 1, -kInf, "timescale_bound must be a finite number, got -inf"},
        // With Node2Vec on, p and q weigh by 1/p and 1/q; without it they are never used.
        {true, 0, 0, 1, "node2vec_p must be greater than 0 when enable_node2vec is set, got 0"},
        {true, 1, -2, 1, "node2vec_q must be greater than 0 when enable_node2vec is set, got -2"},
        {true, -0.0, 1, 1, "node2vec_p must be greater than 0 when enable_node2vec is set, got -0"},
        {false, 0, 0, 0, nullptr},
        {false, -1, -2, -3, nullptr},
        {true, 1e-300, 1e300, 1e300, nullptr},
        {true, 1, 1, 0, nullptr},  // a non-positive bound means no scaling
        {true, 1, 1, -3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.node2vec) + " " + std::to_string(c.p) + " " + std::to_string(c.q) + " " +
                     std::to_string(c.bound));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(Strellis(true, false, -1, c.node2vec, c.p, c.q, c.bound));
            continue;
        }
        try {
            Strellis(true, false, -1, c.node2vec, c.p, c.q, c.bound);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(MachineMemory, IsPositiveAndNoMoreThanPhysicalMemoryOrCgroupLimit) {
    const uint64_t bytes = strellis::machine_memory_bytes();
    EXPECT_GT(bytes, 0u);
    std::ifstream cgroup("/sys/fs/cgroup/memory.max");
    std::string limit;
    if (cgroup >> limit && limit != "max") {
        EXPECT_LE(bytes, std::stoull(limit));
    }
}

struct StoreCase {
    bool directed;
    bool node2vec;
    int32_t id;
};

class StoreMemory : public ::testing::TestWithParam<StoreCase> {};

// A budget one byte below the estimate refuses the batch and leaves everything
// as it was; the estimate itself is accepted.
TEST_P(StoreMemory, BatchBeyondTheBudgetIsRefusedBeforeAnyChange) {
    const StoreCase c = GetParam();
    Strellis g(c.directed, false, -1, c.node2vec, 1, 1, 1);
    const int32_t s0[] = {1, 2}, d0[] = {2, 3};
    const int64_t t0[] = {5, 6};
    const float f0[] = {1, 2, 3, 4};
    g.add_edges(s0, d0, t0, 2, f0, 2);

    const int32_t s1[] = {c.id}, d1[] = {0};
    const int64_t t1[] = {7};
    const float f1[] = {5, 6};
    const double need = strellis::store_bytes_estimate(c.id, 3, c.directed, c.node2vec, 2);
    {
        MachineMemory limit(static_cast<uint64_t>(need) - 1);
        try {
            g.add_edges(s1, d1, t1, 1, f1, 2);
            FAIL() << "accepted";
        } catch (const MemoryLimitError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("node ids up to " + std::to_string(c.id)), std::string::npos) << what;
            EXPECT_NE(what.find("use dense node ids"), std::string::npos) << what;
            EXPECT_NE(what.find("strellis.read_edges"), std::string::npos) << what;
        }
        EXPECT_EQ(g.edge_count(), 2u);
        EXPECT_EQ(g.get_node_ids(), (std::vector<int32_t>{1, 2, 3}));
        EXPECT_EQ(g.last_batch_sources(), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(std::vector<float>(g.features(), g.features() + 4), (std::vector<float>{1, 2, 3, 4}));
    }
    MachineMemory enough(static_cast<uint64_t>(need) + 1);
    g.add_edges(s1, d1, t1, 1, f1, 2);
    EXPECT_EQ(g.edge_count(), 3u);
    EXPECT_EQ(g.graph().max_node_id, c.id);
}

INSTANTIATE_TEST_SUITE_P(Limits, StoreMemory,
                         ::testing::Values(StoreCase{true, false, 1 << 20}, StoreCase{false, true, 1 << 20},
                                           StoreCase{true, true, 4}));

TEST(StoreMemory, TheLargestIdsAreRefusedOnAnyCurrentMachine) {
    // A dense index over 2^31 ids takes tens of gigabytes; the refusal must come
    // from the check, not from the system killing the process.
    if (strellis::machine_memory_bytes() > (uint64_t{80} << 30)) GTEST_SKIP() << "machine has enough memory";
    Strellis g(true, false, -1, false, 1, 1, 1);
    const int32_t s[] = {kMaxId}, d[] = {0};
    const int64_t t[] = {1};
    EXPECT_THROW(g.add_edges(s, d, t, 1), std::bad_alloc);
    EXPECT_EQ(g.edge_count(), 0u);
}

TEST(WalkMemory, EveryRequestChecksItsOutputBeforeBuildingIt) {
    Strellis g(false, false, -1, false, 1, 1, 1);
    const int32_t s[] = {0, 1, 2}, d[] = {1, 2, 3};
    const int64_t t[] = {1, 2, 3};
    g.add_edges(s, d, t, 3);
    strellis::WalkConfig c;
    c.max_walk_len = 1000;
    c.num_walks_per_node = 1000;
    c.num_walks_total = 1000;
    c.seed = 1;
    const int32_t starts[] = {0, 1, 2, 3};

    MachineMemory limit(1 << 20);  // 1000 walks of 1000 need about 32 MB, 4 of them about 0.1 MB
    EXPECT_THROW(g.get_walks(c), MemoryLimitError);
    EXPECT_THROW(g.get_walks_global(c), MemoryLimitError);
    EXPECT_THROW(g.get_walks_for_last_batch(c), MemoryLimitError);
    try {
        c.max_walk_len = std::numeric_limits<int32_t>::max();
        g.get_walks_for_nodes(starts, 4, c);
        FAIL() << "accepted";
    } catch (const MemoryLimitError& e) {
        EXPECT_NE(std::string(e.what()).find("walk request: 4 walks of max_walk_len 2147483647"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("fewer or shorter walks"), std::string::npos);
    }
    c.max_walk_len = 1000;
    EXPECT_EQ(g.get_walks_for_nodes(starts, 4, c).num_walks, 4u);
}

// Arrays indexed by node id over the whole int32 range, of which only the
// pages near the top are ever touched.
template <typename T>
struct SparseArray {
    explicit SparseArray(size_t n) : bytes(n * sizeof(T)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<T*>(p);
    }
    ~SparseArray() {
        if (data != nullptr) munmap(data, bytes);
    }
    size_t bytes;
    T* data;
};

// Undirected edges e0 = (max, max-1) at 1 and e1 = (max-1, max-2) at 2, with
// the index and adjacency written by hand at the top of the id range.
TEST(LargestIds, HopsFromAndThroughTheLargestIdStayInBounds) {
    const size_t n = static_cast<size_t>(kMaxId) + 1;
    SparseArray<int32_t> flags(n);
    SparseArray<size_t> node_offsets(n + 1), run_offsets(n + 1), adj_offsets(n + 1);
    if (!flags.data || !node_offsets.data || !run_offsets.data || !adj_offsets.data) {
        GTEST_SKIP() << "no sparse mapping of the id range";
    }
    const size_t top = static_cast<size_t>(kMaxId);
    const int32_t sources[] = {kMaxId, kMaxId - 1}, targets[] = {kMaxId - 1, kMaxId - 2};
    const int64_t timestamps[] = {1, 2};
    const size_t edge_indices[] = {1, 0, 1, 0}, run_starts[] = {0, 1, 2, 3};
    const int32_t neighbours[] = {kMaxId - 1, kMaxId - 2, kMaxId, kMaxId - 1};
    const size_t global_offsets[] = {0, 1, 2};
    const int64_t global_ts[] = {1, 2};
    for (size_t k = 0; k < 3; ++k) flags.data[top - 2 + k] = 1;
    const size_t offsets_top[] = {0, 1, 3, 4};  // entries top-2 .. top+1
    for (size_t k = 0; k < 4; ++k) {
        node_offsets.data[top - 2 + k] = offsets_top[k];
        run_offsets.data[top - 2 + k] = offsets_top[k];
        adj_offsets.data[top - 2 + k] = offsets_top[k];
    }

    strellis::DeviceGraphView g{};
    g.sources = sources;
    g.targets = targets;
    g.timestamps = timestamps;
    g.num_edges = 2;
    g.ts_group_offsets = global_offsets;
    g.ts_group_timestamps = global_ts;
    g.num_ts_groups = 2;
    g.out_node_offsets = node_offsets.data;
    g.out_edge_indices = edge_indices;
    g.out_ts_group_starts = run_starts;
    g.out_node_ts_group_offsets = run_offsets.data;
    g.out_num_entries = 4;
    g.active_node_flags = flags.data;
    g.max_node_id = kMaxId;
    g.adj_offsets = adj_offsets.data;
    g.adj_neighbors = neighbours;
    g.adj_nnz = 4;
    g.inv_p = 1;
    g.inv_q = 1;
    g.enable_node2vec = true;
    g.is_directed = false;
    g.timescale_bound = 1;
    const strellis::IndexView idx = strellis::walk_index(g, true);

    for (const strellis::PickerType picker :
         {strellis::Uniform, strellis::ReservoirExponential, strellis::TemporalNode2Vec}) {
        SCOPED_TRACE(static_cast<int>(picker));
        const strellis::HopResult first = strellis::do_hop(g, idx, kMaxId, 0, -1, true, picker, 0.5, 0.5);
        EXPECT_EQ(first.node, kMaxId - 1);
        EXPECT_EQ(first.edge_id, 0);
        // The Node2Vec factor looks the candidate up among the largest id's neighbours.
        const strellis::HopResult second =
            strellis::do_hop(g, idx, kMaxId - 1, 1, kMaxId, true, picker, 0.5, 0.5);
        EXPECT_EQ(second.node, kMaxId - 2);
        EXPECT_EQ(second.timestamp, 2);
        const strellis::HopResult back = strellis::do_hop(g, idx, kMaxId - 1, 2, kMaxId - 2, false, picker, 0.5, 0.5);
        EXPECT_EQ(back.node, kMaxId);
        EXPECT_EQ(back.timestamp, 1);
    }
}

}  // namespace
