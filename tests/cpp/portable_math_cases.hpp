// Fixed arguments for portable_exp / portable_log and a digest of results,
// shared by the host test and the device test that must agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace strellis::test {

inline uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// Arguments over every range the samplers use: the whole exp domain, small
/// values, positive doubles of every magnitude, and the device's uniforms.
inline std::vector<double> portable_math_cases() {
    std::vector<double> x(8192);
    uint64_t state = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        const uint64_t r = splitmix64(state);
        const double u = static_cast<double>(r >> 11) * 0x1p-53;
        switch (i % 4) {
            case 0: x[i] = u * 1455.0 - 745.0; break;
            case 1: x[i] = (u - 0.5) * 4.0; break;
            case 2: {
                const uint64_t bits = ((1 + (r >> 53) % 2046) << 52) | (r & 0xFFFFFFFFFFFFFULL);
                std::memcpy(&x[i], &bits, sizeof bits);
                break;
            }
            default: x[i] = static_cast<double>(r >> 32) * 0x1p-32 + 0x1p-32; break;
        }
    }
    return x;
}

/// FNV-1a over the bits of the results (every NaN counted as one value).
inline uint64_t results_digest(const std::vector<double>& values) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (double v : values) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (v != v) bits = 0x7ff8000000000000ULL;
        for (int b = 0; b < 8; ++b) {
            h ^= (bits >> (8 * b)) & 0xff;
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

}  // namespace strellis::test
