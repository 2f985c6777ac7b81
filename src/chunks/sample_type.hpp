// Sample types of chunks and the one definition of how each is coded.
// In: the caller's element type. Out: its trailer code, name and size, and
// the widening rule: what the codec codes in its place, and the range a
// decoded value must lie in to narrow back.
//   int8, uint8, int16, uint16, int32  -> int32, exactly (lossless streams)
//   uint32                            -> int32 when every value is at most
//                                        2^31 - 1, refused otherwise
//   float32, float64                  -> float64, then the uniform quantizer
//                                        (lossy streams; a step is required)
// A step given for integer samples is refused: integers are coded losslessly.
// Other element types (int64, uint64, complex, bool, objects) have no code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvex {

enum class SampleType : std::uint8_t { Int8 = 1, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

std::optional<SampleType> sample_type_from_code(std::uint8_t code);
std::string_view sample_type_name(SampleType t);  // "int8", ..., "float64"
std::size_t sample_size(SampleType t);            // bytes per sample
bool is_float(SampleType t);

// The range of int32 values that narrow back to an integer sample type
// (uint32: 0 to 2^31 - 1, the values its widening accepts).
struct IntRange {
    std::int64_t lo;
    std::int64_t hi;
};
IntRange narrowing_range(SampleType t);  // REQUIRES: !is_float(t)

}  // namespace morvex
