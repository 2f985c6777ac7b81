/*
 * Prices, writes and reads the residuals of one window, partition by partition. On the encoding
 * side choose_states picks the states and totals their cost, then write_window emits the bits from
 * the same residuals and states; read_window undoes both steps and unzigzags the values. Both
 * sides carry the lane's state from one partition to the next, because only its change is sent. So
 * choose_states and write_window must start from the same `prev` for the total to match the bits
 * written, and windows must be read in the order they were written.
 */
#include "core/series/rice.hpp"

#include <algorithm>
#include <bit>

namespace morvex::series {
namespace {

std::uint64_t sample_bits(std::uint64_t u, unsigned k) {
    const std::uint64_t q = u >> k;
    if (q < kEscapeRun) return q + 1 + k;
    return kEscapeRun + 6 + std::bit_width(u);
}

// The zero run gives the length z of what follows the 1 bit. For v = 4, v + 1 is 101 in binary, so
// z = 2: two zeros, a 1, then the low bits 01, five bits as eg0_bits(4) says.
void put_eg0(BitOut& out, std::uint64_t v) {
    const unsigned z = std::bit_width(v + 1) - 1;
    out.put_zeros(z);
    out.put(1, 1);
    if (z) out.put((v + 1) & ((std::uint64_t{1} << z) - 1), z);
}

}  // namespace

std::uint64_t partition_bits(const std::uint64_t* u, std::size_t n, unsigned s) {
    // A state that cannot represent the partition costs 2^63 - 1 rather than the full 64-bit
    // maximum, so adding a state code to it does not wrap.
    if (s == 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (u[i] != 0) return ~std::uint64_t{0} >> 1;
        return 0;
    }
    const unsigned k = s - 1;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += sample_bits(u[i], k);
    return bits;
}

// Greedy: each partition is settled given the state before it, without looking at the effect on
// the next one. `prev` is a copy here, so pricing a window leaves the lane's state alone;
// write_window advances it.
std::uint64_t choose_states(const std::uint64_t* u, std::size_t n, unsigned prev, std::uint8_t* states) {
    std::uint64_t total = 0;
    for (std::size_t p = 0, j = 0; p < n; p += kPartition, ++j) {
        const std::size_t m = std::min<std::size_t>(kPartition, n - p);
        const std::uint64_t* v = u + p;
        std::uint64_t sum = 0, top = 0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += v[i];
            top = std::max(top, v[i]);
        }
        unsigned best = 0;
        std::uint64_t best_bits = ~std::uint64_t{0};
        if (top == 0) {
            best_bits = state_bits(prev, 0);
        } else {
            // The Rice parameters near log2 of the mean, and the previous partition's. Where no
            // residual escapes (top >> k below the escape run) a parameter's bits are
            // sum(u >> k) + m (k + 1), the four sums taken in one pass; otherwise counted exactly.
            const std::uint64_t mean = sum / m;
            // k0 is floor(log2(mean)). A mean of 20 gives k0 = 4 and lo = 3, so 3, 4 and 5 are
            // tried; a mean below 2 gives k0 = lo = 0, and only 0 and 1 are.
            const unsigned k0 = mean > 0 ? static_cast<unsigned>(std::bit_width(mean)) - 1 : 0;
            const unsigned lo = k0 > 0 ? k0 - 1 : 0;
            // Without a previous parameter kp merely repeats lo to keep the shift valid, and s3
            // goes unused.
            const unsigned kp = prev != 0 ? prev - 1 : lo;
            std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (std::size_t i = 0; i < m; ++i) {
                s0 += v[i] >> lo;
                s1 += v[i] >> (lo + 1);
                s2 += v[i] >> (lo + 2);
                s3 += v[i] >> kp;
            }
            auto consider = [&](unsigned k, std::uint64_t shifted) {
                if (k + 1 >= kStates) return;
                // For the values 3 and 5 with k = 1, the shifted sum is 1 + 2 and m (k + 1) is 4:
                // 7 bits, the same as codes of 3 and 4 bits. The largest value alone shows whether
                // any escapes.
                const std::uint64_t bits =
                    ((top >> k) < kEscapeRun ? shifted + m * (k + 1) : partition_bits(v, m, k + 1)) +
                    state_bits(prev, k + 1);
                // Strictly less, so on a tie the parameter tried first stays.
                if (bits < best_bits) {
                    best_bits = bits;
                    best = k + 1;
                }
            };
            consider(lo, s0);
            consider(lo + 1, s1);
            if (k0 + 1 > lo + 1) consider(lo + 2, s2);
            if (prev != 0) consider(kp, s3);
        }
        states[j] = static_cast<std::uint8_t>(best);
        total += best_bits;
        prev = best;
    }
    return total;
}

