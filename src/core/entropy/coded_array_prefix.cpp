/*
 * Checks the requested sample count against the declared shape, then walks the row records with a
 * byte position and a running sample count, handing each payload to golomb_rice::decode_row until
 * the output is full. Records past that point are neither read nor checked.
 */
#include <algorithm>
#include <string>

#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/failure.hpp"

namespace morvex {

void decode_coded_array_prefix(std::span<const std::uint8_t> bytes, std::span<std::int32_t> out) {
    const std::uint8_t* p = bytes.data();
    const std::size_t len = bytes.size();
    if (len < 8) fail_range_end(8, len);
    const auto field = [p](std::size_t at) {
        return static_cast<std::int32_t>(std::uint32_t{p[at]} | std::uint32_t{p[at + 1]} << 8 |
                                         std::uint32_t{p[at + 2]} << 16 | std::uint32_t{p[at + 3]} << 24);
    };
    const std::int64_t rows = field(0), cols = field(4);
    // The signs are tested before the casts, so each factor is below 2^31 and the product cannot
    // wrap in 64 bits.
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) < out.size())
        fail("decode_coded_array_prefix: " + std::to_string(out.size()) + " samples asked of a " +
             std::to_string(rows) + " x " + std::to_string(cols) + " coded array");
    std::size_t pos = 8, done = 0;
    // A sample's bits depend only on those before it in its row, so decoding
    // the first `take` samples of a row gives exactly those samples.
    for (std::int64_t i = 0; i < rows && done < out.size(); ++i) {
        // pos advances only by a record found to fit, so it never exceeds len and len - pos cannot
        // wrap.
        if (len - pos < 4) fail_range_end(pos + 4, len);
        const std::size_t n = std::size_t{p[pos + 1]} | std::size_t{p[pos + 2]} << 8 | std::size_t{p[pos + 3]} << 16;
        if (len - pos - 4 < n) fail_range_end(pos + 4 + n, len);
        // With cols = 4 and 6 samples asked for, the first row gives 4 and the second 2.
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(cols), out.size() - done);
        golomb_rice::decode_row({p + pos + 4, n, p[pos]}, out.data() + done, take);
        done += take;
        pos += 4 + n;
    }
}

}  // namespace morvex
