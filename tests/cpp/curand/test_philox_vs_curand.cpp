// Our Philox stream against NVIDIA's cuRAND host generator (which needs no GPU).
// The host generator lays its output out so that word 4 * (65536 * b + t) + j
// is word 4 * b + j of the device stream curand_init(seed, t, 0, &state).
#include <curand.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
