#include "core/wavelet/wavelet.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/simd/isa.hpp"
#include "core/wavelet/lifting.hpp"

namespace morvex {
namespace {

// Same lifting, vectorised across K independent columns: band row i of s
// starts at s + i * ld, of d at d + i * ld. K is a compile-time lane count for
// full chunks (the loops then vectorise without alias checks) or 0 for a
// runtime count k.
template <std::size_t K>
void lift_forward_lanes(std::int32_t* s, std::int32_t* d, std::size_t ld, std::size_t L, std::size_t H,
                        std::size_t k) {
    const std::size_t n = K ? K : k;
    for (std::size_t i = 0; i < H; ++i) {
        std::int32_t* __restrict di = d + i * ld;
        const std::int32_t* __restrict a = s + i * ld;
        const std::int32_t* __restrict b = s + (i + 1 < L ? i + 1 : 0) * ld;
        for (std::size_t j = 0; j < n; ++j) di[j] = sub(di[j], half(a[j], b[j]));
    }
    for (std::size_t i = 0; i < L; ++i) {
        std::int32_t* __restrict si = s + i * ld;
        const std::int32_t* __restrict a = d + (i == 0 ? H - 1 : i - 1) * ld;
        const std::int32_t* __restrict b = d + (i % H) * ld;
        for (std::size_t j = 0; j < n; ++j) si[j] = add(si[j], quarter(a[j], b[j]));
    }
}

template <std::size_t K>
void lift_inverse_lanes(std::int32_t* s, std::int32_t* d, std::size_t ld, std::size_t L, std::size_t H,
                        std::size_t k) {
    const std::size_t n = K ? K : k;
    for (std::size_t i = 0; i < L; ++i) {
        std::int32_t* __restrict si = s + i * ld;
        const std::int32_t* __restrict a = d + (i == 0 ? H - 1 : i - 1) * ld;
        const std::int32_t* __restrict b = d + (i % H) * ld;
        for (std::size_t j = 0; j < n; ++j) si[j] = sub(si[j], quarter(a[j], b[j]));
    }
    for (std::size_t i = 0; i < H; ++i) {
        std::int32_t* __restrict di = d + i * ld;
        const std::int32_t* __restrict a = s + i * ld;
        const std::int32_t* __restrict b = s + (i + 1 < L ? i + 1 : 0) * ld;
        for (std::size_t j = 0; j < n; ++j) di[j] = add(di[j], half(a[j], b[j]));
    }
}

// Columns per pass of the column transform: one gathered chunk of R by kLanes
// samples is lifted with every band row a short vector.
constexpr std::size_t kLanes = 32;

// Gathers columns [c0, c0 + k) of `a` into buf (R rows of kLanes), with row
// `r` of the input at buffer row perm(r).
template <class Perm>
void gather_columns(View2D<std::int32_t> a, std::size_t c0, std::size_t k, std::int32_t* buf, Perm perm) {
    for (std::size_t r = 0; r < a.rows; ++r) {
        std::int32_t* dst = buf + perm(r) * kLanes;
        const std::int32_t* src = &a(r, c0);
        if (a.col_stride == 1 && k == kLanes) {
            std::memcpy(dst, src, kLanes * sizeof(std::int32_t));  // fixed size: plain vector moves
        } else if (a.col_stride == 1) {
            std::memcpy(dst, src, k * sizeof(std::int32_t));
        } else {
            for (std::size_t j = 0; j < k; ++j) dst[j] = src[static_cast<std::ptrdiff_t>(j) * a.col_stride];
        }
    }
}

template <class Perm>
void scatter_columns(View2D<std::int32_t> a, std::size_t c0, std::size_t k, const std::int32_t* buf, Perm perm) {
    for (std::size_t r = 0; r < a.rows; ++r) {
        const std::int32_t* src = buf + perm(r) * kLanes;
        std::int32_t* dst = &a(r, c0);
        if (a.col_stride == 1 && k == kLanes) {
            std::memcpy(dst, src, kLanes * sizeof(std::int32_t));
        } else if (a.col_stride == 1) {
            std::memcpy(dst, src, k * sizeof(std::int32_t));
        } else {
            for (std::size_t j = 0; j < k; ++j) dst[static_cast<std::ptrdiff_t>(j) * a.col_stride] = src[j];
        }
    }
}

// Column pass of one level, kLanes columns at a time. Buffer layout of a
// column chunk: band rows s[0..L) then d[0..H). The forward pass gathers
// input row r to its band row (even r to s[r/2], odd r to d[r/2]) and writes
// the band rows out in order; the inverse pass reads the band rows in order
// and scatters them back to the interleaved rows.
template <bool kForward>
void columns(View2D<std::int32_t> a, std::vector<std::int32_t>& buf) {
    const std::size_t R = a.rows;
    if (R < 2) return;
    const std::size_t L = (R + 1) / 2, H = R / 2;
    buf.resize(R * kLanes);
    auto deinterleave = [L](std::size_t r) { return (r & 1) ? L + r / 2 : r / 2; };
    auto identity = [](std::size_t r) { return r; };
    std::int32_t* s = buf.data();
    std::int32_t* d = buf.data() + L * kLanes;
    for (std::size_t c0 = 0; c0 < a.cols; c0 += kLanes) {
        const std::size_t k = std::min(kLanes, a.cols - c0);
        if constexpr (kForward) {
            gather_columns(a, c0, k, buf.data(), deinterleave);
            if (k == kLanes) {
                lift_forward_lanes<kLanes>(s, d, kLanes, L, H, k);
            } else {
                lift_forward_lanes<0>(s, d, kLanes, L, H, k);
            }
            scatter_columns(a, c0, k, buf.data(), identity);
        } else {
            gather_columns(a, c0, k, buf.data(), identity);
            if (k == kLanes) {
                lift_inverse_lanes<kLanes>(s, d, kLanes, L, H, k);
            } else {
                lift_inverse_lanes<0>(s, d, kLanes, L, H, k);
            }
            scatter_columns(a, c0, k, buf.data(), deinterleave);
        }
    }
}

template <class Fn>
void each_row(View2D<std::int32_t> a, std::vector<std::int32_t>& scratch, Fn fn) {
    const std::size_t C = a.cols;
    if (a.col_stride == 1) {
        scratch.resize(C);
        for (std::size_t r = 0; r < a.rows; ++r) fn(a.row(r), C, scratch.data());
        return;
    }
    scratch.resize(2 * C);
    std::int32_t* tmp = scratch.data() + C;
    for (std::size_t r = 0; r < a.rows; ++r) {
        std::int32_t* p = a.row(r);
        for (std::size_t j = 0; j < C; ++j) tmp[j] = p[static_cast<std::ptrdiff_t>(j) * a.col_stride];
        fn(tmp, C, scratch.data());
        for (std::size_t j = 0; j < C; ++j) p[static_cast<std::ptrdiff_t>(j) * a.col_stride] = tmp[j];
    }
}

struct Scratch {
    std::vector<std::int32_t> row;
    std::vector<std::int32_t> cols;
};

void forward_level(View2D<std::int32_t> a, Scratch& sc) {
    if (a.rows == 0 || a.cols < 2) return;
    each_row(a, sc.row, fwd_contiguous);
    columns<true>(a, sc.cols);
}

void inverse_level(View2D<std::int32_t> a, Scratch& sc) {
    if (a.rows == 0 || a.cols < 2) return;
    columns<false>(a, sc.cols);
    each_row(a, sc.row, inv_contiguous);
}

View2D<std::int32_t> band(View2D<std::int32_t> a, std::uint64_t level) {
    std::size_t R = a.rows, C = a.cols;
    for (std::uint64_t k = 0; k < level; ++k) {
        R = (R + 1) / 2;
        C = (C + 1) / 2;
    }
    return a.sub(0, 0, R, C);
}

void strided_1d(std::int32_t* x, std::size_t n, std::ptrdiff_t stride,
                void (*fn)(std::int32_t*, std::size_t, std::int32_t*)) {
    if (n < 2) return;
    std::vector<std::int32_t> scratch(stride == 1 ? n : 2 * n);
    if (stride == 1) {
        fn(x, n, scratch.data());
        return;
    }
    std::int32_t* tmp = scratch.data() + n;
    for (std::size_t i = 0; i < n; ++i) tmp[i] = x[static_cast<std::ptrdiff_t>(i) * stride];
    fn(tmp, n, scratch.data());
    for (std::size_t i = 0; i < n; ++i) x[static_cast<std::ptrdiff_t>(i) * stride] = tmp[i];
}

#define MORVEX_SIMD_KERNELS "core/wavelet/wavelet_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kForwardLevels = MORVEX_SIMD_DISPATCH(forward_levels);
constexpr auto kInverseLevels = MORVEX_SIMD_DISPATCH(inverse_levels);

}  // namespace

// Level k (from 0) works on the top-left band of ceil(R/2^k) by ceil(C/2^k).
std::uint64_t dwt_levels_applied(std::size_t R, std::size_t C, std::uint64_t levels) {
    std::uint64_t n = 0;
    while (levels > 0) {
        ++n;
        if (R == 0 || C == 0 || levels == 1 || (R <= 2 && C <= 2)) break;
        R = (R + 1) / 2;
        C = (C + 1) / 2;
        --levels;
    }
    return n;
}

void fwd_dwt_txfm_1d(std::int32_t* x, std::size_t n, std::ptrdiff_t stride) {
    strided_1d(x, n, stride, fwd_contiguous);
}

void inv_dwt_txfm_1d(std::int32_t* x, std::size_t n, std::ptrdiff_t stride) {
    strided_1d(x, n, stride, inv_contiguous);
}

void fwd_dwt_txfm_2d(View2D<std::int32_t> a) { kForwardLevels.active()(a, 1); }

void inv_dwt_txfm_2d(View2D<std::int32_t> a) { kInverseLevels.active()(a, 1); }

// The recursion of the multi-level transform works on the top-left band in
// place: operating on the sub-view is the same as copying it out, transforming
// and copying back.
void fwd_dwt_txfm_2d_levels(View2D<std::int32_t> a, std::uint64_t levels) {
    kForwardLevels.active()(a, dwt_levels_applied(a.rows, a.cols, levels));
}

void inv_dwt_txfm_2d_levels(View2D<std::int32_t> a, std::uint64_t levels) {
    if (a.rows == 0 || a.cols == 0) return;
    kInverseLevels.active()(a, dwt_levels_applied(a.rows, a.cols, levels));
}

}  // namespace morvex
