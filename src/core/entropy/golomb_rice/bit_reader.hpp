// LSB-first bit reader of one Golomb-Rice payload.
// In: the payload bytes [begin, end).
// Out: bit fields, unary runs and the 64-bit window that the row decoder
//      reads directly; zero bits once the payload is used up.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvex::golomb_rice {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian bytes");

// End of input is part of the format: a payload may be shorter than its
// samples need, and the missing bits are zeros. The reader therefore never
// fails and never reads outside [begin, end):
//   - past the end, read_bits() returns zero bits and consumes nothing;
//   - read_unary() that reaches the end returns the zero bits counted up to
//     the end, with no 1 bit consumed; every later run is 0;
//   - exhausted() tells when nothing real is left.
//
// State: a 64-bit window whose low avail() bits are the next payload bits.
// Bits of the window above avail() are either zero or also the payload bits
// that follow, never anything else, so a 1 bit found anywhere in the window is
// a real 1 bit of the payload. refill() tops the window up to at least
// kMinAvailAfterRefill bits (or to the end of the payload) without a per-bit
// check: while 8 or more bytes remain it loads 8 bytes at the cursor; near the
// end it takes the remaining bytes from a copy of the payload's last 8 bytes
// made up front, so it never loads outside [begin, end).
class BitReader {
public:
    static constexpr unsigned kMinAvailAfterRefill = 56;
    // The most bits read_bits() takes in one call.
    static constexpr unsigned kMaxReadBits = 32;

    BitReader(const std::uint8_t* begin, const std::uint8_t* end)
        : cur_(begin), end_(end), fast_end_(end - begin >= 8 ? end - 7 : begin), last_(last_word(begin, end)) {}

    void refill() {
        if (cur_ < fast_end_) [[likely]] {
            std::uint64_t w;
            std::memcpy(&w, cur_, 8);
            acc_ |= w << avail_;
            cur_ += (avail_ ^ 63) >> 3;  // the whole bytes that fit: (63 - avail) / 8
            avail_ |= 56;
        } else {
            // left < 8 bytes remain: they are the top `left` bytes of last_.
            const unsigned left = static_cast<unsigned>(end_ - cur_);
            const std::uint64_t w = (last_ >> (56 - 8 * left)) >> 8;
            acc_ |= w << avail_;
            const unsigned fit = (63 - avail_) >> 3;
            const unsigned n = left < fit ? left : fit;
            cur_ += n;
            avail_ += 8 * n;
        }
    }

    std::uint64_t window() const { return acc_; }
    unsigned avail() const { return avail_; }
    // REQUIRES: n <= avail().
    void consume(unsigned n) {
        acc_ >>= n;
        avail_ -= n;
    }
    bool exhausted() const { return avail_ == 0 && cur_ == end_; }

    // The next n bits, least significant first; zeros past the end.
    // REQUIRES: n <= kMaxReadBits.
    std::uint64_t read_bits(unsigned n) {
        refill();
        const std::uint64_t v = acc_ & ((std::uint64_t{1} << n) - 1);
        // Fewer than n bits left only at the end; the bits above avail() are
        // then zero, so v already holds the missing high bits as 0.
        consume(n <= avail_ ? n : avail_);
        return v;
    }

    // Counts zero bits up to the next 1 bit and consumes both. At the end of
    // the payload the run ends with no 1 bit.
    std::uint64_t read_unary() {
        std::uint64_t q = 0;
        for (;;) {
            refill();
            if (avail_ == 0) return q;  // the run reached the end of the payload
            if (acc_ != 0) {
                const unsigned t = static_cast<unsigned>(std::countr_zero(acc_));
                if (t < avail_) {
                    consume(t + 1);
                    return q + t;
                }
            }
            q += avail_;
            consume(avail_);
        }
    }

private:
    // The 8 bytes that end at `end`, those before `begin` read as zero.
    static std::uint64_t last_word(const std::uint8_t* begin, const std::uint8_t* end) {
        std::uint64_t w = 0;
        if (end - begin >= 8) {
            std::memcpy(&w, end - 8, 8);
        } else {
            for (const std::uint8_t* p = begin; p != end; ++p) w = (w >> 8) | (std::uint64_t{*p} << 56);
        }
        return w;
    }

    const std::uint8_t* cur_;
    const std::uint8_t* end_;
    const std::uint8_t* fast_end_;  // an 8-byte load at cur_ < fast_end_ stays inside the payload
    std::uint64_t last_;            // the payload's last 8 bytes, zero-extended at the front
    std::uint64_t acc_ = 0;
    unsigned avail_ = 0;
};

}  // namespace morvex::golomb_rice
