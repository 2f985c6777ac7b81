#include "core/entropy/golomb_rice/row_decoder.hpp"

#include <algorithm>
#include <bit>

#include "core/entropy/golomb_rice/bit_reader.hpp"
#include "core/entropy/golomb_rice/rice_code.hpp"
#include "core/simd/isa.hpp"

namespace morvex::golomb_rice {

namespace {

// The rows are first decoded to zigzag values, then turned into samples in
// one vectorised pass.
[[gnu::always_inline]] inline void unzigzag_in_place(std::int32_t* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = unzigzag(static_cast<std::uint32_t>(x[i]));
}

// `kHasTzcnt`: the variant counts trailing zeros with TZCNT, which gives 64
// for a zero window, so the fit check alone sends that case to the slow path.
template <bool kHasTzcnt>
struct RowState {
    BitReader br;
    unsigned k;
    std::uint64_t mask;

    explicit RowState(RowPayload row)
        : br(row.bytes, row.bytes + row.len),
          k(std::min(row.k, kMaxDecodeK)),
          mask((std::uint64_t{1} << k) - 1) {}

    // Decodes z from the window when the whole code is in it.
    [[gnu::always_inline]] bool try_fast(std::uint32_t& z) {
        const std::uint64_t w = br.window();
        if (!kHasTzcnt && w == 0) [[unlikely]] return false;
        // A 1 bit anywhere in the window is a real payload bit.
        const std::uint64_t t = static_cast<std::uint64_t>(std::countr_zero(w));
        const std::uint64_t bits = t + 1 + k;
        if (bits > br.avail()) [[unlikely]] return false;
        z = static_cast<std::uint32_t>((t << k) | ((w >> (t + 1)) & mask));
        br.consume(static_cast<unsigned>(bits));
        return true;
    }

    // A sample whose code does not fit the refilled window: a long unary run,
    // or the end of the payload. Inlined on a cold path, so the reader's
    // state never has to leave registers in the hot loop.
    [[gnu::always_inline]] std::uint32_t slow() {
        const std::uint64_t q = br.read_unary();
        const std::uint64_t r = br.read_bits(k);
        return static_cast<std::uint32_t>((q << k) | r);
    }

    [[gnu::always_inline]] std::uint32_t next() {
        br.refill();
        std::uint32_t z;
        if (try_fast(z)) [[likely]] return z;
        return slow();
    }

