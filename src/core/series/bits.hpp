// LSB-first bit I/O of series blocks.
// BitOut: appends fields of up to 56 bits to a byte vector.
// BitIn: reads them back from a payload [begin, end). Reading past the end
//   yields zero bits and is counted, so the caller tells a payload that was
//   too short (overrun()) or too long (unused_bytes()) once, at its end,
//   instead of checking every field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace morvex::series {

static_assert(std::endian::native == std::endian::little, "the bit I/O loads and stores little-endian words");

class BitOut {
public:
    static constexpr unsigned kMaxPutBits = 56;
    explicit BitOut(std::vector<std::uint8_t>& out) : out_(out) {}

    // REQUIRES: len <= kMaxPutBits, v < 2^len.
    void put(std::uint64_t v, unsigned len) {
        acc_ |= v << pending_;
        pending_ += len;
        while (pending_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            pending_ -= 8;
        }
    }
    void put_zeros(unsigned count) {
        while (count > kMaxPutBits) {
            put(0, kMaxPutBits);
            count -= kMaxPutBits;
        }
        put(0, count);
    }
    // Pads the last byte with zero bits.
    void finish() {
        if (pending_) out_.push_back(static_cast<std::uint8_t>(acc_));
        acc_ = 0;
        pending_ = 0;
    }
    std::uint64_t bits() const { return out_.size() * 8 + pending_; }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned pending_ = 0;
};

class BitIn {
public:
    // After refill() at least this many bits are in the window.
    static constexpr unsigned kMinAvail = 56;

    BitIn(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), p_(begin), end_(end) {}

    void refill() {
        if (end_ - p_ >= 8) [[likely]] {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            acc_ |= w << avail_;
            p_ += (63 - avail_) >> 3;
            avail_ |= 56;
        } else {
            refill_tail();
        }
    }
    std::uint64_t window() const { return acc_; }
    unsigned avail() const { return avail_; }
    // REQUIRES: n <= avail().
    void consume(unsigned n) {
        acc_ >>= n;
        avail_ -= n;
    }
    // REQUIRES: n <= 32.
    std::uint64_t bits(unsigned n) {
        if (avail_ < n) refill();
        const std::uint64_t v = acc_ & ((std::uint64_t{1} << n) - 1);
        consume(n);
        return v;
    }

    // True once a bit past the end of the payload was consumed.
    bool overrun() const { return pad_bytes_ * 8 > avail_; }
    // Whole payload bytes never reached (0 for a payload read to its last byte).
    std::size_t unused_bytes() const {
        const std::uint64_t consumed = static_cast<std::uint64_t>(p_ - begin_) * 8 + pad_bytes_ * 8 - avail_;
        return static_cast<std::size_t>(end_ - begin_) - static_cast<std::size_t>((consumed + 7) / 8);
    }

private:
    void refill_tail() {
        while (avail_ <= 56) {
            std::uint64_t b = 0;
            if (p_ < end_) b = *p_++;
            else ++pad_bytes_;
            acc_ |= b << avail_;
            avail_ += 8;
        }
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t acc_ = 0;
    unsigned avail_ = 0;
    std::uint64_t pad_bytes_ = 0;
};

}  // namespace morvex::series
