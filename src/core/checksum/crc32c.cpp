#include "core/checksum/crc32c.hpp"

#include <bit>
#include <cstring>

#include "core/checksum/crc32c_tables.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/simd/isa.hpp"

namespace morvex {

using namespace crc32c_detail;

namespace {

// The portable kernel: 8 bytes a step through eight tables.
std::uint32_t by_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        // Little-endian assembly keeps the kernel independent of the machine's byte order.
        const std::uint32_t lo = s ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
        s = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; n != 0; --n, ++p) s = (s >> 8) ^ kTables[0][(s ^ *p) & 0xFFu];
    return ~s;
}

// Bytes per lane of the instruction kernels, and the join of two lanes.
constexpr std::size_t kLane = 4096;
constexpr ShiftTables kShiftLane(zeros_factor(kLane));

std::uint64_t load_u64_le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

#define MORVEX_SIMD_KERNELS "core/checksum/crc32c_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kCrc32c = MORVEX_SIMD_DISPATCH(crc32c_kernel);

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    if (bytes.empty()) return crc;
    return kCrc32c.active()(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    // The pre- and post-conditioning cancel between the two CRCs, so the join is linear:
    // crc(a ++ b) = crc_a * x^(8 len_b) + crc_b.
    return multiply(zeros_factor(len_b), crc_a) ^ crc_b;
}

}  // namespace morvex
