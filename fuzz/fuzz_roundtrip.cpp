// Fuzz target: encode_stream then decode_stream must give back exactly what
// was encoded. The input bytes choose a small int32 array (with the extreme
// values mixed in) and the coding parameters: block size (1 to 64, or 65535),
// levels 0 to 255, order 0 to 255; or, on the uniform path, float64 samples
// (any bits, NaN and infinities included) and a single-precision step (any
// bits), which every block task quantizes as it copies its block.
// Also checked: the stream fits encode_bound; a uniform stream's block
// section is that of the lossless stream of the quantized array; and, as the
// flags byte asks, a column-major copy of the input gives the same stream
// (4) and decoding into a caller's view (8; column-major with 16) gives the
// same array.
// Costly parameters are capped so that the target keeps running hundreds of
// inputs a second under the sanitizers: the block size grows until the grid
// has at most kMaxBlocks blocks (the smallest blocks stay on small arrays),
// and the order shrinks until every segment's recursion and coefficients fit
// the budget kMaxFitWork (order 255 stays on arrays of a few segments).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codec/coder.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"

namespace {

using namespace morvex;

// Reads the fuzzer's bytes front to back; zeros once they run out.
class Bytes {
public:
    Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    std::uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }
    std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }

private:
    const std::uint8_t* d_;
    std::size_t n_, pos_ = 0;
};

std::int32_t sample(Bytes& in) {
    switch (in.u8() % 5) {
        case 0: return INT32_MIN + in.u8();
        case 1: return INT32_MAX - in.u8();
        case 2: return static_cast<std::int8_t>(in.u8());
        case 3: return static_cast<std::int16_t>(in.u8() | in.u8() << 8);
        default: return static_cast<std::int32_t>(in.u32());
    }
}

double value(Bytes& in) {
    switch (in.u8() % 4) {
        case 0: return static_cast<std::int8_t>(in.u8()) * 0.37;
        case 1: return std::bit_cast<double>(in.u64());  // any bits: NaN, infinities, subnormals
        case 2: return static_cast<double>(static_cast<std::int32_t>(in.u32()));
        default: return static_cast<double>(static_cast<std::int8_t>(in.u8())) * 1e9;
    }
}

std::uint64_t block_dim(std::uint8_t b) { return b == 255 ? 65535 : 1 + b % 64; }

constexpr std::uint64_t kMaxBlocks = 64;
constexpr std::uint64_t kMaxFitWork = std::uint64_t{1} << 18;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The block size, doubled along the finer direction while the grid of a rows
// by cols array has more than kMaxBlocks blocks.
void cap_blocks(std::uint64_t rows, std::uint64_t cols, std::uint64_t& br, std::uint64_t& bc) {
    while (ceil_div(rows, br) * ceil_div(cols, bc) > kMaxBlocks) {
        if (ceil_div(rows, br) >= ceil_div(cols, bc)) {
            br *= 2;
        } else {
            bc *= 2;
        }
    }
}

// The order, lowered while the segments of the grid (a row and a column
// segment per block row and column) times (order + 1)^2, the recursion's
// cost, exceed kMaxFitWork.
std::uint64_t cap_order(std::uint64_t rows, std::uint64_t cols, std::uint64_t br, std::uint64_t bc,
                        std::uint64_t order) {
    const std::uint64_t segments = rows * ceil_div(cols, bc) + cols * ceil_div(rows, br);
    while (order > 0 && segments * (order + 1) * (order + 1) > kMaxFitWork) order /= 2;
    return order;
}

// Two workers, so that parallel phases run, not just the single-block path.
constexpr CoderOptions kOptions{2};

// The same samples stored column by column, and a view of them.
template <class T>
struct ColumnMajor {
    Array2D<T> storage;
    explicit ColumnMajor(const Array2D<T>& a) : storage(a.cols(), a.rows()) {
        for (std::size_t i = 0; i < a.rows(); ++i)
            for (std::size_t j = 0; j < a.cols(); ++j) storage(j, i) = a(i, j);
    }
    View2D<T> view() {
        const auto rows = storage.cols();
        return View2D<T>(storage.data(), rows, storage.rows(), 1, static_cast<std::ptrdiff_t>(rows));
    }
};

