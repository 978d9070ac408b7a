// Owning arrays in host and device memory, the engine's device allocator and
// the CUDA status check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "cuda/device_errors.hpp"
#include "cuda/ledger.hpp"

#ifdef STRELLIS_WITH_CUDA
#include "cuda/runtime.hpp"
#endif

namespace strellis {

namespace detail {
#ifdef STRELLIS_FAULT_INJECTION
// Test builds only: when positive, the countdown-th host allocation from now fails.
inline long& host_alloc_countdown() {
    static long countdown = 0;
    return countdown;
}
#endif

inline void* host_alloc(std::size_t count, std::size_t elem, bool zeroed) {
    if (count > static_cast<std::size_t>(-1) / elem) return nullptr;
#ifdef STRELLIS_FAULT_INJECTION
    long& c = host_alloc_countdown();
    if (c > 0 && --c == 0) return nullptr;
#endif
    return zeroed ? std::calloc(count * elem, 1) : std::malloc(count * elem);
}

// realloc under the same failure injection: null on failure, `p` untouched.
inline void* host_realloc(void* p, std::size_t count, std::size_t elem) {
    if (count > static_cast<std::size_t>(-1) / elem) return nullptr;
#ifdef STRELLIS_FAULT_INJECTION
    long& c = host_alloc_countdown();
    if (c > 0 && --c == 0) return nullptr;
#endif
    return std::realloc(p, count * elem);
}

// Blocks of huge pages (Linux): an anonymous mapping of its own, aligned to and
// sized in 2 MiB, advised for transparent huge pages. Growing moves the page
// tables, never the data: in place when the addresses after it are free, else
// to a new aligned place, where huge pages stay whole (realloc would move them
// to any address, splitting every huge page, or copy into fresh small pages).
// Each returns null on failure, leaving a given block as it was; the
// allocating ones count in the failure injection like host_alloc.
constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Blocks below this stay with malloc: they fill less than a huge page or two.
constexpr std::size_t kHugeBlockMin = 2 * kHugePage;
inline std::size_t huge_length(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
bool huge_pages_supported() noexcept;
void* huge_map(std::size_t bytes) noexcept;  // zeroed
void* huge_remap(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept;
void huge_unmap(void* p, std::size_t bytes) noexcept;
}  // namespace detail

/// Owning, move-only host array from malloc/calloc, or, when asked for, a
/// mapping of huge pages (large blocks on Linux). Replacing the storage
/// obtains the new block before freeing the old one.
template <typename T>
class HostBuffer {
public:
    HostBuffer() = default;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    HostBuffer(HostBuffer&& o) noexcept : data_(o.data_), size_(o.size_), huge_(o.huge_) {
        o.data_ = nullptr;
        o.size_ = 0;
        o.huge_ = false;
    }
    HostBuffer& operator=(HostBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = o.data_;
            size_ = o.size_;
            huge_ = o.huge_;
            o.data_ = nullptr;
            o.size_ = 0;
            o.huge_ = false;
        }
        return *this;
    }
    ~HostBuffer() { reset(); }

    /// n elements, contents undefined. Throws std::bad_alloc, keeping the old block.
    void allocate(std::size_t n) { replace(n, false, false); }
    /// n zeroed elements. Throws std::bad_alloc, keeping the old block.
    void allocate_zeroed(std::size_t n) { replace(n, true, false); }
    /// n elements, contents undefined, on huge pages where the block is large
    /// enough and the system has them (the block keeps them as it grows).
    /// Throws std::bad_alloc, keeping the old block.
    void allocate_huge(std::size_t n) { replace(n, false, true); }
    /// Grows to n elements (n >= size()) keeping the contents; the rest is
    /// undefined. A large block usually grows by remapping its pages, with no
    /// copy and no new pages but those added. Throws std::bad_alloc, keeping
    /// the old block.
    void grow(std::size_t n) {
        if (n <= size_) return;
        if (huge_) {
            if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
            void* p = detail::huge_remap(data_, size_ * sizeof(T), n * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
        } else {
            void* p = detail::host_realloc(data_, n, sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
        }
        size_ = n;
    }
    /// grow, moving the block onto huge pages (one copy) once it is large
    /// enough, as allocate_huge would have placed it.
    void grow_huge(std::size_t n) {
        if (n <= size_) return;
        if (huge_ || n > static_cast<std::size_t>(-1) / sizeof(T) || n * sizeof(T) < detail::kHugeBlockMin ||
            !detail::huge_pages_supported()) {
            grow(n);
            return;
        }
        void* p = detail::huge_map(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
        reset();
        data_ = static_cast<T*>(p);
        size_ = n;
        huge_ = true;
    }
    /// Gives back the elements from n on (0 < n < size()), keeping the rest in
    /// place or moved with it; when the system refuses, the block stays as it was.
    void shrink(std::size_t n) noexcept {
        if (n == 0 || n >= size_) return;
        if (huge_) {
            void* p = detail::huge_remap(data_, size_ * sizeof(T), n * sizeof(T));
            if (p == nullptr) return;
            data_ = static_cast<T*>(p);
        } else {
            void* p = std::realloc(data_, n * sizeof(T));
            if (p == nullptr) return;
            data_ = static_cast<T*>(p);
        }
        size_ = n;
    }
    void reset() noexcept {
        if (huge_) {
            detail::huge_unmap(data_, size_ * sizeof(T));
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
        huge_ = false;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    /// Whether the block is a mapping of huge pages.
    bool huge() const noexcept { return huge_; }

private:
    void replace(std::size_t n, bool zeroed, bool huge) {
        if (n == 0) {
            reset();
            return;
        }
        huge = huge && n <= static_cast<std::size_t>(-1) / sizeof(T) && n * sizeof(T) >= detail::kHugeBlockMin &&
               detail::huge_pages_supported();
        void* p = huge ? detail::huge_map(n * sizeof(T)) : detail::host_alloc(n, sizeof(T), zeroed);
        if (p == nullptr) throw std::bad_alloc();
        reset();
        data_ = static_cast<T*>(p);
        size_ = n;
        huge_ = huge;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    bool huge_ = false;
};

#ifdef STRELLIS_WITH_CUDA

/// Unless status is cudaSuccess, throws "CUDA error at FILE:LINE in CALL:
/// DESCRIPTION" as DeviceMemoryError (out of memory), DeviceFaultError (a
/// sticky device fault) or DeviceError (any other status).
void cuda_check(cudaError_t status, const char* file, int line, const char* call);

#define STRELLIS_CUDA_CHECK(call) ::strellis::cuda_check((call), __FILE__, __LINE__, #call)

/// Whether status is a fault that leaves the CUDA context unusable (every
/// later runtime call returns it).
bool is_device_fault(cudaError_t status) noexcept;

/// The one allocator of the engine's device memory: DeviceBuffer and Thrust's
/// temporary storage both come from here. cudaMalloc of `bytes` (nothing for
/// 0), checked as `call` at file:line.
void* device_allocate(std::size_t bytes, const char* file, int line, const char* call);

/// cudaFree. Never throws: after a device fault every free fails, and a release
/// runs in destructors and while exceptions unwind, so a failed status is
/// recorded (device_release_failures) and cleared instead.
void device_release(void* p) noexcept;

/// The same, but a pooled block goes back to the device instead of its
/// pool's cache: for a block that nothing of its size will ask for soon,
/// whose bytes the rest of the caller's work needs.
void device_release_uncached(void* p) noexcept;

/// cudaMemcpy and cudaMemset as the engine calls them: counted in the device
/// cost ledger (cuda/ledger.hpp), then passed on.
inline cudaError_t device_memcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    const CopyDirection direction = kind == cudaMemcpyHostToDevice     ? CopyDirection::HostToDevice
                                    : kind == cudaMemcpyDeviceToHost   ? CopyDirection::DeviceToHost
                                    : kind == cudaMemcpyDeviceToDevice ? CopyDirection::DeviceToDevice
                                                                       : CopyDirection::Other;
    ledger::note_copy(direction, bytes);
    return cudaMemcpy(dst, src, bytes, kind);
}
inline cudaError_t device_memset(void* p, int value, std::size_t bytes) {
    ledger::note_memset();
    return cudaMemset(p, value, bytes);
}

struct ReleaseFailures {
    std::uint64_t count = 0;  // failed frees since the process started
    int last_status = 0;      // status of the latest of them
};
ReleaseFailures device_release_failures() noexcept;

/// Where a device allocation made on a caller's behalf is reported: set by a
/// scope (such as one Thrust call) for the allocations made inside it.
struct DeviceCallSite {
    const char* file;
    int line;
    const char* call;
};

class ScopedDeviceCallSite {
public:
    explicit ScopedDeviceCallSite(const DeviceCallSite& site) noexcept;
    ~ScopedDeviceCallSite();
    ScopedDeviceCallSite(const ScopedDeviceCallSite&) = delete;
    ScopedDeviceCallSite& operator=(const ScopedDeviceCallSite&) = delete;

private:
    const DeviceCallSite* previous_;
    DeviceCallSite site_;
};

/// Thrust's allocator (given in the execution policy, see cuda/thrust.cuh):
/// temporary storage from device_allocate, reported under the Thrust call that
/// asked for it, and released without ever throwing.
struct DeviceAllocator {
    using value_type = char;
    char* allocate(std::size_t n);
    void deallocate(char* p, std::size_t) noexcept { device_release(p); }
};

/// Owning, move-only array in device memory, allocated to an exact count.
template <typename T>
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    explicit DeviceBuffer(std::size_t count) : size_(count) {
        if (count > 0) {
            // A count whose byte size wraps asks for more than any device has.
            const std::size_t bytes = count <= static_cast<std::size_t>(-1) / sizeof(T) ? count * sizeof(T)
                                                                                        : static_cast<std::size_t>(-1);
            data_ = static_cast<T*>(device_allocate(bytes, __FILE__, __LINE__, "cudaMalloc(&data_, count * sizeof(T))"));
        }
    }
    DeviceBuffer(std::size_t count, const T& value) : DeviceBuffer(count) {
        if (count > 0) {
            std::vector<T> host(count, value);
            STRELLIS_CUDA_CHECK(device_memcpy(data_, host.data(), count * sizeof(T), cudaMemcpyHostToDevice));
        }
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    DeviceBuffer& operator=(DeviceBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = o.data_;
            size_ = o.size_;
            o.data_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ~DeviceBuffer() { reset(); }

    static DeviceBuffer from_host(const T* src, std::size_t count) {
        DeviceBuffer buf(count);
        if (count > 0) {
            STRELLIS_CUDA_CHECK(device_memcpy(buf.data_, src, count * sizeof(T), cudaMemcpyHostToDevice));
        }
        return buf;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    void copy_to_host(T* dst, std::size_t count) const {
        STRELLIS_CUDA_CHECK(device_memcpy(dst, data_, count * sizeof(T), cudaMemcpyDeviceToHost));
    }
    void copy_from_device(const T* src, std::size_t count) {
        STRELLIS_CUDA_CHECK(device_memcpy(data_, src, count * sizeof(T), cudaMemcpyDeviceToDevice));
    }
    std::vector<T> to_host() const {
        std::vector<T> host(size_);
        if (size_ > 0) {
            STRELLIS_CUDA_CHECK(device_memcpy(host.data(), data_, size_ * sizeof(T), cudaMemcpyDeviceToHost));
        }
        return host;
    }
    /// Frees the storage (never throws, see device_release).
    void reset() noexcept {
        if (data_ != nullptr) device_release(data_);
        data_ = nullptr;
        size_ = 0;
    }
    /// Frees the storage past any pool cache (see device_release_uncached).
    void reset_uncached() noexcept {
        if (data_ != nullptr) device_release_uncached(data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

#endif  // STRELLIS_WITH_CUDA

/// Whether this build includes CUDA support.
constexpr bool cuda_compiled() noexcept {
#ifdef STRELLIS_WITH_CUDA
    return true;
#else
    return false;
#endif
}

/// Whether a usable CUDA device is present (always false without CUDA).
bool cuda_device_available() noexcept;

}  // namespace strellis
