// The array-to-stream coder, the one place where an array becomes a stream
// and a stream an array; every front end (the Python module, the fuzz
// targets, a C library) calls it.
// In (encode): a strided int32 view (Lossless) or float64 view and step
//   (Uniform, each block quantized as it is copied), the CodecParams and the
//   call's options. Out: the finished stream, which writes itself into the
//   caller's memory, or a CodecError.
// In (decode): stream bytes, and a new array or the caller's view. Out: the
//   array (int32 for Lossless streams, float64 for Uniform ones), or a
//   CodecError.
// Order of the steps, as MorvexCoder has always run them:
//   encode: parameter record, shape fields, configure, blocks, section length
//   decode: read_stream, configure, quantizer record, blocks (into the
//     caller's view: the output's kind and shape right after read_stream)
// A stream that ends early, a zero row count or block size, a Uniform
// quantizer record that is not 4 bytes: InternalFailure, as everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/params/codec_params.hpp"
#include "codec/params/record.hpp"
#include "codec/pool/configure.hpp"
#include "codec/pool/stop.hpp"
#include "codec/stream/stream.hpp"
#include "core/array.hpp"

namespace morvex {

// The options of one call. New options become fields here, so no signature
// below changes when one is added.
struct CoderOptions {
    // Worker threads of the process-wide pool if this call builds it
    // (the first call of the process does); 0: MORVEX_THREADS decides.
    std::uint64_t threads = 1;
    // Whether the configuration step may write its notices to standard error.
    Notices notices = Notices::Write;
    // Stopping the call early (codec/pool/stop.hpp). stop.poll(stop.context) runs on the calling
    // thread about every 10 ms while the call codes: as it waits for the pool, and between the
    // blocks it codes itself (a call whose only block is long runs it on the pool, so the calling
    // thread is free to poll); never inside a block. It returns true to stop the call; so does
    // *stop.flag once true, which any thread may set. A stopped call ends its phase (no block
    // starts after the request; a running block stops at its next slice, some 10 to 40 ms of
    // work), frees what it holds and fails with CodecError::Interrupted. An uninterrupted call
    // returns what it would without them.
    StopHooks stop = {};
};

// The frame of a stream, read without decoding any block: constant time,
// whatever the stream's size.
struct StreamInfo {
    QuantizerKind kind = QuantizerKind::Lossless;
    std::optional<float> step;  // Uniform streams whose quantizer record holds the 4 bytes of a step
    std::size_t quantizer_record_offset = 0;  // the quantizer record, as stored
    std::size_t quantizer_record_length = 0;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    CodecParams params;
    std::optional<std::uint32_t> block_count;  // the section's first 4 bytes; none in a shorter section
    std::size_t section_offset = 0;            // the block section is [section_offset, section_end)
    std::size_t section_length = 0;
    std::size_t section_end = 0;  // trailing bytes, which decode ignores, start here
};

// The checks of read_stream, with its errors in its order; nothing more.
std::expected<StreamInfo, CodecError> read_stream_info(std::span<const std::uint8_t> stream);

// A finished stream: the frame and the block records, written out once into
// memory of exactly size() bytes.
class EncodedStream {
public:
    std::size_t size() const { return size_; }
    void write(std::uint8_t* out) const;
    // The same, freeing each block record once it is copied, so the records
    // and the stream they are copied into are not both held whole.
    void write_and_release(std::uint8_t* out);
    std::vector<std::uint8_t> to_vector() &&;

private:
    friend struct EncodedStreamBuilder;
    StreamHeader header() const;

    std::array<std::uint8_t, kParamRecordSize> param_record_{};
    QuantizerKind kind_ = QuantizerKind::Lossless;
    std::array<std::uint8_t, 4> quantizer_record_{};
    std::uint64_t rows_ = 0;
    std::uint64_t cols_ = 0;
    BlockSection section_;
    std::size_t size_ = 0;
};

// Lossless: int32 samples, any strides.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::int32_t> data, const CodecParams& params,
                                                       const CoderOptions& options = {});
// Uniform: float64 samples, any strides, quantized with `step` block by block;
// the stream of quantize(data) coded with that step.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const double> data, float step,
                                                       const CodecParams& params, const CoderOptions& options = {});

// Uniform: float32 samples, any strides: the stream of the same values as
// float64.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const float> data, float step,
                                                       const CodecParams& params, const CoderOptions& options = {});

// Lossless: narrow integer samples (int8, uint8, int16, uint16), any strides,
// widened block by block: the stream of the same values as int32.
template <NarrowSample T>
std::expected<EncodedStream, CodecError> encode_stream(View2D<const T> data, const CodecParams& params,
                                                       const CoderOptions& options = {});

// The largest stream encode_stream can return for a rows by cols array of
// that kind and parameters, from the coded-array format's worst case (33
// bits a sample and each row record's head). Fails, or aborts, as
// encode_stream does before it codes a block. Saturates at UINT64_MAX.
std::expected<std::uint64_t, CodecError> encode_bound(std::uint64_t rows, std::uint64_t cols,
                                                      const CodecParams& params, QuantizerKind kind);

// The decoded array of a stream: int32 (Lossless) or float64 (Uniform).
using DecodedArray = std::variant<Array2D<std::int32_t>, Array2D<double>>;

// Into a new array (with the huge-page hint), allocated once the block count
// matched the grid; every sample is written by its block.
std::expected<DecodedArray, CodecError> decode_stream(std::span<const std::uint8_t> stream,
                                                      const CoderOptions& options = {});

// Into the caller's view (any strides). A stream of the other kind or of
// another shape fails with CodecError::OutputMismatch before anything is
// written; after any other failure `out` is partly written.
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> stream, View2D<std::int32_t> out,
                                              const CoderOptions& options = {});
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> stream, View2D<double> out,
                                              const CoderOptions& options = {});
// A uniform stream into float32 (rows contiguous), each block's float64
// values rounded; a finite value beyond float32's range is a corrupt stream.
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> stream, View2D<float> out,
                                              const CoderOptions& options = {});

// A lossless stream into narrow integers (rows contiguous: unit column
// stride), each block narrowed as it is finished; a value outside T's range
// is a corrupt stream. Otherwise as the int32 form.
template <NarrowSample T>
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> stream, View2D<T> out,
                                              const CoderOptions& options = {});

// The same from a container already read (read_stream or probe_stream), whose
// bytes stay unchanged meanwhile: the header is not read again.
std::expected<DecodedArray, CodecError> decode_stream(const StreamView& stream, const CoderOptions& options = {});
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<std::int32_t> out,
                                              const CoderOptions& options = {});
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<double> out,
                                              const CoderOptions& options = {});
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<float> out,
                                              const CoderOptions& options = {});
template <NarrowSample T>
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<T> out,
                                              const CoderOptions& options = {});

}  // namespace morvex
