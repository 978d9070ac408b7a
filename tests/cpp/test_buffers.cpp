// Host and device owners and the CUDA status check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/device_buffer.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace strellis {
namespace {

struct CountdownGuard {
    explicit CountdownGuard(long k) { detail::host_alloc_countdown() = k; }
    ~CountdownGuard() { detail::host_alloc_countdown() = 0; }
};

TEST(HostBuffer, FailedAllocationKeepsOldBlock) {
    HostBuffer<int32_t> b;
    b.allocate_zeroed(4);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b.data()[i], 0);
    b.data()[2] = 42;
    const int32_t* before = b.data();
    {
        CountdownGuard fail_next(1);
        EXPECT_THROW(b.allocate(100), std::bad_alloc);
    }
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.data()[2], 42);
    // A count whose byte size overflows is refused rather than wrapped.
    EXPECT_THROW(b.allocate(static_cast<size_t>(-1) / 2), std::bad_alloc);
    EXPECT_EQ(b.size(), 4u);
}

// Shrinking keeps the leading elements and never fails (it cannot be made
// to, as an apply step relies on); a count of 0 or not below the size changes nothing.
TEST(HostBuffer, ShrinkKeepsTheLeadingElements) {
    HostBuffer<int64_t> b;
    b.allocate(1 << 16);  // large enough to be mapped on its own
    for (size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<int64_t>(i) * 3;
    for (const size_t n : {size_t{0}, size_t{1} << 16, size_t{1} << 17}) {
        b.shrink(n);
        EXPECT_EQ(b.size(), size_t{1} << 16) << n;
    }
    {
        CountdownGuard fail_next(1);
        b.shrink(1000);
    }
    ASSERT_EQ(b.size(), 1000u);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b.data()[i], static_cast<int64_t>(i) * 3) << i;
    b.shrink(1);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.data()[0], 0);
}

