// Device failures through the facade, on the emulated device: every device
// allocation of add_edges and of each walk request (Thrust's temporary storage
// included) failed in turn, and sticky device faults struck before and at
// every runtime call of them, in both GPU strategies and in both ways a
// kernel fault can show (at the launch check, or deferred to a later call).
#include <gtest/gtest.h>

#include "cuda/device_buffer.hpp"

#ifdef STRELLIS_EMULATED_DEVICE

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/limits.hpp"
#include "core/strellis.hpp"
#include "cuda/runtime.hpp"

namespace strellis {
namespace {

struct Batch {
    std::vector<int32_t> src, dst;
    std::vector<int64_t> ts;
    std::vector<float> features;  // two per edge
};

Batch random_batch(uint64_t seed, size_t n, int64_t t0, int64_t t1) {
    std::mt19937_64 rng(seed);
    Batch b;
    for (size_t i = 0; i < n; ++i) {
        b.src.push_back(static_cast<int32_t>(rng() % 30));
        b.dst.push_back(static_cast<int32_t>(rng() % 30));
        b.ts.push_back(t0 + static_cast<int64_t>(rng() % static_cast<uint64_t>(t1 - t0)));
        b.features.push_back(static_cast<float>(i));
        b.features.push_back(static_cast<float>(seed));
    }
    return b;
}

const Batch& first_batch() {
    static const Batch b = random_batch(1, 100, 0, 20);
    return b;
}

const Batch& next_batch() {
    static const Batch b = random_batch(2, 40, 5, 28);
    return b;
}

void add(Strellis& g, const Batch& b) {
    g.add_edges(b.src.data(), b.dst.data(), b.ts.data(), b.src.size(), b.features.data(), 2);
}

// A device or host instance holding the first batch; the window evicts.
std::unique_ptr<Strellis> make_graph(bool use_gpu, bool directed = true) {
    auto g = std::make_unique<Strellis>(directed, use_gpu, 15, true, 0.5, 2.0, 1.0);
    add(*g, first_batch());
    return g;
}

// Everything a caller can see of an instance.
struct Visible {
    EdgeArrays edges;
    std::vector<int32_t> node_ids, last_sources, last_targets;
    std::vector<float> features;
    size_t feature_dim;
};

Visible visible(const Strellis& g) {
    Visible v{g.get_edges(), g.get_node_ids(), g.last_batch_sources(), g.last_batch_targets(), {}, g.feature_dim()};
    if (g.features() != nullptr) v.features.assign(g.features(), g.features() + g.edge_count() * g.feature_dim());
    return v;
}

void expect_same(const Visible& a, const Visible& b) {
    EXPECT_EQ(a.edges.sources, b.edges.sources);
    EXPECT_EQ(a.edges.targets, b.edges.targets);
    EXPECT_EQ(a.edges.timestamps, b.edges.timestamps);
    EXPECT_EQ(a.node_ids, b.node_ids);
    EXPECT_EQ(a.last_sources, b.last_sources);
    EXPECT_EQ(a.last_targets, b.last_targets);
    EXPECT_EQ(a.features, b.features);
    EXPECT_EQ(a.feature_dim, b.feature_dim);
}

void expect_same(const WalkResult& a, const WalkResult& b) {
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.timestamps, b.timestamps);
    EXPECT_EQ(a.walk_lens, b.walk_lens);
    EXPECT_EQ(a.edge_features, b.edge_features);
}

using Request = std::function<WalkResult(const Strellis&, const WalkConfig&)>;

struct RequestCase {
    const char* name;
    Request run;
    PickerType bias;
    WalkDirection direction;
};

// Per node, more than four walks: the node-grouped start groups walks by node.
const RequestCase kRequests[] = {
    {"get_walks", [](const Strellis& g, const WalkConfig& c) { return g.get_walks(c); }, Linear, Forward_In_Time},
    {"get_walks_for_last_batch", [](const Strellis& g, const WalkConfig& c) { return g.get_walks_for_last_batch(c); },
     TemporalNode2Vec, Backward_In_Time},
    {"get_walks_global", [](const Strellis& g, const WalkConfig& c) { return g.get_walks_global(c); },
     ExponentialIndex, Backward_In_Time},
    {"get_walks_for_nodes",
     [](const Strellis& g, const WalkConfig& c) {
         const std::vector<int32_t> starts = {3, -1, 7, 7, 0, 29, 12, -1, 5};
         return g.get_walks_for_nodes(starts.data(), starts.size(), c);
     },
     ReservoirExponential, Forward_In_Time},
};

WalkConfig config_for(const RequestCase& r, KernelMode mode) {
    WalkConfig c;
    c.max_walk_len = 4;
    c.num_walks_per_node = 5;
    c.num_walks_total = 40;
    c.walk_bias = r.bias;
    c.start_bias = Uniform;
    c.direction = r.direction;
    c.kernel_mode = mode;
    c.seed = 4242;
    c.shuffle_walks = true;
    return c;
}

std::string mode_name(KernelMode m) { return m == FullWalk ? "FullWalk" : "NodeGrouped"; }

struct DeviceReset {
    ~DeviceReset() {
        emu::set_device_alloc_countdown(0);
        emu::clear_device_fault();
        emu::set_deferred_kernel_faults(false);
    }
};

// ---------------------------------------------------------------------------
// Out of device memory: the k-th allocation fails, for k = 1, 2, ... until the
// call gets through. Each failure is a DeviceMemoryError that leaves the
// instance as it was and leaks nothing; the call that gets through answers
// as one that never saw a failure.

TEST(DeviceFailures, AddEdgesFailingAtEveryAllocationChangesNothing) {
    DeviceReset reset;
    for (const bool directed : {true, false}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        const auto g = make_graph(true, directed);
        const auto reference = make_graph(true, directed);
        add(*reference, next_batch());
        const Visible before = visible(*g);
        // Batches draw on the instance's pool: each attempt starts with an
        // empty one, so that every allocation is a real one that can fail,
        // and what the pool keeps is not counted as a leak.
        g->release_device_pool();
        const size_t live = emu::live_device_allocations();
        long failures = 0;
        for (long k = 1;; ++k) {
            ASSERT_LT(k, 2000) << "add_edges never got through";
            g->release_device_pool();
            emu::set_device_alloc_countdown(k);
            bool failed = false;
            try {
                add(*g, next_batch());
            } catch (const DeviceMemoryError& e) {
                failed = true;
                EXPECT_NE(std::string(e.what()).find(": out of memory"), std::string::npos) << e.what();
            }
            emu::set_device_alloc_countdown(0);
            if (!failed) break;
            ++failures;
            SCOPED_TRACE("failing allocation " + std::to_string(k));
            g->release_device_pool();
            EXPECT_EQ(emu::live_device_allocations(), live);
            expect_same(visible(*g), before);
            if (HasFailure()) return;
        }
        // The store, every index array and every Thrust call allocate.
        EXPECT_GE(failures, 15);
        expect_same(visible(*g), visible(*reference));
    }
}

TEST(DeviceFailures, WalkRequestsFailingAtEveryAllocationChangeNothing) {
    DeviceReset reset;
    const auto g = make_graph(true);
    add(*g, next_batch());
    const Visible state = visible(*g);
    for (const RequestCase& r : kRequests) {
        for (const KernelMode mode : {FullWalk, NodeGrouped}) {
            SCOPED_TRACE(std::string(r.name) + ", " + mode_name(mode));
            const WalkConfig c = config_for(r, mode);
            const WalkResult expected = r.run(*g, c);
            ASSERT_GT(expected.num_walks, 0u);
            // Each attempt starts with an empty pool, so that every allocation
            // of the request is a real one that can fail.
            g->release_device_pool();
            const size_t live = emu::live_device_allocations();
            long failures = 0;
            for (long k = 1;; ++k) {
                ASSERT_LT(k, 2000) << "the request never got through";
                g->release_device_pool();
                emu::set_device_alloc_countdown(k);
                WalkResult got;
                bool failed = false;
                try {
                    got = r.run(*g, c);
                } catch (const DeviceMemoryError& e) {
                    failed = true;
                    EXPECT_NE(std::string(e.what()).find(": out of memory"), std::string::npos) << e.what();
                }
                emu::set_device_alloc_countdown(0);
                if (!failed) {
                    expect_same(got, expected);
                    break;
                }
                ++failures;
                // What the pool kept is no leak; give it back before counting.
                g->release_device_pool();
                EXPECT_EQ(emu::live_device_allocations(), live) << "failing allocation " << k;
                if (HasFailure()) return;
            }
            // Start list, walk matrices and the Thrust calls of the shuffle
            // (and, node-grouped, the walk state and the steps' arrays and
            // Thrust calls) allocate; the pool serves later blocks of the
            // request from earlier ones.
            EXPECT_GE(failures, mode == FullWalk ? 5 : 10);
            expect_same(visible(*g), state);
        }
    }
}

// ---------------------------------------------------------------------------
// Sticky faults: the device faults before the call (k = 0) or at its k-th
// runtime call or launch, for k = 1, 2, ... until the call ends before the
// countdown does. The call throws DeviceFaultError (or, when only a release
// met the fault, completes with a correct answer); from then on every device
// call of the instance throws DeviceFaultError, also after the device itself
// is back, until clear(); a host instance goes on working meanwhile.

using Operation = std::function<void(Strellis&)>;

void expect_lost(Strellis& g) {
    const WalkConfig c = config_for(kRequests[0], NodeGrouped);
    const std::vector<std::function<void()>> calls = {
        [&] { add(g, next_batch()); },
        [&] { (void)g.get_walks(c); },
        [&] { (void)g.get_walks_global(config_for(kRequests[2], FullWalk)); },
        [&] { (void)g.get_node_ids(); },
        [&] { (void)g.get_edges(); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i << " of a faulted instance went through";
        } catch (const DeviceFaultError& e) {
            EXPECT_NE(e.status(), 0);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "call " << i << ": " << e.what();
        }
    }
}

void expect_host_instance_works(Strellis& h) {
    add(h, next_batch());
    EXPECT_GT(h.get_walks(config_for(kRequests[0], NodeGrouped)).num_walks, 0u);
}

void sweep_sticky_faults(const Operation& operation, const std::function<void(const Strellis&)>& check_success) {
    DeviceReset reset;
    const auto host = make_graph(false);
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "kernel faults deferred" : "kernel faults at the launch check");
        long faults = 0;
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 2000) << "the call never got through";
            SCOPED_TRACE("fault at runtime call " + std::to_string(k));
            emu::set_deferred_kernel_faults(deferred);
            const auto g = make_graph(true);
            if (k == 0) {
                emu::set_device_fault();
            } else {
                emu::set_device_fault_countdown(k);
            }
            bool threw = false;
            try {
                operation(*g);
            } catch (const DeviceFaultError& e) {
                threw = true;
                EXPECT_EQ(e.status(), cudaErrorIllegalAddress);
                EXPECT_EQ(std::string(e.what()).rfind("CUDA error at ", 0), 0u) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not a DeviceFaultError: " << e.what();
            }
            const bool faulted = emu::device_fault() != cudaSuccess;
            emu::set_device_fault_countdown(0);
            if (!threw) check_success(*g);
            if (!faulted) {
                EXPECT_FALSE(threw);
                break;
            }
            ++faults;
            expect_lost(*g);
            expect_host_instance_works(*host);
            emu::clear_device_fault();
            expect_lost(*g);  // its device data is gone, whatever the device does now
            g->clear();
            add(*g, next_batch());
            EXPECT_GT(g->edge_count(), 0u);
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GE(faults, 10);
    }
}

