#include "codec/format2/series_block.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "codec/format2/format.hpp"
#include "core/series/bits.hpp"
#include "core/series/lpc.hpp"
#include "core/series/rice.hpp"

namespace morvex::format2 {

using series::BitIn;
using series::BitOut;
using series::Predictor;

namespace {

struct Lanes {
    std::size_t segments = 1;    // per channel
    std::size_t segment_len = 0; // samples of every segment but the last
    std::size_t count = 0;       // channels x segments

    Lanes(std::size_t channels, std::size_t n) {
        segments = n > kSegmentThreshold ? kSegments : 1;
        segment_len = (n + segments - 1) / segments;
        count = channels * segments;
    }
    std::size_t channel(std::size_t lane) const { return lane / segments; }
    std::size_t start(std::size_t lane) const { return (lane % segments) * segment_len; }
    std::size_t length(std::size_t lane, std::size_t n) const {
        return std::min(segment_len, n - start(lane));
    }
};

// Bits of the signed width that holds every value of z[0..n) (at least 1).
unsigned signed_width(const std::int32_t* z, std::size_t n) {
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint32_t>(z[i] ^ (z[i] >> 31));
    return static_cast<unsigned>(std::bit_width(acc)) + 1;
}

unsigned header_bits(const Predictor& p) { return 6 + (p.order ? 6 + p.order * p.precision : 0); }

struct Scratch {
    std::vector<std::int64_t> e;
    std::vector<std::uint64_t> u;
    std::vector<std::uint8_t> states;
    std::vector<std::uint64_t> best_u;
    std::vector<std::uint8_t> best_states;
};

// The exact bits of a window coded with `pr`, its residuals in s.u and states in s.states;
// UINT64_MAX for a predictor whose residuals do not fit.
std::uint64_t try_predictor(const std::int32_t* z, std::size_t t0, std::size_t t1, const Predictor& pr,
                            unsigned state, Scratch& s) {
    const std::size_t m = t1 - t0;
    if (!series::residuals(z, t0, t1, pr, s.e.data())) return std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < m; ++i) s.u[i] = series::zigzag(s.e[i]);
    return header_bits(pr) + series::choose_states(s.u.data(), m, state, s.states.data());
}

void write_predictor(BitOut& out, const Predictor& pr) {
    out.put(pr.order, 6);
    if (pr.order == 0) return;
    out.put(pr.precision == 15 ? 1 : 0, 1);
    out.put(pr.shift, 5);
    const std::uint64_t mask = (std::uint64_t{1} << pr.precision) - 1;
    for (unsigned i = 0; i < pr.order; ++i) out.put(static_cast<std::uint64_t>(pr.coef[i]) & mask, pr.precision);
}

// Chooses the window's predictor by exact bits between order 0 and the order
// that the Levinson recursion estimates smallest, and writes the window.
void encode_window(BitOut& out, const std::int32_t* z, std::size_t t0, std::size_t t1, unsigned& state,
                   unsigned& max_order, Scratch& s) {
    const std::size_t m = t1 - t0;
    Predictor best;
    std::uint64_t best_bits = try_predictor(z, t0, t1, best, state, s);
    s.best_u.swap(s.u);
    s.best_states.swap(s.states);
    auto keep_if_better = [&](const Predictor& pr) {
        const std::uint64_t bits = try_predictor(z, t0, t1, pr, state, s);
        if (bits < best_bits) {
            best_bits = bits;
            best = pr;
            s.best_u.swap(s.u);
            s.best_states.swap(s.states);
        }
    };
    const unsigned max_lag = static_cast<unsigned>(std::min<std::size_t>(series::kMaxOrder, m / 4));
    if (max_lag > 0 && best_bits > header_bits(best) + (m + series::kPartition - 1) / series::kPartition * 2) {
        double r[series::kMaxOrder + 1];
        double a[series::kMaxOrder + 1][series::kMaxOrder];
        double err[series::kMaxOrder + 1];
        series::autocorrelation(z + t0, m, max_lag, r);
        const unsigned top = series::levinson(r, max_lag, a, err);
        // Estimated bits of order p: half a bit per sample per halving of the error power,
        // plus the coefficients.
        auto estimate = [&](unsigned p) {
            return 0.5 * static_cast<double>(m) * std::log2(std::max(err[p], 1e-30)) + 12.0 * p;
        };
        unsigned p1 = 0;
        for (unsigned p = 1; p <= top; ++p)
            if (p1 == 0 || estimate(p) < estimate(p1)) p1 = p;
        // 12-bit coefficients, and 15-bit ones where the prediction gain is so high (residual
        // power below 1e-4 of the signal's) that the coefficients' rounding shows in the residuals.
        if (p1) {
            keep_if_better(series::quantize(a[p1], p1, 12));
            if (err[p1] < 1e-4 * err[0]) keep_if_better(series::quantize(a[p1], p1, 15));
        }
    }
    write_predictor(out, best);
    series::write_window(out, s.best_u.data(), m, s.best_states.data(), state);
    max_order = std::max(max_order, best.order);
}

}  // namespace

