/*
 * Converts CodecParams to and from the 17-byte stream record. The writer range-checks the wide
 * integers, then stores each field at a fixed offset; the reader takes the same fields in sequence
 * through a cursor. Nothing in the bytes marks a field, so both orders must change together.
 */
#include "codec/params/record.hpp"

#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/failure.hpp"

namespace morvex {

std::expected<std::array<std::uint8_t, kParamRecordSize>, CodecError> encode_params(const CodecParams& p) {
    // Checked before the casts, which would silently drop high bits: 65537 block rows would be
    // stored as 1.
    if (p.block_rows > 0xFFFF || p.block_cols > 0xFFFF || p.levels > 0xFF || p.row_levels > 0xFF || p.order > 0xFF)
        return std::unexpected(CodecError::integer_conversion());
    std::array<std::uint8_t, kParamRecordSize> r{};
    le::store_u16(&r[0], static_cast<std::uint16_t>(p.block_rows));
    le::store_u16(&r[2], static_cast<std::uint16_t>(p.block_cols));
    r[4] = static_cast<std::uint8_t>(p.levels);
    r[5] = static_cast<std::uint8_t>(p.row_levels);
    r[6] = static_cast<std::uint8_t>(p.order);
    r[7] = p.coef_bits;
    // Narrowing rounds: 1.5 survives exactly, but 0.1 reads back slightly changed.
    le::store_f32(&r[8], static_cast<float>(p.coef_min));
    le::store_f32(&r[12], static_cast<float>(p.coef_max));
    r[16] = p.remove_row_means ? 1 : 0;
    return r;
}

CodecParams read_params(std::span<const std::uint8_t> record) {
    ByteCursor c(record);
    // The cursor, once the field of `width` bytes is known to fit; a record
    // too short for it fails naming the field.
    const auto field = [&](const char* name, std::size_t width) -> ByteCursor& {
        // A 9-byte record fails at coef_min: offset 8 plus width 4 needs bytes up to 12.
        if (!c.has(width))
            fail(std::string("parameter record too short: field ") + name + " needs bytes up to " +
                 std::to_string(c.offset() + width) + ", record length is " + std::to_string(record.size()));
        return c;
    };
    CodecParams p;
    p.block_rows = field("block_rows", 2).u16();
    p.block_cols = field("block_cols", 2).u16();
    p.levels = field("levels", 1).u8();
    p.row_levels = field("row_levels", 1).u8();
    p.order = field("order", 1).u8();
    p.coef_bits = field("coef_bits", 1).u8();
    p.coef_min = field("coef_min", 4).f32();
    p.coef_max = field("coef_max", 4).f32();
    // Any nonzero byte reads as true; the writer emits only 0 or 1.
    p.remove_row_means = field("remove_row_means", 1).u8() != 0;
    return p;
}

}  // namespace morvex
