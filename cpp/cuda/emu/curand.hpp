// cuRAND device API subset on the emulated device: the Philox4x32-10 state,
// curand_init and curand, producing cuRAND's words.
#pragma once

#include "cuda/emu/philox.hpp"

struct curandStatePhilox4_32_10 {
    strellis::emu::PhiloxStream stream;
};
typedef struct curandStatePhilox4_32_10 curandStatePhilox4_32_10_t;

inline void curand_init(unsigned long long seed, unsigned long long subsequence, unsigned long long offset,
                        curandStatePhilox4_32_10_t* state) {
    state->stream.init(seed, subsequence, offset);
}

inline unsigned int curand(curandStatePhilox4_32_10_t* state) { return state->stream.next(); }
