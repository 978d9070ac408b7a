// The emulated launcher: configuration checks, kernel faults, thread order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_test_util.cuh"

namespace strellis {
namespace {

using test::to_device;

__global__ void mark_kernel(int32_t* out) {
    out[blockIdx.x * blockDim.x * blockDim.y * blockDim.z +
        (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x] = 1;
}

TEST(EmulatedLaunch, ConfigurationIsCheckedLikeHardware) {
    struct Case {
        dim3 grid, block;
        size_t shared;
        bool ok;
    };
    const Case cases[] = {
        {dim3(2), dim3(1024), 0, true},
        {dim3(1), dim3(32, 32), 48 << 10, true},
        {dim3(1), dim3(8, 8, 16), 0, true},
        {dim3(1), dim3(1025), 0, false},
        {dim3(1), dim3(0), 0, false},
        {dim3(0), dim3(32), 0, false},
        {dim3(1), dim3(32, 32, 2), 0, false},
        {dim3(1), dim3(1, 1, 65), 0, false},
        {dim3(1, 65536), dim3(1), 0, false},
        {dim3(1, 1, 65536), dim3(1), 0, false},
        {dim3(0x80000000u), dim3(1), 0, false},
        {dim3(1), dim3(32), (48 << 10) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "grid " << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " block "
                                          << c.block.x << "x" << c.block.y << "x" << c.block.z << " shared "
                                          << c.shared);
        DeviceBuffer<int32_t> out(2048, 0);
        launch_kernel(mark_kernel, c.grid, c.block, c.shared, out.data());
        const cudaError_t status = cudaGetLastError();
        EXPECT_EQ(status, c.ok ? cudaSuccess : cudaErrorInvalidConfiguration);
        const std::vector<int32_t> h = out.to_host();
        const int64_t marked = std::count(h.begin(), h.end(), 1);
        EXPECT_EQ(marked, c.ok ? int64_t{c.grid.x} * c.block.x * c.block.y * c.block.z : 0);
    }
    EXPECT_THROW(
        {
            launch_kernel(mark_kernel, dim3(1), dim3(2000), 0, nullptr);
            STRELLIS_CUDA_CHECK(cudaGetLastError());
        },
        std::runtime_error);
}

// Threads that leave before a barrier the others wait at.
__global__ void early_return_kernel(int32_t* out, unsigned quitter) {
    if (threadIdx.x == quitter) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

// One thread waits at a barrier no other thread reaches.
__global__ void extra_barrier_kernel(int32_t* out, unsigned quitter) {
    __syncthreads();
    if (threadIdx.x == quitter) __syncthreads();
    out[threadIdx.x] = 2;
}

__global__ void throwing_kernel(int32_t* out, unsigned quitter) {
    if (threadIdx.x == quitter) throw std::runtime_error("boom");
    out[threadIdx.x] = 3;
}

__global__ void fine_kernel(int32_t* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 4; }

using FaultyKernel = void (*)(int32_t*, unsigned);

enum class Pickup { Memcpy, Synchronize, Malloc, Free };

struct DeferredFaults {
    explicit DeferredFaults(bool on) : was_(emu::deferred_kernel_faults()) { emu::set_deferred_kernel_faults(on); }
    ~DeferredFaults() {
        emu::set_deferred_kernel_faults(was_);
        emu::clear_device_fault();
    }
    bool was_;
};

// A broken kernel faults the device for good, as on hardware: never a hang.
// Reported at the launch check, or in the deferred mode by the next
// synchronising call (kernels launched meanwhile do not run); from then on
// every call returns it, until the test hook clears it.
TEST(EmulatedLaunch, KernelFaultsAreStickyFromTheCallThatReportsThem) {
    struct Case {
        const char* name;
        FaultyKernel kernel;
        unsigned quitter;
        Pickup pickup;
    };
    const Case cases[] = {
        {"thread 0 returns early", early_return_kernel, 0, Pickup::Memcpy},
        {"last thread returns early", early_return_kernel, 63, Pickup::Synchronize},
        {"extra barrier in thread 5", extra_barrier_kernel, 5, Pickup::Malloc},
        {"exception in thread 9", throwing_kernel, 9, Pickup::Free},
    };
    for (const bool deferred : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (deferred ? ", deferred" : ", at the launch check"));
            DeferredFaults mode(deferred);
            DeviceBuffer<int32_t> out(256, 0);
            int32_t* spare = nullptr;
            ASSERT_EQ(cudaMalloc(&spare, 16), cudaSuccess);
            launch_kernel(c.kernel, dim3(3), dim3(64), 0, out.data(), c.quitter);
            EXPECT_EQ(cudaGetLastError(), deferred ? cudaSuccess : cudaErrorLaunchFailure);
            EXPECT_EQ(emu::device_fault(), cudaErrorLaunchFailure);
            launch_kernel(fine_kernel, dim3(4), dim3(64), 0, out.data());  // a dead device runs nothing
            EXPECT_EQ(cudaGetLastError(), deferred ? cudaSuccess : cudaErrorLaunchFailure);

            std::vector<int32_t> host(256, 0);
            void* p = nullptr;
            cudaError_t status = cudaSuccess;
            switch (c.pickup) {
                case Pickup::Memcpy:
                    status = cudaMemcpy(host.data(), out.data(), 256 * sizeof(int32_t), cudaMemcpyDeviceToHost);
                    break;
                case Pickup::Synchronize: status = cudaDeviceSynchronize(); break;
                case Pickup::Malloc: status = cudaMalloc(&p, 16); break;
                case Pickup::Free:
                    status = cudaFree(spare);
                    spare = nullptr;
                    break;
            }
            EXPECT_EQ(status, cudaErrorLaunchFailure);
            EXPECT_EQ(p, nullptr);
            EXPECT_FALSE(emu::last_kernel_fault().empty());
            for (int repeat = 0; repeat < 2; ++repeat) {
                EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
                EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
                EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
                EXPECT_EQ(cudaMemset(out.data(), 0, 4), cudaErrorLaunchFailure);
            }
            EXPECT_THROW(out.to_host(), DeviceFaultError);
            if (spare != nullptr) {
                EXPECT_EQ(cudaFree(spare), cudaErrorLaunchFailure);
            }

            emu::clear_device_fault();
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<int32_t> before = out.to_host();
            EXPECT_EQ(std::count(before.begin(), before.end(), 4), 0);
            launch_kernel(fine_kernel, dim3(4), dim3(64), 0, out.data());
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<int32_t> h = out.to_host();
            EXPECT_EQ(std::count(h.begin(), h.end(), 4), 256);
        }
    }
}

struct OrderGuard {
    OrderGuard(bool on, uint64_t seed) : was_(emu::shuffled_order()) { emu::set_shuffled_order(on, seed); }
    ~OrderGuard() { emu::set_shuffled_order(was_, 0x5eed); }
    bool was_;
};

// Planted shared-memory faults. Each kernel runs with 64 threads per block and
// 64 ints of dynamic shared memory; every thread first fills its own slot.
__global__ void write_write_race_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    s[threadIdx.x] = 1;
    __syncthreads();
    if (threadIdx.x < 2) s[5] = static_cast<int32_t>(threadIdx.x);  // no barrier orders the two writes
    __syncthreads();
    out[threadIdx.x] = s[5];
}

__global__ void read_write_race_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    s[threadIdx.x] = 1;
    __syncthreads();
    if (threadIdx.x == 0) s[1] = 7;                 // thread 0 overwrites slot 1
    if (threadIdx.x == 1) out[1] = s[threadIdx.x];  // while thread 1 reads it, in either order
}

