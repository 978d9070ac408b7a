// CPU implementation of the CUDA runtime subset (see cuda/emu/runtime.hpp).
#include "cuda/emu/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace strellis::emu {

// Every byte of a fresh allocation (see cudaMalloc).
constexpr int kFreshDeviceByte = 0xcb;

namespace {

// A device of fixed size: requests beyond it fail the way a full GPU does
// (and never reach a sanitizer's allocator, which would abort instead).
constexpr std::size_t kDefaultDeviceBytes = std::size_t{8} << 30;

// The device, shared by every host thread of the process.
struct Device {
    // Guards every field below. Each public entry point takes it itself, while enter_locked and
    // fault_in_kernel_locked expect their caller to hold it already.
    std::mutex mutex;
    // Keyed by base address, so cudaFree can match an exact base and range_ok can find the block
    // that contains any pointer with one upper_bound.
    std::map<std::uintptr_t, std::size_t> blocks;  // base -> bytes
    std::size_t bytes_in_use = 0;
    std::size_t peak_bytes = 0;
    std::size_t capacity = kDefaultDeviceBytes;
    // When positive, counts cudaMalloc calls that get past the fault and zero-size checks. The
    // call that takes it from 1 to 0 fails with cudaErrorMemoryAllocation, and 0 disables it. Set
    // to 3, the third such allocation fails.
    long alloc_countdown = 0;
    // Ticks on each enter_locked call and each launch_may_run. At the tick that reaches 0,
    // countdown_status becomes the device fault: sticky when a runtime call fires it, and deferred
    // or sticky by the usual kernel rule when a launch does.
    long fault_countdown = 0;
    cudaError_t countdown_status = cudaSuccess;
    cudaError_t sticky = cudaSuccess;   // reported fault: every call returns it
    cudaError_t pending = cudaSuccess;  // deferred kernel fault not yet reported
    // Read from the environment once, when the device is first built. set_deferred_kernel_faults
    // can change it at any time afterwards.
    bool deferred = deferred_from_environment();
    // Describes the latest fault. fault_in_kernel_locked overwrites it even when an earlier fault
    // already holds the status.
    std::string fault_text;

    static bool deferred_from_environment() {
        const char* env = std::getenv("STRELLIS_EMU_FAULTS");
        return env != nullptr && std::strcmp(env, "deferred") == 0;
    }
};

// Built on first use and shared by every host thread for the rest of the process.
Device& device() {
    static Device d;
    return d;
}

// Per host thread, as in CUDA. fail records each error it returns here, and cudaGetLastError later
// reads and resets it.
thread_local cudaError_t t_last_error = cudaSuccess;

cudaError_t fail(cudaError_t status) {
    t_last_error = status;
    return status;
}

// Entry of every runtime call that works on the device (the caller holds the
// mutex): ticks the fault countdown, reports a deferred kernel fault at a
// synchronising call, and returns the sticky fault, if any.
cudaError_t enter_locked(Device& d, bool synchronising) {
    // The countdown ticks even when a fault is already sticky. Reaching 0 then just expires it,
    // because the earlier fault keeps the status.
    if (d.fault_countdown > 0 && --d.fault_countdown == 0 && d.sticky == cudaSuccess) {
        d.sticky = d.countdown_status;
        d.fault_text = "fault injected by the test hook";
    }
    // A pending kernel fault surfaces only here, at a synchronising call. It is dropped afterwards
    // either way, so it is promoted at most once and never replaces an older sticky fault.
    if (synchronising && d.pending != cudaSuccess && d.sticky == cudaSuccess) d.sticky = d.pending;
    if (synchronising) d.pending = cudaSuccess;
    return d.sticky;
}

cudaError_t enter(bool synchronising) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return enter_locked(d, synchronising);
}

// Whether [p, p + bytes) stays inside the device block that contains p, if any.
// Pointers outside every block (host memory, Thrust's own storage) pass.
bool range_ok(const void* p, std::size_t bytes) {
    Device& m = device();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    // upper_bound gives the first block starting above addr, so only the block before it can
    // contain addr. With one block at 1000 of 64 bytes and addr 1010, the search returns end(),
    // --it reaches 1000, and up to 54 bytes pass.
    auto it = m.blocks.upper_bound(addr);
    if (it == m.blocks.begin()) return true;
    --it;
    // addr lies past the end of the nearest block below it, so it falls outside every block.
    if (addr >= it->first + it->second) return true;
    // Compared by subtraction so that addr + bytes cannot overflow.
    return bytes <= it->first + it->second - addr;
}

}  // namespace

