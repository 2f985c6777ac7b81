// The block decoder's rebuild, a strip of rows at a time. In: the residual
// parts of a block payload that passed every check, and its coefficients.
// Out: the rebuilt rows (before the row offsets), handed to a sink.
// Each strip goes from the Rice row decoder through the column and row
// rebuild and the inverse wavelet level to the sink while it is in the cache:
// about 128 KB of strip and a few rows of state per thread, instead of a
// block-sized working array passed between the stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/params/codec_params.hpp"
#include "codec/pool/stop.hpp"
#include "core/array.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex::blocks {

struct StripBlock {
    std::size_t h = 0, w = 0;
    const CodecParams* params = nullptr;
    std::span<const std::uint8_t> parts[4];  // coded arrays: top left, top right, bottom left, bottom right
    std::size_t nparts = 0;                  // 4, or 1 (the whole residual array)
    std::size_t r0 = 0, c0 = 0;              // the top-left part's shape (h and w for one part)
    View2D<const double> row_coefs;          // h rows of order + 1
    View2D<const double> col_coefs;          // w rows of order + 1
    const CallStop* stop = nullptr;          // the call's stop, tested before each strip
};

// Whether decode_in_strips rebuilds the block: no wavelet, or levels whose
// column segments end within the first level's lo band rows, on a block of
// at least 2 by 2; with more than one level also four parts split at h / 2
// and w / 2 and row segments that end within the low-low band (all of this
// is what the encoder writes). Other blocks take the whole-block rebuild.
// With several levels the low-low band (a quarter of the block) is rebuilt
// whole before the first level streams.
bool decodes_in_strips(const StripBlock& b);

// REQUIRES: decodes_in_strips(b); the parts passed
// scan_coded_array and tile the h by w block (their shapes checked). Row r
// of the block goes to sink(ctx, r, row) once, in a scratch row that the sink
// may change, in an order of the decoder's choosing. False, with some rows
// handed over, once b.stop is requested: it is tested before each strip and
// between the slices of the low-low band's rebuild (block_common.hpp).
bool decode_in_strips(const StripBlock& b, RowSink sink, void* ctx);

}  // namespace morvex::blocks
