// The chunk layer: typed N-D chunks <-> Morvex streams with a trailer.
// In (encode): a strided N-D array of one of the sample types (sample_type.hpp)
// and the coding settings. Out: a stream that MorvexCoder.decode reads as
// ever (int32 for integer chunks, float64 for float ones, in the coded 2-D
// layout), followed by a trailer that records the sample type (0x82), the
// layout (0x83, always), the missing values (0x84, float chunks that have
// any) and, by default, the CRC32C of everything before it (0x01).
// In (decode): such a stream, or one without a trailer (an int32 or float64
// 2-D chunk), and the caller's output buffer or expectations. Out: the chunk
// in its own type and shape, every check of kind, type, shape and size made
// before any allocation or decoding.
// No Python here: the Python module morvex._chunks, the C library and the
// HDF5 filter are front ends of this layer.
//
// Encode:
//   - integer chunks are coded losslessly as int32 values; a uint32
//     chunk with a value above 2^31 - 1 is coded as value - 2^31 (sample-type
//     code 9, see sample_type.hpp), every value exactly. A plain chunk of
//     int8 to uint16 (or float32) is widened (quantized) row by row inside the
//     block coders, an int32 one (and uint32 that fits) read where it is; other
//     chunks are converted into the coded array first;
//   - float chunks need a step (positive and finite in single precision) and
//     go through the uniform quantizer; a sample with |x / step| >= 2^31 - 1
//     is refused; NaN and infinities are recorded (MissingPolicy::Record, the
//     coded value there is the previous finite sample of the sequence, else
//     the next one; a sequence of missing values only is constant) or refused
//     (MissingPolicy::Refuse);
//   - a step for integer chunks is refused;
//   - the coefficient range must be finite with min < max in single
//     precision (the values the stream records and every decoder uses);
//   - the layout is chosen from the shape (choose_layout), and a folded
//     layout codes blocks of whole coded rows (block_size_for).
// Decode, in this order: the frame, the trailer and its sections
// (read_chunk_info), the caller's expectations and limits (check_chunk): a
// stream without a trailer only where the caller accepts legacy streams, the
// declared samples and sample steps; the checksum when present (unless the
// caller turns that off; "checksum mismatch"), then the coded array, narrowed
// back with a range check (a value outside the sample type's range is a
// corrupt stream). A stream cut exactly at the end of its block section is one
// without a trailer, which is why such a stream is refused by default. The
// header and trailer are read once, by read_chunk_info, and handed down. Errors
// are ChunkError values (chunks/error.hpp): a kind for the front ends and a
// text meant for users; InternalFailure only for a broken internal
// expectation. The stream's bytes must stay unchanged during a call (the
// Python front end reads a private copy of any buffer that could change), so
// the checksum covers exactly the bytes decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chunks/layout.hpp"
#include "chunks/missing.hpp"
#include "chunks/sample_type.hpp"
#include "chunks/error.hpp"
#include "codec/coder.hpp"
#include "codec/stream/trailer.hpp"

