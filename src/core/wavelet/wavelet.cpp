#include "core/wavelet/wavelet.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/simd/isa.hpp"

namespace morvex {
namespace {

// Wrapping 32-bit arithmetic: the sum is formed and wrapped first, then
// shifted arithmetically. Done in uint32_t to stay clear of signed overflow.
inline std::int32_t add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// (a + b) >> 1
inline std::int32_t half(std::int32_t a, std::int32_t b) { return add(a, b) >> 1; }
// (a + b + 2) >> 2
inline std::int32_t quarter(std::int32_t a, std::int32_t b) { return add(add(a, b), 2) >> 2; }

// Lifting on separated bands s (L samples) and d (H samples), H >= 1.
//   predict: d[i] -= (s[i] + s[i+1 or 0]) >> 1, the wrap only for even n (L == H)
//   update:  s[i] += (d[(i-1) mod H] + d[i mod H] + 2) >> 2
void lift_forward(std::int32_t* s, std::int32_t* d, std::size_t L, std::size_t H) {
    const std::size_t hp = (L == H) ? H - 1 : H;
    for (std::size_t i = 0; i < hp; ++i) d[i] = sub(d[i], half(s[i], s[i + 1]));
    if (L == H) d[H - 1] = sub(d[H - 1], half(s[H - 1], s[0]));
    const std::int32_t s0 = quarter(d[H - 1], d[0]);
    for (std::size_t i = 1; i < H; ++i) s[i] = add(s[i], quarter(d[i - 1], d[i]));
    s[0] = add(s[0], s0);
    if (L != H) s[H] = add(s[H], quarter(d[H - 1], d[0]));
}

// Exact inverse of lift_forward: evens from lo and hi, then odds.
void lift_inverse(std::int32_t* s, std::int32_t* d, std::size_t L, std::size_t H) {
    const std::int32_t q0 = quarter(d[H - 1], d[0]);
    for (std::size_t i = 1; i < H; ++i) s[i] = sub(s[i], quarter(d[i - 1], d[i]));
    s[0] = sub(s[0], q0);
    if (L != H) s[H] = sub(s[H], quarter(d[H - 1], d[0]));
    const std::size_t hp = (L == H) ? H - 1 : H;
    for (std::size_t i = 0; i < hp; ++i) d[i] = add(d[i], half(s[i], s[i + 1]));
    if (L == H) d[H - 1] = add(d[H - 1], half(s[H - 1], s[0]));
}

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

// Forward 1-D transform of a contiguous sequence, with scratch of n samples.
void fwd_contiguous(std::int32_t* x, std::size_t n, std::int32_t* scratch) {
    if (n < 2) return;
    const std::size_t L = (n + 1) / 2, H = n / 2;
    std::int32_t* s = scratch;
    std::int32_t* d = scratch + L;
    for (std::size_t i = 0; i < H; ++i) {
        s[i] = x[2 * i];
        d[i] = x[2 * i + 1];
    }
    if (L != H) s[H] = x[n - 1];
    lift_forward(s, d, L, H);
    std::memcpy(x, scratch, n * sizeof(std::int32_t));
}

void inv_contiguous(std::int32_t* x, std::size_t n, std::int32_t* scratch) {
    if (n < 2) return;
    const std::size_t L = (n + 1) / 2, H = n / 2;
    std::memcpy(scratch, x, n * sizeof(std::int32_t));
    std::int32_t* s = scratch;
    std::int32_t* d = scratch + L;
    lift_inverse(s, d, L, H);
    for (std::size_t i = 0; i < H; ++i) {
        x[2 * i] = s[i];
        x[2 * i + 1] = d[i];
    }
    if (L != H) x[n - 1] = s[H];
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

// Number of levels the multi-level transform applies to an R by C array.
// Level k (from 0) works on the top-left band of ceil(R/2^k) by ceil(C/2^k).
std::uint64_t effective_levels(std::size_t R, std::size_t C, std::uint64_t levels) {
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

// Column lifting of the streamed level on whole band rows: s rows are t's
// rows 0 .. L, d rows L .. R.
struct BandRows {
    View2D<std::int32_t> t;
    std::size_t L, H;
    std::int32_t* s(std::size_t i) const { return t.row(i); }
    std::int32_t* d(std::size_t i) const { return t.row(L + i); }
};

// d[i] -= (s[i] + s[i + 1, or 0 past the end]) >> 1
void predict_row(const BandRows& b, std::size_t i) {
    std::int32_t* __restrict d = b.d(i);
    const std::int32_t* __restrict x = b.s(i);
    const std::int32_t* __restrict y = b.s(i + 1 < b.L ? i + 1 : 0);
    for (std::size_t j = 0; j < b.t.cols; ++j) d[j] = sub(d[j], half(x[j], y[j]));
}

// s[i] += (d[(i - 1) mod H] + d[i mod H] + 2) >> 2
void update_row(const BandRows& b, std::size_t i) {
    std::int32_t* __restrict s = b.s(i);
    const std::int32_t* __restrict x = b.d(i == 0 ? b.H - 1 : i - 1);
    const std::int32_t* __restrict y = b.d(i % b.H);
    for (std::size_t j = 0; j < b.t.cols; ++j) s[j] = add(s[j], quarter(x[j], y[j]));
}

// out = lo - ((x + y + 2) >> 2): an even row of the inverse column lifting.
void even_into(std::int32_t* __restrict out, const std::int32_t* __restrict lo, const std::int32_t* __restrict x,
               const std::int32_t* __restrict y, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) out[j] = sub(lo[j], quarter(x[j], y[j]));
}

// out = hi + ((x + y) >> 1): an odd row.
void odd_into(std::int32_t* __restrict out, const std::int32_t* __restrict hi, const std::int32_t* __restrict x,
              const std::int32_t* __restrict y, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) out[j] = add(hi[j], half(x[j], y[j]));
}

#define MORVEX_SIMD_KERNELS "core/wavelet/wavelet_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kForwardLevels = MORVEX_SIMD_DISPATCH(forward_levels);
constexpr auto kInverseLevels = MORVEX_SIMD_DISPATCH(inverse_levels);
constexpr auto kForwardFromRows = MORVEX_SIMD_DISPATCH(forward_from_rows);
constexpr auto kInverseToRows = MORVEX_SIMD_DISPATCH(inverse_to_rows);

}  // namespace

void inv_dwt_txfm_2d_to_rows(View2D<const std::int32_t> t, RowSink sink, void* ctx) {
    if (t.rows < 2 || t.cols < 2 || t.col_stride != 1)
        fail("inv_dwt_txfm_2d_to_rows: needs at least 2 by 2 samples with unit column stride, got " +
             std::to_string(t.rows) + " by " + std::to_string(t.cols));
    kInverseToRows.active()(t, sink, ctx);
}

void fwd_dwt_txfm_2d_from_rows(View2D<std::int32_t> t, RowSource source, void* ctx) {
    if (t.rows < 2 || t.cols < 2 || t.col_stride != 1)
        fail("fwd_dwt_txfm_2d_from_rows: needs at least 2 by 2 samples with unit column stride, got " +
             std::to_string(t.rows) + " by " + std::to_string(t.cols));
    kForwardFromRows.active()(t, source, ctx);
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
    kForwardLevels.active()(a, effective_levels(a.rows, a.cols, levels));
}

void inv_dwt_txfm_2d_levels(View2D<std::int32_t> a, std::uint64_t levels) {
    if (a.rows == 0 || a.cols == 0) return;
    kInverseLevels.active()(a, effective_levels(a.rows, a.cols, levels));
}

}  // namespace morvex
