// The emulated CUDA runtime: memory, copies, status reporting, fault injection.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_buffer.hpp"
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
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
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

}  // namespace
}  // namespace strellis
