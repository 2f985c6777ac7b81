#include "core/series/lpc.hpp"

#include "core/simd/isa.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace morvex::series {

namespace {

// The Tukey window of n samples (cosine tapers over a quarter of the window at each end), kept
// for the last length asked for: every window of a block but its lanes' last ones has the same.
const std::vector<double>& tukey(std::size_t n) {
    thread_local std::vector<double> w;
    if (w.size() == n) return w;
    w.assign(n, 1.0);
    const std::size_t taper = n / 4;
    for (std::size_t i = 0; i < taper; ++i) {
        const double g = 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(taper));
        w[i] = w[n - 1 - i] = g;
    }
    return w;
}

using v4d = double __attribute__((vector_size(32)));

#define MORVEX_SIMD_KERNELS "core/series/sums_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kLpcSums = MORVEX_SIMD_DISPATCH(lpc_sums);
constexpr auto kLaggedSums = MORVEX_SIMD_DISPATCH(lagged_sums);

}  // namespace

void autocorrelation(const std::int32_t* x, std::size_t n, unsigned max_lag, double* r) {
    thread_local std::vector<double> w;
    const std::vector<double>& g = tukey(n);
    w.resize(n + 4);
    for (std::size_t i = 0; i < n; ++i) w[i] = g[i] * static_cast<double>(x[i]);
    std::fill(w.begin() + static_cast<std::ptrdiff_t>(n), w.end(), 0.0);
    kLaggedSums.active()(w.data(), n, max_lag, r);
}

unsigned levinson(const double* r, unsigned max_order, double (*a)[kMaxOrder], double* err) {
    err[0] = r[0];
    if (!(r[0] > 0)) return 0;
    std::array<double, kMaxOrder> cur{}, prev{};
    double e = r[0] * (1.0 + 1e-9);  // a little white noise keeps the recursion stable
    err[0] = e;
    unsigned p = 0;
    for (; p < max_order; ++p) {
        double acc = r[p + 1];
        for (unsigned i = 0; i < p; ++i) acc -= cur[i] * r[p - i];
        const double k = acc / e;
        if (!std::isfinite(k) || std::fabs(k) >= 1.0) break;
        prev = cur;
        cur[p] = k;
        for (unsigned i = 0; i < p; ++i) cur[i] = prev[i] - k * prev[p - 1 - i];
        e *= 1.0 - k * k;
        for (unsigned i = 0; i <= p; ++i) a[p + 1][i] = cur[i];
        err[p + 1] = e;
        if (!(e > 0)) {
            ++p;
            break;
        }
    }
    return p;
}

Predictor quantize(const double* a, unsigned p, unsigned precision) {
    Predictor pr;
    pr.order = p;
    pr.precision = precision;
    double amax = 0;
    for (unsigned i = 0; i < p; ++i) amax = std::max(amax, std::fabs(a[i]));
    const std::int32_t cmax = (1 << (precision - 1)) - 1;
    int shift = static_cast<int>(precision) - 1;
    if (amax > 0) {
        int ex;
        std::frexp(amax, &ex);  // amax < 2^ex
        shift = static_cast<int>(precision) - 1 - ex;
    }
    shift = std::clamp(shift, 0, static_cast<int>(kMaxShift));
    pr.shift = static_cast<unsigned>(shift);
    const double scale = std::ldexp(1.0, shift);
    double carry = 0;
    for (unsigned i = 0; i < p; ++i) {
        const double v = a[i] * scale + carry;
        const double q = std::nearbyint(v);
        carry = v - q;
        pr.coef[i] = static_cast<std::int32_t>(std::clamp(q, static_cast<double>(-cmax - 1), static_cast<double>(cmax)));
    }
    return pr;
}

