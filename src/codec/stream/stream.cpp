#include "codec/stream/stream.hpp"

#include <cstring>
#include <string>

#include "core/failure.hpp"
#include "core/le_bytes.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kMagic[4] = {'M', 'O', 'R', 'V'};
constexpr std::uint8_t kVersion = 1;

std::uint8_t* put_u32(std::uint8_t* p, std::uint64_t v) {
    le::store_u32(p, static_cast<std::uint32_t>(v));  // callers checked that v fits
    return p + 4;
}

std::uint8_t* put_bytes(std::uint8_t* p, std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p + b.size();
}

}  // namespace

std::expected<std::size_t, CodecError> stream_size(const StreamHeader& h, std::uint64_t section_size) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
    if (h.rows > kMax32 || h.cols > kMax32)
        return std::unexpected(CodecError::other(GeneralError::message(
            "array shape (" + std::to_string(h.rows) + ", " + std::to_string(h.cols) +
            ") does not fit the stream's 32-bit shape fields")));
    if (section_size > kMax32)
        return std::unexpected(CodecError::other(GeneralError::message(
            "block section of " + std::to_string(section_size) +
            " bytes does not fit the stream's 32-bit length field")));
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
    return static_cast<std::size_t>(p - out);
}

std::expected<StreamView, CodecError> read_stream(std::span<const std::uint8_t> s) {
    const std::uint64_t n = s.size();
    // Every offset below is a 64-bit sum of at most four 32-bit fields and
    // small constants, so none can wrap.
    auto need_end = [&](std::uint64_t end) {
        if (n < end) fail_range_end(end, n);
    };
    need_end(4);
    if (std::memcmp(s.data(), kMagic, 4) != 0) return std::unexpected(CodecError::format("bad magic"));
    if (n < 5) fail_index(4, n);
    if (s[4] != kVersion) return std::unexpected(CodecError::format("unsupported version"));
    need_end(9);
    const std::uint64_t P = le::load_u32(&s[5]);
    need_end(9 + P);
    const auto record = s.subspan(9, P);
    StreamView v;
    v.params = read_params(record);
    const std::uint64_t k = 9 + P;
    if (n <= k) fail_index(k, n);
    if (s[k] != 1 && s[k] != 2) return std::unexpected(CodecError::format("unknown quantizer kind"));
    v.kind = static_cast<QuantizerKind>(s[k]);
    need_end(k + 5);
    const std::uint64_t Q = le::load_u32(&s[k + 1]);
    need_end(k + 5 + Q);
    v.quantizer_record = s.subspan(k + 5, Q);
    const std::uint64_t r = k + 5 + Q;
    need_end(r + 4);
    need_end(r + 8);
    need_end(r + 12);
    const std::uint64_t L = le::load_u32(&s[r + 8]);
    need_end(r + 12 + L);
    v.rows = le::load_u32(&s[r]);
    v.cols = le::load_u32(&s[r + 4]);
    v.section = s.subspan(r + 12, L);
    return v;
}

}  // namespace morvex
