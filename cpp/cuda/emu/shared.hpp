// Dynamic shared memory on the emulated device, reached through an accessor
// so that every access is checked: a write/write or read/write pair from two
// threads between the same two barriers, a read of a byte no thread has
// written since the block began, and an access outside the launch's dynamic
// shared memory or not aligned to its type are kernel faults. Under nvcc
// SharedPtr<T> is plain T* (cuda/device.cuh). Include through cuda/device.cuh.
#pragma once

#include <cstddef>
#include <type_traits>

namespace strellis::emu::detail {
// Checks and records an access of the running thread; throws SharedMemoryFault
// (ending the thread) on a fault.
void shared_read(const void* p, std::size_t bytes, std::size_t align);
void shared_write(const void* p, std::size_t bytes, std::size_t align);
}  // namespace strellis::emu::detail

namespace strellis {

/// One element of dynamic shared memory: reads and writes go through the checks.
template <class T>
class SharedRef {
public:
    using Value = std::remove_const_t<T>;
    explicit SharedRef(T* p) : p_(p) {}

    operator Value() const {  // NOLINT: used as the element itself
        emu::detail::shared_read(p_, sizeof(T), alignof(T));
        return *p_;
    }
    const SharedRef& operator=(const Value& v) const {
        static_assert(!std::is_const_v<T>, "write through a pointer to const");
        emu::detail::shared_write(p_, sizeof(T), alignof(T));
        *p_ = v;
        return *this;
    }
    const SharedRef& operator=(const SharedRef& other) const { return *this = static_cast<Value>(other); }
    const SharedRef& operator+=(const Value& v) const { return *this = static_cast<Value>(*this) + v; }
    const SharedRef& operator-=(const Value& v) const { return *this = static_cast<Value>(*this) - v; }
    const SharedRef& operator|=(const Value& v) const { return *this = static_cast<Value>(*this) | v; }

private:
    T* p_;
};

/// Pointer into dynamic shared memory.
template <class T>
class SharedPtr {
public:
    SharedPtr() = default;
    SharedPtr(std::nullptr_t) {}  // NOLINT: as a pointer converts from nullptr
    explicit SharedPtr(T* p) : p_(p) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPtr(SharedPtr<U> other) : p_(other.raw()) {}  // NOLINT: T* from U* as pointers do

    SharedRef<T> operator*() const { return SharedRef<T>(p_); }
    SharedRef<T> operator[](std::ptrdiff_t i) const { return SharedRef<T>(p_ + i); }
    SharedPtr operator+(std::ptrdiff_t n) const { return SharedPtr(p_ + n); }
    SharedPtr operator-(std::ptrdiff_t n) const { return SharedPtr(p_ - n); }
    std::ptrdiff_t operator-(SharedPtr other) const { return p_ - other.p_; }
    SharedPtr& operator+=(std::ptrdiff_t n) {
        p_ += n;
        return *this;
    }
    bool operator==(SharedPtr other) const { return p_ == other.p_; }
    bool operator!=(SharedPtr other) const { return p_ != other.p_; }
    bool operator==(std::nullptr_t) const { return p_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return p_ != nullptr; }
    T* raw() const { return p_; }

private:
    T* p_ = nullptr;
};

/// reinterpret_cast between element types of shared memory.
template <class U, class T>
SharedPtr<U> shared_cast(SharedPtr<T> p) {
    return SharedPtr<U>(reinterpret_cast<U*>(p.raw()));
}

}  // namespace strellis
