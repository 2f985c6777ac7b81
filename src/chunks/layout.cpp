/*
 * Works out how an N-D chunk is laid out as the 2-D array to be coded, and stores that choice in a
 * trailer section. Layout::make is the one place where the derived sizes are computed and checked;
 * choose_layout picks the kind and width it is called with, and read_layout_section passes parsed
 * fields through it, so that a layout from a stream meets the same checks as a fresh one.
 * block_size_for then relies on those checks for its own products and divisions.
 */
#include "chunks/layout.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/writer.hpp"

namespace morvex {
namespace {

ChunkError error(std::string text) { return ChunkError::argument(std::move(text)); }

bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::expected<Layout, ChunkError> Layout::make(LayoutKind kind, std::span<const std::uint64_t> dims,
                                               std::uint64_t width) {
    if (dims.size() > kMaxChunkDims)
        return std::unexpected(error("a chunk has at most " + std::to_string(kMaxChunkDims) + " dimensions, got " +
                                     std::to_string(dims.size())));
    Layout l;
    l.kind = kind;
    l.dims.assign(dims.begin(), dims.end());
    std::uint64_t samples = 1;
    for (std::uint64_t d : dims) {
        // Refusing zero here also keeps the division by plain_cols below from dividing by zero.
        if (d == 0) return std::unexpected(error("Empty data: expected non-empty input"));
        if (!mul_ok(samples, d, samples)) return std::unexpected(error("chunk shape has more than 2^64 samples"));
    }
    l.samples = samples;
    // No dimensions at all gives one sample, coded as 1 x 1. The division is exact, since the last
    // dimension is a factor of the product.
    l.plain_cols = dims.empty() ? 1 : dims.back();
    l.plain_rows = samples / l.plain_cols;
    switch (kind) {
        case LayoutKind::Plain:
            l.sequences = l.plain_rows;
            l.sequence_length = l.plain_cols;
            // Plain ignores the caller's `width`: its rows are coded unfolded.
            width = l.plain_cols;
            break;
        case LayoutKind::Fold:
            l.sequences = l.plain_rows;
            l.sequence_length = l.plain_cols;
            break;
        case LayoutKind::TransposedFold:
            l.sequences = l.plain_cols;
            l.sequence_length = l.plain_rows;
            break;
        default: return std::unexpected(error("unknown layout kind " + std::to_string(static_cast<int>(kind))));
    }
    if (width == 0) width = fold_width(l.sequence_length);
    l.width = width;
    // Rounds up without adding width - 1 first, which could overflow. 100000 samples at width 512
    // fill 195 rows and leave 160, so the panel has 196 rows.
    l.panel_rows = l.sequence_length / width + (l.sequence_length % width != 0);
    l.coded_cols = width;
    // Padding can push the coded array past 64 bits even where the samples fit, hence a second
    // check. `samples` is only scratch here; l.samples is already set.
    if (!mul_ok(l.sequences, l.panel_rows, l.coded_rows) || !mul_ok(l.coded_rows, l.coded_cols, samples))
        return std::unexpected(error("folded chunk has more than 2^64 samples"));
    return l;
}

// For n = 10000 bit_width is 14, so e = 8 and the width is 256. For n = 65 e is 4, and the clamp
// lifts 16 to 64.
std::uint64_t fold_width(std::uint64_t n) {
    if (n <= 64) return n;
    const auto e = static_cast<unsigned>((std::bit_width(n) + 2) / 2);  // ceil((bit_width + 1) / 2)
    return std::clamp<std::uint64_t>(std::uint64_t{1} << std::min(e, 63u), 64, 2048);
}

std::expected<Layout, ChunkError> choose_layout(std::span<const std::uint64_t> dims, LayoutChoice choice) {
    switch (choice) {
        case LayoutChoice::Plain: return Layout::make(LayoutKind::Plain, dims);
        case LayoutChoice::Fold: return Layout::make(LayoutKind::Fold, dims);
        case LayoutChoice::TransposedFold: return Layout::make(LayoutKind::TransposedFold, dims);
        case LayoutChoice::Auto: break;
    }
    auto plain = Layout::make(LayoutKind::Plain, dims);
    if (!plain) return plain;
    const std::uint64_t P = plain->plain_rows, L = plain->plain_cols;
    // Halving P rather than doubling L gives the same test without overflow; C / 256 >= R below
    // does likewise for C >= 256 R.
    const bool transposed = P / 2 >= L && L <= kTransposeMaxCols;  // P >= 2 L, few columns
    const std::uint64_t R = transposed ? L : P, C = transposed ? P : L;
    // A 3 x 100000 chunk folds: R = 3, and width 512 gives 3 panels of 196 rows, 588 x 512 coded.
    // With R = 10 it would take C of at least 2560.
    if (C >= kFoldMinLength && (R <= 4 || (R <= 16 && C / 256 >= R)))
        return Layout::make(transposed ? LayoutKind::TransposedFold : LayoutKind::Fold, dims);
    if (transposed) return Layout::make(LayoutKind::TransposedFold, dims, P);
    return plain;
}

std::pair<std::uint64_t, std::uint64_t> block_size_for(const Layout& layout, std::uint64_t br, std::uint64_t bc,
                                                       std::uint64_t order) {
    if (layout.kind == LayoutKind::Plain || layout.panel_rows <= 1) return {br, bc};
    std::uint64_t area;
    if (__builtin_mul_overflow(br, bc, &area)) area = std::numeric_limits<std::uint64_t>::max();
    // The caller's block area is kept, but spread over the full width: 128 x 128 at width 512
    // becomes 32 rows. The inner maximum keeps at least one row where the width exceeds the area.
    std::uint64_t rows = std::min<std::uint64_t>({layout.coded_rows, std::max<std::uint64_t>(1, area / layout.width), 65535});
    // A long folded chunk in one block would leave every thread but one idle: cut it into blocks of
    // at least kFoldBlockSamples (order + 1) / 2 samples where it holds two of them or more.
    const std::uint64_t least = kFoldBlockSamples / 2 * (std::min<std::uint64_t>(order, 255) + 1);
    const std::uint64_t parts = layout.coded_rows * layout.width / least;
    // Only a chunk that would be one block is cut. At order 1 `least` is 262144, so 352 x 2048
    // coded samples hold 2 parts and get blocks of 176 rows.
    if (rows == layout.coded_rows && parts >= 2) rows = (layout.coded_rows + parts - 1) / parts;
    return {rows, layout.width};
}

// The field order must match read_layout_section. Width is left out for Plain, where make()
// derives it from the dimensions.
std::vector<std::uint8_t> layout_section(const Layout& layout) {
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(layout.kind));
    w.u8(static_cast<std::uint8_t>(layout.dims.size()));
    for (std::uint64_t d : layout.dims) w.u64(d);
    if (layout.kind != LayoutKind::Plain) w.u64(layout.width);
    return out;
}

std::expected<Layout, ChunkError> read_layout_section(std::span<const std::uint8_t> payload) {
    auto corrupt = [](const std::string& why) { return std::unexpected(ChunkError::corrupt("corrupt layout section: " + why)); };
    ByteCursor r(payload);
    const auto kind_byte = r.try_u8();
    const auto ndim_byte = kind_byte ? r.try_u8() : std::nullopt;
    if (!ndim_byte) return corrupt("too short");
    const std::uint8_t kind = *kind_byte, ndim = *ndim_byte;
    if (kind > 2) return corrupt("unknown layout kind " + std::to_string(kind));
    if (ndim > kMaxChunkDims) return corrupt(std::to_string(ndim) + " dimensions");
    std::vector<std::uint64_t> dims(ndim);
    for (auto& d : dims) {
        const auto v = r.try_u64();
        if (!v) return corrupt("too short for its dimensions");
        d = *v;
    }
    std::uint64_t width = 0;
    if (kind != 0) {
        const auto v = r.try_u64();
        // Zero must be refused here, because make() would take it as a request to pick a width and
        // so accept a damaged section.
        if (!v || *v == 0) return corrupt("no fold width");
        width = *v;
    }
    if (r.remaining() != 0) return corrupt("bytes after its fields");
    // make() reports Argument errors; here the shape came from the stream, so its text is wrapped
    // in a Corrupt one.
    auto l = Layout::make(static_cast<LayoutKind>(kind), dims, width);
    if (!l) return corrupt(l.error().display());
    return l;
}

}  // namespace morvex
