/*
 * Maps an HDF5 chunk onto a rows x cols array for the C coder in morvex.h and maps the decoded
 * array back. Encoding and decoding both derive that shape from the dataset's dimensions through
 * shape_of, so they agree on it without trusting the stream. Encoding widens the samples, pads a
 * fold, codes the array and appends a trailer; decoding checks header, trailer, type and layout
 * first, then decodes and narrows. Chunks whose memory already matches the coder's array skip the
 * widened copy. Nothing is shared between calls, and failures come back as message strings.
 */
#include "hdf5/chunk_codec.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "codec/stream/trailer.hpp"
#include "core/byte_cursor.hpp"
#include "core/checksum/crc32c.hpp"
#include "morvex.h"

namespace morvex::h5 {
namespace {

// These values are stored in the streams and compared again on reading, so changing one makes
// decode_chunk refuse chunks written before.
constexpr std::uint8_t kSampleTypeSection = 0x82;
constexpr std::uint8_t kLayoutSection = 0x83;
constexpr std::uint8_t kLayoutPlain = 0;
constexpr std::uint8_t kLayoutFold = 1;
// decode_chunk hands this list to check_known_sections, so a section newly added by encode_chunk
// has to be listed here too.
constexpr std::uint8_t kKnownSections[] = {kSampleTypeSection, kLayoutSection};

using Error = std::unexpected<std::string>;

// rows * cols is the size of the coded array: equal to samples for a plain chunk, possibly larger
// for a fold. Buffers for the coder need rows * cols elements, while the chunk's own memory holds
// only samples.
struct Shape2D {
    std::uint64_t rows = 0, cols = 0, samples = 0;  // samples: the chunk's own count (rows * cols
    bool fold = false;                              // minus the fold's padding)
};

// The smallest w with w * w >= n.
std::uint64_t ceil_sqrt(std::uint64_t n) {
    // The double root is only a first guess, since large n lose bits in the conversion; the two
    // loops then correct it in either direction. For n = 10 the guess is 3, 9 < 10 raises it to 4,
    // and 3 * 3 >= 10 fails, so 4 stays. n = 0 gives 0.
    auto w = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (w * w < n) ++w;
    while (w > 0 && (w - 1) * (w - 1) >= n) --w;
    return w;
}

// Ten samples in one dimension give cols = 4 and rows = (10 + 3) / 4 = 3, so 12 cells with 2 of
// padding. Dimensions 4 x 5 x 6 give cols = 6 and rows = 120 / 6 = 20.
Shape2D shape_of(std::span<const std::uint64_t> dims) {
    Shape2D s;
    s.samples = 1;
    for (std::uint64_t d : dims) s.samples *= d;
    if (dims.size() == 1) {
        s.fold = true;
        s.cols = ceil_sqrt(s.samples);
        s.rows = s.cols == 0 ? 0 : (s.samples + s.cols - 1) / s.cols;
    } else {
        s.cols = dims.back();
        // The division is exact because cols is a factor of samples; the test covers a last
        // dimension of zero.
        s.rows = s.cols == 0 ? 0 : s.samples / s.cols;
    }
    return s;
}

template <class T>
const T* typed(const void* p) {
    return static_cast<const T*>(p);
}

// The chunk's samples widened to W (int32 or double) into rows x cols, the fold's padding repeating
// the last sample. Refuses uint32 values above int32 and non-finite floats.
template <class W, class T>
std::expected<void, std::string> widen(const T* in, std::uint64_t n, W* out, std::uint64_t total) {
    // A refusal leaves out partly filled; encode_chunk then drops its temporary buffer, so no
    // partial data is coded.
    for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, std::uint32_t>) {
            if (in[i] > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
                return Error("uint32 value " + std::to_string(in[i]) +
                             " does not fit int32 (largest value 2147483647)");
        }
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(in[i]))
                return Error("cannot code NaN or infinity (sample " + std::to_string(i) + " of the chunk)");
        }
        out[i] = static_cast<W>(in[i]);
    }
    // With 10 samples in 12 cells, cells 10 and 11 repeat out[9]. The n > 0 test keeps n - 1 from
    // wrapping around, and for a plain chunk total equals n, so the loop does nothing.
    for (std::uint64_t i = n; i < total; ++i) out[i] = n > 0 ? out[n - 1] : W{};
    return {};
}

// Picks the source type at run time for a W fixed by the caller. The float cases also compile for
// W = int32, but encode_chunk sends float types only to W = double.
template <class W>
std::expected<void, std::string> widen_any(const void* data, SampleType t, std::uint64_t n, W* out,
                                           std::uint64_t total) {
    switch (t) {
        case SampleType::Int8: return widen(typed<std::int8_t>(data), n, out, total);
        case SampleType::UInt8: return widen(typed<std::uint8_t>(data), n, out, total);
        case SampleType::Int16: return widen(typed<std::int16_t>(data), n, out, total);
        case SampleType::UInt16: return widen(typed<std::uint16_t>(data), n, out, total);
        case SampleType::Int32: return widen(typed<std::int32_t>(data), n, out, total);
        case SampleType::UInt32: return widen(typed<std::uint32_t>(data), n, out, total);
        case SampleType::Float32: return widen(typed<float>(data), n, out, total);
        case SampleType::Float64: return widen(typed<double>(data), n, out, total);
    }
    return Error("unknown sample type");
}

