// One block of int32 samples <-> one block payload.
//   0 u32 S | 4 u32 M | 8 u32 R | 12 u32 C | residual section (S bytes)
//   | row-offset section (M) | row_coefs (R = h*(order+1)) | col_coefs (C = w*(order+1))
// The residual section holds 4 parts (top-left, top-right, bottom-left,
// bottom-right, split at h/2 and w/2) when levels and row_levels are both
// non-zero, else 1 part; each part is a u32 length and a coded array.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "codec/error.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/params/codec_params.hpp"
#include "codec/pool/stop.hpp"
#include "core/array.hpp"

namespace morvex {

// Encodes the h by w block (any strides, h, w >= 1) and appends its payload to
// `out`. On failure `out` is restored to its previous size. With a `stop`,
// the block tests it between its stages and between the slices of its fits
// (block_common.hpp) and fails with GeneralError::interrupted() once it is
// requested.
// REQUIRES: coef_min <= coef_max, neither NaN; levels, row_levels, order <= 255.
std::expected<void, GeneralError> encode_block_append(View2D<const std::int32_t> block, const CodecParams& params,
                                                      std::vector<std::uint8_t>& out,
                                                      const CallStop* stop = nullptr);

// The same for float64 samples, quantized row by row into the working array
// as they are copied: the payload of the block quantizer.quantize(block).
std::expected<void, GeneralError> encode_block_append(View2D<const double> block, const UniformQuantizer& quantizer,
                                                      const CodecParams& params, std::vector<std::uint8_t>& out,
                                                      const CallStop* stop = nullptr);

// The narrow integer types a block is coded from and decoded into directly:
// widened as each row is copied into the working array, narrowed as each
// finished row is written out, so no int32 copy of the whole array exists.
template <class T>
concept NarrowSample = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
                       std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>;

// The payload of the block widened to int32, as encode_block_append of it.
template <NarrowSample T>
std::expected<void, GeneralError> encode_block_append(View2D<const T> block, const CodecParams& params,
                                                      std::vector<std::uint8_t>& out, const CallStop* stop = nullptr);

// The same for float32 samples: the payload of the block quantizer.quantize
// of the samples as float64 (which holds every float32 value exactly).
std::expected<void, GeneralError> encode_block_append(View2D<const float> block, const UniformQuantizer& quantizer,
                                                      const CodecParams& params, std::vector<std::uint8_t>& out,
                                                      const CallStop* stop = nullptr);

// The largest payload encode_block_append writes for an h by w block: the
// header, each residual part and the row offsets at the coded-array bound of
// their shapes, and the coefficient bytes.
// REQUIRES: h, w <= 65535 and order <= 255 (what the parameter record holds).
std::uint64_t block_payload_bound(std::uint64_t h, std::uint64_t w, const CodecParams& params);

// The payload as a buffer of its own.
std::expected<std::vector<std::uint8_t>, GeneralError> encode_block(View2D<const std::int32_t> block,
                                                                    const CodecParams& params);

// Decodes one payload into `out`, the block's h by w rectangle (unit column
// stride, any row stride). Every check runs before `out` is written; a
// failure leaves `out` partly written, so the caller must drop the whole
// output array on error. With a `stop`, the block tests it between its
// stages and between the slices of its prediction passes and fails with
// GeneralError::interrupted() once it is requested.
std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& params,
                                                    View2D<std::int32_t> out, const CallStop* stop = nullptr);

// Decodes one payload into a scratch block and writes quantizer.dequantize
// of it into `out` (unit column stride, any row stride). Same checks and
// failure behaviour as the int32 form.
std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& params,
                                                    const UniformQuantizer& quantizer, View2D<double> out,
                                                    const CallStop* stop = nullptr);

// Decodes one payload into `out` (unit column stride, any row stride), each
// row narrowed to T as it is finished. A decoded value outside T's range is a
// corrupt stream ("corrupt stream: decoded value V does not fit uint8").
// Same checks and failure behaviour as the int32 form.
template <NarrowSample T>
std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& params,
                                                    View2D<T> out, const CallStop* stop = nullptr);

// The float64 values of the int32 form's quantizer.dequantize, rounded to
// float32 (unit column stride, any row stride); a finite value beyond
// float32's range is a corrupt stream ("... does not fit float32").
std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& params,
                                                    const UniformQuantizer& quantizer, View2D<float> out,
                                                    const CallStop* stop = nullptr);

// The block as an array of its own, with its index.
struct DecodedBlock {
    std::uint64_t index;
    Array2D<std::int32_t> block;
};
std::expected<DecodedBlock, GeneralError> decode_block(std::uint64_t index, std::span<const std::uint8_t> payload,
                                                       std::size_t h, std::size_t w, const CodecParams& params);

}  // namespace morvex
