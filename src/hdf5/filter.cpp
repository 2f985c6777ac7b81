// The Morvex HDF5 filter: the filter classes that the plugin files (plugin.cpp) hand to HDF5 and
// that morvex.compute registers with h5py's HDF5 (morvex._chunks.hdf5_filter), and their callbacks.
// In: chunks of a chunked dataset, with the filter's client data. Out: one Morvex stream per chunk,
// made and read by the chunk layer (src/chunks: the widening rules, the layout, missing values, the
// trailer with the sample type, the layout and a CRC32C), and back.
//
// Client data (cd_values, unsigned 32-bit words), layout version 1:
//   0  layout version (1)            what a reader of a later version uses to read old files
//   1  flags: bit 0 = lossy (a step follows in words 2-3)
//   2  step, low 32 bits of the IEEE float64   (0 when lossless)
//   3  step, high 32 bits
//   4  block rows     5  block cols     6  levels     7  order
//   -- the user gives words 0-7 (or none: lossless with the defaults); set_local appends --
//   8  sample type (1 int8, 2 uint8, 3 int16, 4 uint16, 5 int32, 6 uint32, 7 float32, 8 float64)
//   9  chunk rank n
//   10 .. 10 + n - 1: the chunk dimensions, C order
// Layout version 2 adds one word to the user's: word 0 is 2, word 8 the stream format the chunks
// are written in (1 or 2), and set_local appends the type, rank and dimensions from word 9 on.
// Layout 1 means stream format 1, so its files and their client data stay as they were; only a
// dataset asked for format 2 gets layout 2, which a plugin that reads layout 1 only refuses by its
// version word rather than misreading. Reading does not need the word (a stream carries its own
// version); it says what new chunks of the dataset are written as.
// set_local rewrites the words after the user's from the dataset each time (a property list
// copied from another dataset carries the old ones). The filter's flags stay as the caller set
// them: h5py marks it optional, so a chunk the filter refuses (float samples with
// |sample / step| >= 2^31 - 1) is stored as it is, uncompressed, and read back unchanged.
//
// The streams of version-1 files written before the chunk layer coded 1-D chunks folded to
// ceil(sqrt(n)) columns and every other chunk plain; their layout sections are the chunk layer's
// (kinds 0 and 1, the width recorded), so the chunk layer reads them as they are. Such a stream
// always has a checksum, and the filter still requires one: a chunk cut off at the end of its
// block section would otherwise pass for one written without a trailer.
//
// Every callback catches everything: a failure is pushed onto the HDF5 error stack of the calling
// library with its message (and kept for morvex_hdf5_last_error) and reported as HDF5 expects (a
// negative status, a zero length); no exception, abort or output ever reaches the host.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "chunks/chunk.hpp"
#include "codec/params/record.hpp"
#include "codec/pool/configure.hpp"
#include "core/try.hpp"
#include "hdf5/filter.hpp"
#include "hdf5/host.hpp"

