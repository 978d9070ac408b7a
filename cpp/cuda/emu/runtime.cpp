// CPU implementation of the CUDA runtime subset (see cuda/emu/runtime.hpp).
#include "cuda/emu/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace strellis::emu {
namespace {

// A device of fixed size: requests beyond it fail the way a full GPU does
// (and never reach a sanitizer's allocator, which would abort instead).
constexpr std::size_t kDeviceBytes = std::size_t{8} << 30;

struct DeviceMemory {
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> blocks;  // base -> bytes
    std::size_t bytes_in_use = 0;
    long alloc_countdown = 0;
};

DeviceMemory& memory() {
    static DeviceMemory m;
    return m;
}

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local cudaError_t t_pending_fault = cudaSuccess;
thread_local std::string t_fault_text;

cudaError_t fail(cudaError_t status) {
    t_last_error = status;
    return status;
}

// A fault of an earlier kernel is returned (once) by the next synchronising call.
cudaError_t take_pending_fault() {
    const cudaError_t s = t_pending_fault;
    t_pending_fault = cudaSuccess;
    return s;
}

// Whether [p, p + bytes) stays inside the device block that contains p, if any.
// Pointers outside every block (host memory, Thrust's own storage) pass.
bool range_ok(const void* p, std::size_t bytes) {
    DeviceMemory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = m.blocks.upper_bound(addr);
    if (it == m.blocks.begin()) return true;
    --it;
    if (addr >= it->first + it->second) return true;
    return bytes <= it->first + it->second - addr;
}

}  // namespace

void set_device_alloc_countdown(long k) {
    DeviceMemory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.alloc_countdown = k > 0 ? k : 0;
}

std::size_t live_device_allocations() {
    DeviceMemory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.blocks.size();
}

std::string last_kernel_fault() { return t_fault_text; }

namespace detail {
void set_last_error(cudaError_t status) { t_last_error = status; }

void set_kernel_fault(const std::string& what) {
    t_pending_fault = cudaErrorLaunchFailure;
    t_fault_text = what;
    std::fprintf(stderr, "strellis emulated device: kernel fault: %s\n", what.c_str());
}
}  // namespace detail

}  // namespace strellis::emu

using strellis::emu::fail;

extern "C" {

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (bytes == 0) return cudaSuccess;
    auto& m = strellis::emu::memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.alloc_countdown > 0 && --m.alloc_countdown == 0) return fail(cudaErrorMemoryAllocation);
    if (bytes > strellis::emu::kDeviceBytes - m.bytes_in_use) return fail(cudaErrorMemoryAllocation);
    void* p = std::malloc(bytes);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    m.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), bytes);
    m.bytes_in_use += bytes;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    if (ptr == nullptr) return cudaSuccess;
    auto& m = strellis::emu::memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto it = m.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == m.blocks.end()) return fail(cudaErrorInvalidDevicePointer);
    m.bytes_in_use -= it->second;
    m.blocks.erase(it);
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t fault = strellis::emu::take_pending_fault()) return fail(fault);
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
    if (bytes == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    if (!strellis::emu::range_ok(dst, bytes) || !strellis::emu::range_ok(src, bytes)) {
        return fail(cudaErrorInvalidValue);
    }
    std::memcpy(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes) {
    if (const cudaError_t fault = strellis::emu::take_pending_fault()) return fail(fault);
    if (bytes == 0) return cudaSuccess;
    if (ptr == nullptr || !strellis::emu::range_ok(ptr, bytes)) return fail(cudaErrorInvalidValue);
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    if (const cudaError_t fault = strellis::emu::take_pending_fault()) {
        strellis::emu::t_last_error = cudaSuccess;
        return fault;
    }
    const cudaError_t s = strellis::emu::t_last_error;
    strellis::emu::t_last_error = cudaSuccess;
    return s;
}

cudaError_t cudaPeekAtLastError() {
    const cudaError_t fault = strellis::emu::t_pending_fault;
    return fault != cudaSuccess ? fault : strellis::emu::t_last_error;
}

cudaError_t cudaDeviceSynchronize() {
    if (const cudaError_t fault = strellis::emu::take_pending_fault()) return fail(fault);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

}  // extern "C"

namespace {
struct ErrorText {
    cudaError_t status;
    const char* name;
    const char* text;
};
constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
};

const ErrorText* find_error(cudaError_t status) {
    for (const ErrorText& e : kErrors) {
        if (e.status == status) return &e;
    }
    return nullptr;
}
}  // namespace

extern "C" const char* cudaGetErrorString(cudaError_t status) {
    const ErrorText* e = find_error(status);
    return e != nullptr ? e->text : "unrecognized error code";
}

extern "C" const char* cudaGetErrorName(cudaError_t status) {
    const ErrorText* e = find_error(status);
    return e != nullptr ? e->name : "cudaErrorUnknown";
}