void write_window(BitOut& out, const std::uint64_t* u, std::size_t n, const std::uint8_t* states, unsigned& prev) {
    for (std::size_t p = 0, j = 0; p < n; p += kPartition, ++j) {
        const std::size_t m = std::min<std::size_t>(kPartition, n - p);
        const unsigned s = states[j];
        put_eg0(out, zigzag(static_cast<std::int64_t>(s) - static_cast<std::int64_t>(prev)));
        prev = s;
        if (s == 0) continue;
        const unsigned k = s - 1;
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t v = u[p + i];
            const std::uint64_t q = v >> k;
            if (q < kEscapeRun) {
                // q zero bits, a 1 bit, the k low bits: one field when it fits.
                const unsigned len = static_cast<unsigned>(q) + 1 + k;
                // The lowest bit goes first, so the q zeros sit at the bottom. For v = 13 and k =
                // 2, q = 3 and the low bits are 01: code = 16 + 8 = 24 in 6 bits.
                const std::uint64_t code = ((v & ((std::uint64_t{1} << k) - 1)) << (q + 1)) | (std::uint64_t{1} << q);
                if (len <= BitOut::kMaxPutBits) {
                    out.put(code, len);
                } else {
                    out.put_zeros(static_cast<unsigned>(q));
                    out.put(1, 1);
                    out.put(v & ((std::uint64_t{1} << k) - 1), k);
                }
            } else {
                const unsigned w = std::bit_width(v);
                // No 1 bit ends this run: the reader stops counting at kEscapeRun, and the width
                // follows at once.
                out.put_zeros(kEscapeRun);
                out.put(w, 6);
                out.put(v, w);
            }
        }
    }
}

namespace {

// The body of read_window on a reader of its own: the residuals it stores (int64) could alias the
// caller's reader (whose window is a uint64), which would keep the reader in memory; a local one,
// whose address never escapes, stays in registers.
inline bool read_window_local(BitIn& in, std::int64_t* e, std::size_t n, unsigned& prev);

}  // namespace

bool read_window(BitIn& reader, std::int64_t* e, std::size_t n, unsigned& prev) {
    BitIn in = reader;
    unsigned state = prev;
    const bool ok = read_window_local(in, e, n, state);
    // Position and state are stored back on failure too, and e may then be partly filled.
    reader = in;
    prev = state;
    return ok;
}

namespace {

inline bool read_window_local(BitIn& in, std::int64_t* e, std::size_t n, unsigned& prev) {
    for (std::size_t p = 0; p < n; p += kPartition) {
        const std::size_t m = std::min<std::size_t>(kPartition, n - p);
        // State code: z zero bits, a 1 bit, the z low bits of v + 1; zigzag(s - prev) <= 62
        // needs at most 5 zeros.
        in.refill();
        // The bit set at position 8 bounds the count, so an all-zero window gives 8 and is refused
        // below.
        const unsigned z = static_cast<unsigned>(std::countr_zero(in.window() | (std::uint64_t{1} << 8)));
        if (z > 5) return false;
        in.consume(z + 1);
        const std::uint64_t v = ((std::uint64_t{1} << z) | in.bits(z)) - 1;
        const std::int64_t d = unzigzag(v);
        const std::int64_t s = static_cast<std::int64_t>(prev) + d;
        // The code can carry any change from -31 to 31, so the sum with `prev` still has to be
        // checked.
        if (s < 0 || s >= static_cast<std::int64_t>(kStates)) return false;
        prev = static_cast<unsigned>(s);
        std::int64_t* out = e + p;
        if (s == 0) {
            std::fill(out, out + m, 0);
            continue;
        }
        const unsigned k = static_cast<unsigned>(s) - 1;
        const std::uint64_t low = (std::uint64_t{1} << k) - 1;
        for (std::size_t i = 0; i < m; ++i) {
            // One refill check covers the longest prefix, 31 zeros and a 1, or the 32 zeros of an
            // escape.
            if (in.avail() < kEscapeRun + 1) in.refill();
            const std::uint64_t w = in.window();
            const unsigned q = static_cast<unsigned>(std::countr_zero(w | (std::uint64_t{1} << kEscapeRun)));
            if (q < kEscapeRun) [[likely]] {
                std::uint64_t u;
                // The low k bits may come from w only if the whole code is already loaded;
                // otherwise the prefix is consumed first and they are read separately.
                if (q + 1 + k <= in.avail()) [[likely]] {
                    u = (static_cast<std::uint64_t>(q) << k) | ((w >> (q + 1)) & low);
                    in.consume(q + 1 + k);
                } else {
                    in.consume(q + 1);
                    u = (static_cast<std::uint64_t>(q) << k) | in.bits(k);
                }
                out[i] = unzigzag(u);
            } else {
                in.consume(kEscapeRun);
                const unsigned width = static_cast<unsigned>(in.bits(6));
                if (width == 0 || width > kMaxEscapeWidth) return false;
                // A width of 33 is read as 32 low bits, then the top one.
                std::uint64_t u = in.bits(width > 32 ? 32 : width);
                if (width > 32) u |= in.bits(width - 32) << 32;
                out[i] = unzigzag(u);
            }
        }
    }
    return true;
}

}  // namespace

}  // namespace morvex::series
