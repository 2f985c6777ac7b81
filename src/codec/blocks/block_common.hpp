// Helpers shared by the block encoder and decoder: the payload header, the
// residual-part split, the prediction parameters and the slices of the long
// stages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/params/codec_params.hpp"
#include "codec/pool/stop.hpp"
#include "core/bytes/le.hpp"
#include "core/prediction/lpctool.hpp"

namespace morvex::blocks {

// A working array above this many samples (a block larger than 2048 x 2048)
// is freed once its block is done, so a thread does not hold a huge block's
// memory between calls; the default blocks keep theirs for the next block.
constexpr std::size_t kKeptSamples = std::size_t{1} << 22;

// Frees a per-thread working array at scope end when it grew past
// kKeptSamples.
struct ReleaseLarge {
    std::vector<std::int32_t>& t;
    ~ReleaseLarge() {
        if (t.capacity() > kKeptSamples) std::vector<std::int32_t>().swap(t);
    }
};


inline constexpr std::size_t kHeaderSize = 16;

// Four residual parts when both level counts are non-zero, else one.
inline bool four_parts(const CodecParams& p) { return p.levels != 0 && p.row_levels != 0; }

// Lengths of the prediction segments: rows are cut by row_levels, columns by
// levels, both shift counts taken modulo 64.
inline std::size_t row_segment(std::size_t w, const CodecParams& p) { return w >> (p.row_levels & 63); }
inline std::size_t col_segment(std::size_t h, const CodecParams& p) { return h >> (p.levels & 63); }

// Band indices per strip of the strip coders: lo and hi rows of a strip
// take about 128 KB, so that with the row pass's tile and the wavelet level's
// rows a strip's working set stays near a core's share of the L2 cache; at
// most 16, as 2 x 16 rows fill the row pass's lanes.
inline std::size_t strip_bands(std::size_t w) {
    constexpr std::size_t kStripBytes = std::size_t{128} << 10, kMaxBands = 16;
    const std::size_t fit = kStripBytes / (2 * w * sizeof(std::int32_t));
    return fit < 1 ? 1 : fit > kMaxBands ? kMaxBands : fit;
}

inline LpcParams lpc_params(const CodecParams& p) {
    LpcParams l;
    l.order = p.order;
    l.coef_min = p.coef_min;
    l.coef_max = p.coef_max;
    l.coef_bits = p.coef_bits;
    l.levels = p.levels;
    l.row_levels = p.row_levels;
    return l;
}

// A stoppable call (one with a CallStop) runs the stages of a block that cost
// about n x (order + 1) multiply-adds per segment of n samples (the fits, the
// prediction passes) in slices of segments of about kSliceWork of them, and
// tests the stop between slices and between the other stages; a stage below
// that runs whole, as it does in a call that cannot be stopped. At the
// kernels' speed a slice takes some 10 to 40 ms, even at order 255 on the
// longest segments (multiples of 32 segments, the kernels' tile).
inline constexpr std::uint64_t kSliceWork = std::uint64_t{1} << 25;

inline bool stopped(const CallStop* stop) { return stop != nullptr && stop->requested(); }

// Segments per slice of a stage over `count` segments, each costing `work`.
inline std::size_t slice_segments(std::size_t count, std::uint64_t work, const CallStop* stop) {
    if (stop == nullptr) return count;
    const std::uint64_t per = kSliceWork / std::max<std::uint64_t>(work, 1) / 32 * 32;
    return per >= count ? count : static_cast<std::size_t>(std::max<std::uint64_t>(per, 32));
}

// fn(first, n) over [0, count) in slices of `step` segments; false, with the
// slices before it done, once the call's stop is requested.
template <class Fn>
bool in_slices(std::size_t count, std::size_t step, const CallStop* stop, Fn fn) {
    for (std::size_t first = 0; first < count; first += step) {
        if (stopped(stop)) return false;
        fn(first, std::min(step, count - first));
    }
    return true;
}

}  // namespace morvex::blocks
