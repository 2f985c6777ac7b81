// Fuzz target: the stream format 2 reader and block decoders on arbitrary
// bytes: the header and parameter record (format2::read_header), the block
// section's lengths, and every block kind (raw, constant, series: channel
// fields, window records, partition states, escapes, the recurrence's range
// check), on the pool. The checksum is not in the way here; the chunk layer
// around it is fuzz_chunk's. Error values are the expected outcome for bad
// bytes; an internal failure, a crash, a sanitizer report, a leak, a hang or
// an allocation beyond the fuzzer's limit is a finding. Declared shapes are
// capped (a few bytes may legitimately declare GBs).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/format2/coder.hpp"
#include "codec/pool/pool.hpp"
#include "core/failure.hpp"

namespace {

using namespace morvex;

constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (size < 5 || bytes[4] != format2::kVersion) return 0;
    static const bool pool = build_global_pool(2).has_value();
    (void)pool;
    try {
        auto h = format2::read_header(bytes);
        if (!h) return 0;
        const std::uint64_t n = std::uint64_t{h->rows} * h->cols;
        if (n > kMaxSamples) return 0;
        std::vector<std::int32_t> out(static_cast<std::size_t>(n));
        (void)format2::decode(bytes, *h, View2D<std::int32_t>::contiguous(out.data(), h->rows, h->cols));
    } catch (const InternalFailure& e) {
        std::fprintf(stderr, "internal failure: %s\n", e.message().c_str());
        std::abort();
    }
    return 0;
}
