#include "core/entropy/golomb_rice/row_encoder.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "core/entropy/golomb_rice/rice_code.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/simd/isa.hpp"

namespace morvex::golomb_rice {

namespace {

// Kernel bodies, inlined into the kernels of every instruction-set variant.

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

// Puts the code of one sample: q zero bits, a 1 bit, then r (`tail` holds
// the 1 bit and r above it, k + 1 bits).
[[gnu::always_inline]] inline void put_code(BitWriter& w, std::uint32_t q, std::uint64_t tail, unsigned k) {
    if (q <= BitWriter::kMaxPutBits - 1 - k) [[likely]] {
        w.put(tail << q, q + k + 1);  // one put
    } else {
        w.put_zeros(q);
        w.put(tail, k + 1);
    }
}

// The codes of the samples, each sample read once and its code checked
// against the room left before it is put: false, with the codes before it
// put, when a code does not fit. While the room holds kGroup codes of
// kMaxPutBits bits, a group of kGroup samples needs a check only for a code
// longer than that (rare: only the bits of the room's last bytes and the
// samples far above their row's mean are checked one by one).
[[gnu::always_inline]] inline bool put_samples(BitWriter& w, const std::int32_t* x, std::size_t count, unsigned k) {
    constexpr std::size_t kGroup = 16;
    const std::uint32_t mask = (std::uint32_t{1} << k) - 1;
    const std::uint32_t one_put = BitWriter::kMaxPutBits - 1 - k;
    std::size_t i = 0;
    bool grouped = true;
    while (grouped && count - i >= kGroup && w.room_bits() >= kGroup * BitWriter::kMaxPutBits) {
        for (const std::size_t end = i + kGroup; i < end; ++i) {
            const std::uint32_t z = zigzag(x[i]);
            const std::uint32_t q = z >> k;
            const std::uint64_t tail = (static_cast<std::uint64_t>(z & mask) << 1) | 1;
            // A long code must leave the rest of its group the room it counts on.
            if (q > one_put && std::uint64_t{q} + k + 1 + (kGroup - 1) * BitWriter::kMaxPutBits > w.room_bits()) {
                grouped = false;
                break;
            }
            put_code(w, q, tail, k);
        }
    }
    std::uint64_t room = w.room_bits();
    for (; i < count; ++i) {
        const std::uint32_t z = zigzag(x[i]);
        const std::uint32_t q = z >> k;
        const std::uint64_t len = std::uint64_t{q} + k + 1;
        if (len > room) return false;
        room -= len;
        put_code(w, q, (static_cast<std::uint64_t>(z & mask) << 1) | 1, k);
    }
    return true;
}

[[gnu::always_inline]] inline std::optional<std::size_t> encode_row_body(const std::int32_t* x, std::size_t count,
                                                                         unsigned k, std::uint8_t* dst,
                                                                         std::size_t room) {
    BitWriter w(dst, room);
    if (!put_samples(w, x, count, k)) return std::nullopt;
    return static_cast<std::size_t>(w.finish() - dst);
}

#define MORVEX_SIMD_KERNELS "core/entropy/golomb_rice/row_encoder_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kRowStats = MORVEX_SIMD_DISPATCH(row_stats);
constexpr auto kPayloadBytes = MORVEX_SIMD_DISPATCH(payload_bytes);
constexpr auto kEncodeRow = MORVEX_SIMD_DISPATCH(encode_row);

}  // namespace

RowStats row_stats(const std::int32_t* x, std::size_t count) { return kRowStats.active()(x, count); }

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

std::uint64_t payload_bytes(const std::int32_t* x, std::size_t count, unsigned k) {
    return kPayloadBytes.active()(x, count, k);
}

std::uint64_t payload_bytes_bound(RowStats stats, std::size_t count, unsigned k) {
    const std::uint64_t quotients = stats.sum >> k;
    const std::uint64_t codes = static_cast<std::uint64_t>(count) * (k + 1);  // count < 2^58 on any real row
    if (count > (std::uint64_t{1} << 57) || quotients > UINT64_MAX - codes - 7) return UINT64_MAX;
    return (codes + quotients + 7) / 8;
}

std::optional<std::size_t> encode_row(const std::int32_t* x, std::size_t count, unsigned k, std::uint8_t* dst,
                                      std::size_t room) {
    return kEncodeRow.active()(x, count, k, dst, room);
}

}  // namespace morvex::golomb_rice
