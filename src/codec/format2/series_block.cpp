#include "codec/format2/series_block.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <climits>
#include <limits>

#include "codec/format2/format.hpp"
#include "core/bytes/le.hpp"
#include "core/series/bits.hpp"
#include "core/series/lanes.hpp"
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

namespace {

constexpr unsigned kMaxRefs = 2;
constexpr unsigned kRefCandidates = 8;  // earlier channels a channel may take as references
constexpr int kWeightOne = 1024;
constexpr double kTrialEnergy = 0.25;

// What a channel codes: the joint residual d = x - floor(sum w_k x_{r_k} / 1024), shifted right by
// its unused low bits, and the fields of its header.
struct ChannelCode {
    unsigned shift = 0, width = 1;
    unsigned refs = 0;
    std::size_t ref[kMaxRefs] = {};
    std::int16_t weight[kMaxRefs] = {};
};

// d for a choice of references, into z; false when some d leaves int32.
bool joint_residual(const std::int32_t* const* x, std::size_t c, std::size_t n, const ChannelCode& code,
                    std::int32_t* z) {
    for (std::size_t t = 0; t < n; ++t) {
        std::int64_t p = 0;
        for (unsigned k = 0; k < code.refs; ++k) p += std::int64_t{code.weight[k]} * x[code.ref[k]][t];
        const std::int64_t d = std::int64_t{x[c][t]} - (p >> 10);
        if (d < INT32_MIN || d > INT32_MAX) return false;
        z[t] = static_cast<std::int32_t>(d);
    }
    return true;
}

// Shift and width of z, which it shifts in place.
void shift_and_width(std::int32_t* z, std::size_t n, ChannelCode& code) {
    std::uint32_t any = 0;
    for (std::size_t t = 0; t < n; ++t) any |= static_cast<std::uint32_t>(z[t]);
    code.shift = any == 0 ? 0 : std::min(31u, static_cast<unsigned>(std::countr_zero(any)));
    if (code.shift)
        for (std::size_t t = 0; t < n; ++t) z[t] >>= code.shift;
    code.width = signed_width(z, n);
}

struct Coder {
    const Lanes& lanes;
    std::size_t n;
    std::size_t window;
    Scratch& s;

