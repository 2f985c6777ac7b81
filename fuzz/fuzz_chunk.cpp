// Fuzz target: the chunk layer's reader and decoder on arbitrary bytes, as
// morvex._chunks runs them: read_chunk_info (the container frame, the
// trailer, its sections: sample type, layout, missing values), the checks
// against an expectation, the checksum, decode_chunk_owned (the coder,
// narrowing back with range checks, missing values put back) and, for small
// chunks, decode_chunk into a caller's buffer, which must give the same
// bytes. Error values are the expected outcome for bad bytes; an internal
// failure, a crash, a sanitizer report, a leak, a hang or an allocation
// beyond the fuzzer's limit is a finding.
//
// The checksum is verified on the bytes as given (mutations almost always
// fail it), then the decode runs again with verification off, so the fuzzer
// reaches everything behind the checksum too. Declared sizes are capped with
// max_samples (a few hundred KB of stream may legitimately declare GBs).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunks/chunk.hpp"
#include "core/failure.hpp"

namespace {

using namespace morvex;

constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxTwice = std::uint64_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        auto info = read_chunk_info(bytes);
        if (!info) return 0;
        const ChunkExpectation expect;
        DecodeOptions options;
        options.threads = 2;
        options.max_samples = kMaxSamples;
        options.legacy = true;
        if (!check_chunk(*info, expect, options)) return 0;
        (void)decode_chunk_owned(bytes, *info, expect, options);  // checksum verified
        options.verify_checksum = false;
        auto owned = decode_chunk_owned(bytes, *info, expect, options);
        if (!owned || info->layout.samples > kMaxTwice) return 0;
        const std::size_t n = static_cast<std::size_t>(info->layout.samples) * sample_size(info->type);
        std::vector<std::uint8_t> again(n);
        const ChunkOutput out{again.data(), info->type, info->layout.dims};
        auto into = decode_chunk(bytes, *info, out, options);
        if (!into || std::memcmp(again.data(), owned->buffer.get(), n) != 0)
            fail("decode_chunk and decode_chunk_owned disagree");
    } catch (const InternalFailure& e) {
        // The chunk layer turns every bad stream into an error value.
        std::fprintf(stderr, "internal failure: %s\n", e.message().c_str());
        std::abort();
    }
    return 0;
}
