// Partitioned Rice coding of one window of prediction residuals.
// In (encode): zigzag-mapped residuals u (each below 2^33) of one window and
//   the lane's parameter state. Out: the chosen states and their bits.
// In (decode): the bits. Out: the residuals, or false for a corrupt record.
//
// A window's residuals are cut into partitions of kPartition samples (the
// last one shorter). Each partition has a state s in [0, kStates):
//   s = 0        every residual of the partition is zero; no bits follow;
//   s = k + 1    each residual u is Rice coded with parameter k: q = u >> k;
//                q < kEscapeRun: q zero bits, a 1 bit, the k low bits of u;
//                otherwise kEscapeRun zero bits, 6 bits w (1..33), u in w bits.
// The state is sent as the exp-Golomb (order 0) code of zigzag(s - s_prev),
// s_prev being the lane's previous partition state (0 at the lane's start).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/series/bits.hpp"

namespace morvex::series {

inline constexpr unsigned kPartition = 32;
inline constexpr unsigned kStates = 32;
inline constexpr unsigned kEscapeRun = 32;
inline constexpr unsigned kMaxEscapeWidth = 33;

inline std::uint64_t zigzag(std::int64_t e) { return (static_cast<std::uint64_t>(e) << 1) ^ static_cast<std::uint64_t>(e >> 63); }
inline std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1); }

// Bits of the exp-Golomb code of v.
inline unsigned eg0_bits(std::uint64_t v) { return 2 * (std::bit_width(v + 1) - 1) + 1; }
// Bits of the state change from `prev` to `s`.
inline unsigned state_bits(unsigned prev, unsigned s) {
    return eg0_bits(zigzag(static_cast<std::int64_t>(s) - static_cast<std::int64_t>(prev)));
}

// Exact bits of the residuals u[0..n) in state s (not counting the state code).
std::uint64_t partition_bits(const std::uint64_t* u, std::size_t n, unsigned s);

// Chooses a state per partition of the window u[0..n) (states[] holds
// ceil(n / kPartition) entries), near the least total bits, starting from the
// lane's state `prev`. Returns the window's residual bits, state codes included.
std::uint64_t choose_states(const std::uint64_t* u, std::size_t n, unsigned prev, std::uint8_t* states);

// Writes the window; `prev` is updated to the last state.
void write_window(BitOut& out, const std::uint64_t* u, std::size_t n, const std::uint8_t* states, unsigned& prev);

// Reads a window of n residuals into e[0..n); false for a state outside
// [0, kStates), a state code longer than any state needs, or an escape width
// outside [1, 33]. Bits past the payload read as zeros (the caller checks
// in.overrun()).
bool read_window(BitIn& in, std::int64_t* e, std::size_t n, unsigned& prev);

}  // namespace morvex::series
