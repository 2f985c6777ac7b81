// Missing values of float chunks: where NaN and infinite samples sit, with
// their exact bit patterns. In: runs of such samples in the user's C-order
// index space. Out: the trailer section 0x84, and back, so decode can put
// every pattern (any NaN payload, +inf, -inf) back bit for bit.
// Section 0x84:
//   varint K | K patterns (u32 for float32, u64 for float64, little-endian)
//   varint G | G groups of equally long, equally spaced runs of one pattern:
//     varint gap (from the end of the previous group, or from index 0)
//     varint length (>= 1) | varint count (>= 1)
//     [varint space between the runs, when count > 1]
//     [varint pattern index, when K > 1]
// A chunk padded at its edges (a Zarr edge chunk) is a few groups: one run
// per padded row is one group. A chunk without missing values has no section.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "chunks/sample_type.hpp"
#include "chunks/error.hpp"

namespace morvex {

struct MissingRun {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t pattern = 0;  // the sample's bits (float32 zero-extended)
};

struct MissingGroup {
    std::uint64_t first = 0;  // start of the first run
    std::uint64_t length = 0;
    std::uint64_t count = 0;
    std::uint64_t space = 0;  // samples between two runs of the group
    std::uint64_t pattern_index = 0;
};

class MissingValues {
public:
    // From runs sorted by start, disjoint, none empty.
    static MissingValues from_runs(std::span<const MissingRun> runs);

    // Parses a 0x84 payload for a chunk of `samples` samples of float type
    // `type`; every run must lie inside the chunk and every pattern must be a
    // NaN or an infinity ("corrupt missing-value section: ..." otherwise).
    static std::expected<MissingValues, ChunkError> read_section(std::span<const std::uint8_t> payload, SampleType type,
                                                                 std::uint64_t samples);

    std::vector<std::uint8_t> section(SampleType type) const;

    std::uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // f(start, length, pattern) for every run, in index order.
    template <class F>
    void for_each_run(F&& f) const {
        for (const MissingGroup& g : groups_)
            for (std::uint64_t r = 0, at = g.first; r < g.count; ++r, at += g.length + g.space)
                f(at, g.length, patterns_[g.pattern_index]);
    }

private:
    std::vector<std::uint64_t> patterns_;
    std::vector<MissingGroup> groups_;
    std::uint64_t count_ = 0;
};

// True when `bits` (a float32 in its low 32 bits, or a float64) is a NaN or an infinity.
bool is_missing_pattern(std::uint64_t bits, SampleType type);

}  // namespace morvex
