/*
 * Packs a codec's parameters, quantizer record, array shape and block section length into one
 * little-endian byte header, and parses such a stream back into spans over the caller's bytes.
 * Writing takes two steps that must see the same header and section size: stream_size checks the
 * ranges and gives the allocation size, then write_stream_header fills the front and the caller
 * puts the block section behind it. For reading, read_stream and probe_stream walk the same layout
 * with one forward cursor. They differ in how a stream that ends early is reported: the first
 * leaves it to the cursor's own failure, the second returns a format error.
 */
#include "codec/stream/stream.hpp"

#include <cstring>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kMagic[4] = {'M', 'O', 'R', 'V'};
constexpr std::uint8_t kVersion = 1;

std::uint8_t* put_u32(std::uint8_t* p, std::uint64_t v) {
    le::store_u32(p, static_cast<std::uint32_t>(v));  // callers checked that v fits
    return p + 4;
}

std::uint8_t* put_bytes(std::uint8_t* p, std::span<const std::uint8_t> b) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p + b.size();
}

}  // namespace

std::expected<std::size_t, CodecError> stream_size(const StreamHeader& h, std::uint64_t section_size) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
    // The largest value that passes is 4294967295; 4294967296 would be stored as 0 by the
    // narrowing in put_u32.
    if (h.rows > kMax32 || h.cols > kMax32)
        return std::unexpected(CodecError(GeneralError::message(
            "array shape (" + std::to_string(h.rows) + ", " + std::to_string(h.cols) +
            ") does not fit the stream's 32-bit shape fields")));
    if (section_size > kMax32)
        return std::unexpected(CodecError(GeneralError::message(
            "block section of " + std::to_string(section_size) +
            " bytes does not fit the stream's 32-bit length field")));
    // The terms follow the write order, and 12 stands for rows, cols and section length. With a
    // 17-byte parameter record, a 4-byte quantizer record and a 100-byte section the sum is 47 +
    // 100 = 147.
    return 4 + 1 + 4 + h.param_record.size() + 1 + 4 + h.quantizer_record.size() + 12 + section_size;
}

std::size_t write_stream_header(const StreamHeader& h, std::uint64_t section_size, std::uint8_t* out) {
    std::uint8_t* p = put_bytes(out, kMagic);
    *p++ = kVersion;
    p = put_u32(p, h.param_record.size());
    p = put_bytes(p, h.param_record);
    *p++ = static_cast<std::uint8_t>(h.kind);
    p = put_u32(p, h.quantizer_record.size());
    p = put_bytes(p, h.quantizer_record);
    p = put_u32(p, h.rows);
    p = put_u32(p, h.cols);
    p = put_u32(p, section_size);
    // Equals stream_size() less section_size, 47 in the example there. Only the section's length
    // has been written so far, not its bytes.
    return static_cast<std::size_t>(p - out);
}

std::expected<StreamView, CodecError> read_stream(std::span<const std::uint8_t> s) {
    // Field by field: a stream that ends early fails at the first field it
    // cannot hold. Offsets are 64-bit sums of 32-bit fields, so none wraps.
    ByteCursor c(s);
    if (std::memcmp(c.take(4).data(), kMagic, 4) != 0) return std::unexpected(CodecError::format("bad magic"));
    if (c.u8() != kVersion) return std::unexpected(CodecError::format("unsupported version"));
    StreamView v;
    // The inner u32 must run before take starts, so the length prefix is consumed first and the
    // record follows it.
    v.params = read_params(c.take(c.u32()));
    const std::uint8_t kind = c.u8();
    // Checked before the cast, so that v.kind can only hold one of the two named enumerators.
    if (kind != 1 && kind != 2) return std::unexpected(CodecError::format("unknown quantizer kind"));
    v.kind = static_cast<QuantizerKind>(kind);
    v.quantizer_record = c.take(c.u32());
    v.rows = c.u32();
    v.cols = c.u32();
    v.section = c.take(c.u32());
    return v;
}

std::expected<StreamView, CodecError> probe_stream(std::span<const std::uint8_t> s) {
    ByteCursor c(s);
    const auto short_at = [&](std::uint64_t need) {
        return std::unexpected(CodecError::format("stream ends early: " + std::to_string(need) + " bytes needed, " +
                                                  std::to_string(s.size()) + " given"));
    };
    // The end of the stream's next n-byte field, from where the cursor stands.
    const auto need = [&](std::uint64_t n) { return std::uint64_t{c.offset()} + n; };
    const auto magic = c.try_take(4);
    if (!magic) return short_at(4);
    if (std::memcmp(magic->data(), kMagic, 4) != 0) return std::unexpected(CodecError::format("bad magic"));
    const auto version = c.try_u8();
    if (!version) return short_at(need(1));
    if (*version != kVersion) return std::unexpected(CodecError::format("unsupported version"));
    const auto P = c.try_u32();
    if (!P) return short_at(need(4));
    if (*P < kParamRecordSize)
        return std::unexpected(CodecError::format("parameter record of " + std::to_string(*P) + " bytes, at least " +
                                                  std::to_string(kParamRecordSize) + " needed"));
    // The quantizer kind and its record length come with the record: one check for the three.
    if (!c.has(std::uint64_t{*P} + 5)) return short_at(need(std::uint64_t{*P} + 5));
    StreamView v;
    v.params = read_params(*c.try_take(*P));  // at least the 17 bytes it reads
    // This dereference and the one for Q have no test of their own; they rely on the P + 5 check
    // above.
    const std::uint8_t kind = *c.try_u8();
    if (kind != 1 && kind != 2) return std::unexpected(CodecError::format("unknown quantizer kind"));
    v.kind = static_cast<QuantizerKind>(kind);
    const std::uint32_t Q = *c.try_u32();
    if (v.kind == QuantizerKind::Uniform && Q != 4)
        return std::unexpected(CodecError::format("uniform quantizer record of " + std::to_string(Q) + " bytes, not 4"));
    // Covers the quantizer record and the three u32 fields after it, which is why the next four
    // reads are dereferenced directly.
    if (!c.has(std::uint64_t{Q} + 12)) return short_at(need(std::uint64_t{Q} + 12));
    v.quantizer_record = *c.try_take(Q);
    v.rows = *c.try_u32();
    v.cols = *c.try_u32();
    const std::uint32_t L = *c.try_u32();
    const auto section = c.try_take(L);
    if (!section) return short_at(need(L));
    v.section = *section;
    // Bytes behind the section are not looked at, so a stream with a trailer passes here;
    // read_trailer is what judges them.
    return v;
}

}  // namespace morvex
