// The CUDA runtime API as the engine uses it. Real builds take NVIDIA's
// runtime; the emulated build (STRELLIS_EMULATED_DEVICE) takes our CPU
// implementation of the same subset, so host code compiles unchanged.
#pragma once

#if defined(STRELLIS_EMULATED_DEVICE) && !defined(__CUDACC__)
#include "cuda/emu/runtime.hpp"
#else
#include <cuda_runtime.h>
#endif
