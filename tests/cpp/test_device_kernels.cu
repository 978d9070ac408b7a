// Device facilities every kernel relies on: barriers, shared memory, atomics
// and the Philox generator. Runs on the emulated device and on real GPUs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/sampling/pickers.hpp"
#include "core/sampling/portable_math.hpp"
#include "cuda/emu/philox.hpp"
#include "device_test_util.cuh"
#include "portable_math_cases.hpp"

namespace strellis {
namespace {

using test::DeviceTest;
using test::to_device;

// Tree sum of each block's slice in shared memory: every level reads what
// other threads wrote at the level before, so it needs working barriers.
__global__ void block_sum_kernel(const int64_t* in, size_t n, int64_t* sums) {
    STRELLIS_DYNAMIC_SHARED(int64_t, s);
    const unsigned t = threadIdx.x;
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + t;
    s[t] = i < n ? in[i] : 0;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = s[0];
}

// Each thread publishes a value and then reads its neighbour's.
__global__ void rotate_kernel(const int32_t* in, int32_t* out) {
    STRELLIS_DYNAMIC_SHARED(int32_t, s);
    const unsigned t = threadIdx.x;
    const unsigned base = blockIdx.x * blockDim.x;
    s[t] = in[base + t];
    __syncthreads();
    out[base + t] = s[(t + 1) % blockDim.x];
}

TEST_F(DeviceTest, BarriersOrderSharedMemoryWithinEachBlock) {
    for (unsigned threads : {1u, 32u, 256u, 1024u}) {
        SCOPED_TRACE(threads);
        const unsigned blocks = 5;
        const size_t n = size_t{blocks} * threads - threads / 2;  // last block partly empty
        std::vector<int64_t> in(n);
        std::iota(in.begin(), in.end(), int64_t{1});
        DeviceBuffer<int64_t> d_in = to_device(in), d_sums(blocks);
        launch_kernel(block_sum_kernel, dim3(blocks), dim3(threads), threads * sizeof(int64_t), d_in.data(), n,
                      d_sums.data());
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        const std::vector<int64_t> sums = d_sums.to_host();
        for (unsigned b = 0; b < blocks; ++b) {
            const size_t lo = size_t{b} * threads, hi = std::min(n, lo + threads);
            EXPECT_EQ(sums[b], std::accumulate(in.begin() + lo, in.begin() + hi, int64_t{0})) << "block " << b;
        }

        std::vector<int32_t> values(size_t{blocks} * threads);
        std::iota(values.begin(), values.end(), 0);
        DeviceBuffer<int32_t> d_values = to_device(values), d_rot(values.size());
        launch_kernel(rotate_kernel, dim3(blocks), dim3(threads), threads * sizeof(int32_t), d_values.data(),
                      d_rot.data());
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        const std::vector<int32_t> rot = d_rot.to_host();
        for (size_t i = 0; i < rot.size(); ++i) {
            const size_t base = i / threads * threads;
            ASSERT_EQ(rot[i], values[base + (i - base + 1) % threads]) << "thread " << i;
        }
    }
}

// Every thread of many blocks adds to one counter and keeps the old value.
__global__ void atomic_kernel(unsigned long long* counter, unsigned long long* sum, unsigned long long* old,
                              size_t n) {
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    old[i] = atomicAdd(counter, 1ull);
    atomicAdd(sum, static_cast<unsigned long long>(i) << 33);  // carries past 32 bits
}

TEST_F(DeviceTest, AtomicAddUnderContentionLosesNothing) {
    const size_t n = 100000;
    DeviceBuffer<unsigned long long> counter(1, 0), sum(1, 0), old(n);
    launch_kernel(atomic_kernel, dim3((n + 255) / 256), dim3(256), 0, counter.data(), sum.data(), old.data(), n);
    STRELLIS_CUDA_CHECK(cudaGetLastError());
    EXPECT_EQ(counter.to_host()[0], n);
    EXPECT_EQ(sum.to_host()[0], (static_cast<unsigned long long>(n) * (n - 1) / 2) << 33);
    std::vector<unsigned long long> o = old.to_host();
    std::sort(o.begin(), o.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(o[i], i) << "each old value is handed out once";
}

// Philox words of (seed, subsequence, offset) streams, `count` per thread.
__global__ void philox_kernel(const unsigned long long* params, unsigned count, unsigned* out) {
    const unsigned t = threadIdx.x;
    curandStatePhilox4_32_10_t state;
    curand_init(params[3 * t], params[3 * t + 1], params[3 * t + 2], &state);
    for (unsigned k = 0; k < count; ++k) out[t * count + k] = curand(&state);
}

TEST(Philox, KnownAnswers) {
    struct Case {
        uint32_t ctr[4];
        uint32_t key[2];
        uint32_t expected[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
        {{~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}, {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
    };
    for (const Case& c : cases) {
        uint32_t out[4];
        emu::philox4x32_10(c.ctr, c.key, out);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << "word " << i;
    }
}

// The device generator yields the words of the reference stream, and an
// offset skips exactly that many words (across block boundaries too).
TEST_F(DeviceTest, CurandWordsMatchTheReferenceStream) {
    const unsigned count = 11;
    const std::vector<unsigned long long> params = {
        0, 0, 0,                       //
        0, 0, 3,                       //
        0, 0, 6,                       //
        42, 7, 0,                      //
        42, 7, 5,                      //
        0xDEADBEEFCAFEull, 65535, 1,  //
        1, 1ull << 40, 0,              //
        0x123456789ull, 3, (1ull << 34) + 2,
    };
    const unsigned streams = static_cast<unsigned>(params.size() / 3);
    DeviceBuffer<unsigned long long> d_params = to_device(params);
    DeviceBuffer<unsigned> d_out(size_t{streams} * count);
    launch_kernel(philox_kernel, dim3(1), dim3(streams), 0, d_params.data(), count, d_out.data());
    STRELLIS_CUDA_CHECK(cudaGetLastError());
    const std::vector<unsigned> out = d_out.to_host();
    for (unsigned s = 0; s < streams; ++s) {
        emu::PhiloxStream ref;
        ref.init(params[3 * s], params[3 * s + 1], params[3 * s + 2]);
        emu::PhiloxStream from_zero;
        from_zero.init(params[3 * s], params[3 * s + 1], 0);
        if (params[3 * s + 2] < 64) {
            for (unsigned long long k = 0; k < params[3 * s + 2]; ++k) from_zero.next();
        }
        for (unsigned k = 0; k < count; ++k) {
            const uint32_t expected = ref.next();
            EXPECT_EQ(out[s * count + k], expected) << "stream " << s << " word " << k;
            if (params[3 * s + 2] < 64) {
                EXPECT_EQ(from_zero.next(), expected) << "stream " << s << " word " << k;
            }
        }
    }
    EXPECT_EQ(out[0], 0x6627e8d5u);  // seed 0, subsequence 0: counter 0, key 0
    EXPECT_EQ(out[3], 0x9b00dbd8u);
}

// The sampling math in a kernel: exp, log, and the pickers built on them
// (with multiply-adds a GPU would fuse unless told not to).
__global__ void sampling_math_kernel(const double* x, size_t n, double* exp_out, double* log_out,
                                     double* weight_out, int32_t* pick_out) {
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    exp_out[i] = portable_exp(x[i]);
    log_out[i] = portable_log(x[i]);
    const double r = x[(i * 4 + 3) % n];  // a device uniform
    weight_out[i] = temporal_weight(static_cast<int64_t>(i * 7919 % 100003), 100003, i % 2 == 0, 1.0 / 100003);
    const int32_t groups = 1 + static_cast<int32_t>(i % 800);
    pick_out[3 * i] = pick_group_index(ExponentialIndex, groups, r, i % 2 == 0);
    pick_out[3 * i + 1] = pick_group_index(Linear, groups, r, i % 2 == 0);
    pick_out[3 * i + 2] = pick_group_index(Uniform, groups, r, i % 2 == 0);
}

// Device and host produce the same bits, so a GPU walk replays exactly on a CPU.
TEST_F(DeviceTest, SamplingMathGivesTheHostsBits) {
    const std::vector<double> x = test::portable_math_cases();
    const size_t n = x.size();
    DeviceBuffer<double> d_x = to_device(x), d_exp(n), d_log(n), d_weight(n);
    DeviceBuffer<int32_t> d_pick(3 * n);
    launch_kernel(sampling_math_kernel, dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0,
                  static_cast<const double*>(d_x.data()), n, d_exp.data(), d_log.data(), d_weight.data(),
                  d_pick.data());
    STRELLIS_CUDA_CHECK(cudaGetLastError());
    const std::vector<double> e = d_exp.to_host(), l = d_log.to_host(), w = d_weight.to_host();
    const std::vector<int32_t> pick = d_pick.to_host();
    for (size_t i = 0; i < n; ++i) {
        const double r = x[(i * 4 + 3) % n];
        const int32_t groups = 1 + static_cast<int32_t>(i % 800);
        ASSERT_EQ(test::results_digest({e[i]}), test::results_digest({portable_exp(x[i])})) << "exp " << x[i];
        ASSERT_EQ(test::results_digest({l[i]}), test::results_digest({portable_log(x[i])})) << "log " << x[i];
        ASSERT_EQ(w[i], temporal_weight(static_cast<int64_t>(i * 7919 % 100003), 100003, i % 2 == 0, 1.0 / 100003));
        ASSERT_EQ(pick[3 * i], pick_group_index(ExponentialIndex, groups, r, i % 2 == 0)) << i;
        ASSERT_EQ(pick[3 * i + 1], pick_group_index(Linear, groups, r, i % 2 == 0)) << i;
        ASSERT_EQ(pick[3 * i + 2], pick_group_index(Uniform, groups, r, i % 2 == 0)) << i;
    }
}

}  // namespace
}  // namespace strellis