    // The bits of one channel's lanes coded alone (each lane's windows and states are its own).
    std::uint64_t channel_bits(const std::int32_t* z, std::size_t c) {
        thread_local std::vector<std::uint8_t> sink;
        std::uint64_t bits = 0;
        unsigned order = 0;
        for (std::size_t l = c * lanes.segments; l < (c + 1) * lanes.segments; ++l) {
            unsigned state = 0;
            const std::size_t len = lanes.length(l, n);
            for (std::size_t t0 = 0; t0 < len; t0 += window) {
                sink.clear();
                BitOut out(sink);
                encode_window(out, z + lanes.start(l), t0, std::min(len, t0 + window), state, order, s);
                bits += out.bits();
            }
        }
        return bits;
    }
};

using v2d = double __attribute__((vector_size(16)));

// The dot product of two channels' first differences (held as doubles, n - 1 of them).
double dot(const double* a, const double* b, std::size_t m) {
    v2d s0 = {0, 0}, s1 = {0, 0};
    std::size_t t = 0;
    for (; t + 4 <= m; t += 4) {
        v2d a0, a1, b0, b1;
        std::memcpy(&a0, a + t, 16);
        std::memcpy(&a1, a + t + 2, 16);
        std::memcpy(&b0, b + t, 16);
        std::memcpy(&b1, b + t + 2, 16);
        s0 += a0 * b0;
        s1 += a1 * b1;
    }
    double tail = 0;
    for (; t < m; ++t) tail += a[t] * b[t];
    const v2d s = s0 + s1;
    return (s[0] + s[1]) + tail;
}

// The references of channel c: the one or two earlier channels whose weighted sum best predicts
// its first differences (least squares, weights rounded to 1/1024), each kept only where the
// exact bits of the channel's code say so.
ChannelCode choose_channel(const std::int32_t* const* x, const std::vector<double>& diffs, std::size_t c,
                           Coder& coder, std::int32_t* z, std::vector<std::int32_t>& trial) {
    const std::size_t n = coder.n;
    ChannelCode best;
    std::copy(x[c], x[c] + n, z);
    shift_and_width(z, n, best);
    if (c == 0 || n < 64) return best;
    const std::size_t first = c > kRefCandidates ? c - kRefCandidates : 0;
    const std::size_t m = n - 1;
    auto dx = [&](std::size_t k) { return diffs.data() + k * m; };
    const double ecc = dot(dx(c), dx(c), m);
    if (!(ecc > 0)) return best;
    // The best single reference and the best pair, by the energy left in the differences.
    struct Pick {
        double left;
        unsigned refs;
        std::size_t r[2];
        double w[2];
    };
    Pick pick{ecc, 0, {0, 0}, {0, 0}};
    std::vector<double> err(c), ecr(c);
    for (std::size_t r = first; r < c; ++r) {
        err[r] = dot(dx(r), dx(r), m);
        ecr[r] = dot(dx(c), dx(r), m);
        if (err[r] > 0 && ecc - ecr[r] * ecr[r] / err[r] < pick.left)
            pick = {ecc - ecr[r] * ecr[r] / err[r], 1, {r, 0}, {ecr[r] / err[r], 0}};
    }
    if (pick.refs == 1) {
        const std::size_t r1 = pick.r[0];
        for (std::size_t r = first; r < c; ++r) {
            if (r == r1 || !(err[r] > 0)) continue;
            const double e12 = dot(dx(r1), dx(r), m);
            const double det = err[r1] * err[r] - e12 * e12;
            if (!(det > 1e-9 * err[r1] * err[r])) continue;
            const double w1 = (ecr[r1] * err[r] - ecr[r] * e12) / det;
            const double w2 = (ecr[r] * err[r1] - ecr[r1] * e12) / det;
            const double left = ecc - w1 * ecr[r1] - w2 * ecr[r];
            if (left < pick.left) pick = {left, 2, {r1, r}, {w1, w2}};
        }
    }
    // Worth an exact trial only where the references leave little of the differences' energy (a
    // derived channel, as the limb leads of an ECG): elsewhere the channel's own prediction does
    // better, and a trial costs a whole encode of the channel.
    if (pick.refs == 0 || !(pick.left < kTrialEnergy * ecc)) return best;
    std::uint64_t best_bits = coder.channel_bits(z, c);
    auto attempt = [&](unsigned refs) {
        ChannelCode code;
        code.refs = refs;
        for (unsigned k = 0; k < refs; ++k) {
            const double w = std::nearbyint(pick.w[k] * kWeightOne);
            if (!(std::fabs(w) <= 32767)) return;
            code.ref[k] = pick.r[k];
            code.weight[k] = static_cast<std::int16_t>(w);
        }
        trial.resize(n);
        if (!joint_residual(x, c, n, code, trial.data())) return;
        shift_and_width(trial.data(), n, code);
        const std::uint64_t bits = coder.channel_bits(trial.data(), c) + 24 * refs;
        if (bits < best_bits) {
            best_bits = bits;
            best = code;
            std::copy(trial.begin(), trial.end(), z);
        }
    };
    attempt(1);
    if (pick.refs == 2) attempt(2);
    return best;
}

}  // namespace

