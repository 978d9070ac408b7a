// The Thrust algorithms the engine runs on the device, against std:: results
// (on the emulated device they run on Thrust's CPP backend).
#include <thrust/binary_search.h>
#include <thrust/copy.h>
#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/random.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/shuffle.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/tuple.h>
#include <thrust/unique.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "device_test_util.cuh"

namespace strellis {
namespace {

using test::DeviceTest;

template <typename T>
std::vector<T> random_values(size_t n, T lo, T hi, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<T> dist(lo, hi);
    std::vector<T> v(n);
    for (T& x : v) x = dist(gen);
    return v;
}

template <typename T>
std::vector<T> host(const thrust::device_vector<T>& d) {
    std::vector<T> h(d.size());
    // Thrust dereferences the output iterator even for an empty range.
    if (!h.empty()) thrust::copy(d.begin(), d.end(), h.begin());
    return h;
}

const size_t kSizes[] = {0, 1, 1000, 70000};

// Radix-sort stand-in: stable by key, values zipped along (int32 and int64 keys).
template <typename Key>
void check_stable_sort_by_key(size_t n) {
    const std::vector<Key> keys = random_values<Key>(n, -50, 50, n + 1);
    std::vector<int32_t> a(n);
    std::iota(a.begin(), a.end(), 0);
    const std::vector<int64_t> b = random_values<int64_t>(n, 0, 1 << 30, n + 2);
    thrust::device_vector<Key> d_keys(keys.begin(), keys.end());
    thrust::device_vector<int32_t> d_a(a.begin(), a.end());
    thrust::device_vector<int64_t> d_b(b.begin(), b.end());
    thrust::stable_sort_by_key(thrust::device, d_keys.begin(), d_keys.end(),
                               thrust::make_zip_iterator(thrust::make_tuple(d_a.begin(), d_b.begin())));
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
    const std::vector<Key> got_keys = host(d_keys);
    const std::vector<int32_t> got_a = host(d_a);
    const std::vector<int64_t> got_b = host(d_b);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got_keys[i], keys[order[i]]) << i;
        ASSERT_EQ(got_a[i], a[order[i]]) << i;
        ASSERT_EQ(got_b[i], b[order[i]]) << i;
    }
}

TEST_F(DeviceTest, ThrustStableSortByKeyWithZippedValues) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        check_stable_sort_by_key<int32_t>(n);
        check_stable_sort_by_key<int64_t>(n);
    }
}

TEST_F(DeviceTest, ThrustScansAndReductions) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<int64_t> v = random_values<int64_t>(n, -1000, 1000, n + 3);
        thrust::device_vector<int64_t> d(v.begin(), v.end()), out(n);
        std::vector<int64_t> expected(n);

        thrust::inclusive_scan(thrust::device, d.begin(), d.end(), out.begin());
        std::inclusive_scan(v.begin(), v.end(), expected.begin());
        EXPECT_EQ(host(out), expected);

        thrust::exclusive_scan(thrust::device, d.begin(), d.end(), out.begin(), int64_t{5});
        std::exclusive_scan(v.begin(), v.end(), expected.begin(), int64_t{5});
        EXPECT_EQ(host(out), expected);

        // In place, as offset arrays are built.
        thrust::device_vector<int64_t> in_place(v.begin(), v.end());
        thrust::exclusive_scan(thrust::device, in_place.begin(), in_place.end(), in_place.begin());
        std::exclusive_scan(v.begin(), v.end(), expected.begin(), int64_t{0});
        EXPECT_EQ(host(in_place), expected);

        EXPECT_EQ(thrust::reduce(thrust::device, d.begin(), d.end(), int64_t{0}),
                  std::accumulate(v.begin(), v.end(), int64_t{0}));
        EXPECT_EQ(thrust::reduce(thrust::device, d.begin(), d.end(), int64_t{-1}, thrust::maximum<int64_t>()),
                  std::accumulate(v.begin(), v.end(), int64_t{-1},
                                  [](int64_t x, int64_t y) { return std::max(x, y); }));
    }
}

struct IsOdd {
    __host__ __device__ bool operator()(int32_t x) const { return (x & 1) != 0; }
};

struct TimesThreePlusOne {
    __host__ __device__ int64_t operator()(int64_t i) const { return 3 * i + 1; }
};

