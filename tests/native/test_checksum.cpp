// CRC32C: known values, the portable and hardware kernels bit for bit alike at
// every length and alignment, continuation and combine.
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/checksum/crc32c.hpp"

using namespace morvex;

namespace {

// Borrows the characters without copying them, so the text must outlive the span; the string
// literal used here does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The same seed gives the same bytes on each run, so a mismatch can be reproduced. The cast keeps
// the low 8 bits of each 32-bit draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace

TEST(crc32c_known_values) {
    // The check value of the algorithm and the 32-byte vectors of the iSCSI CRC32C definition.
    CHECK_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    CHECK_EQ(crc32c({}), 0u);
    std::vector<std::uint8_t> v(32, 0);
    CHECK_EQ(crc32c(v), 0x8A9136AAu);
    for (auto& b : v) b = 0xFF;
    CHECK_EQ(crc32c(v), 0x62A8AB43u);
    for (std::size_t i = 0; i < 32; ++i) v[i] = static_cast<std::uint8_t>(i);
    CHECK_EQ(crc32c(v), 0x46DD794Eu);
    for (std::size_t i = 0; i < 32; ++i) v[i] = static_cast<std::uint8_t>(31 - i);
    CHECK_EQ(crc32c(v), 0x113FDB5Cu);
}

TEST(crc32c_hardware_kernel_equals_portable_at_every_length_and_alignment) {
    // The hardware kernel is called only after this check; without support the case ends here and
    // counts as passed.
    if (!crc32c_kernels::hardware_supported()) {
        std::printf("  (no hardware CRC32C on this processor: the portable kernel serves)\n");
        return;
    }
    // 36928 bytes. The furthest read starts at offset 7 and runs 9 * 4096 bytes, ending at 36871,
    // so it stays inside the buffer.
    const auto data = random_bytes(3 * 4096 * 3 + 64, 1);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
    for (std::size_t n : {3 * 4096 - 1, 3 * 4096, 3 * 4096 + 1, 3 * 4096 + 13, 6 * 4096 + 7, 9 * 4096})
        lengths.push_back(n);
    // Eight consecutive offsets cover each start address modulo 8, wherever the vector's storage
    // begins.
    for (std::size_t off = 0; off < 8; ++off)
        for (std::size_t n : lengths)
            for (std::uint32_t seed_crc : {0u, 0xDEADBEEFu}) {
                const std::uint32_t a = crc32c_kernels::portable(seed_crc, data.data() + off, n);
                const std::uint32_t b = crc32c_kernels::hardware(seed_crc, data.data() + off, n);
                // Comparing first keeps CHECK_EQ for the failing case, and the return stops after
                // one mismatch instead of reporting thousands.
                if (a != b) {
                    CHECK_EQ(a, b);
                    return;
                }
            }
}

TEST(crc32c_continues_and_combines) {
    const auto data = random_bytes(100000, 2);
    const std::span<const std::uint8_t> all(data);
    const std::uint32_t whole = crc32c(all);
    // Cuts 0 and 100000 leave one part empty, which must change nothing.
    for (std::size_t cut : {0u, 1u, 7u, 4096u, 12289u, 99999u, 100000u}) {
        const auto a = all.first(cut), b = all.subspan(cut);
        CHECK_EQ(crc32c(b, crc32c(a)), whole);
        // Combine sees only the two checksums and the length of the second part, while the
        // continuation above reads the bytes of b.
        CHECK_EQ(crc32c_combine(crc32c(a), crc32c(b), b.size()), whole);
    }
    // Long runs of zeros, combined without reading them.
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    const std::uint32_t head = crc32c(all.first(10));
    CHECK_EQ(crc32c_combine(head, crc32c(zeros), zeros.size()), crc32c(zeros, head));
    // Combine is associative, also for lengths far beyond any buffer here.
    for (std::uint64_t lb : {std::uint64_t{1} << 33, (std::uint64_t{1} << 63) + 12345}) {
        // Plain numbers serve as checksums here, since combine needs no data behind them.
        const std::uint32_t x = 0x12345678u, y = 0x9ABCDEF0u, z = 0x0F1E2D3Cu;
        // On the right, y and z are joined first, so the part after x is lb + 77 bytes long. The
        // larger lb, 2^63 + 12345, still leaves room for that sum in 64 bits.
        CHECK_EQ(crc32c_combine(crc32c_combine(x, y, lb), z, 77),
                 crc32c_combine(x, crc32c_combine(y, z, 77), lb + 77));
    }
}
