// The block encoder's transform, fits and residual coding, a strip of rows at
// a time. In: the rows of an h by w block from a source (each row asked for
// once; the source lowers it by its row offset). Out: the payload's residual
// section, and the row and column coefficients.
// The wavelet level hands out its band rows in order; each strip is
// row-fitted and its hi rows Rice-coded at once, while its lo rows add their
// terms to the column fits' sums and wait in a store of half the block: the
// column taps need every row of their segments before any residual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "codec/error.hpp"
#include "codec/params/codec_params.hpp"
#include "codec/pool/stop.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex::blocks {

// Patches the u32 length field at `at` of a residual part that ends at the
// end of `out`; fails for a part too long for the field.
std::expected<void, GeneralError> finish_part(std::vector<std::uint8_t>& out, std::size_t at);

// Whether encode_residuals_in_strips codes an h by w block with these
// parameters: one wavelet level (the encoder's default levels on blocks of
// at least 2 by 2). Others take the whole-block encoder.
bool encodes_in_strips(std::size_t h, std::size_t w, const CodecParams& p);

// REQUIRES: encodes_in_strips(h, w, p). Appends the residual section (its
// parts, each a u32 length and a coded array) to `out`, and writes the
// coefficients: row_coefs h rows and col_coefs w rows of order + 1 doubles,
// all of them (0.0 where a fit leaves them, as the whole-block encoder does).
// The bytes and values equal the whole-block encoder's. On a coder error
// `out` may hold part of the section; the caller drops it. With a `stop`,
// it is tested before each strip and between the slices of the column
// recursion (block_common.hpp); once requested, the call fails with
// GeneralError::interrupted().
std::expected<void, GeneralError> encode_residuals_in_strips(std::size_t h, std::size_t w, const CodecParams& p,
                                                             RowSource source, void* ctx, std::vector<std::uint8_t>& out,
                                                             double* row_coefs, double* col_coefs,
                                                             const CallStop* stop = nullptr);

}  // namespace morvex::blocks
