// Philox4x32-10 (Salmon et al., "Parallel random numbers: as easy as 1, 2, 3")
// and a stream with cuRAND's device layout: key = seed, counter = (position
// in the subsequence as x,y; subsequence as z,w), words in x, y, z, w order.
// Plain C++ so it can be checked against NVIDIA's host generator.
#pragma once

#include <cstdint>

namespace strellis::emu {

/// One Philox4x32-10 block: 10 rounds over counter `ctr` with key `key`.
inline void philox4x32_10(const std::uint32_t ctr_in[4], const std::uint32_t key_in[2], std::uint32_t out[4]) {
    std::uint32_t c[4] = {ctr_in[0], ctr_in[1], ctr_in[2], ctr_in[3]};
    std::uint32_t k0 = key_in[0];
    std::uint32_t k1 = key_in[1];
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c[0];
        const std::uint64_t p1 = std::uint64_t{0xCD9E8D57u} * c[2];
        const std::uint32_t next[4] = {static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<std::uint32_t>(p1),
                                       static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<std::uint32_t>(p0)};
        for (int i = 0; i < 4; ++i) c[i] = next[i];
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    for (int i = 0; i < 4; ++i) out[i] = c[i];
}

/// The word stream of cuRAND's curand_init(seed, subsequence, offset) / curand().
/// Trivial type: kernels declare it uninitialised and call init().
struct PhiloxStream {
    std::uint32_t ctr[4];
    std::uint32_t key[2];
    std::uint32_t output[4];
    std::uint32_t word;  // next word of `output` to hand out

    void init(std::uint64_t seed, std::uint64_t subsequence, std::uint64_t offset) {
        key[0] = static_cast<std::uint32_t>(seed);
        key[1] = static_cast<std::uint32_t>(seed >> 32);
        ctr[0] = ctr[1] = 0;
        ctr[2] = static_cast<std::uint32_t>(subsequence);
        ctr[3] = static_cast<std::uint32_t>(subsequence >> 32);
        word = static_cast<std::uint32_t>(offset & 3);
        advance(offset / 4);
    }

    std::uint32_t next() {
        const std::uint32_t r = output[word];
        if (++word == 4) {
            word = 0;
            advance(1);
        }
        return r;
    }

private:
    // Moves the block position (counter words x, y) on by n and refreshes the output.
    void advance(std::uint64_t n) {
        std::uint64_t pos = (std::uint64_t{ctr[1]} << 32 | ctr[0]) + n;
        if (pos < n) {  // carry into the subsequence words, as cuRAND does
            std::uint64_t seq = (std::uint64_t{ctr[3]} << 32 | ctr[2]) + 1;
            ctr[2] = static_cast<std::uint32_t>(seq);
            ctr[3] = static_cast<std::uint32_t>(seq >> 32);
        }
        ctr[0] = static_cast<std::uint32_t>(pos);
        ctr[1] = static_cast<std::uint32_t>(pos >> 32);
        philox4x32_10(ctr, key, output);
    }
};

}  // namespace strellis::emu
