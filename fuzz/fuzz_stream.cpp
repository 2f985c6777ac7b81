// Fuzz target: MorvexCoder.decode on arbitrary bytes, everything below Python:
// read_stream, configure, the quantizer record, decode_blocks (block decoder,
// coded arrays, reconstruction) and dequantize. Error values and internal
// failures are accepted outcomes; a crash, a sanitizer report, a leak, a hang
// or an allocation beyond the fuzzer's limit is a finding.
//
// Output cap: a valid stream may declare about 10,900 samples per stream byte
// (a 65535 x 65535 block takes 393 KB: every row record is at least 4 bytes,
// the coefficient sections h + w bytes, and missing payload bits decode as
// zeros), so a few hundred KB can legitimately ask for 17 GB of output. The
// target therefore decodes only streams that declare at most kMaxSamples
// samples, which keeps it inside libFuzzer's memory limit; the header steps
// still run for the others. Unbounded allocations from other declared sizes
// (counts, lengths) are not capped and remain findings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec_path.hpp"
#include "core/failure.hpp"

namespace {
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;  // 16 MB of int32, 32 MB of float64
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvex;
    try {
        auto d = fuzz::decode_stream({data, size}, kMaxSamples);
        if (d && *d) {
            const fuzz::Decoded& out = **d;
            // The decoded array has the declared shape and dtype.
            if (out.kind == QuantizerKind::Uniform && (out.values.rows() != out.ints.rows() ||
                                                       out.values.cols() != out.ints.cols()))
                std::abort();
        }
    } catch (const InternalFailure&) {
    }
    return 0;
}