// Decoded samples back into the chunk's type; a value outside its range means a damaged stream.
template <class T, class W>
std::expected<void, std::string> narrow(const W* in, std::uint64_t n, T* out, SampleType t) {
    for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, float>) {
            // Written as a negated <= so that NaN, for which every ordered comparison is false, is
            // refused along with values that are too large.
            if (!(std::fabs(in[i]) <= FLT_MAX))
                return Error("corrupt chunk: decoded value " + std::to_string(in[i]) + " is outside the float32 range");
        } else if constexpr (std::is_integral_v<T> && std::is_integral_v<W> && !std::is_same_v<T, W>) {
            // std::in_range compares by mathematical value, without sign conversion: for uint8,
            // 255 passes while 256 and -1 are refused. Int32 into int32 needs no test and skips
            // this branch.
            if (!std::in_range<T>(in[i]))
                return Error("corrupt chunk: decoded value " + std::to_string(in[i]) + " is outside the " +
                             sample_name(t) + " range");
        }
        out[i] = static_cast<T>(in[i]);
    }
    return {};
}

// n is the chunk's own sample count, not the padded total, so a fold's padding is dropped here and
// never written to out.
template <class W>
std::expected<void, std::string> narrow_any(const W* in, std::uint64_t n, void* out, SampleType t) {
    switch (t) {
        case SampleType::Int8: return narrow(in, n, static_cast<std::int8_t*>(out), t);
        case SampleType::UInt8: return narrow(in, n, static_cast<std::uint8_t*>(out), t);
        case SampleType::Int16: return narrow(in, n, static_cast<std::int16_t*>(out), t);
        case SampleType::UInt16: return narrow(in, n, static_cast<std::uint16_t*>(out), t);
        case SampleType::Int32: return narrow(in, n, static_cast<std::int32_t*>(out), t);
        case SampleType::UInt32: return narrow(in, n, static_cast<std::uint32_t*>(out), t);
        case SampleType::Float32: return narrow(in, n, static_cast<float*>(out), t);
        case SampleType::Float64: return narrow(in, n, static_cast<double*>(out), t);
    }
    return Error("unknown sample type");
}

// encode_chunk stores these bytes and decode_chunk rebuilds them for comparison, so order and
// widths are part of the stream format. Dimensions {10} give kind 1, rank 1, then 10 and the width
// 4.
std::vector<std::uint8_t> layout_payload(std::span<const std::uint64_t> dims, const Shape2D& s) {
    std::vector<std::uint8_t> p;
    ByteWriter w(p);
    w.u8(s.fold ? kLayoutFold : kLayoutPlain);
    w.u8(static_cast<std::uint8_t>(dims.size()));
    for (std::uint64_t d : dims) w.u64(d);
    if (s.fold) w.u64(s.cols);
    return p;
}

// The coder allocates the stream itself, so the buffer has to go back through morvex_free rather
// than delete.
struct Freed {
    void operator()(void* p) const { morvex_free(p); }
};

std::string last_error() { return morvex_last_error(); }

}  // namespace

std::size_t sample_size(SampleType t) {
    switch (t) {
        case SampleType::Int8:
        case SampleType::UInt8: return 1;
        case SampleType::Int16:
        case SampleType::UInt16: return 2;
        case SampleType::Int32:
        case SampleType::UInt32:
        case SampleType::Float32: return 4;
        case SampleType::Float64: return 8;
    }
    return 0;
}

const char* sample_name(SampleType t) {
    // The order follows SampleType, which starts at 1, hence the i - 1: Int8 (1) reads entry 0 and
    // Float64 (8) entry 7.
    static constexpr const char* kNames[] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"};
    const auto i = static_cast<unsigned>(t);
    return i >= 1 && i <= 8 ? kNames[i - 1] : "unknown";
}

bool is_float(SampleType t) { return t == SampleType::Float32 || t == SampleType::Float64; }

