// The streamed level stages, with the column lifting written out per band:
//   forward  d'[i] = x[2i+1] - ((x[2i] + x[2i+2]) >> 1)      (x[R] is x[0]: even R)
//            s'[i] = x[2i] + ((d'[i-1] + d'[i] + 2) >> 2)    (d'[-1] is d'[H-1])
//            s'[H] = x[R-1] + ((d'[H-1] + d'[0] + 2) >> 2)    (odd R only)
//   inverse  e[i] = lo[i] - ((hi[i-1] + hi[i mod H] + 2) >> 2)  (hi[-1] is hi[H-1])
//            o[i] = hi[i] + ((e[i] + e[(i+1) mod L]) >> 1)
// where x are the input rows after their row transform, and output row 2i is
// e[i], 2i + 1 is o[i], each after the inverse row transform. The forward
// stage reads the rows that d'[H-1] needs first, so that lo row 0 comes out
// first (a fit that sums over the rows wants them in order); the inverse
// stage keeps lo[0], hi[0] and e[1] and makes e[0] when hi[H-1] has come.
#include "core/wavelet/level_stream.hpp"

#include <cstring>
#include <string>

#include "core/failure.hpp"
#include "core/scratch.hpp"
#include "core/simd/isa.hpp"
#include "core/wavelet/lifting.hpp"

namespace morvex {
namespace {

#define MORVEX_SIMD_KERNELS "core/wavelet/level_stream_kernels.inc"
#include "core/simd/variants.inc"

}  // namespace

namespace wavelet_detail {

using RowFn = void (*)(std::int32_t*, std::size_t, std::int32_t*);
using LiftFn = void (*)(std::int32_t*, const std::int32_t*, const std::int32_t*, const std::int32_t*, std::size_t);

struct RowKernels {
    RowFn forward, inverse;
    LiftFn minus_half, plus_half, plus_quarter, minus_quarter;
};

}  // namespace wavelet_detail

namespace {

using wavelet_detail::RowKernels;

constexpr auto kRowForward = MORVEX_SIMD_DISPATCH(row_forward);
constexpr auto kRowInverse = MORVEX_SIMD_DISPATCH(row_inverse);
constexpr auto kMinusHalf = MORVEX_SIMD_DISPATCH(minus_half);
constexpr auto kPlusHalf = MORVEX_SIMD_DISPATCH(plus_half);
constexpr auto kPlusQuarter = MORVEX_SIMD_DISPATCH(plus_quarter);
constexpr auto kMinusQuarter = MORVEX_SIMD_DISPATCH(minus_quarter);

// One table per variant, indexed by simd::Isa.
const RowKernels kKernels[simd::kIsaCount] = {
#define MORVEX_ROW_KERNELS(isa) \
    {kRowForward[isa], kRowInverse[isa], kMinusHalf[isa], kPlusHalf[isa], kPlusQuarter[isa], kMinusQuarter[isa]}
    MORVEX_ROW_KERNELS(simd::Isa::scalar),
    MORVEX_ROW_KERNELS(simd::Isa::sse2),
    MORVEX_ROW_KERNELS(simd::Isa::avx2),
    MORVEX_ROW_KERNELS(simd::Isa::neon),
#undef MORVEX_ROW_KERNELS
};
static_assert(simd::kIsaCount == 4);

const RowKernels* active_kernels() { return &kKernels[static_cast<std::size_t>(simd::active())]; }

void require_shape(const char* what, std::size_t rows, std::size_t cols) {
    if (rows < 2 || cols < 2)
        fail(std::string(what) + ": needs at least 2 by 2 samples, got " + std::to_string(rows) + " by " +
             std::to_string(cols));
}

constexpr std::size_t kNone = ~std::size_t{0};

// Scratch of the whole-array forms below, kept per thread.
std::vector<std::int32_t>& wrapper_scratch() {
    thread_local std::vector<std::int32_t> s;
    return s;
}

// Row slots of the forward stage.
enum ForwardSlot : std::size_t { kPro0, kPro1, kPro2, kRing0, kRing1, kRing2, kDLast, kD0, kDPrev, kFScratch, kFSlots };
// Row slots of the inverse stage.
enum InverseSlot : std::size_t { kLo0, kH0, kE1, kHPrev, kEA, kEB, kE0, kRow, kIScratch, kISlots };

void check_batch(const char* what, std::size_t first, std::size_t count, std::size_t with_hi, std::size_t L,
                 std::size_t H) {
    const std::size_t expect_hi = first >= H ? 0 : (count < H - first ? count : H - first);
    if (first + count > L || with_hi != expect_hi)
        fail(std::string(what) + ": bands " + std::to_string(first) + " .. " + std::to_string(first + count) +
             " with " + std::to_string(with_hi) + " hi rows, of " + std::to_string(L) + " bands and " +
             std::to_string(H) + " hi rows");
}

}  // namespace

ForwardLevelStream::ForwardLevelStream(std::size_t rows, std::size_t cols, RowSource source, void* ctx,
                                       std::vector<std::int32_t>& scratch)
    : k_(active_kernels()), source_(source), ctx_(ctx), R_(rows), C_(cols), L_((rows + 1) / 2), H_(rows / 2) {
    require_shape("ForwardLevelStream", rows, cols);
    buf_ = grown(scratch, kFSlots * C_);
    for (auto& r : ring_rows_) r = kNone;
    // d'[H-1] needs the last input rows and, for an even R, row 0.
    if (R_ % 2 == 0) {
        pro_rows_[0] = 0;
        pro_rows_[1] = R_ - 2;  // row 0 again when R = 2
        pro_rows_[2] = R_ - 1;
    } else {
        pro_rows_[0] = R_ - 3;
        pro_rows_[1] = R_ - 2;
        pro_rows_[2] = R_ - 1;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0 && pro_rows_[k] == pro_rows_[k - 1]) {
            pro_rows_[k] = kNone;  // the same row: its first slot serves
            continue;
        }
        std::int32_t* x = slot(kPro0 + k);
        source_(ctx_, pro_rows_[k], x);
        k_->forward(x, C_, slot(kFScratch));
    }
    if (R_ % 2 == 0) {
        k_->minus_half(slot(kDLast), input(R_ - 1), input(R_ - 2), input(0), C_);
    } else {
        k_->minus_half(slot(kDLast), input(R_ - 2), input(R_ - 3), input(R_ - 1), C_);
    }
}

