#include "core/entropy/golomb_rice/row_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/entropy/golomb_rice/bit_reader.hpp"
#include "core/entropy/golomb_rice/rice_code.hpp"

namespace morvex::golomb_rice {

namespace {

// A sample whose code does not fit the refilled window: a long unary run, or
// the end of the payload.
[[gnu::noinline]] std::int32_t decode_sample_slow(BitReader& br, unsigned k) {
    const std::uint64_t q = br.read_unary();
    const std::uint64_t r = br.read_bits(k);
    return unzigzag(static_cast<std::uint32_t>((q << k) | r));
}

}  // namespace

void decode_row(const std::uint8_t* payload, std::size_t len, unsigned k, std::int32_t* dst, std::size_t count) {
    k = std::min(k, kMaxDecodeK);
    const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
    BitReader br(payload, payload + len);
    for (std::size_t i = 0; i < count; ++i) {
        br.refill();
        const std::uint64_t w = br.window();
        if (w != 0) [[likely]] {
            // A 1 bit anywhere in the window is a real payload bit.
            const unsigned t = static_cast<unsigned>(std::countr_zero(w));
            const unsigned bits = t + 1 + k;
            if (bits <= br.avail()) [[likely]] {
                const std::uint64_t r = (w >> (t + 1)) & mask;
                br.consume(bits);
                dst[i] = unzigzag(static_cast<std::uint32_t>((std::uint64_t{t} << k) | r));
                continue;
            }
        }
        if (br.exhausted()) {
            // Nothing left: the rest of the row is zeros.
            std::fill(dst + i, dst + count, 0);
            return;
        }
        dst[i] = decode_sample_slow(br, k);
    }
}

}  // namespace morvex::golomb_rice
