// The host walk loop against its plain form: one std::mt19937_64 per row and
// the rows taken in order on one thread. Threads, the lazy generator and the
// row offset must not change a single value.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/host/host_walks.hpp"
#include "core/host/mt19937_lazy.hpp"
#include "core/host/parallel.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/random.hpp"
#include "core/sampling/walk.hpp"
#include "graph_test_util.hpp"

namespace {

using namespace strellis;
using namespace strellis::test;

// Each seed is checked at every count, and each count starts from a freshly built pair of engines,
// so every prefix length is compared on its own rather than as one long run. mt19937_64 keeps 312
// words of state, so 156 and 312 are the half and the full first pass. The seeded outer engine
// makes any failing seed reproducible.
TEST(LazyMt, SameSequenceAsStandardEngine) {
    // Draw counts around the first twist's halves and into later rounds.
    const size_t counts[] = {0, 1, 2, 12, 155, 156, 157, 311, 312, 313, 700, 1000};
    std::mt19937_64 seeds(42);
    for (int s = 0; s < 200; ++s) {
        // The first three seeds are fixed values taken from the all-ones constant, starting at
        // zero; the other 197 come from the seeded engine.
        const uint64_t seed = s < 3 ? static_cast<uint64_t>(s) * 0xffffffffffffffffULL / 2 : seeds();
        for (const size_t count : counts) {
            std::mt19937_64 ref(seed);
            LazyMt19937_64 lazy(seed);
            for (size_t k = 0; k < count; ++k) {
                const uint64_t want = ref();
                ASSERT_EQ(lazy(), want) << "seed " << seed << " draw " << k << " of " << count;
            }
        }
    }
}

// Every engine is drawn from once and then reset, so a stale buffer left by the draw must not leak
// into the values that follow. After seed_together, each engine must match a standard engine on
// its own seed, 1000 + j, for 400 draws, which is at least every reach value in the list.
TEST(LazyMt, EnginesSeededTogetherOrResetGiveTheStandardSequence) {
    // Counts below, at and above one pass of lanes; reach short of, at and past the state.
    for (const size_t k : {0, 1, 7, 8, 9, 17}) {
        for (const size_t need : {0, 1, 100, 172, 312, 400}) {
            // With k of 0, seed_together receives an empty vector's data pointer, which may be
            // null, and a count of zero.
            std::vector<LazyMt19937_64> engines(k);
            std::vector<LazyMt19937_64*> ptrs;
            for (size_t j = 0; j < k; ++j) {
                engines[j]();  // a used engine, started over
                engines[j].reset(1000 + j);
                ptrs.push_back(&engines[j]);
            }
            // The engines are seeded as one batch, with the reach passed as the third argument;
            // the loop below shows whether the batch path changes any engine's sequence.
            LazyMt19937_64::seed_together(ptrs.data(), k, need);
            for (size_t j = 0; j < k; ++j) {
                std::mt19937_64 ref(1000 + j);
                for (int d = 0; d < 400; ++d) ASSERT_EQ(engines[j](), ref()) << k << " " << need << " " << j << " " << d;
            }
        }
    }
}

// The original loop: rows in order, one standard engine per row.
InternalWalkResult reference_walks(const TemporalGraph& graph, const std::vector<int32_t>& start_list,
                                   const WalkConfig& c, uint64_t first_row) {
    // host_uniform turns each raw 64-bit draw into the double that generate_walk consumes. The
    // comparison therefore covers the full mapping from engine to random number, not only the raw
    // sequence.
    struct Rng {
        std::mt19937_64 e;
        double next() { return host_uniform(e()); }
    };
    // Each row holds len nodes and timestamps and len - 1 edge ids. A length of 1 therefore gives
    // no edge-id cells at all.
    const size_t n = start_list.size();
    const size_t len = static_cast<size_t>(c.max_walk_len);
    InternalWalkResult out;
    out.nodes.assign(n * len, c.padding_value);
    out.timestamps.assign(n * len, c.padding_value);
    out.edge_ids.assign(n * (len - 1), -1);
    out.walk_lens.assign(n, 0);
    std::vector<int32_t> starts = start_list;
    // A single start list is never shuffled, and the shuffle is seeded from the config seed alone,
    // so it does not depend on the row offset.
    if (c.shuffle_walks && n != 1) shuffle_start_list_host(starts.data(), n, c.seed);
    const bool forward = c.direction == Forward_In_Time;
    const DeviceGraphView view = make_graph_view(graph);
    const WalkParams p{c.max_walk_len, forward, c.walk_bias, start_picker(c.start_bias), c.padding_value};
    for (size_t w = 0; w < n; ++w) {
        // The engine seed uses the absolute row number first_row + w. A row's walk therefore
        // depends only on its global position, not on the thread, the chunk or the batch that
        // produced it.
        Rng rng{std::mt19937_64(walk_engine_seed(c.seed, first_row + w))};
        out.walk_lens[w] = generate_walk(view, walk_index(view, forward), starts[w], p, rng,
                                         out.nodes.data() + w * len, out.timestamps.data() + w * len,
                                         out.edge_ids.data() + w * (len - 1));
    }
    return out;
}

// Sets the worker count for one scope. Setting it back to 0 on exit lets the environment or the
// default decide again, as ThreadCountFromSetterThenEnvironment checks.
struct ThreadCount {
    explicit ThreadCount(int n) { set_num_threads(n); }
    ~ThreadCount() { set_num_threads(0); }
};

// Sets the number of walks interleaved per worker for one scope, and passes 0 when the scope ends.
struct WalksInFlight {
    explicit WalksInFlight(int n) { set_walks_in_flight(n); }
    ~WalksInFlight() { set_walks_in_flight(0); }
};

// A directed graph with Node2Vec sets, and an undirected one where four hubs
// hold a third of the endpoints (long group tables, walks that keep meeting).
std::unique_ptr<TemporalGraph> test_graph(bool directed) {
    // Fixed seeds keep both graphs identical across runs. The directed graph never draws hubs
    // because its hub probability is 0.
    std::mt19937_64 rng(directed ? 3 : 4);
    std::uniform_int_distribution<int32_t> node(0, 299);
    std::uniform_int_distribution<int32_t> hub(0, 3);
    std::uniform_int_distribution<int64_t> ts(0, 400);
    std::bernoulli_distribution to_hub(directed ? 0.0 : 0.35);
    // The arguments are direction, a false flag, capacity -1 (no eviction), Node2Vec on, p 0.5, q
    // 2.0 and a timescale bound of 1.0, matching the argument order that GraphViewReadsTheStore
    // checks.
    auto g = std::make_unique<TemporalGraph>(directed, false, -1, true, 0.5, 2.0, 1.0);
    std::vector<Edge> edges;
    // 5000 edges with timestamps in 0..400 average about a dozen edges per timestamp. Timestamp
    // groups therefore hold several edges, and ties must be broken the same way on every path.
    for (int i = 0; i < 5000; ++i) {
        const int32_t u = to_hub(rng) ? hub(rng) : node(rng);
        const int32_t v = to_hub(rng) ? hub(rng) : node(rng);
        edges.push_back({u, v, ts(rng)});
    }
    add(*g, edges);
    return g;
}

std::vector<int32_t> test_starts() {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int32_t> node(0, 299);
    std::vector<int32_t> starts;
    // The tests run in order: i = 0 and every multiple of 17 give -1 first, then multiples of 101
    // give 100000, then multiples of 211 give -5. Here i = 202 yields 100000 and i = 211 yields
    // -5.
    for (int i = 0; i < 1500; ++i) {
        // global starts, unknown nodes and entries below -1 among the nodes
        starts.push_back(i % 17 == 0 ? -1 : i % 101 == 0 ? 100000 : i % 211 == 0 ? -5 : node(rng));
    }
    return starts;
}

// While it lives, heap blocks come out of malloc holding a pattern (glibc's
// perturbation; large blocks too, kept off mmap), so an output cell the walks
// never write shows as a wrong value instead of reading as zero.
class DirtyHeap {
public:
    DirtyHeap() {
        // Raising the mmap threshold to 32 MiB keeps large output arrays on the heap. mmap'd pages
        // arrive zeroed and would hide unwritten cells.
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        // glibc fills each newly allocated block with the complement of this byte, so every byte
        // of a fresh block reads 0xa5.
        mallopt(M_PERTURB, 0x5a);
        WalkArray<int32_t> probe;
        // 65536 int32 cells make 256 KiB, above the default 128 KiB mmap threshold. The probe
        // therefore tests the large-block path that the walk outputs use.
        probe.resize(1 << 16);
        effective_ = probe[100] == static_cast<int32_t>(0xa5a5a5a5u);
    }
    ~DirtyHeap() {
        // Restores perturbation off and the threshold to glibc's default initial value, so later
        // tests allocate normally.
        mallopt(M_PERTURB, 0);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
    bool effective() const { return effective_; }

private:
    bool effective_ = false;
};

// The cases mix worker counts, interleave widths up to 64, row offsets, both directions, every
// picker, walk lengths of 1, 2, 3 and 400, shuffling, and the edge-id switch. Each case runs on
// both graphs against the single-threaded reference.
TEST(HostWalksParallel, EveryThreadCountWidthAndRowOffsetGivesTheReferenceRows) {
    // Other allocators (a sanitizer's) ignore the setting; the rows are compared anyway.
    const DirtyHeap heap;
    if (!heap.effective()) std::printf("note: malloc perturbation unavailable\n");
    const auto directed = test_graph(true);
    const auto undirected = test_graph(false);
    const std::vector<int32_t> starts = test_starts();

    struct Case {
        int threads;
        int width;
        uint64_t first_row;
        WalkDirection direction;
        PickerType bias;
        int32_t len;
        bool shuffle;
        bool edge_ids;
    };
    const Case cases[] = {
        {1, 1, 0, Forward_In_Time, Uniform, 40, false, true},
        {2, 1, 0, Backward_In_Time, TemporalNode2Vec, 40, true, true},
        {3, 1, 1000, Forward_In_Time, ReservoirExponential, 400, false, false},
        {8, 1, 77, Backward_In_Time, Linear, 3, true, true},
        {2, 1, 5, Backward_In_Time, ExponentialIndex, 1, false, false},
        {1, 2, 0, Forward_In_Time, Uniform, 40, false, true},
        {1, 16, 3, Backward_In_Time, Uniform, 80, true, true},
        {2, 3, 0, Forward_In_Time, Linear, 40, false, false},
        {1, 64, 9, Backward_In_Time, Linear, 12, true, true},
        {3, 16, 0, Forward_In_Time, ExponentialIndex, 40, true, true},
        {1, 5, 1000, Backward_In_Time, ExponentialIndex, 400, false, false},
        {2, 16, 0, Forward_In_Time, ReservoirExponential, 40, false, true},
        {1, 7, 41, Backward_In_Time, ReservoirExponential, 40, true, true},
        {2, 16, 0, Forward_In_Time, TemporalNode2Vec, 40, true, true},
        {1, 33, 2, Backward_In_Time, TemporalNode2Vec, 40, false, false},
        {8, 64, 77, Forward_In_Time, Uniform, 2, true, true},
        {1, 16, 5, Forward_In_Time, Linear, 1, false, true},
    };
    for (const TemporalGraph* g : {directed.get(), undirected.get()}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(g->is_directed ? "directed" : "undirected") + " threads " +
                         std::to_string(k.threads) + " width " + std::to_string(k.width) + " bias " +
                         std::to_string(k.bias) + " first_row " + std::to_string(k.first_row));
            WalkConfig c;
            c.max_walk_len = k.len;
            c.direction = k.direction;
            c.walk_bias = k.bias;
            c.start_bias = k.bias;
            c.seed = 99;
            c.shuffle_walks = k.shuffle;
            // A padding value of -3 differs from zero and from the -1 used for edge ids, so a cell
            // that is left unpadded or padded with the wrong marker fails the comparison.
            c.padding_value = -3;
            // Both guards live for one loop pass, so each case starts from its own thread count
            // and width.
            const ThreadCount tc(k.threads);
            const WalksInFlight wf(k.width);
            const InternalWalkResult got =
                generate_walks_cpu(*g, starts.data(), starts.size(), c, k.first_row, k.edge_ids);
            const InternalWalkResult want = reference_walks(*g, starts, c, k.first_row);
            EXPECT_EQ(got.walk_lens, want.walk_lens);
            EXPECT_EQ(got.nodes, want.nodes);
            EXPECT_EQ(got.timestamps, want.timestamps);
            EXPECT_EQ(got.edge_ids, k.edge_ids ? want.edge_ids : WalkArray<int64_t>());
        }
    }
}