const std::int32_t* ForwardLevelStream::input(std::size_t r) {
    for (std::size_t k = 0; k < 3; ++k)
        if (pro_rows_[k] == r) return slot(kPro0 + k);
    std::int32_t* x = slot(kRing0 + r % 3);
    if (ring_rows_[r % 3] != r) {
        source_(ctx_, r, x);
        k_->forward(x, C_, slot(kFScratch));
        ring_rows_[r % 3] = r;
    }
    return x;
}

void ForwardLevelStream::next(View2D<std::int32_t> lo, View2D<std::int32_t> hi) {
    check_batch("ForwardLevelStream", band_, lo.rows, hi.rows, L_, H_);
    for (std::size_t k = 0; k < lo.rows; ++k) {
        const std::size_t i = band_ + k;
        if (i == H_) {  // odd R: the last lo row, no hi row
            k_->plus_quarter(lo.row(k), input(R_ - 1), slot(kDLast), slot(kD0), C_);
            continue;
        }
        // d'[i] straight into its hi row; d'[i - 1] is the row written just
        // before (d'[H-1] before band 0, the kept copy at a batch's start).
        std::int32_t* d = hi.row(k);
        if (i + 1 < H_) {
            const std::int32_t* odd = input(2 * i + 1);
            const std::int32_t* next_even = input(2 * i + 2);
            const std::int32_t* even = input(2 * i);  // held since the step before (or read ahead)
            k_->minus_half(d, odd, even, next_even, C_);
        } else {
            std::memcpy(d, slot(kDLast), C_ * sizeof(std::int32_t));
        }
        const std::int32_t* d_prev = k > 0 ? hi.row(k - 1) : (i == 0 ? slot(kDLast) : slot(kDPrev));
        k_->plus_quarter(lo.row(k), input(2 * i), d_prev, d, C_);
        if (i == 0 && R_ % 2 == 1) std::memcpy(slot(kD0), d, C_ * sizeof(std::int32_t));
    }
    if (hi.rows > 0) std::memcpy(slot(kDPrev), hi.row(hi.rows - 1), C_ * sizeof(std::int32_t));
    band_ += lo.rows;
}

InverseLevelStream::InverseLevelStream(std::size_t rows, std::size_t cols, RowSink sink, void* ctx,
                                       std::vector<std::int32_t>& scratch)
    : k_(active_kernels()), sink_(sink), ctx_(ctx), R_(rows), C_(cols), L_((rows + 1) / 2), H_(rows / 2) {
    require_shape("InverseLevelStream", rows, cols);
    buf_ = grown(scratch, kISlots * C_);
}

void InverseLevelStream::emit_even(std::size_t r, const std::int32_t* e) {
    std::memcpy(slot(kIScratch), e, C_ * sizeof(std::int32_t));
    k_->inverse(slot(kRow), C_, slot(kIScratch));
    sink_(ctx_, r, slot(kRow));
}

