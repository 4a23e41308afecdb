// The working arrays of a call: owned, allocated once, freed on every path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace vardle {

// n values of a trivially copyable T. A new array is uninitialised and starts on a 64-byte
// boundary (a cache line, and a whole AVX-512 vector); a zeroed one comes from calloc, whose
// untouched pages of a large array cost nothing. Even an empty array has an address. A failed
// allocation throws std::bad_alloc, which a call raises as MemoryError.
template <class T>
class Scratch {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    Scratch() = default;
    explicit Scratch(uint64_t n) : Scratch(n, false) {}
    static Scratch zeroed(uint64_t n) { return Scratch(n, true); }

    T* get() const { return p_.get(); }
    T* data() const { return p_.get(); }
    uint64_t size() const { return size_; }
    std::span<T> span() const { return {p_.get(), static_cast<size_t>(size_)}; }
    T& operator[](uint64_t i) const { return p_.get()[i]; }
    void fill(T value) const { std::fill(p_.get(), p_.get() + size_, value); }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };

    Scratch(uint64_t n, bool zero) : size_(n) {
        constexpr size_t kAlign = 64;
        if (n > (SIZE_MAX - kAlign) / sizeof(T)) throw std::bad_alloc();
        const size_t count = std::max<size_t>(n, 1);
        void* p = zero ? std::calloc(count, sizeof(T))
                       : std::aligned_alloc(kAlign, (count * sizeof(T) + kAlign - 1) / kAlign * kAlign);
        if (!p) throw std::bad_alloc();
        p_.reset(static_cast<T*>(p));
    }

    std::unique_ptr<T, Free> p_;
    uint64_t size_ = 0;
};

}  // namespace vardle
