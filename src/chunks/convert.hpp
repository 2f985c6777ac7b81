// The sample conversions of the chunk layer, run on the process-wide pool.
// Encode: the caller's strided N-D samples -> the coded 2-D int32 array of a
// layout (widened, or quantized for float samples), with the missing values
// found on the way and the coded value chosen at their places; or the input
// itself where it already is the coded array. Decode: the coded array -> the
// caller's C-contiguous buffer, narrowed with a range check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chunks/chunk.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/array.hpp"

namespace morvex {

// Narrow integer input in place, widened by the block coders as they copy it.
using NarrowView = std::variant<View2D<const std::int8_t>, View2D<const std::uint8_t>, View2D<const std::int16_t>,
                                View2D<const std::uint16_t>>;

struct CodedSamples {
    std::optional<View2D<const std::int32_t>> int_view;  // int32 input, in place
    std::optional<NarrowView> narrow_view;               // int8 to uint16 input, in place
    std::optional<View2D<const float>> float32_view;     // float32 input, in place (the coder quantizes it)
    std::optional<View2D<const double>> float_view;      // float64 input, in place (the coder quantizes it)
    Array2D<std::int32_t> ints;                          // otherwise the converted integer samples,
    Array2D<double> floats;                              // or float samples (the coder quantizes them)
    std::vector<MissingRun> missing;                     // in the user's C-order index space
    bool uint32_offset = false;                          // uint32 input coded as value - 2^31
};

// Which inputs a caller can code where they are: int32 and float64 (and
// uint32 read as int32) always; with NarrowViews also int8 to uint16 and
// float32 (narrow_view, float32_view), which the version-1 block coders read.
enum class InPlace : std::uint8_t { Wide, NarrowViews };

// REQUIRES: `layout` made for in.dims; `step` set exactly for float samples.
// uint32 input with a value above 2^31 - 1 is coded as value - 2^31
// (uint32_offset). Refuses float samples out of the quantizer's range, and
// (MissingPolicy::Refuse) NaN and infinities.
std::expected<CodedSamples, ChunkError> code_samples(const ChunkInput& in, const Layout& layout,
                                                     std::optional<float> step, MissingPolicy missing,
                                                     InPlace in_place = InPlace::Wide);

// Writes the chunk of `coded` (layout.coded_rows by coded_cols, C order; the
// int32 samples of a lossless stream or the float64 ones of a uniform one)
// into `out` (layout.samples samples of `type`, C order). A value outside
// the type's range (an integer type's, or float32's) is a corrupt stream.
std::expected<void, ChunkError> narrow_samples(const Array2D<std::int32_t>& coded, const Layout& layout,
                                               SampleType type, void* out);
std::expected<void, ChunkError> narrow_samples(const Array2D<double>& coded, const Layout& layout,
                                               SampleType type, void* out);

// Writes every recorded pattern at its place in `out` (C order, `type`).
void restore_missing(const MissingValues& missing, SampleType type, void* out);

// The shortest text that reads back as `x` ("0.1", "1e+300", "nan", "inf").
std::string number_text(double x);

}  // namespace morvex