__global__ void read_before_write_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    if (threadIdx.x != 3) s[threadIdx.x] = 1;  // slot 3 is never written
    __syncthreads();
    out[threadIdx.x] = s[(threadIdx.x + 1) % blockDim.x];
}

// Block 0 leaves a value behind that block 1 reads: shared memory does not
// carry over between blocks.
__global__ void stale_block_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    if (blockIdx.x == 0) s[threadIdx.x] = 1;
    __syncthreads();
    if (blockIdx.x == 1) out[threadIdx.x] = s[threadIdx.x];
}

__global__ void out_of_range_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    s[threadIdx.x] = 1;
    __syncthreads();
    out[threadIdx.x] = s[threadIdx.x + 1];  // the last thread reads past the 64 ints
}

__global__ void misaligned_kernel(int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    s[threadIdx.x] = 1;
    __syncthreads();
    if (threadIdx.x == 0) {
        const SharedPtr<int64_t> wide = shared_cast<int64_t>(s + 1);  // 4 bytes into an 8-byte type
        out[0] = static_cast<int32_t>(*wide);
    }
}

// Odd and even threads wait at different barriers.
__global__ void split_barrier_kernel(int32_t* out) {
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}

TEST(EmulatedLaunch, SharedMemoryRacesAndBarrierMisuseAreKernelFaults) {
    struct Case {
        const char* name;
        void (*kernel)(int32_t*);
        unsigned blocks;
        std::vector<std::string> texts;  // all in the fault report
    };
    const Case cases[] = {
        {"write_write_race_kernel", write_write_race_kernel, 2,
         {"block ", "shared memory race at offset 20", "thread 0", "thread 1", "both write it"}},
        {"read_write_race_kernel", read_write_race_kernel, 1,
         {"shared memory race at offset 4", "thread 0", "thread 1", "between the same two barriers"}},
        {"read_before_write_kernel", read_before_write_kernel, 1,
         {"thread 2 reads shared memory offset 12", "no thread has written since the block began"}},
        {"stale_block_kernel", stale_block_kernel, 2, {"block 1", "no thread has written since the block began"}},
        {"out_of_range_kernel", out_of_range_kernel, 1, {"thread 63", "offset 256", "outside the launch's 256 bytes"}},
        {"misaligned_kernel", misaligned_kernel, 1, {"thread 0", "offset 4", "misaligned"}},
        {"split_barrier_kernel", split_barrier_kernel, 1, {"waits at __syncthreads()", "test_emulator_launch.cu:"}},
    };
    for (bool shuffled : {false, true}) {
        const OrderGuard order(shuffled, 7);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (shuffled ? " shuffled" : " in order"));
            DeviceBuffer<int32_t> out(64, 0);
            launch_kernel(c.kernel, dim3(c.blocks), dim3(64), 64 * sizeof(int32_t), out.data());
            // The fault shows at the launch check or, deferred, at the next synchronisation.
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
            const std::string fault = emu::last_kernel_fault();
            for (const std::string& text : c.texts) EXPECT_NE(fault.find(text), std::string::npos) << fault;
            emu::clear_device_fault();  // sticky, as on a GPU: each case starts on a healthy device
        }
    }
    // The report names the kernel as the launch spells it.
    DeviceBuffer<int32_t> out(64, 0);
    launch_kernel(read_write_race_kernel, dim3(1), dim3(64), 64 * sizeof(int32_t), out.data());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(emu::last_kernel_fault().rfind("read_write_race_kernel, block 0: ", 0), 0u) << emu::last_kernel_fault();
    emu::clear_device_fault();
}

