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

void put_eg0(BitOut& out, std::uint64_t v) {
    const unsigned z = std::bit_width(v + 1) - 1;
    out.put_zeros(z);
    out.put(1, 1);
    if (z) out.put((v + 1) & ((std::uint64_t{1} << z) - 1), z);
}

}  // namespace

std::uint64_t partition_bits(const std::uint64_t* u, std::size_t n, unsigned s) {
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

std::uint64_t choose_states(const std::uint64_t* u, std::size_t n, unsigned prev, std::uint8_t* states) {
    std::uint64_t total = 0;
    for (std::size_t p = 0, j = 0; p < n; p += kPartition, ++j) {
        const std::size_t m = std::min<std::size_t>(kPartition, n - p);
        const std::uint64_t* v = u + p;
        std::uint64_t sum = 0, any = 0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += v[i];
            any |= v[i];
        }
        unsigned best = 0;
        std::uint64_t best_bits = ~std::uint64_t{0};
        auto consider = [&](unsigned s) {
            if (s >= kStates) return;
            const std::uint64_t b = partition_bits(v, m, s) + state_bits(prev, s);
            if (b < best_bits) {
                best_bits = b;
                best = s;
            }
        };
        if (any == 0) {
            consider(0);
        } else {
            // The Rice parameter near log2 of the mean, and its neighbours.
            const std::uint64_t mean = sum / m;
            const unsigned k0 = mean > 0 ? static_cast<unsigned>(std::bit_width(mean)) - 1 : 0;
            for (unsigned k = k0 > 0 ? k0 - 1 : 0; k <= k0 + 1; ++k) consider(k + 1);
            if (prev != 0) consider(prev);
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
                out.put_zeros(kEscapeRun);
                out.put(w, 6);
                out.put(v, w);
            }
        }
    }
}

bool read_window(BitIn& in, std::int64_t* e, std::size_t n, unsigned& prev) {
    for (std::size_t p = 0; p < n; p += kPartition) {
        const std::size_t m = std::min<std::size_t>(kPartition, n - p);
        // State code: z zero bits, a 1 bit, the z low bits of v + 1; zigzag(s - prev) <= 62
        // needs at most 5 zeros.
        in.refill();
        const unsigned z = static_cast<unsigned>(std::countr_zero(in.window() | (std::uint64_t{1} << 8)));
        if (z > 5) return false;
        in.consume(z + 1);
        const std::uint64_t v = ((std::uint64_t{1} << z) | in.bits(z)) - 1;
        const std::int64_t d = unzigzag(v);
        const std::int64_t s = static_cast<std::int64_t>(prev) + d;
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
            if (in.avail() < kEscapeRun + 1) in.refill();
            const std::uint64_t w = in.window();
            const unsigned q = static_cast<unsigned>(std::countr_zero(w | (std::uint64_t{1} << kEscapeRun)));
            if (q < kEscapeRun) [[likely]] {
                std::uint64_t u;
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
                std::uint64_t u = in.bits(width > 32 ? 32 : width);
                if (width > 32) u |= in.bits(width - 32) << 32;
                out[i] = unzigzag(u);
            }
        }
    }
    return true;
}

}  // namespace morvex::series
