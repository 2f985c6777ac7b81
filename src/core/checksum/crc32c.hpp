// CRC32C (Castagnoli): the checksum of the stream trailer.
// In: bytes (and the CRC of what came before them). Out: the 32-bit CRC,
// reflected polynomial 0x82F63B78, initial value and final xor 0xFFFFFFFF,
// so crc32c("123456789") == 0xE3069283.
//   crc32c(b, crc32c(a)) == crc32c(a ++ b)
//   crc32c_combine(crc32c(a), crc32c(b), b.size()) == crc32c(a ++ b)
// The portable kernel reads 8 bytes a step through eight tables; the avx2
// and neon variants (core/simd) use the processor's CRC32C instruction
// (SSE4.2, the aarch64 CRC32 extension) on three interleaved lanes. All give
// the same bits for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvex {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The CRC of a ++ b from the CRCs of a and b and the length of b, in
// O(log len_b) steps without reading any byte.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace morvex
