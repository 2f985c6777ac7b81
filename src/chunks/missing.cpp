/*
 * Packs the places of NaN and infinite samples into a compact trailer section and parses it back.
 * from_runs joins evenly spaced runs of equal length and pattern into groups that refer to a table
 * of distinct bit patterns; section() writes table and groups, each group's start relative to the
 * end of the one before. read_section reverses this and checks counts, patterns and positions
 * against the payload and the chunk's sample count. Both directions depend on groups being in
 * ascending order without overlap.
 */
#include "chunks/missing.hpp"

#include <string>
#include <unordered_map>

#include "core/bytes/cursor.hpp"
#include "core/bytes/writer.hpp"

namespace morvex {

// An exponent of all ones means infinity or NaN, whatever the sign and mantissa: 0x7F800000
// (infinity) passes, 0x7F7FFFFF (the largest finite float32) does not. A float32 pattern must also
// leave the upper 32 bits clear.
bool is_missing_pattern(std::uint64_t bits, SampleType type) {
    if (type == SampleType::Float32) return bits <= 0xFFFFFFFFu && (bits & 0x7F800000u) == 0x7F800000u;
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// `runs` must be ascending and disjoint, or the unsigned gaps wrap. Runs of length 1 at 3, 10 and
// 17 with one pattern become a single group: first 3, count 3, space 6.
MissingValues MissingValues::from_runs(std::span<const MissingRun> runs) {
    MissingValues m;
    std::unordered_map<std::uint64_t, std::uint64_t> index;
    auto pattern_index = [&](std::uint64_t p) {
        // Patterns are numbered in order of first appearance: the size before the push is the
        // index the new entry gets.
        auto [it, fresh] = index.try_emplace(p, m.patterns_.size());
        if (fresh) m.patterns_.push_back(p);
        return it->second;
    };
    for (std::size_t i = 0; i < runs.size();) {
        const MissingRun& r = runs[i];
        MissingGroup g{r.start, r.length, 1, 0, pattern_index(r.pattern)};
        std::size_t j = i + 1;
        if (j < runs.size() && runs[j].length == r.length && runs[j].pattern == r.pattern) {
            // The first two runs set the spacing, and the loop takes further runs while they keep
            // it. Only neighbours are compared, so a run with another length or pattern ends the
            // group.
            g.space = runs[j].start - (r.start + r.length);
            while (j < runs.size() && runs[j].length == r.length && runs[j].pattern == r.pattern &&
                   runs[j].start == runs[j - 1].start + r.length + g.space) {
                ++g.count;
                ++j;
            }
        }
        m.count_ += g.length * g.count;
        m.groups_.push_back(g);
        i = j;
    }
    return m;
}

std::vector<std::uint8_t> MissingValues::section(SampleType type) const {
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    w.varint(patterns_.size());
    for (std::uint64_t p : patterns_) {
        if (type == SampleType::Float32) w.u32(static_cast<std::uint32_t>(p));
        else w.u64(p);
    }
    w.varint(groups_.size());
    std::uint64_t cursor = 0;
    for (const MissingGroup& g : groups_) {
        w.varint(g.first - cursor);
        w.varint(g.length);
        w.varint(g.count);
        if (g.count > 1) w.varint(g.space);
        if (patterns_.size() > 1) w.varint(g.pattern_index);
        // The end of the group's last run: for first 3, length 1, count 3, space 6 it is 3 + 2 * 7
        // + 1 = 18, so a next group at 20 is stored as 2.
        cursor = g.first + (g.count - 1) * (g.length + g.space) + g.length;
    }
    return out;
}

std::expected<MissingValues, ChunkError> MissingValues::read_section(std::span<const std::uint8_t> payload,
                                                                     SampleType type, std::uint64_t samples) {
    auto corrupt = [](const std::string& why) {
        return std::unexpected(ChunkError::corrupt("corrupt missing-value section: " + why));
    };
    ByteCursor r(payload);
    // Reads one field into `v`; false when it does not fit.
    auto get = [](auto field, auto& v) {
        if (!field) return false;
        v = *field;
        return true;
    };
    const std::size_t width = type == SampleType::Float32 ? 4 : 8;
    std::uint64_t k;
    // Dividing the remaining bytes avoids overflow in k * width, and checking before the resize
    // keeps a damaged count from asking for more memory than the payload justifies.
    if (!get(r.try_varint(), k) || k > r.remaining() / width) return corrupt("pattern count beyond the section");
    MissingValues m;
    m.patterns_.resize(k);
    for (auto& p : m.patterns_) {
        if (width == 4) {
            std::uint32_t p32;
            if (!get(r.try_u32(), p32)) return corrupt("too short");
            p = p32;
        } else if (!get(r.try_u64(), p)) {
            return corrupt("too short");
        }
        if (!is_missing_pattern(p, type)) return corrupt("a pattern is neither NaN nor infinite");
    }
    std::uint64_t groups;
    // Every group takes at least three bytes, so a count the section cannot hold is refused
    // before any group is stored.
    if (!get(r.try_varint(), groups) || groups > r.remaining() / 3) return corrupt("group count beyond the section");
    if (groups > 0 && k == 0) return corrupt("groups without patterns");
    m.groups_.reserve(groups);
    std::uint64_t cursor = 0;
    for (std::uint64_t i = 0; i < groups; ++i) {
        MissingGroup g;
        std::uint64_t gap;
        if (!get(r.try_varint(), gap) || !get(r.try_varint(), g.length) || !get(r.try_varint(), g.count)) return corrupt("too short");
        // Space and pattern index are present under the same conditions as in section(); a change
        // on one side alone would shift every later field.
        if (g.count > 1 && !get(r.try_varint(), g.space)) return corrupt("too short");
        if (k > 1 && !get(r.try_varint(), g.pattern_index)) return corrupt("too short");
        // A count of zero must be stopped before the check below, where count - 1 would wrap.
        if (g.length == 0 || g.count == 0) return corrupt("an empty run");
        if (g.pattern_index >= k) return corrupt("a pattern index beyond the patterns");
        // first + (count - 1) * (length + space) + length <= samples, without overflow.
        std::uint64_t stride, span, end;
        if (__builtin_add_overflow(cursor, gap, &g.first) || __builtin_add_overflow(g.length, g.space, &stride) ||
            __builtin_mul_overflow(g.count - 1, stride, &span) || __builtin_add_overflow(g.first, span, &end) ||
            __builtin_add_overflow(end, g.length, &end) || end > samples)
            return corrupt("a run beyond the chunk's " + std::to_string(samples) + " samples");
        m.count_ += g.length * g.count;  // at most `samples`: the runs are disjoint and inside the chunk
        m.groups_.push_back(g);
        // The next gap counts from here and cannot be negative, which keeps the groups ascending
        // and disjoint.
        cursor = end;
    }
    if (r.remaining() != 0) return corrupt("bytes after its groups");
    return m;
}

}  // namespace morvex
