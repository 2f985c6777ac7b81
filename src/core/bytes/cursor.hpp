// A bounds-checked cursor over a byte span: reads little-endian fields front
// to back, each checked against what is left before it is read, so "read past
// the end" has one place to be checked.
// In: the bytes. Out: fields (u8, u16, u24, u32, u64, i32, f32, LEB128
// varints) and sub-spans.
//   try_*(): the field, or nullopt when it does not fit (nothing consumed);
//     the caller turns that into its own error, in its own order.
//   the plain forms: the field, or an InternalFailure for a read past the
//     end, naming the index (one byte) or the range end (wider fields) that
//     was needed and the length of the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes/le.hpp"
#include "core/failure.hpp"

namespace morvex {

class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return pos_; }  // bytes consumed so far
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool has(std::size_t n) const { return remaining() >= n; }

    std::optional<std::span<const std::uint8_t>> try_take(std::size_t n) {
        if (!has(n)) return std::nullopt;
        const auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::optional<std::uint8_t> try_u8() { return try_field<1>(load_u8); }
    std::optional<std::uint16_t> try_u16() { return try_field<2>(le::load_u16); }
    std::optional<std::uint32_t> try_u24() { return try_field<3>(le::load_u24); }
    std::optional<std::uint32_t> try_u32() { return try_field<4>(le::load_u32); }
    std::optional<std::uint64_t> try_u64() { return try_field<8>(le::load_u64); }
    std::optional<float> try_f32() { return try_field<4>(le::load_f32); }
    // An unsigned LEB128 value of at most 10 bytes that fits 64 bits; nullopt
    // (nothing consumed) for one that runs past the end, is longer or overflows.
    std::optional<std::uint64_t> try_varint() {
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < 10 && pos_ + i < bytes_.size(); ++i) {
            const std::uint64_t b = bytes_[pos_ + i];
            if (i == 9 && b > 1) return std::nullopt;
            x |= (b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                pos_ += i + 1;
                return x;
            }
        }
        return std::nullopt;
    }
    // A u32 length, then that many bytes.
    std::optional<std::span<const std::uint8_t>> try_u32_prefixed() {
        const std::size_t at = pos_;
        const auto n = try_u32();
        const auto bytes = n ? try_take(*n) : std::nullopt;
        if (!bytes) pos_ = at;
        return bytes;
    }

    std::span<const std::uint8_t> take(std::size_t n) {
        if (!has(n)) fail_range_end(pos_ + n, bytes_.size());
        return *try_take(n);
    }
    std::uint8_t u8() {
        if (!has(1)) fail_index(pos_, bytes_.size());
        return *try_u8();
    }
    std::uint16_t u16() { return field<2>(le::load_u16); }
    std::uint32_t u24() { return field<3>(le::load_u24); }
    std::uint32_t u32() { return field<4>(le::load_u32); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32() { return field<4>(le::load_f32); }

private:
    static std::uint8_t load_u8(const std::uint8_t* p) { return *p; }

    template <std::size_t W, class T>
    std::optional<T> try_field(T (*load)(const std::uint8_t*)) {
        if (!has(W)) return std::nullopt;
        const std::uint8_t* p = bytes_.data() + pos_;
        pos_ += W;
        return load(p);
    }
    template <std::size_t W, class T>
    T field(T (*load)(const std::uint8_t*)) {
        if (!has(W)) fail_range_end(pos_ + W, bytes_.size());
        return *try_field<W>(load);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace morvex
