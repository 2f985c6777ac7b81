// CRC32C (Castagnoli): the checksum of the stream trailer.
// In: bytes (and the CRC of what came before them). Out: the 32-bit CRC,
// reflected polynomial 0x82F63B78, initial value and final xor 0xFFFFFFFF,
// so crc32c("123456789") == 0xE3069283.
//   crc32c(b, crc32c(a)) == crc32c(a ++ b)
//   crc32c_combine(crc32c(a), crc32c(b), b.size()) == crc32c(a ++ b)
// The portable kernel reads 8 bytes a step through eight tables; the
// hardware kernel uses the processor's CRC32C instruction (SSE4.2 on x86-64,
// the CRC extension on aarch64) on three interleaved lanes. Both give the
// same bits for every input; the best one this processor runs is chosen once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvex {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The CRC of a ++ b from the CRCs of a and b and the length of b, in
// O(log len_b) steps without reading any byte.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

namespace crc32c_kernels {
// `crc` is a finished CRC (0 for no bytes before), like crc32c's argument.
std::uint32_t portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
// REQUIRES: hardware_supported().
std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n);
bool hardware_supported();
}  // namespace crc32c_kernels

}  // namespace morvex
