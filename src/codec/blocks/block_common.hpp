// Helpers shared by the block encoder and decoder: the payload header, the
// residual-part split and the prediction parameters.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/params/codec_params.hpp"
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

}  // namespace morvex::blocks