void set_device_alloc_countdown(long k) {
    Device& m = device();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A negative or zero k disables the countdown.
    m.alloc_countdown = k > 0 ? k : 0;
}

void set_device_fault(cudaError_t status) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Replaces any fault already held, unlike fault_in_kernel_locked, which keeps the first.
    d.sticky = status;
    d.fault_text = "fault injected by the test hook";
}

void set_device_fault_countdown(long k, cudaError_t status) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.fault_countdown = k > 0 ? k : 0;
    d.countdown_status = status;
}

void clear_device_fault() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.sticky = cudaSuccess;
    d.pending = cudaSuccess;
    d.fault_countdown = 0;
    d.fault_text.clear();
    // Resets only the calling host thread's last error. Other threads keep theirs.
    t_last_error = cudaSuccess;
}

cudaError_t device_fault() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Also reports a pending fault, which the runtime calls hide until a synchronising call
    // promotes it.
    return d.sticky != cudaSuccess ? d.sticky : d.pending;
}

void set_deferred_kernel_faults(bool on) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.deferred = on;
}

bool deferred_kernel_faults() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.deferred;
}

void set_device_memory_bytes(std::size_t bytes) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    // 0 restores the 8 GiB default. A capacity below bytes_in_use is accepted; cudaMemGetInfo then
    // reports 0 free and every further allocation fails.
    d.capacity = bytes == 0 ? kDefaultDeviceBytes : bytes;
}

std::size_t live_device_allocations() {
    Device& m = device();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.blocks.size();
}

std::size_t device_bytes_in_use() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.bytes_in_use;
}

std::size_t peak_device_bytes() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.peak_bytes;
}

void reset_peak_device_bytes() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The new peak starts from current usage, not from zero.
    d.peak_bytes = d.bytes_in_use;
}

std::string last_kernel_fault() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.fault_text;
}

namespace detail {
void set_last_error(cudaError_t status) { t_last_error = status; }

namespace {
// The first fault fixes the status. The text always takes the newest description.
void fault_in_kernel_locked(Device& d, const std::string& what, cudaError_t status) {
    d.fault_text = what;
    if (d.sticky != cudaSuccess || d.pending != cudaSuccess) return;
    // In deferred mode the fault waits in pending until the next synchronising call. Otherwise
    // every call sees it at once.
    if (d.deferred) {
        d.pending = status;
    } else {
        d.sticky = status;
    }
}
}  // namespace

void set_kernel_fault(const std::string& what, cudaError_t status) {
    Device& d = device();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        fault_in_kernel_locked(d, what, status);
    }
    // Printed after the lock is released, so stderr output never holds up other device calls.
    std::fprintf(stderr, "strellis emulated device: kernel fault: %s\n", what.c_str());
}

bool launch_may_run() {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The launch is skipped and the sticky fault recorded as this thread's last error.
    if (d.sticky != cudaSuccess) {
        t_last_error = d.sticky;
        return false;
    }
    // The launch is skipped with no error recorded yet.
    if (d.pending != cudaSuccess) return false;  // the device is dead, but nobody knows yet
    // Launches share the countdown with runtime calls. When it fires here, the launch is refused
    // and the fault is filed as a kernel fault, which stays pending in deferred mode.
    if (d.fault_countdown > 0 && --d.fault_countdown == 0) {
        fault_in_kernel_locked(d, "fault injected by the test hook", d.countdown_status);
        return false;
    }
    return true;
}
}  // namespace detail

}  // namespace strellis::emu

using strellis::emu::fail;

