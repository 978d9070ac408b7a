// Cost of running kernels on the emulated device: CPU time per thread of a
// kernel without barriers and of one with a barrier and shared memory.
// Built in the emulated configuration: build/emu/strellis_bench_emulator
#include <cstdio>
#include <ctime>

#include "cuda/device.cuh"
#include "cuda/device_buffer.hpp"

namespace {

__global__ void plain_kernel(int* out, size_t n) {
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) out[i] = static_cast<int>(i);
}

__global__ void barrier_kernel(int* out, size_t n) {
    STRELLIS_DYNAMIC_SHARED(int, s);
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    s[threadIdx.x] = static_cast<int>(i);
    __syncthreads();
    if (i < n) out[i] = s[(threadIdx.x + 1) % blockDim.x];
}

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main() {
    using strellis::launch_kernel;
    const size_t n = size_t{1} << 22;
    const unsigned threads = 256;
    const dim3 grid(static_cast<unsigned>((n + threads - 1) / threads));
    strellis::DeviceBuffer<int> out(n);
    for (int round = 0; round < 3; ++round) {
        const double t0 = cpu_ns();
        launch_kernel(plain_kernel, grid, dim3(threads), 0, out.data(), n);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        const double t1 = cpu_ns();
        launch_kernel(barrier_kernel, grid, dim3(threads), threads * sizeof(int), out.data(), n);
        STRELLIS_CUDA_CHECK(cudaGetLastError());
        const double t2 = cpu_ns();
        std::printf("%zu threads: %.1f ns/thread without barrier, %.1f ns/thread with one barrier\n", n,
                    (t1 - t0) / static_cast<double>(n), (t2 - t1) / static_cast<double>(n));
    }
    return 0;
}
