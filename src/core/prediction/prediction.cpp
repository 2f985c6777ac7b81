#include "core/prediction/prediction.hpp"

#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex {
namespace {

// The coefficient row `k` of `coefs` as a contiguous sequence.
std::span<const double> coef_row(View2D<const double> coefs, std::size_t k, std::vector<double>& buf) {
    buf.resize(coefs.cols);
    for (std::size_t j = 0; j < coefs.cols; ++j) buf[j] = coefs(k, j);
    return buf;
}

}  // namespace

void reconstruct_block_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                               View2D<const double> col_coefs) {
    const std::size_t h = T.rows, w = T.cols;
    if (row_coefs.rows < h)
        fail("reconstruct_block: " + std::to_string(row_coefs.rows) + " row coefficient rows for " +
             std::to_string(h) + " rows");
    if (col_coefs.rows < w)
        fail("reconstruct_block: " + std::to_string(col_coefs.rows) + " column coefficient rows for " +
             std::to_string(w) + " columns");
    const std::size_t hs = h >> (params.levels % 64);
    const std::size_t ws = w >> (params.row_levels % 64);
    std::vector<double> c;
    if (hs != 0)
        for (std::size_t j = 0; j < w; ++j)
            lpc_reconstruct_inplace(params.order, &T(0, j), hs, T.row_stride, coef_row(col_coefs, j, c));
    if (ws != 0)
        for (std::size_t i = 0; i < h; ++i)
            lpc_reconstruct_inplace(params.order, &T(i, 0), ws, T.col_stride, coef_row(row_coefs, i, c));
    inv_dwt_txfm_2d_levels(T, params.levels);
}

Array2D<std::int32_t> reconstruct_block(Array2D<std::int32_t> T, const LpcParams& params,
                                        const Array2D<double>& row_coefs, const Array2D<double>& col_coefs) {
    reconstruct_block_inplace(T.view(), params, row_coefs.view(), col_coefs.view());
    return T;
}

}  // namespace morvex
