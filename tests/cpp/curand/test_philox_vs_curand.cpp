// Our Philox stream against NVIDIA's cuRAND host generator (which needs no GPU).
// The host generator lays its output out so that word 4 * (65536 * b + t) + j
// is word 4 * b + j of the device stream curand_init(seed, t, 0, &state).
#include <curand.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/curand_philox.hpp"
#include "cuda/emu/philox.hpp"

namespace {

constexpr uint32_t kSubsequences = 65536;
constexpr uint32_t kBlocks = 2;

std::vector<unsigned int> host_generator_words(unsigned long long seed) {
    curandGenerator_t gen;
    EXPECT_EQ(curandCreateGeneratorHost(&gen, CURAND_RNG_PSEUDO_PHILOX4_32_10), CURAND_STATUS_SUCCESS);
    EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(gen, seed), CURAND_STATUS_SUCCESS);
    std::vector<unsigned int> words(size_t{4} * kSubsequences * kBlocks);
    EXPECT_EQ(curandGenerate(gen, words.data(), words.size()), CURAND_STATUS_SUCCESS);
    curandDestroyGenerator(gen);
    return words;
}

TEST(PhiloxVsCurand, DeviceStreamsMatchTheHostGenerator) {
    for (unsigned long long seed : {0ull, 1ull, 42ull, 0xDEADBEEFCAFEBABEull}) {
        SCOPED_TRACE(seed);
        const std::vector<unsigned int> words = host_generator_words(seed);
        ASSERT_EQ(words[0] != 0 || words[1] != 0, true);
        for (uint32_t t = 0; t < kSubsequences; ++t) {
            strellis::emu::PhiloxStream stream;
            stream.init(seed, t, 0);
            for (uint32_t b = 0; b < kBlocks; ++b) {
                for (uint32_t j = 0; j < 4; ++j) {
                    ASSERT_EQ(stream.next(), words[4 * (size_t{kSubsequences} * b + t) + j])
                        << "subsequence " << t << " block " << b << " word " << j;
                }
            }
        }
    }
}

// The GPU build's stream (cuRAND's Philox block function with our
// curand_init / curand) gives the same words: from offset 0 against the host
// generator, and from offsets that cross blocks and the 2^64 block boundary
// against the emulated stream.
TEST(PhiloxVsCurand, GpuBuildStreamMatchesTheHostGeneratorAndTheEmulatedStream) {
    const unsigned long long seed = 0x0123456789ABCDEFull;
    const std::vector<unsigned int> words = host_generator_words(seed);
    for (uint32_t t : {0u, 1u, 777u, kSubsequences - 1}) {
        curandStatePhilox4_32_10_t state;
        curand_init(seed, t, 0, &state);
        for (uint32_t b = 0; b < kBlocks; ++b) {
            for (uint32_t j = 0; j < 4; ++j) {
                ASSERT_EQ(curand(&state), words[4 * (size_t{kSubsequences} * b + t) + j])
                    << "subsequence " << t << " block " << b << " word " << j;
            }
        }
    }
    struct Case {
        unsigned long long seed, subsequence, offset;
    };
    const Case cases[] = {{7, 0, 1},        {7, 0, 3},          {7, 5, 4},
                          {7, 5, 10},       {~0ull, ~0ull, 6},  {42, 3, (1ull << 34) + 2},
                          {1, 1ull << 40, 0}, {9, 2, ~0ull - 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        curandStatePhilox4_32_10_t state;
        curand_init(c.seed, c.subsequence, c.offset, &state);
        strellis::emu::PhiloxStream ref;
        ref.init(c.seed, c.subsequence, c.offset);
        for (int k = 0; k < 11; ++k) ASSERT_EQ(curand(&state), ref.next()) << "word " << k;
    }
}

}  // namespace
