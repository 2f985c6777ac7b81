// Fuzz target: MorvexCoder.decode on arbitrary bytes, everything below Python:
// the codec's decode_stream (read_stream, configure, the quantizer record,
// decode_blocks with the block decoder, coded arrays, reconstruction and the
// per-block dequantize of uniform streams). Error values and internal
// failures are accepted outcomes; a crash, a sanitizer report, a leak, a hang
// or an allocation beyond the fuzzer's limit is a finding. Small streams
// whose length is a multiple of 4 are also decoded into a caller's view
// (column-major for multiples of 8, else row-major).
//
// Output cap: a valid stream may declare about 10,900 samples per stream byte
// (a 65535 x 65535 block takes 393 KB: every row record is at least 4 bytes,
// the coefficient sections h + w bytes, and missing payload bits decode as
// zeros), so a few hundred KB can legitimately ask for 17 GB of output. The
// target therefore decodes only streams whose header (read_stream_info)
// declares at most kMaxSamples samples, which keeps it inside libFuzzer's
// memory limit. Unbounded allocations from other declared sizes (counts,
// lengths) are not capped and remain findings.
//
// The two decodes must both succeed (with the same array) or both fail; the
// errors may differ, since which of several failing blocks reports its error
// depends on the order the workers take them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "codec/coder.hpp"
#include "core/failure.hpp"

namespace {

using namespace morvex;

constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;  // 16 MB of int32, 32 MB of float64
constexpr std::uint64_t kMaxTwice = std::uint64_t{1} << 16;    // decoded a second time into a view
// Two workers, so that parallel phases (and their first-error slot) run,
// not just the single-block path.
constexpr CoderOptions kOptions{2};

// "ok", the error's text, or "internal: " and the failure's text.
template <class Fn>
std::string outcome(Fn fn) {
    try {
        auto r = fn();
        return r ? std::string("ok") : r.error().display();
    } catch (const InternalFailure& e) {
        return "internal: " + e.message();
    }
}

// The stream decoded into a view of the caller's, `column_major` or not;
// equal to `whole` when both succeed.
template <class T>
std::string decode_into_view(std::span<const std::uint8_t> bytes, const StreamInfo& info, bool column_major,
                             const Array2D<T>* whole) {
    Array2D<T> storage(column_major ? info.cols : info.rows, column_major ? info.rows : info.cols);
    const View2D<T> view = column_major ? View2D<T>(storage.data(), info.rows, info.cols, 1,
                                                    static_cast<std::ptrdiff_t>(info.rows))
                                        : storage.view();
    const std::string r = outcome([&] { return decode_stream(bytes, view, kOptions); });
    if (r == "ok" && whole != nullptr) {
        for (std::size_t i = 0; i < info.rows; ++i)
            for (std::size_t j = 0; j < info.cols; ++j)
                if (std::memcmp(&view(i, j), &(*whole)(i, j), sizeof(T)) != 0) std::abort();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    std::optional<StreamInfo> info;
    try {
        auto i = read_stream_info(bytes);
        if (!i) return 0;
        info = *i;
    } catch (const InternalFailure&) {
        return 0;
    }
    const std::uint64_t samples = std::uint64_t{info->rows} * info->cols;
    if (samples > kMaxSamples) return 0;

    std::optional<DecodedArray> decoded;
    const std::string whole = outcome([&] {
        auto d = decode_stream(bytes, kOptions);
        if (d) decoded = std::move(*d);
        return d;
    });
    if (decoded) {
        // The declared shape, and the element type of the stream's kind.
        const bool uniform = std::holds_alternative<Array2D<double>>(*decoded);
        const auto [rows, cols] = std::visit([](const auto& a) { return std::pair(a.rows(), a.cols()); }, *decoded);
        if (uniform != (info->kind == QuantizerKind::Uniform) || rows != info->rows || cols != info->cols)
            std::abort();
    }
    // A quarter of the inputs, chosen by length, run the second decode.
    if (samples > kMaxTwice || size % 4 != 0) return 0;
    const bool column_major = size % 8 == 0;
    const std::string view =
        info->kind == QuantizerKind::Uniform
            ? decode_into_view<double>(bytes, *info, column_major,
                                       decoded ? &std::get<Array2D<double>>(*decoded) : nullptr)
            : decode_into_view<std::int32_t>(bytes, *info, column_major,
                                             decoded ? &std::get<Array2D<std::int32_t>>(*decoded) : nullptr);
    if ((view == "ok") != (whole == "ok")) std::abort();
    return 0;
}
