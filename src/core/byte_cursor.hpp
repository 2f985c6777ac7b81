// Byte cursors for the small self-delimiting records of a stream (the trailer
// and its sections). In: a byte span. Out: little-endian fields and LEB128
// varints, each read checked against what is left: a read that does not fit
// returns false and leaves the cursor where it was, so "read past the end" is
// decided in one place. The writer appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvex {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    std::size_t left() const { return rest_.size(); }
    bool empty() const { return rest_.empty(); }
    std::span<const std::uint8_t> rest() const { return rest_; }

    bool read_u8(std::uint8_t& v) {
        if (rest_.empty()) return false;
        v = rest_[0];
        rest_ = rest_.subspan(1);
        return true;
    }
    bool read_u32(std::uint32_t& v) { return read_le(v); }
    bool read_u64(std::uint64_t& v) { return read_le(v); }
    bool read_bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > rest_.size()) return false;
        out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return true;
    }
    // An unsigned LEB128 value of at most 10 bytes that fits 64 bits; false
    // for a value that runs past the end, is longer, or overflows.
    bool read_varint(std::uint64_t& v) {
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < 10 && i < rest_.size(); ++i) {
            const std::uint64_t b = rest_[i];
            if (i == 9 && b > 1) return false;
            x |= (b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                v = x;
                rest_ = rest_.subspan(i + 1);
                return true;
            }
        }
        return false;
    }

private:
    template <class T>
    bool read_le(T& v) {
        if (rest_.size() < sizeof(T)) return false;
        T x = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(rest_[i]) << (8 * i);
        v = x;
        rest_ = rest_.subspan(sizeof(T));
        return true;
    }
    std::span<const std::uint8_t> rest_;
};

class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }

private:
    template <class T>
    void le(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

}  // namespace morvex