std::expected<std::vector<std::uint8_t>, std::string> encode_chunk(const void* data, SampleType t,
                                                                   std::span<const std::uint64_t> dims,
                                                                   const ChunkSettings& settings) {
    const Shape2D s = shape_of(dims);
    const std::uint64_t total = s.rows * s.cols;
    morvex_params p{settings.block_rows, settings.block_cols, settings.levels, settings.order, 0};
    void* raw = nullptr;
    std::size_t size = 0;
    morvex_status status;
    if (is_float(t)) {
        // Tested before any work, because the call below dereferences the step.
        if (!settings.step) return Error(std::string("a ") + sample_name(t) + " chunk needs a step");
        std::vector<double> wide(total);
        if (auto r = widen_any(data, t, s.samples, wide.data(), total); !r) return Error(r.error());
        status = morvex_encode_float64_alloc(wide.data(), s.rows, s.cols, static_cast<std::ptrdiff_t>(s.cols), 1,
                                             *settings.step, &p, &raw, &size);
    } else if (t == SampleType::Int32 && !s.fold) {
        // A plain int32 chunk is already the array the coder takes, so it is read in place. A
        // folded one goes through the copy below, since its padding cells do not exist in the
        // caller's buffer.
        status = morvex_encode_int32_alloc(typed<std::int32_t>(data), s.rows, s.cols,
                                           static_cast<std::ptrdiff_t>(s.cols), 1, &p, &raw, &size);
    } else {
        std::vector<std::int32_t> wide(total);
        if (auto r = widen_any(data, t, s.samples, wide.data(), total); !r) return Error(r.error());
        status = morvex_encode_int32_alloc(wide.data(), s.rows, s.cols, static_cast<std::ptrdiff_t>(s.cols), 1, &p,
                                           &raw, &size);
    }
    if (status != MORVEX_OK) return Error(last_error());
    // Takes ownership before the allocations below, so an exception from them still frees the
    // stream.
    const std::unique_ptr<void, Freed> stream(raw);

    TrailerWriter trailer;
    const std::uint8_t code = static_cast<std::uint8_t>(t);
    trailer.add(kSampleTypeSection, std::span(&code, 1));
    trailer.add(kLayoutSection, layout_payload(dims, s));
    std::vector<std::uint8_t> out(size + trailer.size(true));
    std::memcpy(out.data(), raw, size);
    // The checksum covers the size bytes of the coded stream just copied into out, so the copy has
    // to come first.
    trailer.write(out.data() + size, true, crc32c(std::span(out.data(), size)));
    return out;
}

std::expected<void, std::string> decode_chunk(std::span<const std::uint8_t> stream, void* out, SampleType t,
                                              std::span<const std::uint64_t> dims) {
    morvex_info info{};
    if (morvex_read_info(stream.data(), stream.size(), &info) != MORVEX_OK) return Error(last_error());
    // The header's stream_size tells where the coded stream ends and the trailer is looked for.
    auto trailer = read_trailer(stream, static_cast<std::size_t>(info.stream_size));
    if (!trailer) return Error(trailer.error().display());
    if (!trailer->present || !trailer->checksum_algorithm) return Error("corrupt chunk: the stream has no checksum");
    if (auto r = check_known_sections(*trailer, kKnownSections); !r) return Error(r.error().display());
    if (auto r = verify_checksum(stream, *trailer); !r) return Error(r.error().display());

    // What the stream says against what the dataset says, before any block is decoded.
    const Shape2D s = shape_of(dims);
    const TrailerSection* type = trailer->find(kSampleTypeSection);
    const TrailerSection* layout = trailer->find(kLayoutSection);
    if (type == nullptr || layout == nullptr) return Error("corrupt chunk: sample type or layout missing");
    // The length is tested first, so payload[0] is read only when it exists.
    if (type->payload.size() != 1 || type->payload[0] != static_cast<std::uint8_t>(t))
        return Error(std::string("the chunk does not hold ") + sample_name(t) + " samples");
    const std::vector<std::uint8_t> want = layout_payload(dims, s);
    // The four-iterator form also compares lengths. A 5 x 2 chunk is refused for a 2 x 5 dataset
    // although both hold 10 samples.
    if (!std::equal(layout->payload.begin(), layout->payload.end(), want.begin(), want.end()))
        return Error("the chunk's shape is not the dataset's chunk shape");
    const bool uniform = info.kind == MORVEX_KIND_UNIFORM;
    // Ties the header to the expected shape, so the total computed below fits what the decoder
    // produces, and ties the stream kind to the float or integer path chosen by t.
    if (uniform != is_float(t) || info.rows != s.rows || info.cols != s.cols)
        return Error("corrupt chunk: the stream's header does not match its layout");

    const std::uint64_t total = s.rows * s.cols;
    if (uniform) {
        if (t == SampleType::Float64 && !s.fold) {
            // Decodes straight into the caller's memory, which is possible because a plain chunk
            // has total equal to samples.
            if (morvex_decode_float64(stream.data(), stream.size(), static_cast<double*>(out), total, 0) != MORVEX_OK)
                return Error(last_error());
            return {};
        }
        // A fold needs this buffer even for float64: 10 samples decode to 12 cells, two more than
        // out can hold.
        std::vector<double> wide(total);
        if (morvex_decode_float64(stream.data(), stream.size(), wide.data(), total, 0) != MORVEX_OK)
            return Error(last_error());
        return narrow_any(wide.data(), s.samples, out, t);
    }
    if (t == SampleType::Int32 && !s.fold) {
        if (morvex_decode_int32(stream.data(), stream.size(), static_cast<std::int32_t*>(out), total, 0) != MORVEX_OK)
            return Error(last_error());
        return {};
    }
    std::vector<std::int32_t> wide(total);
    if (morvex_decode_int32(stream.data(), stream.size(), wide.data(), total, 0) != MORVEX_OK)
        return Error(last_error());
    // A value out of range stops the copy midway, so after an error out may hold some of the
    // samples and must not be used.
    return narrow_any(wide.data(), s.samples, out, t);
}

}  // namespace morvex::h5
