// The Golomb-Rice code of one sample, shared by the row encoder and decoder.
// In: a signed 32-bit sample and the row's Rice parameter k.
// Out: the zigzag value z = (q << k) | r, coded as q zero bits, one 1 bit and
//      the k low bits of z, least significant first.
//
// Symbols: x sample, z zigzag value, k Rice parameter of the row (0..31 when
// written, any byte when read; the decoder uses k' = min(k, 32)), q = z >> k
// the unary quotient, r = z & (2^k - 1) the remainder, S the row's zigzag sum,
// M its maximum, C its sample count.
#pragma once

#include <cstdint>

namespace morvex::golomb_rice {

// The encoder raises k until no quotient exceeds this many zero bits.
inline constexpr std::uint32_t kMaxUnaryBits = 4096;
// Largest k that a decoder takes from the row record byte.
inline constexpr unsigned kMaxDecodeK = 32;

// 0 -> 0, -1 -> 1, 1 -> 2, -2 -> 3, ..., 2^31 - 1 -> 2^32 - 2, -2^31 -> 2^32 - 1.
constexpr std::uint32_t zigzag(std::int32_t x) {
    return (static_cast<std::uint32_t>(x) << 1) ^ static_cast<std::uint32_t>(x >> 31);
}

constexpr std::int32_t unzigzag(std::uint32_t z) {
    return static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
}

}  // namespace morvex::golomb_rice
