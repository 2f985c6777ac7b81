// Fuzz target: the trailer reader, both versions, on arbitrary bytes. The
// block section's end comes from the container when the bytes hold one
// (probe_stream), else from the first two bytes, so the reader also meets
// trailers behind any offset. Checked for every trailer it accepts:
//   - what it returns lies inside the stream: the trailer starts at the
//     given end, every section payload and the checksum's coverage end before
//     the footer, ids are unique, the version is 1 or 2;
//   - a version-2 trailer whose checksum holds is written back byte for byte
//     by TrailerWriter from the sections read (reading and writing agree);
//   - check_known_sections and verify_checksum run on it without a failure
//     other than an error value.
// Then the chunk layer's reader (read_chunk_info) runs on the same bytes. An
// internal failure, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunks/chunk.hpp"
#include "codec/stream/stream.hpp"
#include "codec/stream/trailer.hpp"
#include "core/checksum/crc32c.hpp"
#include "core/failure.hpp"

namespace {

using namespace morvex;

constexpr std::uint8_t kChunkSections[] = {0x82, 0x83, 0x84};

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void check_trailer(std::span<const std::uint8_t> stream, std::size_t end, const Trailer& t) {
    if (t.offset != end) finding("trailer offset differs from the given end");
    if (!t.present) {
        if (end != stream.size()) finding("bytes after the block section passed for no trailer");
        return;
    }
    if (t.version != 1 && t.version != 2) finding("trailer version other than 1 or 2");
    const std::size_t footer = stream.size() - kTrailerFooterSize;
    if (end > footer) finding("trailer shorter than its footer");
    for (std::size_t i = 0; i < t.sections.size(); ++i) {
        const auto& s = t.sections[i];
        const auto* p = s.payload.data();
        if (p < stream.data() + end || p + s.payload.size() > stream.data() + footer) finding("section outside the trailer");
        for (std::size_t j = 0; j < i; ++j)
            if (t.sections[j].id == s.id) finding("section id twice");
        const bool checksum_id = t.version == 2 ? s.id == kChecksumSection || s.id == kChecksumSectionV1
                                                : s.id == kChecksumSectionV1;
        if (checksum_id) finding("a checksum id as an ordinary section");
    }
    if (t.checksum_algorithm && (t.checksum_covers < end || t.checksum_covers + 1 + 4 + 1 > footer))
        finding("checksum coverage outside the trailer");
    (void)check_known_sections(t, kChunkSections);
    const bool holds = verify_checksum(stream, t).has_value();
    // Written back: a version-2 trailer with a CRC32C that holds is exactly what the writer makes
    // of its sections.
    if (t.version == 2 && holds && (!t.checksum_algorithm || *t.checksum_algorithm == kChecksumCrc32c)) {
        TrailerWriter w;
        for (const auto& s : t.sections) w.add(s.id, s.payload);
        const bool checksum = t.checksum_algorithm.has_value();
        std::vector<std::uint8_t> again(w.size(checksum));
        w.write(again.data(), checksum, crc32c(stream.first(end)));
        if (again.size() != stream.size() - end || std::memcmp(again.data(), stream.data() + end, again.size()) != 0)
            finding("the trailer written back differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        std::size_t end;
        if (auto frame = probe_stream(bytes)) {
            end = static_cast<std::size_t>(frame->section.data() - data) + frame->section.size();
        } else {
            end = size < 2 ? 0 : (std::size_t{data[0]} | std::size_t{data[1]} << 8) % (size + 1);
        }
        if (auto t = read_trailer(bytes, end)) check_trailer(bytes, end, *t);
        (void)read_chunk_info(bytes);
    } catch (const InternalFailure& e) {
        std::fprintf(stderr, "internal failure: %s\n", e.message().c_str());
        std::abort();
    }
    return 0;
}
