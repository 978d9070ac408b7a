// exp and log that give the same bits on every platform: built only from
// IEEE double +, -, *, / and exact bit operations, each correctly rounded
// under nvcc and under any host compiler, so a GPU draw and its CPU replay
// choose the same group. The platforms' own exp/log differ in the last bit.
//
// The method and constants are those of fdlibm's e_exp.c and e_log.c
// (Copyright (C) 1993 by Sun Microsystems, Inc.; "Permission to use, copy,
// modify, and distribute this software is freely granted, provided that this
// notice is preserved."); errors are below 1 ulp. Every build compiles this
// without contraction of multiply-adds (see CMakeLists.txt), which would
// change the bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/sampling/hd.hpp"

namespace strellis {

STRELLIS_HD inline uint64_t double_bits(double x) {
#if defined(__CUDA_ARCH__)
    return static_cast<uint64_t>(__double_as_longlong(x));
#else
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
#endif
}

STRELLIS_HD inline double bits_double(uint64_t u) {
#if defined(__CUDA_ARCH__)
    return __longlong_as_double(static_cast<long long>(u));
#else
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
#endif
}

/// e^x, within 1 ulp; +inf above 709.78, +0 below -745.13, NaN for NaN.
STRELLIS_HD inline double portable_exp(double x) {
    constexpr double kOverflow = 7.09782712893383973096e+02;
    constexpr double kUnderflow = -7.45133219101941108420e+02;
    constexpr double kInvLn2 = 1.44269504088896338700e+00;
    // ln 2 split so that k * kLn2Hi is exact for every k in range.
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kP1 = 1.66666666666666019037e-01;
    constexpr double kP2 = -2.77777777770155933842e-03;
    constexpr double kP3 = 6.61375632143793436117e-05;
    constexpr double kP4 = -1.65339022054652515390e-06;
    constexpr double kP5 = 4.13813679705723846039e-08;

    if (x != x) return x + x;
    if (x > kOverflow) return bits_double(0x7ff0000000000000ULL);
    if (x < kUnderflow) return 0.0;
    const double ax = x < 0.0 ? -x : x;
    if (ax < 0x1p-28) return 1.0 + x;

    // x = k ln2 + r with |r| <= ln2 / 2; k fits an int.
    int32_t k = 0;
    double hi = x;
    double lo = 0.0;
    if (ax > 0.5 * 6.93147180559945286227e-01) {
        const double t = kInvLn2 * x + (x < 0.0 ? -0.5 : 0.5);
        k = static_cast<int32_t>(t);  // truncation: t is far inside the int range
        const double dk = static_cast<double>(k);
        hi = x - dk * kLn2Hi;
        lo = dk * kLn2Lo;
    }
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
    if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // y * 2^k: y lies in [0.5, 2), so adding k to its exponent is exact while
    // the result is normal; below that, one rounding multiplication.
    if (k >= -1021) return bits_double(double_bits(y) + (static_cast<uint64_t>(static_cast<int64_t>(k)) << 52));
    return bits_double(double_bits(y) + (static_cast<uint64_t>(static_cast<int64_t>(k + 1000)) << 52)) * 0x1p-1000;
}

/// Natural logarithm, within 1 ulp; -inf for +-0, NaN below 0, +inf for +inf.
STRELLIS_HD inline double portable_log(double x) {
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kLg1 = 6.666666666666735130e-01;
    constexpr double kLg2 = 3.999999999940941908e-01;
    constexpr double kLg3 = 2.857142874366239149e-01;
    constexpr double kLg4 = 2.222219843214978396e-01;
    constexpr double kLg5 = 1.818357216161805012e-01;
    constexpr double kLg6 = 1.531383769920937332e-01;
    constexpr double kLg7 = 1.479819860511658591e-01;

    uint64_t bits = double_bits(x);
    int32_t hx = static_cast<int32_t>(bits >> 32);
    int32_t k = 0;
    if (hx < 0x00100000) {  // x < 2^-1022: zero, negative, NaN with the sign bit, or subnormal
        if ((bits & 0x7fffffffffffffffULL) == 0) return bits_double(0xfff0000000000000ULL);
        if (x != x) return x + x;
        if (hx < 0) return bits_double(0x7ff8000000000000ULL);
        k -= 54;
        x *= 0x1p54;
        bits = double_bits(x);
        hx = static_cast<int32_t>(bits >> 32);
    }
    if (hx >= 0x7ff00000) return x + x;  // +inf or NaN
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    // Scale into [sqrt(2)/2, sqrt(2)): x or x/2 with the exponent of 1.
    const int32_t i = (hx + 0x95f64) & 0x100000;
    x = bits_double((static_cast<uint64_t>(static_cast<uint32_t>(hx | (i ^ 0x3ff00000))) << 32) |
                    (bits & 0xffffffffULL));
    k += i >> 20;
    const double f = x - 1.0;
    const double dk = static_cast<double>(k);
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0.0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
    }
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
    const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
    const double r = t2 + t1;
    if (((hx - 0x6147a) | (0x6b851 - hx)) > 0) {
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

}  // namespace strellis
