#include "core/entropy/golomb_rice/row_encoder.hpp"

#include <algorithm>
#include <bit>

#if MORVEX_HAVE_AVX2_VARIANT
#include <immintrin.h>
#endif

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

// The code of each sample: q zero bits, a 1 bit, then the k low bits of z.
[[gnu::always_inline]] inline void put_samples(BitWriter& w, const std::int32_t* x, std::size_t count, unsigned k) {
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
}

[[gnu::always_inline]] inline std::size_t encode_row_body(const std::int32_t* x, std::size_t count, unsigned k,
                                                          std::uint8_t* dst) {
    BitWriter w(dst);
    put_samples(w, x, count, k);
    return static_cast<std::size_t>(w.finish() - dst);
}

#if MORVEX_HAVE_AVX2_VARIANT

// Whole codes prepared by put_codes_avx2, G to a store.
template <int G>
[[gnu::always_inline]] inline void put_codes(BitWriter& w, const std::uint64_t* code, const std::uint64_t* len,
                                             std::size_t count) {
    std::size_t j = 0;
    for (; j + G <= count; j += G) {
        for (int g = 0; g < G; ++g) w.put_deferred(code[j + g], static_cast<unsigned>(len[j + g]));
        w.flush();
    }
    for (; j < count; ++j) w.put(code[j], static_cast<unsigned>(len[j]));
}

// The codes of a row chunk by chunk: first every code's value (2r + 1) << q
// and length q + k + 1 in 64-bit vector lanes, then one scalar pass that only
// ors them into the writer, as many per store as the chunk's longest code
// allows. A chunk with a code longer than kMaxPutBits takes put_samples.
MORVEX_TARGET_AVX2 std::size_t encode_row_avx2(const std::int32_t* x, std::size_t count, unsigned k,
                                               std::uint8_t* dst) {
    constexpr std::size_t kChunk = 256;
    alignas(32) std::uint64_t code[kChunk];
    alignas(32) std::uint64_t len[kChunk];
    const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
    const __m128i shift_k = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m256i vmask = _mm256_set1_epi64x(static_cast<long long>(mask));
    const __m256i vone = _mm256_set1_epi64x(1);
    const __m256i vk1 = _mm256_set1_epi64x(k + 1);
    BitWriter w(dst);
    for (std::size_t base = 0; base < count; base += kChunk) {
        const std::int32_t* xs = x + base;
        const std::size_t n = std::min(kChunk, count - base);
        __m128i qmax4 = _mm_setzero_si128();
        std::size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            const __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xs + j));
            const __m128i z4 = _mm_xor_si128(_mm_slli_epi32(x4, 1), _mm_srai_epi32(x4, 31));
            qmax4 = _mm_max_epu32(qmax4, _mm_srl_epi32(z4, shift_k));
            const __m256i z = _mm256_cvtepu32_epi64(z4);
            const __m256i q = _mm256_srl_epi64(z, shift_k);
            const __m256i tail = _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(z, vmask), 1), vone);
            _mm256_store_si256(reinterpret_cast<__m256i*>(code + j), _mm256_sllv_epi64(tail, q));
            _mm256_store_si256(reinterpret_cast<__m256i*>(len + j), _mm256_add_epi64(q, vk1));
        }
        qmax4 = _mm_max_epu32(qmax4, _mm_shuffle_epi32(qmax4, 0x4E));
        qmax4 = _mm_max_epu32(qmax4, _mm_shuffle_epi32(qmax4, 0xB1));
        std::uint32_t qmax = static_cast<std::uint32_t>(_mm_cvtsi128_si32(qmax4));
        for (; j < n; ++j) {
            const std::uint32_t z = zigzag(xs[j]);
            const std::uint32_t q = z >> k;
            qmax = std::max(qmax, q);
            code[j] = q < 64 ? ((std::uint64_t{z & static_cast<std::uint32_t>(mask)} << 1) | 1) << q : 0;
            len[j] = std::uint64_t{q} + k + 1;
        }
        const std::uint64_t longest = std::uint64_t{qmax} + k + 1;
        switch (longest > BitWriter::kMaxPutBits ? 0 : BitWriter::kMaxPutBits / longest) {
            case 0: put_samples(w, xs, n, k); break;
            case 1: put_codes<1>(w, code, len, n); break;
            case 2: put_codes<2>(w, code, len, n); break;
            case 3: put_codes<3>(w, code, len, n); break;
            default: put_codes<4>(w, code, len, n); break;
        }
    }
    return static_cast<std::size_t>(w.finish() - dst);
}

#else

std::size_t encode_row_avx2(const std::int32_t* x, std::size_t count, unsigned k, std::uint8_t* dst) {
    return encode_row_body(x, count, k, dst);
}

#endif

MORVEX_TARGET_AVX2 RowStats row_stats_avx2(const std::int32_t* x, std::size_t count) {
    return row_stats_body(x, count);
}
MORVEX_TARGET_AVX2 std::uint64_t payload_bytes_avx2(const std::int32_t* x, std::size_t count, unsigned k) {
    return payload_bytes_body(x, count, k);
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

std::uint64_t payload_bytes_bound(RowStats stats, std::size_t count, unsigned k) {
    const std::uint64_t quotients = stats.sum >> k;
    const std::uint64_t codes = static_cast<std::uint64_t>(count) * (k + 1);  // count < 2^58 on any real row
    if (count > (std::uint64_t{1} << 57) || quotients > UINT64_MAX - codes - 7) return UINT64_MAX;
    return (codes + quotients + 7) / 8;
}

std::size_t encode_row(const std::int32_t* x, std::size_t count, unsigned k, std::uint8_t* dst, Isa isa) {
    return isa == Isa::Avx2Bmi2 ? encode_row_avx2(x, count, k, dst) : encode_row_body(x, count, k, dst);
}

}  // namespace morvex::golomb_rice