std::vector<std::uint8_t> encoded(std::expected<EncodedStream, CodecError> s) {
    if (!s) std::abort();  // every parameter here fits the stream
    return std::move(*s).to_vector();
}

std::span<const std::uint8_t> section_of(const std::vector<std::uint8_t>& stream) {
    auto info = read_stream_info(stream);
    if (!info) std::abort();
    return std::span<const std::uint8_t>(stream).subspan(info->section_offset, info->section_length);
}

template <class T>
bool same_bits(const T* a, const T* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

// decode_stream into a new array and, with `into_view`, into a view of the
// caller's: both must give `expected` bit for bit.
template <class T>
void check_decodes(const std::vector<std::uint8_t>& stream, const Array2D<T>& expected, bool into_view,
                   bool column_major) {
    auto back = decode_stream(stream, kOptions);
    if (!back) std::abort();
    const auto* whole = std::get_if<Array2D<T>>(&*back);
    if (whole == nullptr || whole->rows() != expected.rows() || whole->cols() != expected.cols() ||
        !same_bits(whole->data(), expected.data(), expected.size()))
        std::abort();
    if (!into_view) return;
    Array2D<T> out(expected.rows(), expected.cols());
    if (column_major) {
        ColumnMajor<T> cm(out);
        if (!decode_stream(stream, cm.view(), kOptions)) std::abort();
        for (std::size_t i = 0; i < out.rows(); ++i)
            for (std::size_t j = 0; j < out.cols(); ++j) out(i, j) = cm.view()(i, j);
    } else if (!decode_stream(stream, out.view(), kOptions)) {
        std::abort();
    }
    if (!same_bits(out.data(), expected.data(), expected.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const std::uint8_t flags = in.u8();
    const bool uniform = flags & 1, column_major_input = flags & 4;
    const bool into_view = flags & 8, column_major_output = flags & 16;
    const std::size_t rows = 1 + in.u8() % 40, cols = 1 + in.u8() % 40;
    std::uint64_t br = block_dim(in.u8()), bc = block_dim(in.u8());
    cap_blocks(rows, cols, br, bc);
    const std::uint64_t levels = in.u8(), order = cap_order(rows, cols, br, bc, in.u8());
    const CodecParams params = CodecParams::for_encoder(br, bc, levels, order);
    const QuantizerKind kind = uniform ? QuantizerKind::Uniform : QuantizerKind::Lossless;
    const auto bound = encode_bound(rows, cols, params, kind);
    if (!bound) std::abort();

    std::vector<std::uint8_t> stream;
    if (uniform) {
        const float step = (flags & 2) ? std::bit_cast<float>(in.u32()) : static_cast<float>(1 + in.u8()) / 16.0f;
        Array2D<double> x(rows, cols);
        for (std::size_t i = 0; i < rows * cols; ++i) x.data()[i] = value(in);
        stream = encoded(encode_stream(std::as_const(x).view(), step, params, kOptions));
        if (column_major_input) {
            ColumnMajor<double> cm(x);
            if (encoded(encode_stream(cm.view(), step, params, kOptions)) != stream) std::abort();
        }
        // Quantized block by block, the section of the whole array quantized first.
        const UniformQuantizer quantizer{step};
        const Array2D<std::int32_t> ints = quantizer.quantize(std::as_const(x).view());
        const auto lossless = encoded(encode_stream(ints.view(), params, kOptions));
        const auto a = section_of(stream), b = section_of(lossless);
        if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
        // Bit for bit the dequantized values, NaN and signed zeros included.
        Array2D<double> expected(rows, cols);
        quantizer.dequantize(ints.view(), expected.view());
        check_decodes(stream, expected, into_view, column_major_output);
    } else {
        Array2D<std::int32_t> ints(rows, cols);
        for (std::size_t i = 0; i < rows * cols; ++i) ints.data()[i] = sample(in);
        stream = encoded(encode_stream(std::as_const(ints).view(), params, kOptions));
        if (column_major_input) {
            ColumnMajor<std::int32_t> cm(ints);
            if (encoded(encode_stream(cm.view(), params, kOptions)) != stream) std::abort();
        }
        check_decodes(stream, ints, into_view, column_major_output);
    }
    if (stream.size() > *bound) std::abort();
    return 0;
}
