#include "codec/params/record.hpp"

#include <bit>
#include <string>

#include "core/failure.hpp"
#include "core/le_bytes.hpp"

namespace morvex {
namespace {

// Reads little-endian fields from the front of the record.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> r) : r_(r) {}

    std::uint64_t uint(const char* field, std::size_t width) {
        const std::uint8_t* p = take(field, width);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        return v;
    }
    double f32(const char* field) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(uint(field, 4)));
    }

private:
    const std::uint8_t* take(const char* field, std::size_t width) {
        if (r_.size() - pos_ < width) {
            fail(std::string("parameter record too short: field ") + field + " needs bytes up to " +
                 std::to_string(pos_ + width) + ", record length is " + std::to_string(r_.size()));
        }
        const std::uint8_t* p = r_.data() + pos_;
        pos_ += width;
        return p;
    }
    std::span<const std::uint8_t> r_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::array<std::uint8_t, kParamRecordSize>, CodecError> encode_params(const CodecParams& p) {
    if (p.block_rows > 0xFFFF || p.block_cols > 0xFFFF || p.levels > 0xFF || p.row_levels > 0xFF || p.order > 0xFF)
        return std::unexpected(CodecError::integer_conversion());
    std::array<std::uint8_t, kParamRecordSize> r{};
    le::store_u16(&r[0], static_cast<std::uint16_t>(p.block_rows));
    le::store_u16(&r[2], static_cast<std::uint16_t>(p.block_cols));
    r[4] = static_cast<std::uint8_t>(p.levels);
    r[5] = static_cast<std::uint8_t>(p.row_levels);
    r[6] = static_cast<std::uint8_t>(p.order);
    r[7] = p.coef_bits;
    le::store_f32(&r[8], static_cast<float>(p.coef_min));
    le::store_f32(&r[12], static_cast<float>(p.coef_max));
    r[16] = p.remove_row_means ? 1 : 0;
    return r;
}

CodecParams read_params(std::span<const std::uint8_t> record) {
    FieldReader f(record);
    CodecParams p;
    p.block_rows = f.uint("block_rows", 2);
    p.block_cols = f.uint("block_cols", 2);
    p.levels = f.uint("levels", 1);
    p.row_levels = f.uint("row_levels", 1);
    p.order = f.uint("order", 1);
    p.coef_bits = static_cast<std::uint8_t>(f.uint("coef_bits", 1));
    p.coef_min = f.f32("coef_min");
    p.coef_max = f.f32("coef_max");
    p.remove_row_means = f.uint("remove_row_means", 1) != 0;
    return p;
}

}  // namespace morvex
