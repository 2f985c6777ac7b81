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
};

// Whether decode_in_strips rebuilds an h by w block with these parameters:
// no wavelet, or one level whose column segments end within the lo band
// rows (the encoder's parameters on blocks of at least 2 by 2). Other blocks
// take the whole-block rebuild.
bool decodes_in_strips(std::size_t h, std::size_t w, const CodecParams& p);

// REQUIRES: decodes_in_strips(b.h, b.w, *b.params); the parts passed
// scan_coded_array and tile the h by w block (their shapes checked). Row r
// of the block goes to sink(ctx, r, row) once, in a scratch row that the sink
// may change, in an order of the decoder's choosing.
void decode_in_strips(const StripBlock& b, RowSink sink, void* ctx);

}  // namespace morvex::blocks