void encode_series_block(View2D<const std::int32_t> block, unsigned window_log2, std::vector<std::uint8_t>& out,
                         unsigned& max_order) {
    const std::size_t r = block.rows, n = block.cols;
    const Lanes lanes(r, n);
    const std::size_t window = std::size_t{1} << window_log2;
    thread_local Scratch s;
    s.e.resize(window);
    s.u.resize(window);
    s.states.resize(window / series::kPartition + 1);
    s.best_u.resize(window);
    s.best_states.resize(window / series::kPartition + 1);
    Coder coder{lanes, n, window, s};

    // The samples, each channel contiguous, then what each channel codes.
    std::vector<std::int32_t> x(r * n), z(r * n), trial;
    std::vector<const std::int32_t*> rows(r);
    for (std::size_t c = 0; c < r; ++c) {
        for (std::size_t t = 0; t < n; ++t) x[c * n + t] = block(c, t);
        rows[c] = x.data() + c * n;
    }
    out.push_back(static_cast<std::uint8_t>(BlockKind::Series));
    out.push_back(static_cast<std::uint8_t>(window_log2));
    std::vector<double> diffs;  // each channel's first differences, for the reference search
    if (r > 1 && n >= 64) {
        diffs.resize(r * (n - 1));
        for (std::size_t c = 0; c < r; ++c)
            for (std::size_t t = 1; t < n; ++t)
                diffs[c * (n - 1) + t - 1] = static_cast<double>(std::int64_t{rows[c][t]} - rows[c][t - 1]);
    }
    for (std::size_t c = 0; c < r; ++c) {
        const ChannelCode code = choose_channel(rows.data(), diffs, c, coder, z.data() + c * n, trial);
        out.push_back(static_cast<std::uint8_t>(code.shift));
        out.push_back(static_cast<std::uint8_t>(code.width));
        out.push_back(static_cast<std::uint8_t>(code.refs));
        for (unsigned k = 0; k < code.refs; ++k) {
            out.push_back(static_cast<std::uint8_t>(c - code.ref[k]));  // how many channels back
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(code.weight[k])));
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(code.weight[k]) >> 8));
        }
    }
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
    if (body.empty() || body.size() - 1 < 3 * r)
        return std::unexpected("series block of " + std::to_string(body.size() + 1) + " bytes");
    const unsigned wlog = body[0];
    if (wlog < kMinWindowLog2 || wlog > kMaxWindowLog2)
        return std::unexpected("window length 2^" + std::to_string(wlog) + " outside 2^10 to 2^13");
    struct Channel {
        unsigned shift, bits, refs;
        std::size_t ref[kMaxRefs];
        std::int64_t weight[kMaxRefs];
    };
    std::vector<Channel> ch(r);
    bool joint = false;
    std::size_t at = 1;
    for (std::size_t c = 0; c < r; ++c) {
        if (body.size() - at < 3) return std::unexpected("series block ends in its channel fields");
        const std::uint8_t* h = &body[at];
        Channel& k = ch[c];
        k.shift = h[0];
        k.bits = h[1];
        k.refs = h[2];
        at += 3;
        if (h[0] > 31 || h[1] < 1 || h[1] > 32 || h[0] + h[1] > 32)
            return std::unexpected("channel " + std::to_string(c) + ": shift " + std::to_string(h[0]) + ", width " +
                                   std::to_string(h[1]));
        if (k.refs > kMaxRefs)
            return std::unexpected("channel " + std::to_string(c) + ": " + std::to_string(k.refs) + " reference channels");
        if (body.size() - at < 3 * k.refs) return std::unexpected("series block ends in its channel fields");
        for (unsigned j = 0; j < k.refs; ++j, at += 3) {
            const unsigned back = body[at];
            if (back == 0 || back > c)
                return std::unexpected("channel " + std::to_string(c) + ": reference " + std::to_string(back) +
                                       " channels back");
            k.ref[j] = c - back;
            k.weight[j] = static_cast<std::int16_t>(le::load_u16(&body[at + 1]));
        }
        joint |= k.refs != 0;
    }
    const std::uint8_t* bits_begin = body.data() + at;
    BitIn in(bits_begin, body.data() + body.size());
    const Lanes lanes(r, n);
    const std::size_t window = std::size_t{1} << wlog;
    thread_local std::vector<std::int64_t> e;  // a window of residuals for each lane of a group
    // With reference channels the recurrence runs on a copy, which the joint stage then reads
    // channel by channel; without, in the output itself.
    thread_local std::vector<std::int32_t> zbuf;
    if (joint) zbuf.resize(r * n);
    auto zrow = [&](std::size_t c) { return joint ? zbuf.data() + c * n : out.row(c); };
    std::vector<unsigned> state(lanes.count, 0);
    // A group's window: every lane's record is read first, then the lanes are rebuilt, 8 side by
    // side where the variant has a kernel for it and the 8 windows have one length, else one
    // after the other; either way a corrupt record is found before any range check, and the
    // first lane out of range is the one reported.
    thread_local std::vector<std::int64_t> e8;
    thread_local std::vector<std::int32_t> y8;
    e.resize(kLaneGroup * window);
    Predictor pr[kLaneGroup];
    const bool vectorized = series::lanes_vectorized();
    for (std::size_t g0 = 0; g0 < lanes.count; g0 += kLaneGroup) {
        const std::size_t g1 = std::min(lanes.count, g0 + kLaneGroup);
        const std::size_t windows = (lanes.length(g0, n) + window - 1) / window;
        for (std::size_t j = 0; j < windows; ++j) {
            const std::size_t t0 = j * window;
            std::size_t span[kLaneGroup] = {};  // the window's length in each lane (0: none)
            for (std::size_t l = g0; l < g1; ++l) {
                const std::size_t len = lanes.length(l, n);
                if (t0 >= len) continue;
                const std::size_t k = l - g0;
                span[k] = std::min(len, t0 + window) - t0;
                Predictor& q = pr[k];
                q.order = static_cast<unsigned>(in.bits(6));
                if (q.order > max_order)
                    return std::unexpected("prediction order " + std::to_string(q.order) + " above the stream's " +
                                           std::to_string(max_order));
                q.shift = 0;
                if (q.order) {
                    q.precision = in.bits(1) ? 15 : 12;
                    q.shift = static_cast<unsigned>(in.bits(5));
                    const unsigned bits = q.precision;
                    for (unsigned i = 0; i < q.order; ++i) {
                        const auto v = static_cast<std::uint32_t>(in.bits(bits));
                        q.coef[i] = static_cast<std::int32_t>(v << (32 - bits)) >> (32 - bits);
                    }
                }
                if (!series::read_window(in, e.data() + k * window, span[k], state[l]) || in.overrun())
                    return std::unexpected(std::string(in.overrun() ? "residuals run past the block's end"
                                                                    : "corrupt residual partition"));
            }
            const std::size_t m = span[0];
            bool side_by_side = vectorized && g1 - g0 == kLaneGroup;
            for (std::size_t k = 1; k < kLaneGroup && side_by_side; ++k) side_by_side = span[k] == m;
            if (side_by_side) {
                unsigned p = 0, shift[kLaneGroup], bits[kLaneGroup];
                std::int32_t coef[series::kMaxOrder * kLaneGroup] = {};
                for (std::size_t k = 0; k < kLaneGroup; ++k) {
                    p = std::max(p, pr[k].order);
                    shift[k] = pr[k].shift;
                    bits[k] = ch[lanes.channel(g0 + k)].bits;
                    for (unsigned i = 0; i < pr[k].order; ++i) coef[i * kLaneGroup + k] = pr[k].coef[i];
                }
                e8.resize(m * kLaneGroup);
                y8.resize((p + m) * kLaneGroup);
                for (std::size_t k = 0; k < kLaneGroup; ++k) {
                    const std::int32_t* zl = zrow(lanes.channel(g0 + k)) + lanes.start(g0 + k);
                    for (unsigned r = 0; r < p; ++r)
                        y8[r * kLaneGroup + k] = t0 + r >= p ? zl[t0 + r - p] : 0;  // zeros before the lane's start
                    const std::int64_t* ek = e.data() + k * window;
                    for (std::size_t t = 0; t < m; ++t) e8[t * kLaneGroup + k] = ek[t];
                }
                const unsigned bad = series::reconstruct8(y8.data(), m, p, coef, shift, bits, e8.data());
                if (bad) {
                    const std::size_t c = lanes.channel(g0 + static_cast<std::size_t>(std::countr_zero(bad)));
                    return std::unexpected("channel " + std::to_string(c) + ": a sample outside its width of " +
                                           std::to_string(ch[c].bits) + " bits");
                }
                for (std::size_t k = 0; k < kLaneGroup; ++k) {
                    std::int32_t* zl = zrow(lanes.channel(g0 + k)) + lanes.start(g0 + k) + t0;
                    const std::int32_t* src = y8.data() + p * kLaneGroup + k;
                    for (std::size_t t = 0; t < m; ++t) zl[t] = src[t * kLaneGroup];
                }
                continue;
            }
            for (std::size_t l = g0; l < g1; ++l) {
                const std::size_t k = l - g0;
                if (span[k] == 0) continue;
                const std::size_t c = lanes.channel(l);
                std::int32_t* zl = zrow(c) + lanes.start(l);
                if (!series::reconstruct(zl, t0, t0 + span[k], pr[k], e.data() + k * window, ch[c].bits))
                    return std::unexpected("channel " + std::to_string(c) + ": a sample outside its width of " +
                                           std::to_string(ch[c].bits) + " bits");
            }
        }
    }
    if (in.unused_bytes() != 0)
        return std::unexpected(std::to_string(in.unused_bytes()) + " bytes after the block's residuals");
    for (std::size_t c = 0; c < r; ++c) {
        const Channel& k = ch[c];
        std::int32_t* row = out.row(c);
        const std::int32_t* z = zrow(c);
        if (k.refs == 0) {
            if (k.shift || joint)
                for (std::size_t t = 0; t < n; ++t)
                    row[t] = static_cast<std::int32_t>(static_cast<std::uint32_t>(z[t]) << k.shift);
            continue;
        }
        // x = z * 2^shift + floor(sum w x_ref / 1024), which must stay in int32.
        const std::int32_t* r0 = out.row(k.ref[0]);
        const std::int32_t* r1 = out.row(k.ref[k.refs > 1 ? 1 : 0]);
        const std::int64_t w0 = k.weight[0], w1 = k.refs > 1 ? k.weight[1] : 0;
        std::uint64_t bad = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const std::int64_t x = (std::int64_t{z[t]} << k.shift) + ((w0 * r0[t] + w1 * r1[t]) >> 10);
            bad |= static_cast<std::uint64_t>(x + (std::int64_t{1} << 31)) >> 32;
            row[t] = static_cast<std::int32_t>(x);
        }
        if (bad) return std::unexpected("channel " + std::to_string(c) + ": a sample outside int32");
    }
    return {};
}

}  // namespace morvex::format2