// Each thread takes a ticket before and after a barrier.
__global__ void ticket_kernel(unsigned long long* counter, unsigned long long* before, unsigned long long* after) {
    const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
    before[id] = atomicAdd(counter, 1ull);
    __syncthreads();
    after[id] = atomicAdd(counter, 1ull);
}

struct Tickets {
    std::vector<unsigned long long> before, after;
};

Tickets run_tickets(unsigned blocks, unsigned threads) {
    const size_t n = size_t{blocks} * threads;
    DeviceBuffer<unsigned long long> counter(1, 0), before(n), after(n);
    launch_kernel(ticket_kernel, dim3(blocks), dim3(threads), 0, counter.data(), before.data(), after.data());
    STRELLIS_CUDA_CHECK(cudaGetLastError());
    return {before.to_host(), after.to_host()};
}

TEST(EmulatedLaunch, ShuffledOrderPermutesBlocksAndThreadsBetweenBarriers) {
    const unsigned blocks = 8, threads = 64;
    {
        OrderGuard order(false, 0);
        const Tickets t = run_tickets(blocks, threads);
        for (unsigned id = 0; id < blocks * threads; ++id) {
            const unsigned b = id / threads, i = id % threads;
            ASSERT_EQ(t.before[id], 2ull * b * threads + i);
            ASSERT_EQ(t.after[id], 2ull * b * threads + threads + i);
        }
    }
    OrderGuard order(true, 42);
    const Tickets a = run_tickets(blocks, threads);
    // Still a barrier: every block's "after" tickets follow all its "before" tickets.
    for (unsigned b = 0; b < blocks; ++b) {
        const auto first = a.before.begin() + b * threads, last = first + threads;
        const auto after_first = a.after.begin() + b * threads, after_last = after_first + threads;
        EXPECT_LT(*std::max_element(first, last), *std::min_element(after_first, after_last));
        EXPECT_EQ(*std::max_element(after_first, after_last) - *std::min_element(first, last), 2ull * threads - 1);
    }
    std::vector<unsigned long long> block_starts;
    for (unsigned b = 0; b < blocks; ++b) {
        block_starts.push_back(*std::min_element(a.before.begin() + b * threads, a.before.begin() + (b + 1) * threads));
    }
    EXPECT_FALSE(std::is_sorted(block_starts.begin(), block_starts.end())) << "blocks ran in index order";
    std::vector<unsigned long long> rank_before(a.before.begin(), a.before.begin() + threads);
    std::vector<unsigned long long> rank_after(a.after.begin(), a.after.begin() + threads);
    EXPECT_FALSE(std::is_sorted(rank_before.begin(), rank_before.end())) << "threads ran in index order";
    // The order after the barrier is drawn afresh, not the order before it again.
    const auto base_b = *std::min_element(rank_before.begin(), rank_before.end());
    const auto base_a = *std::min_element(rank_after.begin(), rank_after.end());
    bool same = true;
    for (unsigned i = 0; i < threads; ++i) same = same && rank_before[i] - base_b == rank_after[i] - base_a;
    EXPECT_FALSE(same);

    emu::set_shuffled_order(true, 42);  // same seed, same launch count: same order
    const Tickets again = run_tickets(blocks, threads);
    EXPECT_EQ(again.before, a.before);
    EXPECT_EQ(again.after, a.after);
}

}  // namespace
}  // namespace strellis
