// exp and log of our own: accurate, and the same bits wherever they run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/sampling/portable_math.hpp"
#include "portable_math_cases.hpp"

namespace strellis {
namespace {

// |got - exact| in units of the last place of the exact value (long double reference).
double ulp_error(double got, long double exact) {
    const double rounded = static_cast<double>(exact);
    const double ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

TEST(PortableMath, WithinOneUlpOverTheRangesTheSamplersUse) {
    std::mt19937_64 rng(2024);
    struct Range {
        double lo, hi;
    };
    // exp: temporal weights (0 .. bound), index pickers (up to 709), cut-offs
    // (large negative), and tiny arguments.
    const Range exp_ranges[] = {{-745.0, 709.7}, {-2.0, 2.0}, {0.0, 1.0}, {-1e-7, 1e-7}, {-708.0, -700.0}};
    for (const Range& r : exp_ranges) {
        std::uniform_real_distribution<double> d(r.lo, r.hi);
        double worst = 0.0;
        for (int i = 0; i < 200000; ++i) {
            const double x = d(rng);
            const long double exact = std::exp(static_cast<long double>(x));
            if (exact < std::numeric_limits<double>::min()) continue;  // subnormal results: checked below
            worst = std::max(worst, ulp_error(portable_exp(x), exact));
        }
        EXPECT_LT(worst, 1.0) << "exp over [" << r.lo << ", " << r.hi << "]";
    }
    // log: uniforms in (0, 1], values near 1, and the whole exponent range.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double worst = 0.0;
    for (int i = 0; i < 600000; ++i) {
        double x = unit(rng);
        if (i % 3 == 1) x = 1.0 + (x - 0.5) * 1e-5;
        if (i % 3 == 2) x = std::ldexp(0.5 + x / 2, static_cast<int>(rng() % 2090) - 1070);
        if (x == 0.0 || x == 1.0) continue;
        worst = std::max(worst, ulp_error(portable_log(x), std::log(static_cast<long double>(x))));
    }
    EXPECT_LT(worst, 1.0);
}

TEST(PortableMath, SpecialValuesAndRangeEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(portable_exp(nan)));
    EXPECT_EQ(portable_exp(inf), inf);
    EXPECT_EQ(portable_exp(-inf), 0.0);
    EXPECT_EQ(portable_exp(0.0), 1.0);
    EXPECT_EQ(portable_exp(-0.0), 1.0);
    EXPECT_EQ(portable_exp(709.79), inf);  // overflow, not a wrapped exponent
    EXPECT_TRUE(std::isfinite(portable_exp(709.78)));
    EXPECT_EQ(portable_exp(-745.2), 0.0);
    EXPECT_EQ(portable_exp(-745.13), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(portable_exp(-740.0), std::exp(-740.0));  // subnormal results keep their value
    EXPECT_EQ(portable_exp(1.0), 0x1.5bf0a8b14576ap+1);  // pinned: within an ulp of e

    EXPECT_EQ(portable_log(0.0), -inf);
    EXPECT_EQ(portable_log(-0.0), -inf);
    EXPECT_TRUE(std::isnan(portable_log(-1.0)));
    EXPECT_TRUE(std::isnan(portable_log(-inf)));
    EXPECT_TRUE(std::isnan(portable_log(nan)));
    EXPECT_EQ(portable_log(inf), inf);
    EXPECT_EQ(portable_log(1.0), 0.0);
    EXPECT_EQ(portable_log(2.0), std::log(2.0));
    EXPECT_EQ(portable_log(std::numeric_limits<double>::denorm_min()), std::log(std::numeric_limits<double>::denorm_min()));
    EXPECT_EQ(portable_log(0x1p-32), -32 * std::log(2.0));  // the device's smallest uniform
}

// The bits of both functions over fixed arguments, pinned: a build that
// contracts multiply-adds or swaps in another exp/log changes them. The device
// test computes the same cases in a kernel and expects these very bits.
TEST(PortableMath, BitsArePinned) {
    const std::vector<double> x = test::portable_math_cases();
    std::vector<double> results;
    for (double v : x) results.push_back(portable_exp(v));
    for (double v : x) results.push_back(portable_log(v));
    EXPECT_EQ(test::results_digest(results), 0x79622bbb31d1ebcbull);
}

}  // namespace
}  // namespace strellis
