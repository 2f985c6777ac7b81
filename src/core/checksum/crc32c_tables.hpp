// Shared by the CRC32C kernels: the reflected polynomial, the byte tables of
// the portable kernel, and multiplication of CRC register states modulo the
// polynomial (what shifting a state past zero bytes amounts to).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace morvex::crc32c_detail {

inline constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected x^32 + ... (Castagnoli)

// table[k][b]: the register after byte b followed by k zero bytes, from state 0.
inline constexpr auto kTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
        t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}();

// a * b modulo the polynomial, both in the reflected bit order (bit 31 is x^0).
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1u) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}

// kPowers[k] = x^(2^k) mod P, reflected; k up to 66 covers 8 n for every 64-bit n.
inline constexpr auto kPowers = [] {
    std::array<std::uint32_t, 67> t{};
    std::uint32_t p = 1u << 30;  // x^1
    for (auto& e : t) {
        e = p;
        p = multiply(p, p);
    }
    return t;
}();

// x^(8 n) mod P: the factor that moves a register state past n zero bytes.
constexpr std::uint32_t zeros_factor(std::uint64_t n) {
    std::uint32_t p = 1u << 31;  // x^0
    unsigned k = 3;              // 8 n = n << 3
    for (; n != 0; n >>= 1, ++k)
        if (n & 1u) p = multiply(kPowers[k], p);
    return p;
}

// Multiplication by a fixed factor as four byte tables, for the lane joins
// of the hardware kernel: shift(s) = t[0][s & 255] ^ ... ^ t[3][s >> 24].
struct ShiftTables {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    constexpr explicit ShiftTables(std::uint32_t factor) {
        // By linearity each entry is the xor of the images of its bits: 32 multiplications in all.
        std::array<std::uint32_t, 32> bit{};
        for (int i = 0; i < 32; ++i) bit[i] = multiply(1u << i, factor);
        for (int k = 0; k < 4; ++k)
            for (std::uint32_t b = 1; b < 256; ++b) t[k][b] = t[k][b & (b - 1)] ^ bit[8 * k + std::countr_zero(b)];
    }
    constexpr std::uint32_t operator()(std::uint32_t s) const {
        return t[0][s & 0xFFu] ^ t[1][(s >> 8) & 0xFFu] ^ t[2][(s >> 16) & 0xFFu] ^ t[3][s >> 24];
    }
};

}  // namespace morvex::crc32c_detail
