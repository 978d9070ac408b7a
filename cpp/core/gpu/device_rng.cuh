// Per-walk counter-based random stream on the device.
#pragma once

#include <cstdint>

#include "core/sampling/pickers.hpp"
#include "cuda/device.cuh"

namespace strellis {

/// Philox4x32-10 stream of one walk, opened at word `offset` of subsequence
/// `subsequence` (the walk's row); each next() is one word as a uniform in (0, 1].
struct PhiloxWalkRng {
    curandStatePhilox4_32_10_t state;
    __device__ PhiloxWalkRng(uint64_t seed, uint64_t subsequence, uint64_t offset = 0) {
        curand_init(seed, subsequence, offset, &state);
    }
    __device__ double next() { return device_uniform(curand(&state)); }
};

}  // namespace strellis
