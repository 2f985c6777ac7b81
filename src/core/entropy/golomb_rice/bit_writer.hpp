// LSB-first bit writer of the Golomb-Rice payload.
// In: bit fields of up to kMaxPutBits bits and zero runs of any length.
// Out: the bytes of the bit string, bit j in bit j % 8 of byte j / 8.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvex::golomb_rice {

static_assert(std::endian::native == std::endian::little, "the bit writer stores its accumulator as little-endian bytes");

// A 64-bit accumulator with a count of pending bits (always below 8 between
// calls). New bits enter above the pending ones; every call stores the whole
// accumulator as 8 bytes and advances by the whole bytes it holds, so the
// destination needs kSlackBytes of room past the last payload byte. Bits of
// the accumulator above the pending ones are always zero, so a zero run only
// advances the count.
//
// The writer holds the end of the room it was given, so a coder whose codes
// come from memory it does not own (the caller's array, which another thread
// may rewrite meanwhile) can check each code against the room left before it
// puts it, instead of trusting a length it computed from an earlier read.
class BitWriter {
public:
    // The most bits one put() takes: 7 pending bits plus 56 stay below 64.
    static constexpr unsigned kMaxPutBits = 56;
    // Bytes that the writer may store past the end of the payload.
    static constexpr std::size_t kSlackBytes = 8;

    // Room for `room` payload bytes at dst, plus kSlackBytes past them.
    BitWriter(std::uint8_t* dst, std::size_t room) : p_(dst), end_(dst + room) {}

    // The bits that can still be put without passing the room's end.
    std::uint64_t room_bits() const { return static_cast<std::uint64_t>(end_ - p_) * 8 - pending_; }

    // Appends the `len` low bits of `v`, least significant first.
    // REQUIRES: len <= kMaxPutBits and v < 2^len.
    void put(std::uint64_t v, unsigned len) {
        acc_ |= v << pending_;
        pending_ += len;
        flush();
    }

    // Appends like put() but leaves the bits in the accumulator until the next
    // flush(), so that several short fields share one store.
    // REQUIRES: the pending bits stay at most 63 until then.
    void put_deferred(std::uint64_t v, unsigned len) {
        acc_ |= v << pending_;
        pending_ += len;
    }

    // Stores the whole bytes of the accumulator.
    void flush() {
        std::memcpy(p_, &acc_, 8);  // little-endian host: byte 0 holds the lowest bits
        p_ += pending_ >> 3;
        acc_ >>= pending_ & 56u;
        pending_ &= 7u;
    }

    // Appends `count` zero bits, in chunks of at most kMaxPutBits.
    void put_zeros(std::uint64_t count) {
        while (count > kMaxPutBits) {
            pending_ += kMaxPutBits;
            flush();
            count -= kMaxPutBits;
        }
        pending_ += static_cast<unsigned>(count);
        flush();
    }

    // Completes a partly filled last byte with zero bits (already stored by
    // the last flush) and returns the end of the payload.
    std::uint8_t* finish() { return p_ + (pending_ != 0 ? 1 : 0); }

private:
    std::uint8_t* p_;
    std::uint8_t* end_;
    std::uint64_t acc_ = 0;
    unsigned pending_ = 0;
};

}  // namespace morvex::golomb_rice