extern "C" {

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
    // Rejected before the device is entered, so the fault countdown does not tick.
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    auto& m = strellis::emu::device();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Uses the locked variant because the lock is already held and std::mutex is not recursive.
    if (const cudaError_t fault = strellis::emu::enter_locked(m, true)) return fail(fault);
    // A zero-byte request succeeds with *ptr null. No block is recorded and the allocation
    // countdown is not consumed.
    if (bytes == 0) return cudaSuccess;
    if (m.alloc_countdown > 0 && --m.alloc_countdown == 0) return fail(cudaErrorMemoryAllocation);
    // Checks bytes_in_use + bytes against capacity without the sum overflowing.
    if (bytes > m.capacity || m.bytes_in_use > m.capacity - bytes) return fail(cudaErrorMemoryAllocation);
    void* p = std::malloc(bytes);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    // A GPU hands out memory holding whatever was there before, never zeros:
    // a pattern shows any cell that is read, or returned, before it is written.
    std::memset(p, strellis::emu::kFreshDeviceByte, bytes);
    m.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), bytes);
    m.bytes_in_use += bytes;
    if (m.bytes_in_use > m.peak_bytes) m.peak_bytes = m.bytes_in_use;
    *ptr = p;
    return cudaSuccess;
}

// On a faulted device the block is still given back (the host memory behind
// it is ours to reclaim), but the call returns the fault as a GPU's does.
cudaError_t cudaFree(void* ptr) {
    auto& m = strellis::emu::device();
    std::lock_guard<std::mutex> lock(m.mutex);
    const cudaError_t fault = strellis::emu::enter_locked(m, true);
    // Freeing null does nothing but still reports a device fault.
    if (ptr == nullptr) return fault != cudaSuccess ? fail(fault) : cudaSuccess;
    const auto it = m.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
    // Only exact base addresses are found, so an interior pointer or a second free yields
    // cudaErrorInvalidDevicePointer, unless a device fault takes precedence.
    if (it == m.blocks.end()) return fail(fault != cudaSuccess ? fault : cudaErrorInvalidDevicePointer);
    m.bytes_in_use -= it->second;
    m.blocks.erase(it);
    std::free(ptr);
    return fault != cudaSuccess ? fail(fault) : cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t fault = strellis::emu::enter(true)) return fail(fault);
    // Any kind in the enum's range is accepted, and the copy below is a plain memcpy whatever the
    // direction.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
    if (bytes == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    // Each pointer is checked against the device block that contains it. Host pointers pass
    // unchecked.
    if (!strellis::emu::range_ok(dst, bytes) || !strellis::emu::range_ok(src, bytes)) {
        return fail(cudaErrorInvalidValue);
    }
    std::memcpy(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes) {
    if (const cudaError_t fault = strellis::emu::enter(true)) return fail(fault);
    if (bytes == 0) return cudaSuccess;
    if (ptr == nullptr || !strellis::emu::range_ok(ptr, bytes)) return fail(cudaErrorInvalidValue);
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
    auto& m = strellis::emu::device();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (const cudaError_t fault = strellis::emu::enter_locked(m, true)) return fail(fault);
    if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
    *total_bytes = m.capacity;
    *free_bytes = m.bytes_in_use < m.capacity ? m.capacity - m.bytes_in_use : 0;
    return cudaSuccess;
}

// A reported fault is returned every time; a deferred one only by a
// synchronising call.
cudaError_t cudaGetLastError() {
    auto& d = strellis::emu::device();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.sticky != cudaSuccess) {
            // A sticky fault is returned on every call, and the thread's own last error is
            // discarded meanwhile.
            strellis::emu::t_last_error = cudaSuccess;
            return d.sticky;
        }
    }
    const cudaError_t s = strellis::emu::t_last_error;
    strellis::emu::t_last_error = cudaSuccess;
    return s;
}

cudaError_t cudaPeekAtLastError() {
    auto& d = strellis::emu::device();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Unlike cudaGetLastError, nothing is reset here.
        if (d.sticky != cudaSuccess) return d.sticky;
    }
    return strellis::emu::t_last_error;
}

cudaError_t cudaDeviceSynchronize() {
    // The synchronising entry is what turns a pending kernel fault into the sticky one returned
    // here.
    if (const cudaError_t fault = strellis::emu::enter(true)) return fail(fault);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

// Only device 0 exists.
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
// Searched linearly by find_error. Codes missing from the table get the fallback strings in
// cudaGetErrorString and cudaGetErrorName.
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