TEST(DeviceFailures, AddEdgesMeetingAStickyFaultThrowsAndNeverAborts) {
    const auto reference = make_graph(true);
    add(*reference, next_batch());
    const Visible expected = visible(*reference);
    sweep_sticky_faults([](Strellis& g) { add(g, next_batch()); },
                        [&](const Strellis& g) {
                            if (emu::device_fault() == cudaSuccess) expect_same(visible(g), expected);
                        });
}

class StickyFaultInRequest : public ::testing::TestWithParam<std::tuple<size_t, KernelMode>> {};

TEST_P(StickyFaultInRequest, ThrowsAndNeverAborts) {
    const RequestCase& r = kRequests[std::get<0>(GetParam())];
    const WalkConfig c = config_for(r, std::get<1>(GetParam()));
    const WalkResult expected = r.run(*make_graph(true), c);
    WalkResult got;
    sweep_sticky_faults([&](Strellis& g) { got = r.run(g, c); },
                        [&](const Strellis&) { expect_same(got, expected); });
}

INSTANTIATE_TEST_SUITE_P(DeviceFailures, StickyFaultInRequest,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3), ::testing::Values(FullWalk, NodeGrouped)),
                         [](const auto& info) {
                             return std::string(kRequests[std::get<0>(info.param)].name) + "_" +
                                    mode_name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// The device guards: their estimates bound what a batch or a request really
// allocates on the device at its peak, and not by much more (a batch that
// evicts most of the window is estimated as if it kept every edge), so that
// they refuse what cannot fit without refusing what can.

TEST(DeviceGuards, EstimatesBoundThePeakOfABatchAndOfARequest) {
    DeviceReset reset;
    struct Case {
        bool directed, node2vec;
        int64_t capacity;
    };
    for (const Case c : {Case{true, false, -1}, Case{false, true, 40}, Case{true, true, 40}}) {
        SCOPED_TRACE(std::to_string(c.directed) + std::to_string(c.node2vec) + std::to_string(c.capacity));
        std::mt19937_64 rng(9);
        Strellis g(c.directed, true, c.capacity, c.node2vec, 1.0, 1.0, 1.0);
        int32_t max_id = -1;
        int64_t latest = -1;
        for (int b = 0; b < 3; ++b) {
            const size_t n = 5000;
            std::vector<int32_t> src(n), dst(n);
            std::vector<int64_t> ts(n);
            for (size_t i = 0; i < n; ++i) {
                src[i] = static_cast<int32_t>(rng() % 1000);
                dst[i] = static_cast<int32_t>(rng() % 1000);
                ts[i] = 30 * b + static_cast<int64_t>(rng() % 50);
                max_id = std::max({max_id, src[i], dst[i]});
            }
            g.release_device_pool();  // what the pool kept would serve part of the batch
            const size_t in_use = emu::device_bytes_in_use();
            const size_t before = g.edge_count();
            const bool late = before > 0 && *std::min_element(ts.begin(), ts.end()) < latest;
            emu::reset_peak_device_bytes();
            g.add_edges(src.data(), dst.data(), ts.data(), n);
            const double peak = static_cast<double>(emu::peak_device_bytes() - in_use);
            latest = std::max(latest, *std::max_element(ts.begin(), ts.end()));
            // Sized by the edges the window keeps, as the batch's own guard does.
            const double estimate =
                device_store_bytes_estimate(max_id, before + n, g.edge_count(), late, c.directed, c.node2vec);
            EXPECT_LE(peak, estimate) << "batch " << b;
            EXPECT_LE(estimate, 3 * peak) << "batch " << b;
        }
        for (const KernelMode mode : {FullWalk, NodeGrouped}) {
            WalkConfig w = config_for(kRequests[0], mode);
            w.num_walks_per_node = 7;
            const size_t walks = g.node_count() * 7;  // node ids are dense here
            g.release_device_pool();
            const size_t in_use = emu::device_bytes_in_use();
            emu::reset_peak_device_bytes();
            (void)g.get_walks(w);
            const double peak = static_cast<double>(emu::peak_device_bytes() - in_use);
            const double estimate = device_walk_bytes_estimate(walks, w.max_walk_len, mode == NodeGrouped);
            EXPECT_LE(peak, estimate) << mode_name(mode);
            EXPECT_LE(estimate, 3 * peak) << mode_name(mode);
        }
    }
}

TEST(DeviceGuards, ABatchThatEvictsMostOfTheWindowIsSizedByWhatTheWindowKeeps) {
    DeviceReset reset;
    struct Restore {
        ~Restore() { emu::set_device_memory_bytes(0); }
    } restore;
    // 8000 edges at times 0..99, then 8000 at 1000..1099 in a window of 100:
    // the second batch leaves only itself. A device with room for that, but
    // not for a store of all 16000 edges, takes it.
    const auto make_batch = [](int64_t t0, uint64_t seed) {
        std::mt19937_64 rng(seed);
        Batch b;
        for (size_t i = 0; i < 8000; ++i) {
            b.src.push_back(static_cast<int32_t>(rng() % 500));
            b.dst.push_back(static_cast<int32_t>(rng() % 500));
            b.ts.push_back(t0 + static_cast<int64_t>(i / 80));
        }
        return b;
    };
    const Batch first = make_batch(0, 1);
    const Batch next = make_batch(1000, 2);
    Strellis g(true, true, 100, true, 1.0, 1.0, 1.0);
    g.add_edges(first.src.data(), first.dst.data(), first.ts.data(), first.src.size());
    g.release_device_pool();
    const double all = device_store_bytes_estimate(499, 16000, 16000, false, true, true);
    const double kept = device_store_bytes_estimate(499, 16000, 8000, false, true, true);
    ASSERT_LT(kept * 1.2, all);
    emu::set_device_memory_bytes(emu::device_bytes_in_use() + static_cast<size_t>((kept + all) / 2));
    g.add_edges(next.src.data(), next.dst.data(), next.ts.data(), next.src.size());
    EXPECT_EQ(g.edge_count(), 8000u);
    EXPECT_EQ(g.get_edges().timestamps.front(), 1000);
    // A batch that keeps more than such a device holds is still refused, and changes nothing.
    const Batch later = make_batch(1050, 3);
    g.release_device_pool();
    emu::set_device_memory_bytes(emu::device_bytes_in_use() + static_cast<size_t>(kept / 2));
    EXPECT_THROW(g.add_edges(later.src.data(), later.dst.data(), later.ts.data(), later.src.size()),
                 MemoryLimitError);
    EXPECT_EQ(g.edge_count(), 8000u);
}

}  // namespace
}  // namespace strellis

#else

TEST(DeviceFailures, NeedTheEmulatedDevice) { GTEST_SKIP() << "fault injection needs the emulated device"; }

#endif