namespace morvex::h5 {
namespace {

// The ID new datasets are written with: from 32768-65535, the range HDF5 leaves to filters that
// are not registered with it. Once a registered ID is assigned it becomes kFilterId (and
// morvex.hdf5.FILTER_ID); the IDs written before stay readable as kEarlierFilterIds are.
constexpr H5Z_filter_t kFilterId = 36315;
// Files of the first releases carry 315. HDF5 asks each plugin file for one filter class, so the
// class answering to 315 is handed out by a second file built from this source
// (libh5morvex_315.so, MORVEX_H5_EARLIER_ID_PLUGIN); h5py gets it from this one
// (morvex_hdf5_earlier_filter_info), so that one copy of the filter serves both IDs there.
constexpr H5Z_filter_t kEarlierFilterId = 315;
constexpr unsigned kLayoutVersion = 1;        // what the defaults and every format-1 dataset carry
constexpr unsigned kLayoutWithFormat = 2;     // the user's words end with the stream format
constexpr std::size_t kUserWords = 8;         // layout 1's
constexpr std::size_t kMaxUserWords = 9;      // layout 2's
constexpr std::size_t kLocalWords = 2;  // sample type and rank, then the dimensions
constexpr unsigned kFlagLossy = 1;

struct Settings {
    ChunkSettings coding;
    SampleType type = SampleType::Int32;
    std::vector<std::uint64_t> dims;
};

// The filter's own refusals, with the chunk layer's kinds: what the dataset or its settings ask
// for that the filter cannot do, and client data that cannot be read.
std::unexpected<ChunkError> refused(std::string text) { return std::unexpected(ChunkError::argument(std::move(text))); }
std::unexpected<ChunkError> damaged(std::string text) { return std::unexpected(ChunkError::corrupt(std::move(text))); }

std::string type_name(SampleType t) { return std::string(sample_type_name(t)); }

// The thread count of a chunk: MORVEX_THREADS, else 1, read as the C library reads it (an invalid
// value means 1, silently: a filter never prints). The first chunk of the process builds the pool
// with it, quietly; the chunk layer is then always given the count, so it neither reads the
// environment nor writes a notice.
std::uint64_t coding_threads() {
    const std::uint64_t n = resolve_thread_count(0, std::getenv("MORVEX_THREADS"), nullptr);
    (void)configure(CodecParams{}, n, Notices::Quiet);
    return n;
}

// The user's part of the client data: the settings, and how many words they take (0 when the
// caller gave none).
struct UserSettings {
    ChunkSettings coding;
    std::size_t words = 0;
};

std::expected<UserSettings, ChunkError> user_settings(std::size_t n, const unsigned* cd) {
    UserSettings u;
    if (n == 0) return u;
    if (cd[0] != kLayoutVersion && cd[0] != kLayoutWithFormat)
        return std::unexpected(ChunkError::format("the Morvex filter's client data have layout version " + std::to_string(cd[0]) +
                      "; this plugin reads versions 1 and 2 (a newer plugin wrote them)"));
    u.words = cd[0] == kLayoutVersion ? kUserWords : kMaxUserWords;
    if (n < u.words)
        return refused("the Morvex filter's client data hold " + std::to_string(n) + " values, not " +
                       std::to_string(u.words));
    ChunkSettings& s = u.coding;
    if (cd[1] & kFlagLossy) {
        const std::uint64_t bits = std::uint64_t{cd[2]} | std::uint64_t{cd[3]} << 32;
        double step;
        std::memcpy(&step, &bits, sizeof step);
        s.step = step;
    }
    s.block_rows = cd[4];
    s.block_cols = cd[5];
    s.levels = cd[6];
    s.order = cd[7];
    if (cd[0] == kLayoutWithFormat) {
        if (cd[8] != 1 && cd[8] != 2)
            return refused("the Morvex filter's client data ask for stream format " + std::to_string(cd[8]) +
                           "; this plugin writes formats 1 and 2");
        s.format = cd[8];
    }
    return u;
}

std::expected<Settings, ChunkError> chunk_settings(std::size_t n, const unsigned* cd) {
    if (n < kUserWords + kLocalWords) return damaged("the Morvex filter's client data lack the chunk's type and shape");
    MORVEX_TRY_ASSIGN(const UserSettings user, user_settings(n, cd));
    const std::size_t local = user.words;
    if (n < local + kLocalWords) return damaged("the Morvex filter's client data lack the chunk's type and shape");
    const auto type = cd[local] <= 0xFF ? sample_type_from_code(static_cast<std::uint8_t>(cd[local])) : std::nullopt;
    const unsigned rank = cd[local + 1];
    if (!type || rank < 1 || rank > kMaxRank || n != local + kLocalWords + rank)
        return damaged("the Morvex filter's client data are damaged");
    Settings s{user.coding, *type, {}};
    // HDF5 holds a chunk in fewer than 2^32 bytes; larger dimensions are not a chunk's.
    std::uint64_t bytes = sample_size(s.type);
    for (unsigned i = 0; i < rank; ++i) {
        const unsigned d = cd[local + kLocalWords + i];
        if (d == 0 || bytes * d > 0xFFFFFFFFull) return damaged("the Morvex filter's client data are damaged");
        bytes *= d;
        s.dims.push_back(d);
    }
    return s;
}

std::expected<SampleType, ChunkError> sample_type(const Host& h, hid_t type_id) {
    const H5T_class_t cls = h.Tget_class(type_id);
    const std::size_t size = h.Tget_size(type_id);
    if (cls != H5T_INTEGER && cls != H5T_FLOAT)
        return refused("the Morvex filter codes integer and floating-point datasets only");
    if (h.Tget_order(type_id) != H5T_ORDER_LE) return refused("the Morvex filter codes little-endian datasets only");
    if (h.Tget_precision(type_id) != 8 * size) return refused("the Morvex filter codes full-precision samples only");
    if (cls == H5T_FLOAT) {
        if (size == 4) return SampleType::Float32;
        if (size == 8) return SampleType::Float64;
        return refused("the Morvex filter codes float32 and float64 samples, not " + std::to_string(8 * size) + "-bit ones");
    }
    const bool is_signed = h.Tget_sign(type_id) == H5T_SGN_2;
    switch (size) {
        case 1: return is_signed ? SampleType::Int8 : SampleType::UInt8;
        case 2: return is_signed ? SampleType::Int16 : SampleType::UInt16;
        case 4: return is_signed ? SampleType::Int32 : SampleType::UInt32;
        default: break;
    }
    return refused("the Morvex filter codes integers of 8 to 32 bits, not " + std::to_string(8 * size) + "-bit ones");
}

std::expected<void, ChunkError> set_local_checked(const Host& h, H5Z_filter_t id, hid_t dcpl, hid_t type_id) {
    unsigned flags = 0;
    unsigned cd[kMaxUserWords + kLocalWords + kMaxRank] = {};
    std::size_t n = sizeof cd / sizeof cd[0];
    if (h.Pget_filter_by_id2(dcpl, id, &flags, &n, cd, 0, nullptr, nullptr) < 0)
        return refused("cannot read the Morvex filter's client data");
    MORVEX_TRY_ASSIGN(const UserSettings user, user_settings(n, cd));
    const ChunkSettings& coding = user.coding;
    MORVEX_TRY_ASSIGN(const SampleType type, sample_type(h, type_id));
    if (is_float(type) && !coding.step)
        return refused("a " + type_name(type) + " dataset needs a step (morvex.hdf5.Morvex(step=...))");
    if (!is_float(type) && coding.step)
        return refused("a step applies to float datasets; this one holds " + type_name(type) +
                       " samples, coded without loss");
    // What every chunk's encode would refuse is refused here, when the dataset is made, instead of
    // leaving each chunk stored raw.
    if (coding.step) {
        const auto step32 = static_cast<float>(*coding.step);
        if (!(std::isfinite(*coding.step) && *coding.step > 0 && std::isfinite(step32) && step32 > 0))
            return refused("the step must be positive and finite in single precision");
    }
    if (coding.block_rows == 0 || coding.block_cols == 0) return refused("the block size must be at least 1 x 1");
    MORVEX_TRY(encoding(encode_params(
        CodecParams::for_encoder(coding.block_rows, coding.block_cols, coding.levels, coding.order))));
    hsize_t dims[kMaxRank];
    const int rank = h.Pget_chunk(dcpl, kMaxRank, dims);
    if (rank < 1) return refused("the Morvex filter needs a chunked dataset");

    unsigned out[kMaxUserWords + kLocalWords + kMaxRank] = {kLayoutVersion, 0, 0, 0, 1000, 1000, 1, 1};
    const std::size_t local = user.words == 0 ? kUserWords : user.words;
    if (user.words != 0) std::memcpy(out, cd, user.words * sizeof(unsigned));
    out[local] = static_cast<unsigned>(type);
    out[local + 1] = static_cast<unsigned>(rank);
    for (int i = 0; i < rank; ++i) out[local + kLocalWords + i] = static_cast<unsigned>(dims[i]);
    const std::size_t total = local + kLocalWords + static_cast<std::size_t>(rank);
    if (h.Pmodify_filter(dcpl, id, flags, total, out) < 0)
        return refused("cannot store the Morvex filter's client data");
    return {};
}

// The failure of the last callback on this thread, "" after a success (morvex_hdf5_last_error).
thread_local std::string t_last_failure;

// Runs a callback body, turning every failure into an HDF5 error on the caller's stack.
template <class R, class F>
R guarded(const void* caller, Host::Stage stage, const char* func, R failure, F&& body) noexcept {
    std::string message;
    const char* fixed = nullptr;  // the texts that need no allocation
    try {
        const Host& h = host_for(caller);
        if (!h.usable) {
            message = h.problem;
        } else {
            auto r = body(h);
            if (r) {
                t_last_failure.clear();
                return *r;
            }
            message = "Morvex: " + r.error().display();
        }
    } catch (const std::bad_alloc&) {
        fixed = "Morvex: out of memory";
    } catch (...) {
        fixed = "Morvex: unexpected internal error";
    }
    try {
        if (fixed != nullptr) message = fixed;
        t_last_failure = message;
        host_for(caller).report(stage, func, message);
    } catch (...) {
    }
    return failure;
}

// set_local of the class with filter ID `Id` (HDF5 does not tell the callback which ID it serves).
template <H5Z_filter_t Id>
herr_t set_local(hid_t dcpl, hid_t type_id, hid_t /*space_id*/) {
    return guarded(__builtin_return_address(0), Host::Stage::SetLocal, "H5Z_morvex_set_local", herr_t{-1},
                   [&](const Host& h) -> std::expected<herr_t, ChunkError> {
                       MORVEX_TRY(set_local_checked(h, Id, dcpl, type_id));
                       return 0;
                   });
}

// Replaces the pipeline's buffer with `bytes` bytes allocated by the host and filled by `fill`.
template <class F>
std::expected<std::size_t, ChunkError> replace_buffer(const Host& h, std::size_t bytes, std::size_t* buf_size,
                                                      void** buf, F&& fill) {
    void* out = h.allocate_memory(bytes == 0 ? 1 : bytes, false);
    if (out == nullptr) return std::unexpected(ChunkError(ErrorKind::Memory, "out of memory"));
    if (auto r = fill(out); !r) {
        h.free_memory(out);
        return std::unexpected(std::move(r).error());
    }
    h.free_memory(*buf);
    *buf = out;
    *buf_size = bytes;
    return bytes;
}

// Encodes the chunk in *buf (C order, `s`'s type and dimensions).
std::expected<std::size_t, ChunkError> encode(const Host& h, const Settings& s, std::size_t* buf_size, void** buf) {
    std::vector<std::int64_t> strides(s.dims.size());
    std::int64_t stride = static_cast<std::int64_t>(sample_size(s.type));
    for (std::size_t k = s.dims.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= static_cast<std::int64_t>(s.dims[k]);
    }
    ChunkSettings coding = s.coding;
    coding.threads = coding_threads();
    MORVEX_TRY_ASSIGN(const EncodedChunk chunk, encode_chunk(ChunkInput{*buf, s.type, s.dims, strides}, coding));
    return replace_buffer(h, chunk.size(), buf_size, buf, [&](void* out) {
        chunk.write(static_cast<std::uint8_t*>(out));
        return std::expected<void, ChunkError>{};
    });
}

// Decodes the stream of `nbytes` bytes in *buf into the chunk `s` describes.
std::expected<std::size_t, ChunkError> decode(const Host& h, const Settings& s, std::uint64_t samples,
                                               std::size_t nbytes, std::size_t* buf_size, void** buf) {
    const std::span<const std::uint8_t> stream(static_cast<const std::uint8_t*>(*buf), nbytes);
    MORVEX_TRY_ASSIGN(const ChunkInfo info, read_chunk_info(stream));
    if (!info.trailer.checksum_algorithm) return damaged("corrupt chunk: the stream has no checksum");
    // The chunk's type and shape bound what it may declare (the chunk layer refuses a coded array
    // of more than twice its samples), before anything is allocated.
    const ChunkExpectation expect{s.type, s.dims};
    DecodeOptions options;
    options.threads = coding_threads();
    MORVEX_TRY(check_chunk(info, expect, options));
    return replace_buffer(h, samples * sample_size(s.type), buf_size, buf, [&](void* out) {
        return decode_chunk(stream, info, ChunkOutput{out, s.type, s.dims}, options);
    });
}

std::size_t filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
    return guarded(__builtin_return_address(0), Host::Stage::Filter, "H5Z_filter_morvex", std::size_t{0},
                   [&](const Host& h) -> std::expected<std::size_t, ChunkError> {
                       MORVEX_TRY_ASSIGN(const Settings s, chunk_settings(cd_nelmts, cd_values));
                       std::uint64_t samples = 1;
                       for (std::uint64_t d : s.dims) samples *= d;
                       if (flags & kFlagReverse) return decode(h, s, samples, nbytes, buf_size, buf);
                       const std::uint64_t raw = samples * sample_size(s.type);
                       if (nbytes != raw)
                           return refused("a chunk of " + std::to_string(nbytes) + " bytes, not the " +
                                          std::to_string(raw) + " its shape holds");
                       return encode(h, s, buf_size, buf);
                   });
}

const H5Z_class2_t kMorvexFilter = {
    1,  // H5Z_CLASS_T_VERS
    kFilterId, 1, 1, "morvex", nullptr, set_local<kFilterId>, filter,
};
const H5Z_class2_t kEarlierFilter = {
    1,  // H5Z_CLASS_T_VERS
    kEarlierFilterId, 1, 1, "morvex", nullptr, set_local<kEarlierFilterId>, filter,
};

}  // namespace

const H5Z_class2_t& filter_class() { return kMorvexFilter; }

const H5Z_class2_t& earlier_filter_class() { return kEarlierFilter; }

const char* last_failure() { return t_last_failure.c_str(); }

}  // namespace morvex::h5