// Uses a width of 64 with 1, 2 and 63 rows, so the interleaving has fewer rows than slots to fill.
// The four-argument call is compared with the reference at row offset 0.
TEST(HostWalksParallel, FewerRowsThanWalksInFlight) {
    const auto graph = test_graph(false);
    const TemporalGraph& g = *graph;
    const std::vector<int32_t> all = test_starts();
    WalkConfig c;
    c.max_walk_len = 30;
    c.seed = 7;
    const WalksInFlight wf(64);
    for (const size_t n : {1, 2, 63}) {
        const std::vector<int32_t> starts(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const InternalWalkResult got = generate_walks_cpu(g, starts.data(), n, c);
        const InternalWalkResult want = reference_walks(g, starts, c, 0);
        EXPECT_EQ(got.walk_lens, want.walk_lens) << n;
        EXPECT_EQ(got.nodes, want.nodes) << n;
        EXPECT_EQ(got.edge_ids, want.edge_ids) << n;
    }
}

TEST(HostWalksParallel, WalksInFlightSetting) {
    // The fallback read before any set is the value that -1 must restore at the end.
    const int fallback = get_walks_in_flight();
    EXPECT_GE(fallback, 1);
    set_walks_in_flight(5);
    EXPECT_EQ(get_walks_in_flight(), 5);
    // kMaxWalksInFlight itself is accepted; one more throws std::invalid_argument.
    EXPECT_THROW(set_walks_in_flight(kMaxWalksInFlight + 1), std::invalid_argument);
    EXPECT_EQ(get_walks_in_flight(), 5);  // a refused value changes nothing
    set_walks_in_flight(kMaxWalksInFlight);
    EXPECT_EQ(get_walks_in_flight(), kMaxWalksInFlight);
    set_walks_in_flight(-1);
    EXPECT_EQ(get_walks_in_flight(), fallback);
}

// 1001 rows in chunks of 7 make 143 full chunks. Counters are atomic because chunks may run on
// several workers at once, and every row must be counted exactly once.
TEST(ParallelChunks, CoversEveryRowOnceAndRethrowsTheFirstFailure) {
    for (const int threads : {1, 2, 5}) {
        const ThreadCount tc(threads);
        std::vector<std::atomic<int>> seen(1001);
        parallel_chunks(seen.size(), 7, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
        });
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1);

        std::atomic<int> after_failure{0};
        // 100000 one-row chunks, with row 5 throwing. After the failure, fewer than 90000 of the
        // rows above 5000 may still run. The exception must reach the caller as the same type.
        EXPECT_THROW(parallel_chunks(100000, 1,
                                     [&](size_t b, size_t) {
                                         if (b == 5) throw std::runtime_error("row 5");
                                         if (b > 5000) after_failure.fetch_add(1);
                                     }),
                     std::runtime_error);
        EXPECT_LT(after_failure.load(), 90000);  // the rest was abandoned, not run
    }
}

TEST(ParallelChunks, ThreadCountFromSetterThenEnvironment) {
    // An explicit setting wins over the environment; 0 clears it so that STRELLIS_NUM_THREADS is
    // read.
    set_num_threads(3);
    EXPECT_EQ(get_num_threads(), 3);
    set_num_threads(0);
    ::setenv("STRELLIS_NUM_THREADS", "5", 1);
    EXPECT_EQ(get_num_threads(), 5);
    // Zero, negative, non-numeric, partly numeric and empty values must each give a count of at
    // least 1 that is not the earlier 5. A rejected value therefore falls back rather than keeping
    // the last good one.
    for (const char* bad : {"0", "-2", "x", "3x", ""}) {
        ::setenv("STRELLIS_NUM_THREADS", bad, 1);
        EXPECT_GE(get_num_threads(), 1) << bad;
        EXPECT_NE(get_num_threads(), 5) << bad;
    }
    ::unsetenv("STRELLIS_NUM_THREADS");
}

}  // namespace
