// How a chunk's N-D shape maps to the 2-D array the codec codes. In: the
// user's shape (C order) and a layout choice. Out: a Layout, its trailer
// section (0x83), and back.
// Every layout first views the chunk as its plain 2-D form (P, L): P = the
// product of the leading dimensions, L = the last one (a 1-D chunk is (1, L),
// a 0-D one (1, 1)). It then codes S sequences of Ls samples each, every
// sequence laid out row-major in a panel of `width` columns and
// ceil(Ls / width) rows, the panels stacked top to bottom:
//   plain (0)           sequences = the P rows, width = L: the coded array is (P, L)
//   fold (1)            sequences = the P rows (Ls = L), folded to `width`
//   transposed fold (2) sequences = the L columns (Ls = P), folded to `width`
// so prediction runs along the long axis of a thin chunk. The last row of a
// panel is padded with the sequence's last sample; decode drops the padding.
// Every sequence is contiguous in the coded array (offset s * panel_rows *
// width), which the missing-value fill relies on.
// Section 0x83: u8 kind | u8 ndim | ndim x u64 dims | (kinds 1, 2) u64 width.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "chunks/error.hpp"

namespace morvex {

enum class LayoutKind : std::uint8_t { Plain = 0, Fold = 1, TransposedFold = 2 };
enum class LayoutChoice : std::uint8_t { Auto, Plain, Fold, TransposedFold };

inline constexpr std::size_t kMaxChunkDims = 64;

struct Layout {
    LayoutKind kind = LayoutKind::Plain;
    std::vector<std::uint64_t> dims;  // the user's shape
    std::uint64_t width = 0;          // coded columns

    // Derived by make(); every product below is checked to fit 64 bits.
    std::uint64_t samples = 0;     // product of dims
    std::uint64_t plain_rows = 1;  // P
    std::uint64_t plain_cols = 1;  // L
    std::uint64_t sequences = 0;   // S
    std::uint64_t sequence_length = 0;  // Ls
    std::uint64_t panel_rows = 0;  // ceil(Ls / width)
    std::uint64_t coded_rows = 0;  // S * panel_rows
    std::uint64_t coded_cols = 0;  // width

    // A layout of `kind` for `dims`; `width` is used by the folded kinds
    // (0 picks fold_width(Ls)). Fails for more than
    // kMaxChunkDims dimensions, an empty shape (a zero dimension), sizes that
    // overflow, or a width of 0.
    static std::expected<Layout, ChunkError> make(LayoutKind kind, std::span<const std::uint64_t> dims,
                                                  std::uint64_t width = 0);
};

// The fold width of a sequence of n samples: n itself up to 64, else the
// power of two nearest (in ratio) to 2 sqrt(n), clamped to [64, 2048]:
// 2^e with e = ceil((bit_width(n) + 1) / 2), in integers so that every
// machine picks the same width.
std::uint64_t fold_width(std::uint64_t n);

// The layout for a shape: Plain and the folded kinds as asked, or with Auto
// the one the shape calls for (a function of the shape alone; measured on
// real traces, channel records and images):
//   view the plain form (P, L) as (R, C) = (P, L), or (L, P) when P >= 2 L
//   and L <= kTransposeMaxCols (transposed: the long axis becomes the rows'
//   axis; the coder pays side information per row, which a few columns
//   cannot carry, while an image of more columns gains a percent or two from
//   it and would pay a transpose in time);
//   C > 64 and (R <= 4, or R <= 16 and C >= 256 R)  -> fold each of the R
//       sequences to fold_width(C) (Fold, or TransposedFold when transposed)
//   otherwise -> Plain, or when transposed TransposedFold of width P (each
//       column one coded row: the transpose)
inline constexpr std::uint64_t kFoldMinLength = 65;
// Measured on the real set's images cut into strips of L columns (all rows),
// coded plain and transposed at the defaults: L <= 96 gains 3.9 % or more
// (median 12 %), L = 128 from 1.1 % (median 7.5 %), L >= 192 loses on some.
// Time x channel records (2 to 21 channels) gain 1.4x to 3.9x.
inline constexpr std::uint64_t kTransposeMaxCols = 96;
std::expected<Layout, ChunkError> choose_layout(std::span<const std::uint64_t> dims, LayoutChoice choice);

// The block size the coder uses for a layout, from the caller's (br, bc):
// a folded layout (panels of more than one row) codes blocks of whole coded
// rows, (min(coded_rows, max(1, br * bc / width), 65535), width), so no
// sliver block per row band; where that is one block and the coded array
// holds n >= 2 times kFoldBlockSamples (order + 1) / 2 samples,
// ceil(coded_rows / n) rows, so that threads share a long trace. Other
// layouts keep (br, bc).
// Each block pays (order + 1) prediction coefficients for each of its fold
// width's columns, hence the order in the least size: at order 1 on the real
// set's long traces 2 blocks instead of one cost 0.6 % of the stream (720001
// samples), 3 blocks 0.9 % (936001), for 1.6x to 2.2x the one-thread speed on
// 8 threads; at order 4 the 936001 samples in 3 blocks cost 2.3 %, so they
// stay one.
inline constexpr std::uint64_t kFoldBlockSamples = std::uint64_t{1} << 18;
std::pair<std::uint64_t, std::uint64_t> block_size_for(const Layout& layout, std::uint64_t br, std::uint64_t bc,
                                                       std::uint64_t order);

std::expected<Layout, ChunkError> choose_layout(std::span<const std::uint64_t> dims, LayoutChoice choice);

std::vector<std::uint8_t> layout_section(const Layout& layout);

// Parses and checks a 0x83 payload ("corrupt layout section: ..." when it
// does not hold together).
std::expected<Layout, ChunkError> read_layout_section(std::span<const std::uint8_t> payload);

}  // namespace morvex
