// The emulated CUDA runtime: memory, copies, status reporting, fault
// injection, sticky faults; and Thrust on the engine's allocator.
#include <thrust/copy.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_buffer.hpp"
#include "cuda/thrust.cuh"
#include "device_test_util.cuh"

namespace strellis {
namespace {

struct CountdownGuard {
    explicit CountdownGuard(long k) { emu::set_device_alloc_countdown(k); }
    ~CountdownGuard() { emu::set_device_alloc_countdown(0); }
};

TEST(EmulatedRuntime, OneDeviceIsPresent) {
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(cuda_device_available());
    EXPECT_TRUE(cuda_compiled());
}

TEST(EmulatedRuntime, CopiesOfEveryKindAndMemset) {
    const std::vector<int32_t> src = {1, 2, 3, 4, 5, 6};
    const size_t bytes = src.size() * sizeof(int32_t);
    int32_t* a = nullptr;
    int32_t* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, bytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, bytes), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(a, src.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemset(b, 0xff, bytes), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(b + 1, a + 2, 3 * sizeof(int32_t), cudaMemcpyDeviceToDevice), cudaSuccess);
    std::vector<int32_t> back(src.size(), 0);
    EXPECT_EQ(cudaMemcpy(back.data(), b, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, (std::vector<int32_t>{-1, 3, 4, 5, -1, -1}));
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Every failing call returns its status and leaves it as the last error, which
// cudaGetLastError hands out once; cudaPeekAtLastError does not clear it.
TEST(EmulatedRuntime, FailuresBecomeTheLastErrorUntilRead) {
    int32_t* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int32_t)), cudaSuccess);
    std::vector<int32_t> host(8, 0);
    int stack_value = 0;
    void* huge = nullptr;
    struct Case {
        const char* what;
        cudaError_t status;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"copy past the end of an allocation",
         cudaMemcpy(d + 1, host.data(), 4 * sizeof(int32_t), cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"read past the end of an allocation",
         cudaMemcpy(host.data(), d, 5 * sizeof(int32_t), cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
        {"memset past the end", cudaMemset(d + 3, 0, 2 * sizeof(int32_t)), cudaErrorInvalidValue},
        {"null source", cudaMemcpy(d, nullptr, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"unknown direction", cudaMemcpy(d, host.data(), 4, static_cast<cudaMemcpyKind>(7)),
         cudaErrorInvalidMemcpyDirection},
        {"free of host memory", cudaFree(&stack_value), cudaErrorInvalidDevicePointer},
        {"allocation larger than the device", cudaMalloc(&huge, size_t{1} << 40), cudaErrorMemoryAllocation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call above ran before the checks, so only the last one is still recorded.
        EXPECT_EQ(c.status, c.expected);
    }
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer);  // already freed
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
}

TEST(EmulatedRuntime, CountdownRefusesExactlyTheKthAllocation) {
    for (long k : {1L, 2L, 3L}) {
        SCOPED_TRACE(k);
        CountdownGuard guard(k);
        std::vector<cudaError_t> got;
        std::vector<void*> ptrs;
        for (int i = 0; i < 4; ++i) {
            void* p = nullptr;
            got.push_back(cudaMalloc(&p, 16));
            if (p != nullptr) ptrs.push_back(p);
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i], i + 1 == k ? cudaErrorMemoryAllocation : cudaSuccess) << "allocation " << i + 1;
        }
        for (void* p : ptrs) EXPECT_EQ(cudaFree(p), cudaSuccess);
        (void)cudaGetLastError();
    }
}

// A refused allocation inside DeviceBuffer reports the checked call, leaks
// nothing, and does not linger to fail the caller's next launch check.
TEST(EmulatedRuntime, RefusedDeviceBufferReportsTheCallAndRecovers) {
    const size_t live_before = emu::live_device_allocations();
    DeviceBuffer<int64_t> kept(8);
    {
        CountdownGuard guard(1);
        try {
            DeviceBuffer<int64_t> b(32, int64_t{7});
            FAIL() << "allocation was not refused";
        } catch (const DeviceMemoryError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.status(), cudaErrorMemoryAllocation);
            EXPECT_EQ(what.rfind("CUDA error at ", 0), 0u) << what;
            EXPECT_NE(what.find("device_buffer.hpp:"), std::string::npos) << what;
            const std::string tail = " in cudaMalloc(&data_, count * sizeof(T)): out of memory";
            ASSERT_GE(what.size(), tail.size());
            EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
        }
    }
    EXPECT_EQ(emu::live_device_allocations(), live_before + 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    kept.reset();
    EXPECT_EQ(emu::live_device_allocations(), live_before);
}

struct FaultGuard {
    ~FaultGuard() {
        emu::clear_device_fault();
        emu::set_device_memory_bytes(0);
    }
};

// After a fault every runtime call returns it, frees and the last-error
// queries included, as on a GPU; blocks are still given back, and the
// engine's releases record the failure instead of throwing.
TEST(EmulatedRuntime, StickyFaultReachesEveryCallUntilCleared) {
    FaultGuard guard;
    const size_t live_before = emu::live_device_allocations();
    auto* kept = new DeviceBuffer<int32_t>(4, 1);
    int32_t* raw = nullptr;
    ASSERT_EQ(cudaMalloc(&raw, 16), cudaSuccess);
    const ReleaseFailures failures_before = device_release_failures();

    emu::set_device_fault(cudaErrorIllegalAddress);
    std::vector<int32_t> host(4, 0);
    void* p = nullptr;
    size_t free_bytes = 0, total_bytes = 0;
    for (int repeat = 0; repeat < 2; ++repeat) {
        SCOPED_TRACE(repeat);
        EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(cudaMemcpy(host.data(), kept->data(), 16, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaMemcpy(kept->data(), host.data(), 0, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaMemset(kept->data(), 0, 16), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaFree(nullptr), cudaErrorIllegalAddress);
    }
    EXPECT_EQ(cudaFree(raw), cudaErrorIllegalAddress);
    EXPECT_NO_THROW(delete kept);
    EXPECT_EQ(emu::live_device_allocations(), live_before);
    EXPECT_EQ(device_release_failures().count, failures_before.count + 1);
    EXPECT_EQ(device_release_failures().last_status, cudaErrorIllegalAddress);
    try {
        DeviceBuffer<int64_t> b(8);
        FAIL() << "allocated on a faulted device";
    } catch (const DeviceFaultError& e) {
        EXPECT_EQ(e.status(), cudaErrorIllegalAddress);
        EXPECT_NE(std::string(e.what()).find("cudaMalloc(&data_, count * sizeof(T)): an illegal memory access"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(cuda_device_available());

    emu::clear_device_fault();
    DeviceBuffer<int32_t> fresh(4, 7);
    EXPECT_EQ(fresh.to_host(), (std::vector<int32_t>(4, 7)));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The k-th call from now faults, and every call after it.
TEST(EmulatedRuntime, FaultCountdownFaultsTheKthCallAndEveryOneAfter) {
    FaultGuard guard;
    int32_t* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    std::vector<int32_t> host(16, 0);
    const std::vector<std::function<cudaError_t()>> calls = {
        [&] { return cudaMemset(d, 0, 64); },
        [&] { return cudaMemcpy(host.data(), d, 64, cudaMemcpyDeviceToHost); },
        [&] { return cudaDeviceSynchronize(); },
        [&] { return cudaMemcpy(d, host.data(), 64, cudaMemcpyHostToDevice); },
    };
    for (long k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        emu::set_device_fault_countdown(k, cudaErrorECCUncorrectable);
        for (long i = 1; i <= 4; ++i) {
            EXPECT_EQ(calls[static_cast<size_t>(i - 1)](), i < k ? cudaSuccess : cudaErrorECCUncorrectable) << i;
        }
        emu::clear_device_fault();
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(EmulatedRuntime, MemGetInfoReportsTheCapThatAllocationsMeet) {
    FaultGuard guard;
    emu::set_device_memory_bytes(size_t{1} << 20);
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    EXPECT_EQ(total_bytes, size_t{1} << 20);
    EXPECT_LE(free_bytes, total_bytes);
    {
        DeviceBuffer<char> half(total_bytes / 2);
        size_t free_now = 0;
        ASSERT_EQ(cudaMemGetInfo(&free_now, &total_bytes), cudaSuccess);
        EXPECT_EQ(free_now, free_bytes - total_bytes / 2);
        EXPECT_THROW(DeviceBuffer<char>{free_now + 1}, DeviceMemoryError);
        EXPECT_NO_THROW(DeviceBuffer<char>{free_now});
    }
    // A byte count that wraps is out of memory too, not a small allocation.
    EXPECT_THROW(DeviceBuffer<int64_t>{static_cast<size_t>(-1) / 4}, DeviceMemoryError);
    EXPECT_EQ(cudaMemGetInfo(nullptr, &total_bytes), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

std::vector<int64_t> descending(size_t n) {
    std::vector<int64_t> v(n);
    std::iota(v.rbegin(), v.rend(), int64_t{0});
    return v;
}

// Thrust's temporary storage comes from the engine's allocator: failing each
// allocation of a sort in turn gives DeviceMemoryError naming the Thrust call,
// Thrust's own temporaries included, until the sort gets through.
TEST(EmulatedThrust, EveryAllocationOfACallFailsAsDeviceMemoryError) {
    const size_t n = 5000;
    const size_t live_before = emu::live_device_allocations();
    long failures = 0;
    for (long k = 1;; ++k) {
        ASSERT_LT(k, 50) << "the sort never got through";
        DeviceBuffer<int64_t> keys = test::to_device(descending(n));
        DeviceBuffer<int32_t> values(n, 1);
        emu::set_device_alloc_countdown(k);
        bool failed = false;
        try {
            STRELLIS_THRUST(stable_sort_by_key, keys.data(), keys.data() + n, values.data());
        } catch (const DeviceMemoryError& e) {
            failed = true;
            const std::string what = e.what();
            EXPECT_NE(what.find("test_emulator_runtime.cu:"), std::string::npos) << what;
            EXPECT_NE(what.find(" in thrust::stable_sort_by_key: out of memory"), std::string::npos) << what;
        }
        emu::set_device_alloc_countdown(0);
        if (!failed) {
            std::vector<int64_t> sorted = keys.to_host();
            EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
            break;
        }
        ++failures;
    }
    // The scratch a GPU's sort would take, and the merge sort's own buffer.
    EXPECT_GE(failures, 2);
    EXPECT_EQ(emu::live_device_allocations(), live_before);
}

// A Thrust call that meets a sticky fault, wherever it strikes, throws
// DeviceFaultError or (when only a release of its storage failed) records
// the failed free; it never ends the process.
TEST(EmulatedThrust, StickyFaultsInsideACallThrowOrAreRecordedNeverAbort) {
    FaultGuard guard;
    const size_t n = 5000;
    bool recorded_release = false;
    for (long k = 1;; ++k) {
        ASSERT_LT(k, 50) << "the sort never got through";
        DeviceBuffer<int64_t> keys = test::to_device(descending(n));
        const uint64_t releases_before = device_release_failures().count;
        emu::set_device_fault_countdown(k);
        bool threw = false;
        try {
            STRELLIS_THRUST(sort, keys.data(), keys.data() + n);
        } catch (const DeviceFaultError& e) {
            threw = true;
            EXPECT_EQ(e.status(), cudaErrorIllegalAddress);
        }
        const bool faulted = emu::device_fault() != cudaSuccess;
        recorded_release |= !threw && device_release_failures().count > releases_before;
        EXPECT_TRUE(threw || !faulted || device_release_failures().count > releases_before);
        emu::clear_device_fault();
        if (!faulted) break;
    }
    EXPECT_TRUE(recorded_release);
}

struct IsEven {
    __host__ __device__ bool operator()(int64_t x) const { return x % 2 == 0; }
};

// Without waiting, a Thrust call still makes the host wait when it hands back
// something the device computed; the ledger counts those waits as a GPU makes
// them, and every call under thrust::device as one.
TEST(EmulatedThrust, TheLedgerCountsTheWaitsAGpuMakes) {
    const size_t n = 300;
    DeviceBuffer<int64_t> a = test::to_device(descending(n));
    DeviceBuffer<int64_t> b(n);
    struct Case {
        const char* name;
        int64_t waits;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"nosync sequence", 0, [&] { STRELLIS_THRUST_NOSYNC(sequence, b.data(), b.data() + n, int64_t{0}); }},
        {"nosync sort", 0, [&] { STRELLIS_THRUST_NOSYNC(stable_sort_by_key, a.data(), a.data() + n, b.data()); }},
        {"nosync scan", 0, [&] { STRELLIS_THRUST_NOSYNC(inclusive_scan, a.data(), a.data() + n, b.data()); }},
        {"nosync copy_if", 1, [&] {
             const int64_t* end = STRELLIS_THRUST_NOSYNC(copy_if, a.data(), a.data() + n, b.data(), IsEven{});
             EXPECT_EQ(end - b.data(), static_cast<int64_t>(n / 2));
         }},
        {"nosync reduce", 1, [&] { EXPECT_GT(STRELLIS_THRUST_NOSYNC(reduce, a.data(), a.data() + n), 0); }},
        {"device sort", 1, [&] { STRELLIS_THRUST(sort, a.data(), a.data() + n); }},
        {"device scan", 1, [&] { STRELLIS_THRUST(exclusive_scan, a.data(), a.data() + n, b.data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device_ledger();
        c.run();
        const DeviceLedger l = device_ledger();
        EXPECT_EQ(l.thrust_calls, 1u);
        EXPECT_EQ(l.syncs - l.frees, static_cast<uint64_t>(c.waits));  // a free of temporary storage waits too
    }
    // Any algorithm not known to return nothing computed counts as waiting.
    EXPECT_TRUE(nosync_call_waits("unique"));
    EXPECT_TRUE(nosync_call_waits("sort_by"));
    EXPECT_FALSE(nosync_call_waits("stable_sort_by_key"));
}

}  // namespace
}  // namespace strellis
