/*
 * Encodes a chunk into a version-2 container with its trailer, and reads such containers back. On
 * the way in a layout is chosen, the samples become a 2-D int32 array (float samples through the
 * uniform quantizer), that array is coded, and layout and missing values go to the trailer where
 * needed. On the way out read_container_v2 turns the header into a ChunkInfo, while the
 * decode_coded_v2 overloads parse the header again and give only the coded array, without undoing
 * the layout or restoring missing values.
 */
#include "chunks/format2.hpp"

#include <cstring>
#include <string>

#include "chunks/convert.hpp"
#include "codec/format2/coder.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kLayoutSection = 0x83;
constexpr std::uint8_t kMissingSection = 0x84;

}  // namespace

// Auto differs from choose_layout: it never folds and has no column limit for the transpose. A
// 1000 x 400 chunk is coded as 400 x 1000 here, but stays plain there because 400 exceeds
// kTransposeMaxCols.
std::expected<Layout, ChunkError> choose_layout_v2(std::span<const std::uint64_t> dims, LayoutChoice choice) {
    if (choice != LayoutChoice::Auto) return choose_layout(dims, choice);
    auto plain = Layout::make(LayoutKind::Plain, dims);
    if (!plain || plain->plain_rows < 2 * plain->plain_cols) return plain;
    // Time x channel: each column becomes one coded row.
    return Layout::make(LayoutKind::TransposedFold, dims, plain->plain_rows);
}

std::expected<EncodedChunk, ChunkError> encode_chunk_v2(const ChunkInput& in, const ChunkSettings& s,
                                                        std::optional<float> step) {
    MORVEX_TRY_ASSIGN(const Layout layout_value, choose_layout_v2(in.dims, s.layout));
    const Layout* layout = &layout_value;
    // Only the error counts here, the size is dropped: a coded shape that is refused ends the call
    // before any sample is converted.
    MORVEX_TRY(encoding(stream_size({{}, {}, {}, layout->coded_rows, layout->coded_cols}, 0)));
    (void)configure(CodecParams{}, s.threads);
    // With the default InPlace::Wide the narrow and float32 views stay unused, so the code below
    // looks only at int_view, float_view and the two converted arrays.
    MORVEX_TRY_ASSIGN(CodedSamples coded_value, code_samples(in, *layout, step, s.missing));
    CodedSamples* coded = &coded_value;
    Array2D<std::int32_t> quantized;
    View2D<const std::int32_t> ints;
    if (step) {
        const UniformQuantizer q{*step};
        quantized = q.quantize(coded->float_view ? *coded->float_view : std::as_const(coded->floats).view());
        // The converted doubles are no longer needed once quantized; dropping them keeps them from
        // taking memory during the coding.
        coded->floats = Array2D<double>();
        ints = std::as_const(quantized).view();
    } else {
        ints = coded->int_view ? *coded->int_view : std::as_const(coded->ints).view();
    }
    format2::EncodeSettings settings;
    settings.flags = s.checksum ? format2::kFlagChecksummedTrailer : 0;
    // The offset has to travel in the type code: read_container_v2 gets uint32_offset back from
    // there, and without it the samples would come out 2^31 too low.
    settings.sample_type = recorded_type_code({in.type, coded->uint32_offset});
    std::array<std::uint8_t, 4> step_record{};
    if (step) {
        step_record = UniformQuantizer{*step}.write();
        settings.quantizer_kind = 1;
        settings.quantizer_record = step_record;
    }
    settings.stop = s.stop;
    EncodedChunk chunk;
    MORVEX_TRY_ASSIGN(chunk.format2_, encoding(format2::encode(ints, settings)));
    // The container knows only coded rows and columns. A plain 2 x 3 x 4 chunk is coded as 6 x 4,
    // so its shape must go in the trailer; a plain 2-D chunk already has its own shape there.
    const bool own_2d = layout->kind == LayoutKind::Plain && in.dims.size() == 2;
    if (!own_2d) chunk.trailer_.add(kLayoutSection, layout_section(*layout));
    if (!coded->missing.empty())
        chunk.trailer_.add(kMissingSection, MissingValues::from_runs(coded->missing).section(in.type));
    chunk.checksum_ = s.checksum;
    return chunk;
}

std::expected<std::uint8_t, ChunkError> read_container_v2(std::span<const std::uint8_t> stream, ChunkInfo& info) {
    auto h = decoding(format2::read_header(stream));
    if (!h) return std::unexpected(h.error());
    const auto type = recorded_type_from_code(h->record.sample_type);
    if (!type)
        return std::unexpected(ChunkError::corrupt("corrupt stream: sample type " + std::to_string(h->record.sample_type)));
    info.version = format2::kVersion;
    info.params = CodecParams{};
    info.params.block_rows = h->record.block_rows;
    info.params.block_cols = h->record.block_cols;
    info.params.levels = info.params.row_levels = 0;
    info.params.order = h->record.max_order;
    info.uniform = h->quantizer_kind == 1;
    if (info.uniform) info.step = UniformQuantizer::read(h->quantizer_record).step;
    info.coded_rows = h->rows;
    info.coded_cols = h->cols;
    info.container_size = h->section_end;
    info.section_offset = h->section_offset;
    info.block_count = h->block_count;
    info.type = type->type;
    info.uint32_offset = type->uint32_offset;
    info.type_recorded = true;
    return h->record.flags;
}

// `out` must have room for rows * cols values of the header. The quantizer kind is not looked at,
// so a uniform stream would give its quantized integers, not samples.
std::expected<void, CodecError> decode_coded_v2(std::span<const std::uint8_t> stream, std::int32_t* out,
                                                const StopHooks& stop) {
    auto h = format2::read_header(stream);
    if (!h) return std::unexpected(h.error());
    return format2::decode(stream, *h, View2D<std::int32_t>::contiguous(out, h->rows, h->cols), stop);
}

std::expected<DecodedArray, CodecError> decode_coded_v2(std::span<const std::uint8_t> stream, const StopHooks& stop) {
    auto h = format2::read_header(stream);
    if (!h) return std::unexpected(h.error());
    auto ints = Array2D<std::int32_t>::uninitialized(h->rows, h->cols);
    if (auto d = format2::decode(stream, *h, ints.view(), stop); !d) return std::unexpected(d.error());
    if (h->quantizer_kind != 1) return DecodedArray(std::move(ints));
    // The integers and the doubles exist side by side until the return, so a uniform stream needs
    // 12 bytes per coded sample here.
    auto floats = Array2D<double>::uninitialized(h->rows, h->cols);
    UniformQuantizer::read(h->quantizer_record).dequantize(std::as_const(ints).view(), floats.view());
    return DecodedArray(std::move(floats));
}

}  // namespace morvex