void InverseLevelStream::emit_odd(std::size_t r, const std::int32_t* hi, const std::int32_t* e0,
                                  const std::int32_t* e1) {
    k_->plus_half(slot(kIScratch), hi, e0, e1, C_);
    k_->inverse(slot(kRow), C_, slot(kIScratch));
    sink_(ctx_, r, slot(kRow));
}

void InverseLevelStream::push(View2D<const std::int32_t> lo, View2D<const std::int32_t> hi) {
    check_batch("InverseLevelStream", band_, lo.rows, hi.rows, L_, H_);
    constexpr std::size_t kBytes = sizeof(std::int32_t);
    for (std::size_t k = 0; k < lo.rows; ++k) {
        const std::size_t i = band_ + k;
        if (i == 0) {  // e[0] needs hi[H-1]: kept for finish()
            std::memcpy(slot(kLo0), lo.row(k), C_ * kBytes);
            std::memcpy(slot(kH0), hi.row(k), C_ * kBytes);
            continue;
        }
        // hi[i - 1]: the row before in this batch, else the kept copy.
        const std::int32_t* h_prev = k > 0 ? hi.row(k - 1) : (i == 1 ? slot(kH0) : slot(kHPrev));
        const std::int32_t* h_cur = i < H_ ? hi.row(k) : slot(kH0);  // odd R, last band: hi[H mod H] = hi[0]
        std::int32_t* e = slot(i == 1 ? kE1 : (i & 1) ? kEB : kEA);
        k_->minus_quarter(e, lo.row(k), h_prev, h_cur, C_);
        if (i >= 2) {
            const std::int32_t* e_prev = slot(i == 2 ? kE1 : ((i - 1) & 1) ? kEB : kEA);
            emit_even(2 * i - 2, e_prev);
            emit_odd(2 * i - 1, h_prev, e_prev, e);
        }
    }
    if (hi.rows > 0) std::memcpy(slot(kHPrev), hi.row(hi.rows - 1), C_ * kBytes);
    band_ += lo.rows;
}

void InverseLevelStream::finish() {
    if (band_ != L_) fail("InverseLevelStream: finished after " + std::to_string(band_) + " of " + std::to_string(L_) +
                          " bands");
    // hi[H-1] is the last hi row pushed (hi[0] itself when H = 1).
    const std::int32_t* h_last = H_ == 1 ? slot(kH0) : slot(kHPrev);
    k_->minus_quarter(slot(kE0), slot(kLo0), h_last, slot(kH0), C_);
    const std::int32_t* e0 = slot(kE0);
    const std::int32_t* e1 = L_ >= 2 ? slot(kE1) : e0;  // e[1 mod L]
    emit_even(0, e0);
    emit_odd(1, slot(kH0), e0, e1);
    const std::size_t last = L_ - 1;  // e[L-1], if not e[0] itself
    const std::int32_t* e_last = last == 0 ? e0 : slot(last == 1 ? kE1 : (last & 1) ? kEB : kEA);
    if (R_ % 2 == 1) {
        emit_even(R_ - 1, e_last);  // R >= 3: e[L-1] is not e[0]
    } else if (H_ >= 2) {
        emit_even(R_ - 2, e_last);
        emit_odd(R_ - 1, h_last, e_last, e0);
    }
}

// The whole-array forms of wavelet.hpp, on the stages: one batch of every band.
void fwd_dwt_txfm_2d_from_rows(View2D<std::int32_t> t, RowSource source, void* ctx) {
    if (t.col_stride != 1) fail("fwd_dwt_txfm_2d_from_rows: needs unit column stride");
    ForwardLevelStream stage(t.rows, t.cols, source, ctx, wrapper_scratch());
    const std::size_t L = stage.bands(), H = stage.high_bands();
    stage.next(t.sub(0, 0, L, t.cols), t.sub(L, 0, H, t.cols));
}

void inv_dwt_txfm_2d_to_rows(View2D<const std::int32_t> t, RowSink sink, void* ctx) {
    if (t.col_stride != 1) fail("inv_dwt_txfm_2d_to_rows: needs unit column stride");
    if (t.rows < 2 || t.cols < 2) fail("inv_dwt_txfm_2d_to_rows: needs at least 2 by 2 samples, got " +
                                       std::to_string(t.rows) + " by " + std::to_string(t.cols));
    const std::size_t L = (t.rows + 1) / 2, H = t.rows / 2;
    InverseLevelStream stage(t.rows, t.cols, sink, ctx, wrapper_scratch());
    stage.push(t.sub(0, 0, L, t.cols), t.sub(L, 0, H, t.cols));
    stage.finish();
}

}  // namespace morvex
