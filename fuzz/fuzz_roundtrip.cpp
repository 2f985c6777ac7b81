// Fuzz target: encode then decode must give back exactly what was encoded.
// The input bytes choose a small int32 array (with the extreme values mixed
// in) and the coding parameters: block size (1 to 64, or 65535), levels 0 to
// 255, order 0 to 255; or, on the uniform path, float64 samples (any bits,
// NaN and infinities included) and a single-precision step (any bits).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec_path.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const std::uint8_t flags = in.u8();
    const bool uniform = flags & 1;
    const std::size_t rows = 1 + in.u8() % 40, cols = 1 + in.u8() % 40;
    const std::uint64_t br = block_dim(in.u8()), bc = block_dim(in.u8());
    const std::uint64_t levels = in.u8(), order = in.u8();
    const CodecParams params = CodecParams::for_encoder(br, bc, levels, order);

    std::optional<float> step;
    Array2D<std::int32_t> ints(rows, cols);
    if (uniform) {
        step = (flags & 2) ? std::bit_cast<float>(in.u32()) : static_cast<float>(1 + in.u8()) / 16.0f;
        Array2D<double> x(rows, cols);
        for (std::size_t i = 0; i < rows * cols; ++i) x.data()[i] = value(in);
        ints = UniformQuantizer{*step}.quantize(std::as_const(x).view());
    } else {
        for (std::size_t i = 0; i < rows * cols; ++i) ints.data()[i] = sample(in);
    }

    auto stream = fuzz::encode_stream(std::as_const(ints).view(), params, step);
    if (!stream) std::abort();  // every parameter above fits the stream
    auto back = fuzz::decode_stream(*stream, UINT64_MAX);
    if (!back || !*back) std::abort();
    const fuzz::Decoded& d = **back;
    if (d.ints.rows() != rows || d.ints.cols() != cols) std::abort();
    if (std::memcmp(d.ints.data(), ints.data(), rows * cols * sizeof(std::int32_t)) != 0) std::abort();
    if (uniform) {
        // Bit for bit the dequantized values, NaN and signed zeros included.
        Array2D<double> expected(rows, cols);
        UniformQuantizer{*step}.dequantize(std::as_const(ints).view(), expected.view());
        if (d.kind != QuantizerKind::Uniform ||
            std::memcmp(d.values.data(), expected.data(), rows * cols * sizeof(double)) != 0)
            std::abort();
    } else if (d.kind != QuantizerKind::Lossless) {
        std::abort();
    }
    return 0;
}