TEST_F(DeviceTest, ThrustCompactionSequenceAndTransform) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<int32_t> stencil = random_values<int32_t>(n, 0, 9, n + 4);
        thrust::device_vector<int32_t> d_stencil(stencil.begin(), stencil.end());
        thrust::device_vector<int64_t> ids(n), kept(n);
        thrust::sequence(thrust::device, ids.begin(), ids.end());
        const auto end = thrust::copy_if(thrust::device, ids.begin(), ids.end(), d_stencil.begin(), kept.begin(),
                                         IsOdd());
        kept.resize(static_cast<size_t>(end - kept.begin()));
        std::vector<int64_t> expected;
        for (size_t i = 0; i < n; ++i) {
            if (stencil[i] & 1) expected.push_back(static_cast<int64_t>(i));
        }
        EXPECT_EQ(host(kept), expected);

        thrust::device_vector<int64_t> mapped(n);
        thrust::transform(thrust::device, thrust::counting_iterator<int64_t>(0),
                          thrust::counting_iterator<int64_t>(static_cast<int64_t>(n)), mapped.begin(),
                          TimesThreePlusOne());
        const std::vector<int64_t> m = host(mapped);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(m[i], 3 * static_cast<int64_t>(i) + 1);
    }
}

// Distinct (src, dst) pairs: sort the zipped pair, then unique.
TEST_F(DeviceTest, ThrustSortAndUniqueOfPairs) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<int32_t> s = random_values<int32_t>(n, 0, 30, n + 5);
        const std::vector<int32_t> t = random_values<int32_t>(n, 0, 30, n + 6);
        thrust::device_vector<int32_t> ds(s.begin(), s.end()), dt(t.begin(), t.end());
        auto first = thrust::make_zip_iterator(thrust::make_tuple(ds.begin(), dt.begin()));
        thrust::sort(thrust::device, first, first + static_cast<std::ptrdiff_t>(n));
        const auto last = thrust::unique(thrust::device, first, first + static_cast<std::ptrdiff_t>(n));
        const size_t m = static_cast<size_t>(last - first);
        std::vector<std::pair<int32_t, int32_t>> expected;
        for (size_t i = 0; i < n; ++i) expected.emplace_back(s[i], t[i]);
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        ASSERT_EQ(m, expected.size());
        const std::vector<int32_t> hs = host(ds), ht = host(dt);
        for (size_t i = 0; i < m; ++i) ASSERT_EQ(std::make_pair(hs[i], ht[i]), expected[i]) << i;
    }
}

// Run-length encoding of sorted keys, and lower-bound searches into them.
TEST_F(DeviceTest, ThrustRunLengthsAndLowerBound) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        std::vector<int64_t> keys = random_values<int64_t>(n, 0, 200, n + 7);
        std::sort(keys.begin(), keys.end());
        thrust::device_vector<int64_t> d_keys(keys.begin(), keys.end()), runs(n);
        thrust::device_vector<int32_t> counts(n);
        const auto ends = thrust::reduce_by_key(thrust::device, d_keys.begin(), d_keys.end(),
                                                thrust::constant_iterator<int32_t>(1), runs.begin(), counts.begin());
        const size_t m = static_cast<size_t>(ends.first - runs.begin());
        std::vector<int64_t> exp_runs;
        std::vector<int32_t> exp_counts;
        for (int64_t k : keys) {
            if (exp_runs.empty() || exp_runs.back() != k) {
                exp_runs.push_back(k);
                exp_counts.push_back(0);
            }
            ++exp_counts.back();
        }
        ASSERT_EQ(m, exp_runs.size());
        EXPECT_EQ(static_cast<size_t>(ends.second - counts.begin()), m);
        runs.resize(m);
        counts.resize(m);
        EXPECT_EQ(host(runs), exp_runs);
        EXPECT_EQ(host(counts), exp_counts);

        const std::vector<int64_t> queries = {-1, 0, 50, 100, 199, 200, 201};
        thrust::device_vector<int64_t> d_q(queries.begin(), queries.end());
        thrust::device_vector<size_t> pos(queries.size());
        thrust::lower_bound(thrust::device, d_keys.begin(), d_keys.end(), d_q.begin(), d_q.end(), pos.begin());
        const std::vector<size_t> got = host(pos);
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(got[i], static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), queries[i]) -
                                                  keys.begin()))
                << "query " << queries[i];
        }
    }
}

// Shuffles work on raw device memory through device_ptr, as the engine's buffers do.
TEST_F(DeviceTest, ThrustShuffleIsASeededPermutation) {
    const size_t n = 5000;
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    auto shuffled = [&](unsigned seed) {
        DeviceBuffer<int32_t> d = test::to_device(v);
        thrust::device_ptr<int32_t> p(d.data());
        thrust::shuffle(thrust::device, p, p + static_cast<std::ptrdiff_t>(n), thrust::minstd_rand(seed));
        return d.to_host();
    };
    const std::vector<int32_t> a = shuffled(7), b = shuffled(7), c = shuffled(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, v);
    std::vector<int32_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, v);
}

}  // namespace
}  // namespace strellis
