// One level of the 2-D wavelet, streamed band row by band row, for coders
// that work on a block in strips instead of whole.
//   Forward: in, the rows of an R by C array from a source (each row asked
//   for once, in an order of the stage's choosing); out, band by band, lo
//   row i and hi row i of the level (rows i and L + i of fwd_dwt_txfm_2d).
//   Inverse: in, lo row i and hi row i of a transformed array, i in order;
//   out, the rebuilt rows of inv_dwt_txfm_2d, in order, to a sink.
// Both give fwd_dwt_txfm_2d / inv_dwt_txfm_2d bit for bit and keep only a
// few rows of C samples of their own, so a strip coder's working set does not
// grow with R. L = ceil(R / 2) band indices, H = floor(R / 2) of them with a
// hi row (the last band of an odd R has a lo row only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/wavelet/wavelet.hpp"

namespace morvex {

namespace wavelet_detail {
struct RowKernels;  // the row loops of the active instruction-set variant
}

// The forward level of an R by C array whose input rows come from `source`
// (RowSource of wavelet.hpp: it writes input row r). The column lifting makes
// lo row 0 depend on the last input rows (the wrap-around of the band ends),
// so the stage first asks for rows 0, R - 2 and R - 1 (R - 3 .. R - 1 for an
// odd R) and then for the others in increasing order; each row once.
// REQUIRES: R >= 2, C >= 2 (checked: InternalFailure).
class ForwardLevelStream {
public:
    // `scratch` holds the stage's rows (grown as needed, never shrunk, so a
    // coder that keeps it per thread allocates nothing per block); it must
    // outlive the stage and serve no other stage meanwhile.
    ForwardLevelStream(std::size_t rows, std::size_t cols, RowSource source, void* ctx,
                       std::vector<std::int32_t>& scratch);

    std::size_t bands() const { return L_; }
    std::size_t high_bands() const { return H_; }

    // The next lo.rows bands of the level, in turn from band 0: band b's lo
    // row into lo.row(b - first), its hi row (while b < high_bands()) into
    // hi.row(b - first); hi.rows must be the number of those bands that have
    // one. Rows of cols samples, unit column stride. The stage keeps what it
    // still needs, so the caller may change every row once the call returns.
    void next(View2D<std::int32_t> lo, View2D<std::int32_t> hi);

    // Bands written so far.
    std::size_t done() const { return band_; }

private:
    const std::int32_t* input(std::size_t r);
    std::int32_t* slot(std::size_t k) { return buf_ + k * C_; }

    const wavelet_detail::RowKernels* k_;
    RowSource source_;
    void* ctx_;
    std::size_t R_, C_, L_, H_;
    std::size_t band_ = 0;
    std::size_t pro_rows_[3];     // rows read ahead (the last rows, and row 0 for an even R)
    std::size_t ring_rows_[3];    // row held by each slot of the ring (row r in slot r mod 3)
    std::int32_t* buf_;
};

// The inverse level of an R by C array, fed band by band: row i of the
// transformed array (lo) and row L + i (hi). Output rows 0 and 1 depend on hi
// row H - 1 (the wrap-around of the band ends), which comes last, so the
// stage hands rows 2 .. as the bands arrive and rows 0 and 1 (with the last
// one or two rows) when it finishes: row r goes to sink(ctx, r, row), in a
// scratch row that the sink may change, each row once.
// REQUIRES: R >= 2, C >= 2 (checked: InternalFailure).
class InverseLevelStream {
public:
    // `scratch` as for ForwardLevelStream.
    InverseLevelStream(std::size_t rows, std::size_t cols, RowSink sink, void* ctx, std::vector<std::int32_t>& scratch);

    std::size_t bands() const { return L_; }
    std::size_t high_bands() const { return H_; }

    // The next lo.rows bands, in turn from band 0: band b's lo row at
    // lo.row(b - first) and, while b < high_bands(), its hi row at
    // hi.row(b - first) (hi.rows of them). No row is kept past the call.
    void push(View2D<const std::int32_t> lo, View2D<const std::int32_t> hi);

    // Bands pushed so far.
    std::size_t done() const { return band_; }
    // After the last band: the output rows still held back (0, 1 and the
    // last ones).
    void finish();

private:
    void emit_even(std::size_t r, const std::int32_t* e);
    void emit_odd(std::size_t r, const std::int32_t* hi, const std::int32_t* e0, const std::int32_t* e1);
    std::int32_t* slot(std::size_t k) { return buf_ + k * C_; }

    const wavelet_detail::RowKernels* k_;
    RowSink sink_;
    void* ctx_;
    std::size_t R_, C_, L_, H_;
    std::size_t band_ = 0;
    std::int32_t* buf_;
};

}  // namespace morvex
