/*
 * Translates sample types to and from their trailer codes, and gives the name, byte size and
 * narrowing range of a type. Codes 1 to 8 are the enum values themselves, while 9 says uint32 and
 * also that the samples were shifted by 2^31. RecordedType carries that shift as a flag, so the
 * type stays UInt32.
 */
#include "chunks/sample_type.hpp"

#include <cstring>
#include <limits>

namespace morvex {

std::optional<SampleType> sample_type_from_code(std::uint8_t code) {
    if (code < 1 || code > 8) return std::nullopt;
    return static_cast<SampleType>(code);
}

std::optional<RecordedType> recorded_type_from_code(std::uint8_t code) {
    // Tested first, because 9 lies outside the enum's 1 to 8 and sample_type_from_code would
    // refuse it.
    if (code == kUInt32OffsetCode) return RecordedType{SampleType::UInt32, true};
    const auto type = sample_type_from_code(code);
    if (!type) return std::nullopt;
    return RecordedType{*type, false};
}

std::uint8_t recorded_type_code(RecordedType t) {
    // The flag wins over the type, so it may be set only for uint32 samples.
    return t.uint32_offset ? kUInt32OffsetCode : static_cast<std::uint8_t>(t.type);
}

void flip_uint32_offset(void* samples, std::uint64_t count) {
    // Unaligned buffers are fine; the loop over words loaded by memcpy vectorises.
    auto* p = static_cast<std::uint8_t*>(samples);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        // Read as int32, the flipped word is the value minus 2^31: 0 becomes -2^31, 2^31 becomes
        // 0, and 2^32 - 1 becomes 2^31 - 1. A second flip undoes the first.
        w ^= 0x80000000u;
        std::memcpy(p + 4 * i, &w, 4);
    }
}

std::string_view sample_type_name(SampleType t) {
    switch (t) {
        case SampleType::Int8: return "int8";
        case SampleType::UInt8: return "uint8";
        case SampleType::Int16: return "int16";
        case SampleType::UInt16: return "uint16";
        case SampleType::Int32: return "int32";
        case SampleType::UInt32: return "uint32";
        case SampleType::Float32: return "float32";
        case SampleType::Float64: return "float64";
    }
    return "?";
}

std::size_t sample_size(SampleType t) {
    switch (t) {
        case SampleType::Int8:
        case SampleType::UInt8: return 1;
        case SampleType::Int16:
        case SampleType::UInt16: return 2;
        case SampleType::Int32:
        case SampleType::UInt32:
        case SampleType::Float32: return 4;
        case SampleType::Float64: return 8;
    }
    return 0;
}

bool is_float(SampleType t) { return t == SampleType::Float32 || t == SampleType::Float64; }

IntRange narrowing_range(SampleType t) {
    switch (t) {
        case SampleType::Int8: return {-128, 127};
        case SampleType::UInt8: return {0, 255};
        case SampleType::Int16: return {-32768, 32767};
        case SampleType::UInt16: return {0, 65535};
        case SampleType::UInt32: return {0, std::numeric_limits<std::int32_t>::max()};
        default: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    }
}

}  // namespace morvex