TEST(HostBuffer, ZeroCountAndMovesCallNoAllocator) {
    HostBuffer<double> b;
    b.allocate(3);
    {
        CountdownGuard fail_next(1);
        b.allocate(0);  // releases, allocates nothing
        EXPECT_EQ(detail::host_alloc_countdown(), 1);
    }
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    HostBuffer<double> a;
    a.allocate(2);
    HostBuffer<double> c(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(c.size(), 2u);
    c = std::move(b);
    EXPECT_EQ(c.data(), nullptr);
}

// Huge-page blocks: large ones are aligned mappings that keep their contents
// and alignment through every growth (in place, or moved when the addresses
// after the block are taken) and shrink; a failed growth or conversion leaves
// the block as it was. Small ones, and every block where the system (or a
// sanitizer build) has no such mappings, stay with malloc.
bool aligned_to_huge_page(const void* p) { return reinterpret_cast<uintptr_t>(p) % detail::kHugePage == 0; }

void expect_pattern(const HostBuffer<int64_t>& b, size_t n) {
    for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(b.data()[i], static_cast<int64_t>(i) * 7) << i;
    ASSERT_EQ(b.data()[n - 1], static_cast<int64_t>(n - 1) * 7);
}

TEST(HostBuffer, HugeBlocksKeepContentsThroughGrowthAndShrink) {
    const bool mapped = detail::huge_pages_supported();
    HostBuffer<int64_t> small;
    small.allocate_huge(100);
    EXPECT_FALSE(small.huge());

    const size_t n = detail::kHugeBlockMin / sizeof(int64_t) + 5;
    HostBuffer<int64_t> b;
    b.allocate_huge(n);
    ASSERT_EQ(b.huge(), mapped);
    if (mapped) {
        EXPECT_TRUE(aligned_to_huge_page(b.data()));
    }
    for (size_t i = 0; i < n; ++i) b.data()[i] = static_cast<int64_t>(i) * 7;

    // Failed growth: nothing moves.
    const int64_t* before = b.data();
    {
        CountdownGuard fail_next(1);
        EXPECT_THROW(b.grow(4 * n), std::bad_alloc);
    }
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(b.size(), n);
    expect_pattern(b, n);

    size_t size = n;
    for (int round = 0; round < 4; ++round) {
#ifdef __linux__
        // Every other round, the addresses right after the block are taken,
        // so that it cannot grow in place.
        void* blocker = nullptr;
        if (round % 2 == 1 && mapped) {
            void* after = reinterpret_cast<char*>(b.data()) + detail::huge_length(size * sizeof(int64_t));
            blocker = mmap(after, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (blocker == MAP_FAILED) blocker = nullptr;
        }
#endif
        const size_t grown = size * 2 + 3;
        b.grow(grown);
        ASSERT_EQ(b.size(), grown);
        ASSERT_EQ(b.huge(), mapped);
        if (mapped) {
            EXPECT_TRUE(aligned_to_huge_page(b.data()));
        }
        expect_pattern(b, size);
        for (size_t i = size; i < grown; ++i) b.data()[i] = static_cast<int64_t>(i) * 7;
        size = grown;
#ifdef __linux__
        if (blocker != nullptr) munmap(blocker, 4096);
#endif
    }
    {
        CountdownGuard fail_next(1);  // a shrink allocates nothing, so it cannot be made to fail
        b.shrink(n + 1);
    }
    ASSERT_EQ(b.size(), n + 1);
    expect_pattern(b, n + 1);
    b.grow(3 * n);  // grows again over what the shrink gave back
    expect_pattern(b, n + 1);

    HostBuffer<int64_t> moved(std::move(b));
    EXPECT_EQ(moved.huge(), mapped);
    EXPECT_FALSE(b.huge());
    expect_pattern(moved, n + 1);
}

// A plain block that grow_huge takes past the threshold moves onto huge pages
// once, with its contents; when that allocation fails it stays plain and whole.
TEST(HostBuffer, GrowHugeMovesAPlainBlockOnce) {
    const bool mapped = detail::huge_pages_supported();
    HostBuffer<int64_t> b;
    b.allocate(1000);
    for (size_t i = 0; i < 1000; ++i) b.data()[i] = static_cast<int64_t>(i) * 7;
    b.grow_huge(2000);  // still small: plain
    EXPECT_FALSE(b.huge());
    const size_t n = detail::kHugeBlockMin / sizeof(int64_t) * 3;
    const int64_t* before = b.data();
    if (mapped) {
        CountdownGuard fail_next(1);
        EXPECT_THROW(b.grow_huge(n), std::bad_alloc);
        EXPECT_EQ(b.data(), before);
        EXPECT_EQ(b.size(), 2000u);
        EXPECT_FALSE(b.huge());
    }
    b.grow_huge(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b.huge(), mapped);
    if (mapped) {
        EXPECT_TRUE(aligned_to_huge_page(b.data()));
    }
    expect_pattern(b, 1000);
}

#ifdef STRELLIS_WITH_CUDA
TEST(CudaCheck, MessageNamesFileLineCallAndStatus) {
    EXPECT_NO_THROW(cuda_check(cudaSuccess, "f.cu", 1, "cudaFree(p)"));
    try {
        cuda_check(cudaErrorMemoryAllocation, "core/x.cu", 17, "cudaMalloc(&data_, count * sizeof(T))");
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("CUDA error at core/x.cu:17 in cudaMalloc(&data_, count * sizeof(T)): ") +
                                             cudaGetErrorString(cudaErrorMemoryAllocation));
    }
}

// One exception type per cause, whatever the call: out of memory, a sticky
// device fault, anything else; the text is the same in all three.
TEST(CudaCheck, ThrowsOneTypePerCause) {
    enum class Kind { Memory, Fault, Other };
    const std::pair<cudaError_t, Kind> cases[] = {
        {cudaErrorMemoryAllocation, Kind::Memory},  {cudaErrorIllegalAddress, Kind::Fault},
        {cudaErrorLaunchFailure, Kind::Fault},      {cudaErrorECCUncorrectable, Kind::Fault},
        {cudaErrorMisalignedAddress, Kind::Fault},  {cudaErrorInvalidValue, Kind::Other},
        {cudaErrorNoDevice, Kind::Other},           {cudaErrorInvalidConfiguration, Kind::Other},
        {cudaErrorLaunchOutOfResources, Kind::Other},
    };
    for (const auto& [status, kind] : cases) {
        SCOPED_TRACE(cudaGetErrorName(status));
        const std::string expected =
            std::string("CUDA error at a.cu:3 in cudaMemcpy(d, h, n, k): ") + cudaGetErrorString(status);
        try {
            cuda_check(status, "a.cu", 3, "cudaMemcpy(d, h, n, k)");
            ADD_FAILURE() << "no throw";
        } catch (const DeviceMemoryError& e) {
            EXPECT_EQ(kind, Kind::Memory);
            EXPECT_EQ(e.what(), expected);
        } catch (const DeviceFaultError& e) {
            EXPECT_EQ(kind, Kind::Fault);
            EXPECT_EQ(e.what(), expected);
            EXPECT_EQ(e.status(), static_cast<int>(status));
        } catch (const DeviceError& e) {
            EXPECT_EQ(kind, Kind::Other);
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(is_device_fault(status), kind == Kind::Fault);
    }
}

TEST(DeviceBuffer, EmptyBuffersMakeNoRuntimeCall) {
    DeviceBuffer<int64_t> empty(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.to_host().empty());
    DeviceBuffer<int32_t> filled(0, 7);
    EXPECT_EQ(filled.data(), nullptr);
    DeviceBuffer<int32_t> moved(std::move(filled));
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(DeviceBuffer<size_t>::from_host(nullptr, 0).data(), nullptr);
}

// More than the device holds is out of memory on any device, real or emulated.
TEST(DeviceBuffer, AllocationBeyondTheDeviceIsADeviceMemoryError) {
    if (!cuda_device_available()) GTEST_SKIP() << "no CUDA device";
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    try {
        DeviceBuffer<char> b(total_bytes + 1);
        FAIL() << "allocated more than the device has";
    } catch (const DeviceMemoryError& e) {
        EXPECT_EQ(e.status(), static_cast<int>(cudaErrorMemoryAllocation));
        EXPECT_NE(std::string(e.what()).find(" in cudaMalloc(&data_, count * sizeof(T)): "), std::string::npos);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(DeviceBuffer, AllocationWithoutDeviceReportsTheCall) {
    if (cuda_device_available()) GTEST_SKIP() << "a CUDA device is present";
    try {
        DeviceBuffer<int32_t> b(16);
        FAIL() << "allocated without a device";
    } catch (const DeviceError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("CUDA error at ", 0), 0u) << what;
        EXPECT_NE(what.find(" in cudaMalloc(&data_, count * sizeof(T)): "), std::string::npos) << what;
    }
}
#else
TEST(CudaSupport, ReportedAbsent) {
    EXPECT_FALSE(cuda_compiled());
    EXPECT_FALSE(cuda_device_available());
}
#endif

}  // namespace
}  // namespace strellis
