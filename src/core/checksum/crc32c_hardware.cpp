// The hardware CRC32C kernel: the processor's CRC32C instruction, 8 bytes a
// step, on three lanes of kLane bytes at a time so that three instructions are
// in flight; the lanes are joined by multiplying with x^(8 kLane) through byte
// tables. Until the project's instruction-set dispatch layer carries it, the
// kernel has its own check of the processor.
#include <bit>
#include <cstring>

#include "core/checksum/crc32c.hpp"
#include "core/checksum/crc32c_tables.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <nmmintrin.h>
#define MORVEX_CRC32C_HW 1
#define MORVEX_CRC32C_TARGET __attribute__((target("sse4.2")))
#elif defined(__aarch64__) && defined(__GNUC__) && defined(__linux__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define MORVEX_CRC32C_HW 1
#define MORVEX_CRC32C_TARGET __attribute__((target("+crc")))
#else
#define MORVEX_CRC32C_HW 0
#endif

namespace morvex::crc32c_kernels {

#if MORVEX_CRC32C_HW
namespace {

constexpr std::size_t kLane = 4096;
constexpr crc32c_detail::ShiftTables kShiftLane(crc32c_detail::zeros_factor(kLane));

std::uint64_t load_u64_le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

#if defined(__x86_64__)
MORVEX_CRC32C_TARGET inline std::uint32_t step8(std::uint32_t s, std::uint64_t v) {
    return static_cast<std::uint32_t>(_mm_crc32_u64(s, v));
}
MORVEX_CRC32C_TARGET inline std::uint32_t step1(std::uint32_t s, std::uint8_t b) { return _mm_crc32_u8(s, b); }
#else
MORVEX_CRC32C_TARGET inline std::uint32_t step8(std::uint32_t s, std::uint64_t v) { return __crc32cd(s, v); }
MORVEX_CRC32C_TARGET inline std::uint32_t step1(std::uint32_t s, std::uint8_t b) { return __crc32cb(s, b); }
#endif

}  // namespace

MORVEX_CRC32C_TARGET std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = ~crc;
    while (n >= 3 * kLane) {
        std::uint32_t a = s, b = 0, c = 0;
        for (std::size_t i = 0; i < kLane; i += 8) {
            a = step8(a, load_u64_le(p + i));
            b = step8(b, load_u64_le(p + kLane + i));
            c = step8(c, load_u64_le(p + 2 * kLane + i));
        }
        s = kShiftLane(kShiftLane(a) ^ b) ^ c;
        p += 3 * kLane;
        n -= 3 * kLane;
    }
    for (; n >= 8; n -= 8, p += 8) s = step8(s, load_u64_le(p));
    for (; n != 0; --n, ++p) s = step1(s, *p);
    return ~s;
}

bool hardware_supported() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
#else
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
}

#else

std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n) { return portable(crc, p, n); }
bool hardware_supported() { return false; }

#endif

}  // namespace morvex::crc32c_kernels
