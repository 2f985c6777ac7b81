// A growable byte buffer in memory from std::malloc, so that a finished buffer
// can be handed to an owner that releases it with std::free (a NumPy array's
// base) without a copy. Growth leaves the new bytes uninitialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace morvex {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }

    // Makes room for `n` bytes in total. Throws std::bad_alloc.
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        void* p = std::realloc(data_, n);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = n;
    }

    // Sets the size to `n`; bytes beyond the old size are uninitialised.
    // Grows the capacity geometrically. Throws std::bad_alloc.
    void resize(std::size_t n) {
        if (n > cap_) {
            std::size_t c = cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2;
            reserve(c > n ? c : n);
        }
        size_ = n;
    }

    // Gives up the buffer; the new owner releases it with std::free. The
    // buffer is left empty.
    std::uint8_t* release() {
        size_ = cap_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace morvex
