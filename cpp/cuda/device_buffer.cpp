#include "cuda/device_buffer.hpp"

#include "cuda/device_pool.hpp"

#include <atomic>
#include <string>

namespace strellis {

#ifdef STRELLIS_WITH_CUDA
namespace {

// Statuses after which the context is unusable and every later runtime call
// returns the same error (the runtime's documentation says so of each). By
// value, so that toolkits that lack a newer name still compile.
constexpr int kDeviceFaults[] = {
    214,  // cudaErrorECCUncorrectable
    220,  // cudaErrorNvlinkUncorrectable
    226,  // cudaErrorContained
    700,  // cudaErrorIllegalAddress
    702,  // cudaErrorLaunchTimeout
    710,  // cudaErrorAssert
    714,  // cudaErrorHardwareStackError
    715,  // cudaErrorIllegalInstruction
    716,  // cudaErrorMisalignedAddress
    717,  // cudaErrorInvalidAddressSpace
    718,  // cudaErrorInvalidPc
    719,  // cudaErrorLaunchFailure
    721,  // cudaErrorTensorMemoryLeak
    810,  // cudaErrorMpsClientTerminated
    911,  // cudaErrorExternalDevice
};

std::atomic<std::uint64_t> g_release_failures{0};
std::atomic<int> g_last_release_status{0};
thread_local const DeviceCallSite* t_call_site = nullptr;
#ifdef STRELLIS_EMULATED_DEVICE
// Set while Thrust's CPU backend asks for storage: on a GPU, CUB takes one
// block per algorithm (stood for by thrust_call's own allocation), not the
// CPU backend's many, so these count in bytes only.
thread_local bool t_backend_storage = false;
#endif

}  // namespace

bool is_device_fault(cudaError_t status) noexcept {
    for (const int s : kDeviceFaults) {
        if (static_cast<int>(status) == s) return true;
    }
    return false;
}

void cuda_check(cudaError_t status, const char* file, int line, const char* call) {
    if (status == cudaSuccess) return;
    // The runtime also keeps the status as its last error; left there, it would
    // fail the next launch check of a caller that recovered from this one.
    (void)cudaGetLastError();
    const std::string what = std::string("CUDA error at ") + file + ":" + std::to_string(line) + " in " + call +
                             ": " + cudaGetErrorString(status);
    const int code = static_cast<int>(status);
    if (status == cudaErrorMemoryAllocation) throw DeviceMemoryError(what, code);
    if (is_device_fault(status)) throw DeviceFaultError(what, code);
    throw DeviceError(what, code);
}

namespace detail {
void* raw_device_allocate(std::size_t bytes, const char* file, int line, const char* call) {
    void* p = nullptr;
    cuda_check(cudaMalloc(&p, bytes), file, line, call);
#ifdef STRELLIS_EMULATED_DEVICE
    ledger::note_malloc(p, bytes, !t_backend_storage);
#else
    ledger::note_malloc(p, bytes);
#endif
    return p;
}

void raw_device_release(void* p) noexcept {
    ledger::note_free(p);
    const cudaError_t status = cudaFree(p);
    if (status == cudaSuccess) return;
    (void)cudaGetLastError();
    g_last_release_status.store(static_cast<int>(status), std::memory_order_relaxed);
    g_release_failures.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

void* device_allocate(std::size_t bytes, const char* file, int line, const char* call) {
    if (bytes == 0) return nullptr;
    void* p = nullptr;
    if (detail::pool_allocate(bytes, file, line, call, &p)) return p;
    return detail::raw_device_allocate(bytes, file, line, call);
}

void device_release(void* p) noexcept {
    if (p == nullptr) return;
    if (detail::pool_release(p)) return;
    detail::raw_device_release(p);
}

void device_release_uncached(void* p) noexcept {
    if (p == nullptr) return;
    (void)detail::pool_forget(p);
    detail::raw_device_release(p);
}

ReleaseFailures device_release_failures() noexcept {
    ReleaseFailures r;
    r.count = g_release_failures.load(std::memory_order_relaxed);
    r.last_status = g_last_release_status.load(std::memory_order_relaxed);
    return r;
}

ScopedDeviceCallSite::ScopedDeviceCallSite(const DeviceCallSite& site) noexcept
    : previous_(t_call_site), site_(site) {
    t_call_site = &site_;
}

ScopedDeviceCallSite::~ScopedDeviceCallSite() { t_call_site = previous_; }

char* DeviceAllocator::allocate(std::size_t n) {
#ifdef STRELLIS_EMULATED_DEVICE
    struct Flag {
        Flag() noexcept { t_backend_storage = true; }
        ~Flag() { t_backend_storage = false; }
    } flag;
#endif
    const DeviceCallSite* site = t_call_site;
    if (site != nullptr) return static_cast<char*>(device_allocate(n, site->file, site->line, site->call));
    return static_cast<char*>(device_allocate(n, __FILE__, __LINE__, "cudaMalloc(&p, n)"));
}

bool cuda_device_available() noexcept {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        (void)cudaGetLastError();  // clear the sticky probe error
        return false;
    }
    return count > 0;
}
#else
bool cuda_device_available() noexcept { return false; }
#endif

}  // namespace strellis
