#include "core/entropy/golomb_rice/row_encoder.hpp"

#include <algorithm>
#include <bit>

#include "core/entropy/golomb_rice/rice_code.hpp"

namespace morvex::golomb_rice {

namespace {

// Kernel bodies, compiled once per instruction-set variant.

[[gnu::always_inline]] inline RowStats row_stats_body(const std::int32_t* x, std::size_t count) {
    // Within a chunk of 2^31 samples the sum of values below 2^32 stays below
    // 2^63, so the inner loop adds plainly (and vectorises); chunks are added
    // with saturation.
    constexpr std::size_t kChunk = std::size_t{1} << 31;
    std::uint64_t total = 0;
    std::uint32_t max = 0;
    while (count != 0) {
        const std::size_t n = std::min(count, kChunk);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t z = zigzag(x[i]);
            sum += z;
            max = std::max(max, z);
        }
        total = total + sum < total ? UINT64_MAX : total + sum;
        x += n;
        count -= n;
    }
    return {total, max};
}

[[gnu::always_inline]] inline std::uint64_t payload_bytes_body(const std::int32_t* x, std::size_t count, unsigned k) {
    // Every quotient is at most kMaxUnaryBits = 2^12, so 2^19 of them sum
    // below 2^31: 32-bit lanes per chunk.
    constexpr std::size_t kChunk = std::size_t{1} << 19;
    std::uint64_t bits = static_cast<std::uint64_t>(count) * (k + 1);
    while (count != 0) {
        const std::size_t n = std::min(count, kChunk);
        std::uint32_t q = 0;
        for (std::size_t i = 0; i < n; ++i) q += zigzag(x[i]) >> k;
        bits += q;
        x += n;
        count -= n;
    }
    return (bits + 7) / 8;
}

[[gnu::always_inline]] inline std::size_t encode_row_body(const std::int32_t* x, std::size_t count, unsigned k,
                                                          std::uint8_t* dst) {
    BitWriter w(dst);
    const std::uint32_t mask = (std::uint32_t{1} << k) - 1;
    // Quotients up to this limit go out with their 1 bit and remainder in a
    // single put.
    const std::uint32_t one_put = BitWriter::kMaxPutBits - 1 - k;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t z = zigzag(x[i]);
        const std::uint32_t q = z >> k;
        const std::uint64_t tail = (static_cast<std::uint64_t>(z & mask) << 1) | 1;  // the 1 bit, then r
        if (q <= one_put) [[likely]] {
            w.put(tail << q, q + k + 1);
        } else {
            w.put_zeros(q);
            w.put(tail, k + 1);
        }
    }
    return static_cast<std::size_t>(w.finish() - dst);
}

MORVEX_TARGET_AVX2 RowStats row_stats_avx2(const std::int32_t* x, std::size_t count) {
    return row_stats_body(x, count);
}
MORVEX_TARGET_AVX2 std::uint64_t payload_bytes_avx2(const std::int32_t* x, std::size_t count, unsigned k) {
    return payload_bytes_body(x, count, k);
}
MORVEX_TARGET_AVX2 std::size_t encode_row_avx2(const std::int32_t* x, std::size_t count, unsigned k,
                                               std::uint8_t* dst) {
    return encode_row_body(x, count, k, dst);
}

}  // namespace

RowStats row_stats(const std::int32_t* x, std::size_t count, Isa isa) {
    return isa == Isa::Avx2Bmi2 ? row_stats_avx2(x, count) : row_stats_body(x, count);
}

unsigned rice_parameter(RowStats stats, std::size_t count) {
    unsigned k = 0;
    if (count != 0 && stats.sum >= count) {
        const std::uint64_t m = stats.sum / count;  // at least 1
        k = std::min(static_cast<unsigned>(std::bit_width(m)) - 1, 32u);
    }
    const std::uint64_t max = stats.max;
    while (k <= 31 && (max >> k) > kMaxUnaryBits) ++k;
    return k;
}

std::uint64_t payload_bytes(const std::int32_t* x, std::size_t count, unsigned k, Isa isa) {
    return isa == Isa::Avx2Bmi2 ? payload_bytes_avx2(x, count, k) : payload_bytes_body(x, count, k);
}

std::size_t encode_row(const std::int32_t* x, std::size_t count, unsigned k, std::uint8_t* dst, Isa isa) {
    return isa == Isa::Avx2Bmi2 ? encode_row_avx2(x, count, k, dst) : encode_row_body(x, count, k, dst);
}

}  // namespace morvex::golomb_rice
