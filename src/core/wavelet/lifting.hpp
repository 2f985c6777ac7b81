// The scalar lifting of the 5/3 wavelet on one sequence, shared by the
// in-place levels (wavelet.cpp) and the streamed level stages
// (level_stream.cpp). In: int32 samples; out: the same samples lifted, with
// 32-bit wrapping sums and arithmetic shifts.
// Everything here has internal linkage (an unnamed namespace): each kernel
// file inlines these helpers into the kernels it compiles for every
// instruction-set variant, and no out-of-line copy built for one variant can
// stand in for another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Forward 1-D transform of a contiguous sequence, with scratch of n samples.
inline void fwd_contiguous(std::int32_t* x, std::size_t n, std::int32_t* scratch) {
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

inline void inv_contiguous(std::int32_t* x, std::size_t n, std::int32_t* scratch) {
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

}  // namespace
}  // namespace morvex