    // G samples from one refill: a refill leaves at least 56 bits, which hold
    // G short codes. A code that does not fit ends the group; its rest goes
    // one sample at a time.
    template <int G>
    [[gnu::always_inline]] void next_group(std::int32_t* d) {
        br.refill();
        for (int g = 0; g < G; ++g) {
            std::uint32_t z;
            if (!try_fast(z)) [[unlikely]] {
                for (; g < G; ++g) d[g] = static_cast<std::int32_t>(next());
                return;
            }
            d[g] = static_cast<std::int32_t>(z);
        }
    }
};

// Samples per refill for a row of parameter k: typical codes take about
// k + 3 bits, and a refill leaves at least 56.
int group_size(unsigned k) {
    const unsigned g = 56 / (std::min(k, kMaxDecodeK) + 4);
    return g >= 4 ? 4 : g == 0 ? 1 : static_cast<int>(g);
}

template <bool kHasTzcnt, int G>
[[gnu::always_inline]] inline void decode_row_groups(RowPayload row, std::int32_t* dst, std::size_t count) {
    RowState<kHasTzcnt> s(row);
    std::size_t i = 0;
    for (; i + G <= count; i += G) s.template next_group<G>(dst + i);
    for (; i < count; ++i) dst[i] = static_cast<std::int32_t>(s.next());
    unzigzag_in_place(dst, count);
}

template <bool kHasTzcnt, int G>
[[gnu::always_inline]] inline void decode_row_pair_groups(RowPayload a, std::int32_t* dst_a, RowPayload b,
                                                          std::int32_t* dst_b, std::size_t count) {
    RowState<kHasTzcnt> sa(a), sb(b);
    std::size_t i = 0;
    for (; i + G <= count; i += G) {
        sa.template next_group<G>(dst_a + i);
        sb.template next_group<G>(dst_b + i);
    }
    for (; i < count; ++i) {
        dst_a[i] = static_cast<std::int32_t>(sa.next());
        dst_b[i] = static_cast<std::int32_t>(sb.next());
    }
    unzigzag_in_place(dst_a, count);
    unzigzag_in_place(dst_b, count);
}

// Kernel bodies, inlined into the kernels of every instruction-set variant.

template <bool kHasTzcnt>
[[gnu::always_inline]] inline void decode_row_body(RowPayload row, std::int32_t* dst, std::size_t count) {
    switch (group_size(row.k)) {
        case 4: return decode_row_groups<kHasTzcnt, 4>(row, dst, count);
        case 3: return decode_row_groups<kHasTzcnt, 3>(row, dst, count);
        case 2: return decode_row_groups<kHasTzcnt, 2>(row, dst, count);
        default: return decode_row_groups<kHasTzcnt, 1>(row, dst, count);
    }
}

// The two rows share the group size of the longer codes.
template <bool kHasTzcnt>
[[gnu::always_inline]] inline void decode_row_pair_body(RowPayload a, std::int32_t* dst_a, RowPayload b,
                                                        std::int32_t* dst_b, std::size_t count) {
    switch (group_size(std::max(a.k, b.k))) {
        case 4: return decode_row_pair_groups<kHasTzcnt, 4>(a, dst_a, b, dst_b, count);
        case 3: return decode_row_pair_groups<kHasTzcnt, 3>(a, dst_a, b, dst_b, count);
        case 2: return decode_row_pair_groups<kHasTzcnt, 2>(a, dst_a, b, dst_b, count);
        default: return decode_row_pair_groups<kHasTzcnt, 1>(a, dst_a, b, dst_b, count);
    }
}

// A row whose payload holds fewer bits than it has samples must run out of
// bits, since every code takes at least one; the encoder never writes one.
// Past the end every sample is 0 (an empty unary run, a zero remainder), so
// such a row is decoded sample by sample only while bits are left and then
// filled with zeros: a record that declares many samples and carries few
// bits costs a fill, not a decode per sample. Kept apart from the kernels so
// their loops stay as they are.
bool runs_out(RowPayload row, std::size_t count) { return row.len < count / 8; }

[[gnu::noinline]] void decode_short_row(RowPayload row, std::int32_t* dst, std::size_t count) {
    BitReader br(row.bytes, row.bytes + row.len);
    const unsigned k = std::min(row.k, kMaxDecodeK);
    std::size_t i = 0;
    for (; i < count; ++i) {
        br.refill();
        if (br.exhausted()) break;
        const std::uint64_t q = br.read_unary();
        const std::uint64_t r = br.read_bits(k);
        dst[i] = unzigzag(static_cast<std::uint32_t>((q << k) | r));
    }
    std::fill(dst + i, dst + count, 0);
}

#define MORVEX_SIMD_KERNELS "core/entropy/golomb_rice/row_decoder_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kDecodeRow = MORVEX_SIMD_DISPATCH(decode_groups);
constexpr auto kDecodeRowPair = MORVEX_SIMD_DISPATCH(decode_pair_groups);

}  // namespace

void decode_row(RowPayload row, std::int32_t* dst, std::size_t count) {
    if (runs_out(row, count)) [[unlikely]] {
        decode_short_row(row, dst, count);
    } else {
        kDecodeRow.active()(row, dst, count);
    }
}

void decode_row_pair(RowPayload a, std::int32_t* dst_a, RowPayload b, std::int32_t* dst_b, std::size_t count) {
    if (runs_out(a, count) || runs_out(b, count)) [[unlikely]] {
        decode_row(a, dst_a, count);
        decode_row(b, dst_b, count);
    } else {
        kDecodeRowPair.active()(a, dst_a, b, dst_b, count);
    }
}

}  // namespace morvex::golomb_rice