namespace morvex {

enum class MissingPolicy : std::uint8_t { Record, Refuse };

struct ChunkSettings {
    std::optional<double> step;  // float chunks: the quantizer step (required); integer chunks: unset
    std::uint64_t block_rows = 1000;
    std::uint64_t block_cols = 1000;
    std::uint64_t levels = 1;
    std::uint64_t order = 1;
    // The range of the prediction taps' one-byte grid, recorded in the stream's parameter record
    // (as f32; decoders use the recorded values). MorvexCoder.encode always writes [-1.5, 1.5];
    // a smooth trace wants taps beyond it (about (2, -1) at order 2). Both finite, min < max in
    // single precision; the coder uses the values rounded to single precision.
    double coef_min = CodecParams{}.coef_min;
    double coef_max = CodecParams{}.coef_max;
    std::uint64_t threads = 0;  // as MorvexCoder's: 0 lets MORVEX_THREADS decide (see set_up_pool)
    StopHooks stop = {};        // the coder's (CoderOptions::stop); a stopped encode fails with Interrupted
    bool checksum = true;
    MissingPolicy missing = MissingPolicy::Record;
    LayoutChoice layout = LayoutChoice::Auto;
    // The stream format: 1 (the default, what MorvexCoder reads) or 2 (series blocks, rows are
    // channels; the blocks, window and predictors are the encoder's choice, so block_rows,
    // block_cols, levels, order and the coefficient range do not apply).
    unsigned format = 1;
};

// A borrowed strided N-D chunk: element (i0, ..., in-1) sits at
// data + sum(i_k * byte_strides[k]). Any strides (negative and unaligned
// ones included); dims.size() == byte_strides.size() <= kMaxChunkDims.
// Only read, never written; a caller that lets another thread write it
// meanwhile gets some stream, never a read outside it.
struct ChunkInput {
    const void* data = nullptr;
    SampleType type = SampleType::Int32;
    std::span<const std::uint64_t> dims;
    std::span<const std::int64_t> byte_strides;
};

// A stream held as its parts until the caller has room for it.
class EncodedChunk {
public:
    std::size_t size() const { return container_size() + trailer_.size(checksum_); }
    // Writes size() bytes at `out`; the checksum is taken over the written
    // container, on the process-wide pool for a long one.
    void write(std::uint8_t* out) const;
    std::vector<std::uint8_t> bytes() const;

private:
    friend std::expected<EncodedChunk, ChunkError> encode_chunk(const ChunkInput&, const ChunkSettings&);
    friend std::expected<EncodedChunk, ChunkError> encode_chunk_v2(const ChunkInput&, const ChunkSettings&,
                                                                   std::optional<float>);
    std::size_t container_size() const { return format2_.empty() ? stream_.size() : format2_.size(); }
    EncodedStream stream_;
    std::vector<std::uint8_t> format2_;  // a version-2 container, when the chunk has one
    TrailerWriter trailer_;
    bool checksum_ = false;
};

std::expected<EncodedChunk, ChunkError> encode_chunk(const ChunkInput& input, const ChunkSettings& settings);

// Resolves the thread count and builds the process-wide pool as MorvexCoder
// does (the environment is read when `threads` is 0; notices on fd 2). A
// front end that releases its interpreter lock calls this with the lock held
// and then codes with threads = 1, so no environment is read unlocked.
void set_up_pool(std::uint64_t threads);

// What a stream holds, read from its header and trailer without decoding.
struct ChunkInfo {
    std::uint8_t version = 1;       // the stream format: 1, or 2 (params then holds the block size
                                    // and, as order, the largest prediction order of any window)
    StreamView frame;               // version 1: the container, as probe_stream read it (views into the stream)
    CodecParams params;
    bool uniform = false;           // quantizer kind 1 (else 2, lossless)
    std::optional<float> step;      // uniform streams
    std::uint64_t coded_rows = 0;   // the container's shape
    std::uint64_t coded_cols = 0;
    std::size_t container_size = 0;  // bytes up to the end of the block section
    std::size_t section_offset = 0;  // where the block section starts
    std::size_t block_count = 0;
    SampleType type = SampleType::Int32;  // recorded, else int32 / float64 by kind
    bool type_recorded = false;
    bool uint32_offset = false;     // uint32 samples coded as value - 2^31 (code 9)
    Layout layout;                  // recorded, else plain (coded_rows, coded_cols)
    bool layout_recorded = false;
    MissingValues missing;
    Trailer trailer;                // trailer.present, its sections and checksum
};

// O(1) in the array size: reads the container header (probe_stream) and the
// trailer, each field once, and checks that they hold together (known critical sections, kind against
// sample type, layout against the container's shape, missing values inside
// the chunk, a coded array of at most twice the chunk's samples). A stream that ends early, or bytes that are no stream at all,
// give a ChunkError (Format or Corrupt), never an internal failure.
std::expected<ChunkInfo, ChunkError> read_chunk_info(std::span<const std::uint8_t> stream);

// What the caller expects; unset fields accept anything.
struct ChunkExpectation {
    std::optional<SampleType> type;
    std::optional<std::vector<std::uint64_t>> shape;
};

// Limits that front ends set where their caller cannot bound the output
// itself (the command line, the numcodecs codec); these, named in their
// error texts, refuse only streams that no ordinary array comes near: 2^31
// samples (8 GiB of int32) and 2^34 sample steps (that many samples at order 7).
inline constexpr std::uint64_t kDefaultMaxSamples = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kDefaultMaxWork = std::uint64_t{1} << 34;

struct DecodeOptions {
    // Decoded samples at most (the coded array's or the chunk's, whichever is larger: fold padding
    // included); unset: no limit.
    std::optional<std::uint64_t> max_samples;
    // Sample steps at most: coded samples x (order + 1), what prediction costs; unset: no limit.
    std::optional<std::uint64_t> max_work;
    // Whether a stream without a trailer is read (as its coded int32 or float64 2-D array): streams
    // of MorvexCoder and of the chunk layer's first releases have none, but so has one cut at the end
    // of its block section. (A version-2 stream that records its trailer is refused without it.)
    bool legacy = false;
    bool verify_checksum = true;
    std::uint64_t threads = 0;
    StopHooks stop = {};  // the coder's (CoderOptions::stop); a stopped decode fails with Interrupted
};

// The checks decode makes before allocating: a trailer (unless legacy), type, shape, limits.
std::expected<void, ChunkError> check_chunk(const ChunkInfo& info, const ChunkExpectation& expect,
                                            const DecodeOptions& options = {});

// A C-contiguous output buffer of the given type and shape.
struct ChunkOutput {
    void* data = nullptr;
    SampleType type = SampleType::Int32;
    std::span<const std::uint64_t> dims;
};

// Decodes into `out` after checking the stream against out's type and shape
// and the options. On failure `out` may be partly written.
std::expected<void, ChunkError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkOutput& out,
                                             const DecodeOptions& options = {});
// The same with the info already read (by read_chunk_info on the same bytes).
std::expected<void, ChunkError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                             const ChunkOutput& out, const DecodeOptions& options = {});

// A decoded chunk in a buffer of its own (std::malloc'd; release() hands it
// to an owner that frees it with std::free).
struct DecodedChunk {
    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, Free> buffer;  // null for... never: a chunk has at least one sample
    SampleType type = SampleType::Int32;
    std::vector<std::uint64_t> dims;
};

// Decodes into a new buffer; a plain int32 or float64 chunk is decoded
// straight into it, without a copy. Checks as decode_chunk, with `expect`.
std::expected<DecodedChunk, ChunkError> decode_chunk_owned(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                                           const ChunkExpectation& expect, const DecodeOptions& options = {});

// The CRC32C of `bytes`, on the process-wide pool in pieces for a long input;
// continuing `crc`, the CRC32C of the bytes before them (a stream read in
// pieces: crc = parallel_crc32c(piece, crc) for each).
std::uint32_t parallel_crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace morvex
