// Fuzz target: the coded-array decoder alone. scan_coded_array must agree
// with decompress_residuals (a scan that passes means the array decodes, or
// is refused by the size rule alone), and decode_coded_array_prefix must give
// the first samples of the full decode. The first input byte picks the prefix
// length; the rest is the coded array.
//
// Any short input may declare up to 2^20 samples (kFreeDecodeSamples), which
// decode as zeros past the payloads; decoding a million zeros per input would
// slow the fuzzer a hundredfold, so shapes above kMaxFullDecode samples go
// through the size rule and the prefix decoder only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/entropy/coded_array.hpp"
#include "core/failure.hpp"

namespace {
constexpr std::uint64_t kMaxFullDecode = std::uint64_t{1} << 16;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvex;
    if (size == 0) return 0;
    const std::size_t want = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    try {
        const auto scan = scan_coded_array(bytes);
        const std::uint64_t samples =
            scan ? static_cast<std::uint64_t>(scan->rows) * static_cast<std::uint64_t>(scan->cols) : 0;
        std::optional<std::expected<Array2D<std::int32_t>, BitstreamError>> full;
        if (samples <= kMaxFullDecode) {
            full = decompress_residuals(bytes);
        } else {
            auto sized = scan_coded_array_for_decode(bytes);
            if (!sized && sized.error().display() != "Corrupted bit-stream: array shape exceeds input") std::abort();
        }
        if (!scan) {
            // Same error, same order.
            if (!full || *full || full->error().display() != scan.error().display()) std::abort();
            return 0;
        }
        if (full && !*full) {
            // Only the size rule may refuse a coded array whose framing is sound.
            if (full->error().display() != "Corrupted bit-stream: array shape exceeds input") std::abort();
        } else if (full && (static_cast<std::int64_t>((*full)->rows()) != scan->rows ||
                            static_cast<std::int64_t>((*full)->cols()) != scan->cols)) {
            std::abort();
        }
        std::vector<std::int32_t> prefix(static_cast<std::size_t>(std::min<std::uint64_t>(want, samples)));
        decode_coded_array_prefix(bytes, prefix);
        if (full && *full && !std::equal(prefix.begin(), prefix.end(), (*full)->data())) std::abort();
    } catch (const InternalFailure&) {
        std::abort();  // a scanned coded array never makes the decoder fail
    }
    return 0;
}
