// cuRAND's Philox4x32-10 device stream, curandStatePhilox4_32_10_t with
// curand_init and curand, on top of curand_philox4x32_x.h alone:
// curand_kernel.h would bring every other cuRAND generator and its tables
// into each walk module. Device code includes this through cuda/device.cuh.
//
// The stream: key = seed, counter = (block position as x, y; subsequence as
// z, w), words of a block in x, y, z, w order; an offset skips that many words.
// Also compiled by the host compiler, so the known-answer test against
// cuRAND's host generator checks these very words without a GPU.
#pragma once

#if defined(__CUDACC__)
#include <curand_philox4x32_x.h>
#define STRELLIS_PHILOX_FN __device__ __forceinline__
#else
#include <vector_types.h>
#define QUALIFIERS static inline
#include <curand_philox4x32_x.h>
#undef QUALIFIERS
#define STRELLIS_PHILOX_FN inline
#endif

STRELLIS_PHILOX_FN void curand_init(unsigned long long seed, unsigned long long subsequence,
                                    unsigned long long offset, curandStatePhilox4_32_10_t* state) {
    state->ctr.x = state->ctr.y = state->ctr.z = state->ctr.w = 0;
    state->key.x = static_cast<unsigned int>(seed);
    state->key.y = static_cast<unsigned int>(seed >> 32);
    state->boxmuller_flag = 0;
    state->boxmuller_flag_double = 0;
    state->boxmuller_extra = 0.0f;
    state->boxmuller_extra_double = 0.0;
    Philox_State_Incr_hi(state, subsequence);
    Philox_State_Incr(state, offset / 4);
    state->STATE = static_cast<unsigned int>(offset % 4);
    state->output = curand_Philox4x32_10(state->ctr, state->key);
}

STRELLIS_PHILOX_FN unsigned int curand(curandStatePhilox4_32_10_t* state) {
    // Selects, not an indexed load: the output stays in registers.
    const unsigned int s = state->STATE;
    const uint4 o = state->output;
    const unsigned int word = s == 0 ? o.x : s == 1 ? o.y : s == 2 ? o.z : o.w;
    if (++state->STATE == 4) {
        state->STATE = 0;
        Philox_State_Incr(state);
        state->output = curand_Philox4x32_10(state->ctr, state->key);
    }
    return word;
}

#undef STRELLIS_PHILOX_FN