namespace {

// The oldest terms first: the newest sample, which the previous step has only just written, joins
// the sum last, so the chain from one sample to the next is one multiply and two adds. The loop is
// unrolled whole, the coefficients widened to 64 bits once (a multiply from memory per tap).
template <unsigned P>
bool reconstruct_fixed(std::int32_t* z, std::size_t t0, std::size_t t1, const std::int64_t* c, unsigned shift,
                       const std::int64_t* e, unsigned bits) {
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    std::uint64_t bad = 0;
    for (std::size_t t = t0; t < t1; ++t) {
        const std::int32_t* zt = z + t;
        std::int64_t s0 = 0, s1 = 0;
#pragma GCC unroll 32
        for (unsigned i = P; i >= 2; i -= 2) {
            s0 += c[i - 1] * zt[-static_cast<std::ptrdiff_t>(i)];
            s1 += c[i - 2] * zt[-static_cast<std::ptrdiff_t>(i) + 1];
        }
        if constexpr (P % 2) s0 += c[0] * zt[-1];
        const std::int64_t v = e[t - t0] + ((s0 + s1) >> shift);
        bad |= (static_cast<std::uint64_t>(v) + half) >> bits;
        z[t] = static_cast<std::int32_t>(v);
    }
    return bad == 0;
}

using ReconstructFn = bool (*)(std::int32_t*, std::size_t, std::size_t, const std::int64_t*, unsigned,
                               const std::int64_t*, unsigned);

template <std::size_t... P>
constexpr std::array<ReconstructFn, sizeof...(P)> make_table(std::index_sequence<P...>) {
    return {&reconstruct_fixed<P>...};
}
constexpr auto kReconstruct = make_table(std::make_index_sequence<kMaxOrder + 1>{});

// The value predicted at t from whatever history the lane has (t may be below p).
std::int64_t predict_any(const std::int32_t* z, std::size_t t, const Predictor& pr) {
    std::int64_t s = 0;
    const std::size_t n = std::min<std::size_t>(pr.order, t);
    for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int64_t>(pr.coef[i]) * z[t - 1 - i];
    return s >> pr.shift;
}

}  // namespace

bool residuals(const std::int32_t* z, std::size_t t0, std::size_t t1, const Predictor& pr, std::int64_t* e) {
    // The sums are formed in double, one coefficient at a time over the whole window (a loop the
    // compiler vectorizes): every product is below 2^46 and every partial sum below 2^51, so each
    // is an exact integer and the result equals the 64-bit integer sum.
    constexpr std::int64_t kLimit = std::int64_t{1} << 32;
    const std::size_t m = t1 - t0;
    const unsigned p = pr.order;
    thread_local std::vector<double> acc_buffer, hist;
    acc_buffer.resize(m);
    // hist[j] = z[t0 - p + j] (zero before the lane's start), j < m + p.
    hist.resize(m + p);
    for (std::size_t j = 0; j < m + p; ++j) {
        const std::ptrdiff_t t = static_cast<std::ptrdiff_t>(t0 + j) - static_cast<std::ptrdiff_t>(p);
        hist[j] = t < 0 ? 0.0 : static_cast<double>(z[t]);
    }
    kLpcSums.active()(hist.data(), pr.coef, p, m, acc_buffer.data());
    std::int64_t worst = 0;
    for (std::size_t t = 0; t < m; ++t) {
        const std::int64_t r = z[t0 + t] - (static_cast<std::int64_t>(acc_buffer[t]) >> pr.shift);
        e[t] = r;
        worst = std::max(worst, r < 0 ? -r : r);
    }
    return worst < kLimit;
}

bool reconstruct(std::int32_t* z, std::size_t t0, std::size_t t1, const Predictor& pr, const std::int64_t* e,
                 unsigned bits) {
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    std::uint64_t bad = 0;
    std::size_t t = t0;
    // The first samples of a lane see zeros before its start.
    for (; t < t1 && t < pr.order; ++t) {
        const std::int64_t v = e[t - t0] + predict_any(z, t, pr);
        bad |= (static_cast<std::uint64_t>(v) + half) >> bits;
        z[t] = static_cast<std::int32_t>(v);
    }
    if (bad) return false;
    if (t == t1) return true;
    std::int64_t c[kMaxOrder];
    for (unsigned i = 0; i < pr.order; ++i) c[i] = pr.coef[i];
    return kReconstruct[pr.order](z, t, t1, c, pr.shift, e + (t - t0), bits);
}

}  // namespace morvex::series
