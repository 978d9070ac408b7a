// Reference Philox4x32-10 words in the per-walk stream layout, for deriving
// expected device walks by hand. Checked against published answer vectors.
#pragma once

#include <array>
#include <cstdint>

namespace strellis::test {

using Philox4 = std::array<uint32_t, 4>;

inline Philox4 philox4x32_10(Philox4 ctr, std::array<uint32_t, 2> key) {
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            key[0] += 0x9E3779B9u;
            key[1] += 0xBB67AE85u;
        }
        const uint64_t p0 = uint64_t{0xD2511F53u} * ctr[0];
        const uint64_t p1 = uint64_t{0xCD9E8D57u} * ctr[2];
        ctr = {static_cast<uint32_t>(p1 >> 32) ^ ctr[1] ^ key[0], static_cast<uint32_t>(p1),
               static_cast<uint32_t>(p0 >> 32) ^ ctr[3] ^ key[1], static_cast<uint32_t>(p0)};
    }
    return ctr;
}

/// Word k of the stream (seed, subsequence): word k % 4 of block k / 4.
inline uint32_t philox_word(uint64_t seed, uint64_t subsequence, uint64_t k) {
    const uint64_t block = k / 4;
    const Philox4 out = philox4x32_10(
        {static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32), static_cast<uint32_t>(subsequence),
         static_cast<uint32_t>(subsequence >> 32)},
        {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)});
    return out[k % 4];
}

/// The device uniform of that word, (x + 1) / 2^32.
inline double philox_uniform(uint64_t seed, uint64_t subsequence, uint64_t k) {
    return (static_cast<double>(philox_word(seed, subsequence, k)) + 1.0) / 4294967296.0;
}

}  // namespace strellis::test
