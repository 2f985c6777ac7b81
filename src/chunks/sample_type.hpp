// Sample types of chunks and the one definition of how each is coded.
// In: the caller's element type. Out: its trailer code, name and size, and
// the widening rule: what the codec codes in its place, and the range a
// decoded value must lie in to narrow back.
//   int8, uint8, int16, uint16, int32  -> int32, exactly (lossless streams)
//   uint32                            -> int32 as it is when every value is at
//                                        most 2^31 - 1, else value - 2^31 (an
//                                        exact map of every uint32 onto int32:
//                                        the row offsets absorb the constant)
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

// The sample-type section's code of a chunk: the type's own (1 to 8), or
// for uint32 samples coded as value - 2^31 the code 9. uint32 chunks whose
// values all fit int32 keep code 6 and are coded as they are, as they were
// before the offset existed, so their streams stay the same.
inline constexpr std::uint8_t kUInt32OffsetCode = 9;
struct RecordedType {
    SampleType type = SampleType::Int32;
    bool uint32_offset = false;  // coded as value - 2^31
};
std::optional<RecordedType> recorded_type_from_code(std::uint8_t code);
std::uint8_t recorded_type_code(RecordedType t);

// Maps uint32 samples to their offset int32 form (value - 2^31) and back:
// both flip the top bit of each 32-bit word, in place.
void flip_uint32_offset(void* samples, std::uint64_t count);

// The range of int32 values that narrow back to an integer sample type
// (uint32 coded without the offset: 0 to 2^31 - 1, the values its widening
// gives).
struct IntRange {
    std::int64_t lo;
    std::int64_t hi;
};
IntRange narrowing_range(SampleType t);  // REQUIRES: !is_float(t)

}  // namespace morvex
