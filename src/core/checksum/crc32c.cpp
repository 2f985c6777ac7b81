#include "core/checksum/crc32c.hpp"

#include "core/checksum/crc32c_tables.hpp"

namespace morvex {

using namespace crc32c_detail;

namespace crc32c_kernels {

std::uint32_t portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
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

}  // namespace crc32c_kernels

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    static const bool hardware = crc32c_kernels::hardware_supported();
    if (bytes.empty()) return crc;
    return hardware ? crc32c_kernels::hardware(crc, bytes.data(), bytes.size())
                    : crc32c_kernels::portable(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    // The pre- and post-conditioning cancel between the two CRCs, so the join is linear:
    // crc(a ++ b) = crc_a * x^(8 len_b) + crc_b.
    return multiply(zeros_factor(len_b), crc_a) ^ crc_b;
}

}  // namespace morvex
