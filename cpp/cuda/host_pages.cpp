// Huge-page blocks of HostBuffer (see device_buffer.hpp).
#include "cuda/device_buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define STRELLIS_PLAIN_HOST_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRELLIS_PLAIN_HOST_BLOCKS 1
#endif
#endif

namespace strellis::detail {

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_FIXED) && !defined(STRELLIS_PLAIN_HOST_BLOCKS)

namespace {

bool injected_failure() noexcept {
#ifdef STRELLIS_FAULT_INJECTION
    long& c = host_alloc_countdown();
    if (c > 0 && --c == 0) return true;
#endif
    return false;
}

// `length` bytes (a multiple of kHugePage) at an address aligned to it: a
// larger mapping with its unaligned ends cut off.
void* map_aligned(std::size_t length, int prot) noexcept {
    if (length > static_cast<std::size_t>(-1) - kHugePage) return nullptr;
    void* raw = mmap(nullptr, length + kHugePage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = begin + length + kHugePage;
    if (aligned > begin) munmap(raw, aligned - begin);
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

bool huge_pages_supported() noexcept { return true; }

void* huge_map(std::size_t bytes) noexcept {
    if (injected_failure()) return nullptr;
    const std::size_t length = huge_length(bytes);
    void* p = map_aligned(length, PROT_READ | PROT_WRITE);
    if (p != nullptr) madvise(p, length, MADV_HUGEPAGE);  // advice only
    return p;
}

void* huge_remap(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    const std::size_t old_length = huge_length(old_bytes);
    const std::size_t length = huge_length(new_bytes);
    // What needs no new pages is no allocation: shrinking in place cannot
    // fail but for a bad argument, and the injection leaves it alone.
    if (length == old_length) return p;
    if (length < old_length) return mremap(p, old_length, length, 0) == MAP_FAILED ? nullptr : p;
    if (injected_failure()) return nullptr;
    void* q = mremap(p, old_length, length, 0);
    if (q != MAP_FAILED) return q;
    // Moved: the page tables go to an aligned place reserved beforehand (the
    // mapping replaces the reservation), taking the huge pages whole.
    void* target = map_aligned(length, PROT_NONE);
    if (target == nullptr) return nullptr;
    q = mremap(p, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (q == MAP_FAILED) {
        munmap(target, length);
        return nullptr;
    }
    return q;
}

void huge_unmap(void* p, std::size_t bytes) noexcept {
    if (p != nullptr) munmap(p, huge_length(bytes));
}

#else

bool huge_pages_supported() noexcept { return false; }
void* huge_map(std::size_t) noexcept { return nullptr; }
void* huge_remap(void*, std::size_t, std::size_t) noexcept { return nullptr; }
void huge_unmap(void*, std::size_t) noexcept {}

#endif

}  // namespace strellis::detail