void encode_series_block(View2D<const std::int32_t> block, unsigned window_log2, std::vector<std::uint8_t>& out,
                         unsigned& max_order) {
    const std::size_t r = block.rows, n = block.cols;
    std::vector<std::int32_t> z(r * n);
    out.push_back(static_cast<std::uint8_t>(BlockKind::Series));
    out.push_back(static_cast<std::uint8_t>(window_log2));
    for (std::size_t c = 0; c < r; ++c) {
        std::int32_t* zc = z.data() + c * n;
        std::uint32_t any = 0;
        for (std::size_t t = 0; t < n; ++t) {
            zc[t] = block(c, t);
            any |= static_cast<std::uint32_t>(zc[t]);
        }
        const unsigned shift = any == 0 ? 0 : std::min(31u, static_cast<unsigned>(std::countr_zero(any)));
        if (shift)
            for (std::size_t t = 0; t < n; ++t) zc[t] >>= shift;
        out.push_back(static_cast<std::uint8_t>(shift));
        out.push_back(static_cast<std::uint8_t>(signed_width(zc, n)));
        out.push_back(0);  // reference channels: none
    }
    const Lanes lanes(r, n);
    const std::size_t window = std::size_t{1} << window_log2;
    thread_local Scratch s;
    s.e.resize(window);
    s.u.resize(window);
    s.states.resize(window / series::kPartition + 1);
    s.best_u.resize(window);
    s.best_states.resize(window / series::kPartition + 1);
    std::vector<unsigned> state(lanes.count, 0);
    BitOut bits(out);
    for (std::size_t g0 = 0; g0 < lanes.count; g0 += kLaneGroup) {
        const std::size_t g1 = std::min(lanes.count, g0 + kLaneGroup);
        const std::size_t windows = (lanes.length(g0, n) + window - 1) / window;  // the group's first lane is longest
        for (std::size_t j = 0; j < windows; ++j)
            for (std::size_t l = g0; l < g1; ++l) {
                const std::size_t len = lanes.length(l, n);
                const std::size_t t0 = j * window;
                if (t0 >= len) continue;
                const std::int32_t* zl = z.data() + lanes.channel(l) * n + lanes.start(l);
                encode_window(bits, zl, t0, std::min(len, t0 + window), state[l], max_order, s);
            }
    }
    bits.finish();
}

std::expected<void, std::string> decode_series_block(std::span<const std::uint8_t> body, View2D<std::int32_t> out,
                                                     unsigned max_order) {
    const std::size_t r = out.rows, n = out.cols;
    if (body.size() < 1 + 3 * r) return std::unexpected("series block of " + std::to_string(body.size()) + " bytes");
    const unsigned wlog = body[0];
    if (wlog < kMinWindowLog2 || wlog > kMaxWindowLog2)
        return std::unexpected("window length 2^" + std::to_string(wlog) + " outside 2^10 to 2^13");
    struct Channel {
        unsigned shift, bits;
    };
    std::vector<Channel> ch(r);
    for (std::size_t c = 0; c < r; ++c) {
        const std::uint8_t* h = &body[1 + 3 * c];
        ch[c] = {h[0], h[1]};
        if (h[0] > 31 || h[1] < 1 || h[1] > 32 || h[0] + h[1] > 32)
            return std::unexpected("channel " + std::to_string(c) + ": shift " + std::to_string(h[0]) + ", width " +
                                   std::to_string(h[1]));
        if (h[2] != 0) return std::unexpected("channel " + std::to_string(c) + ": reference channels are not supported");
    }
    const std::uint8_t* bits_begin = body.data() + 1 + 3 * r;
    BitIn in(bits_begin, body.data() + body.size());
    const Lanes lanes(r, n);
    const std::size_t window = std::size_t{1} << wlog;
    thread_local std::vector<std::int64_t> e;
    e.resize(window);
    std::vector<unsigned> state(lanes.count, 0);
    Predictor pr;
    for (std::size_t g0 = 0; g0 < lanes.count; g0 += kLaneGroup) {
        const std::size_t g1 = std::min(lanes.count, g0 + kLaneGroup);
        const std::size_t windows = (lanes.length(g0, n) + window - 1) / window;
        for (std::size_t j = 0; j < windows; ++j)
            for (std::size_t l = g0; l < g1; ++l) {
                const std::size_t len = lanes.length(l, n);
                const std::size_t t0 = j * window;
                if (t0 >= len) continue;
                const std::size_t t1 = std::min(len, t0 + window);
                pr.order = static_cast<unsigned>(in.bits(6));
                if (pr.order > max_order)
                    return std::unexpected("prediction order " + std::to_string(pr.order) + " above the stream's " +
                                           std::to_string(max_order));
                if (pr.order) {
                    pr.precision = in.bits(1) ? 15 : 12;
                    pr.shift = static_cast<unsigned>(in.bits(5));
                    const unsigned q = pr.precision;
                    for (unsigned i = 0; i < pr.order; ++i) {
                        const auto v = static_cast<std::uint32_t>(in.bits(q));
                        pr.coef[i] = static_cast<std::int32_t>(v << (32 - q)) >> (32 - q);
                    }
                }
                if (!series::read_window(in, e.data(), t1 - t0, state[l]) || in.overrun())
                    return std::unexpected(std::string(in.overrun() ? "residuals run past the block's end"
                                                                    : "corrupt residual partition"));
                const std::size_t c = lanes.channel(l);
                std::int32_t* zl = out.row(c) + lanes.start(l);
                if (!series::reconstruct(zl, t0, t1, pr, e.data(), ch[c].bits))
                    return std::unexpected("channel " + std::to_string(c) + ": a sample outside its width of " +
                                           std::to_string(ch[c].bits) + " bits");
            }
    }
    if (in.unused_bytes() != 0)
        return std::unexpected(std::to_string(in.unused_bytes()) + " bytes after the block's residuals");
    for (std::size_t c = 0; c < r; ++c)
        if (const unsigned sh = ch[c].shift) {
            std::int32_t* row = out.row(c);
            for (std::size_t t = 0; t < n; ++t)
                row[t] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[t]) << sh);
        }
    return {};
}

}  // namespace morvex::format2
