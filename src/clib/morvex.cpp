// libmorvex: the C functions of include/morvex.h over the chunk layer (src/chunks).
// In: C arguments (a context of settings, pointers, shapes, strides). Out: a status code, the
// message of a failure in a per-thread buffer, and the stream or the samples in the caller's memory.
// Every function is noexcept: InternalFailure, std::bad_alloc and any other exception end here as
// a status; nothing is printed (the pool is set up with Notices::Quiet before the chunk layer runs,
// which then finds it built and reads no environment).
#include "morvex.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.hpp"
#include "codec/pool/configure.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

// The settings of morvex_set_param, every integer one as int64_t so that one table reads and writes
// them all.
struct morvex_ctx {
    // These initialisers are the defaults: morvex_ctx_create starts from them, and a call given a
    // null context reads them through kDefaults. They do not pass through the range check of
    // morvex_set_param, so keep each one inside its range in kIntKeys.
    std::int64_t format_version = 1;
    std::int64_t block_rows = 1000;
    std::int64_t block_cols = 1000;
    std::int64_t levels = 1;
    std::int64_t order = 1;
    std::int64_t threads = 1;
    std::int64_t checksum = 1;
    std::int64_t missing = MORVEX_MISSING_RECORD;
    std::int64_t layout = MORVEX_LAYOUT_AUTO;
    std::int64_t verify = 1;
    std::int64_t max_samples = 0;
    std::int64_t max_work = 0;
    std::int64_t legacy = 0;
    // Zero stands for no step at all. encode passes a step on only when this is nonzero, because
    // integer samples are refused with one and float samples need one.
    double step = 0;
    // Both limits are taken from CodecParams, so the defaults here follow the codec's own.
    double coef_min = morvex::CodecParams{}.coef_min;
    double coef_max = morvex::CodecParams{}.coef_max;
    morvex_cancel_fn cancel = nullptr;
    void* cancel_user = nullptr;
};

namespace {

using namespace morvex;

// Upper bound of a setting that has no maximum of its own. morvex_set_param compares with it to
// write "at least 1" instead of printing 2^63 - 1.
constexpr std::int64_t kNoMax = std::numeric_limits<std::int64_t>::max();

// One row per integer setting: its public key, the name used in messages, the inclusive range the
// setter accepts and the context member that holds it. A new integer setting needs a member in
// morvex_ctx and a row in kIntKeys; the setter and the getter then find it without further code.
struct IntKey {
    int key;
    const char* name;
    std::int64_t lo;
    std::int64_t hi;
    // A pointer to member, applied as ctx->*(k->field), which spares the setter and the getter a
    // switch over the keys.
    std::int64_t morvex_ctx::*field;
};

// The ranges here are those of the settings themselves; what the stream can hold (block sides up to
// 65535, levels and order up to 255) encode checks, with the texts every front end gives.
constexpr IntKey kIntKeys[] = {
    {MORVEX_PARAM_FORMAT_VERSION, "MORVEX_PARAM_FORMAT_VERSION", 1, 2, &morvex_ctx::format_version},
    {MORVEX_PARAM_BLOCK_ROWS, "MORVEX_PARAM_BLOCK_ROWS", 1, kNoMax, &morvex_ctx::block_rows},
    {MORVEX_PARAM_BLOCK_COLS, "MORVEX_PARAM_BLOCK_COLS", 1, kNoMax, &morvex_ctx::block_cols},
    {MORVEX_PARAM_LEVELS, "MORVEX_PARAM_LEVELS", 0, kNoMax, &morvex_ctx::levels},
    {MORVEX_PARAM_ORDER, "MORVEX_PARAM_ORDER", 0, kNoMax, &morvex_ctx::order},
    {MORVEX_PARAM_THREADS, "MORVEX_PARAM_THREADS", 0, kNoMax, &morvex_ctx::threads},
    {MORVEX_PARAM_CHECKSUM, "MORVEX_PARAM_CHECKSUM", 0, 1, &morvex_ctx::checksum},
    {MORVEX_PARAM_MISSING, "MORVEX_PARAM_MISSING", MORVEX_MISSING_RECORD, MORVEX_MISSING_REFUSE, &morvex_ctx::missing},
    {MORVEX_PARAM_LAYOUT, "MORVEX_PARAM_LAYOUT", MORVEX_LAYOUT_AUTO, MORVEX_LAYOUT_TRANSPOSED_FOLD, &morvex_ctx::layout},
    {MORVEX_PARAM_VERIFY, "MORVEX_PARAM_VERIFY", 0, 1, &morvex_ctx::verify},
    {MORVEX_PARAM_MAX_SAMPLES, "MORVEX_PARAM_MAX_SAMPLES", 0, kNoMax, &morvex_ctx::max_samples},
    {MORVEX_PARAM_MAX_WORK, "MORVEX_PARAM_MAX_WORK", 0, kNoMax, &morvex_ctx::max_work},
    {MORVEX_PARAM_LEGACY, "MORVEX_PARAM_LEGACY", 0, 1, &morvex_ctx::legacy},
};

// Real settings carry no range. Their keys must differ from those in kIntKeys, because key_failure
// finds out which kind a key is by looking it up in both tables.
struct RealKey {
    int key;
    const char* name;
    double morvex_ctx::*field;
};

constexpr RealKey kRealKeys[] = {
    {MORVEX_PARAM_STEP, "MORVEX_PARAM_STEP", &morvex_ctx::step},
    {MORVEX_PARAM_COEF_MIN, "MORVEX_PARAM_COEF_MIN", &morvex_ctx::coef_min},
    {MORVEX_PARAM_COEF_MAX, "MORVEX_PARAM_COEF_MAX", &morvex_ctx::coef_max},
};

// Shared by all threads without a lock. That works because nothing writes to it: the functions
// that change a context refuse a null one instead of falling back to this object.
const morvex_ctx kDefaults{};

// Lets a null context mean the default settings when encoding, decoding, verifying or reading a
// setting.
const morvex_ctx& settings_of(const morvex_ctx* ctx) { return ctx != nullptr ? *ctx : kDefaults; }

// A linear search that returns a pointer into the table itself. The tables have static storage, so
// the pointer stays valid after the call. Null means the key has no row.
template <class Table>
auto find_key(const Table& table, int key) -> decltype(&table[0]) {
    for (const auto& k : table)
        if (k.key == key) return &k;
    return nullptr;
}

// The message of the last failed call on this thread. A fixed array: no allocation can fail while
// a failure is reported, and a thread that ends leaves nothing to destroy.
constexpr std::size_t kMessageCapacity = 1024;
// Written only when a call fails, so after a success it still holds the text of an earlier
// failure. The returned status, not this text, tells whether a call worked.
thread_local char t_message[kMessageCapacity] = "";

// Joins a and b and cuts the result to 1023 bytes, keeping the last byte for the terminator. With
// 1000 bytes in a and 100 in b, all of a and the first 23 bytes of b are kept. It allocates
// nothing, so it can report a std::bad_alloc.
void set_message(std::string_view a, std::string_view b = {}) noexcept {
    const std::size_t n = std::min(a.size(), kMessageCapacity - 1);
    // Skipped for an empty view, which may hold a null pointer that memcpy must not be given.
    if (n != 0) std::memcpy(t_message, a.data(), n);
    // n is at most 1023 here, so this unsigned subtraction cannot wrap.
    const std::size_t m = std::min(b.size(), kMessageCapacity - 1 - n);
    if (m != 0) std::memcpy(t_message + n, b.data(), m);
    t_message[n + m] = '\0';
}

// A failure carried out of the chunk layer as a value: its status and display text.
struct Failure {
    // Must be an error code: guarded returns it unchanged, so MORVEX_OK here would report a failed
    // call as a success.
    morvex_status status;
    std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

Failure argument(std::string message) { return {MORVEX_ERROR_ARGUMENT, std::move(message)}; }

// Why a key has no entry in the table asked for: a key of the other kind names its calls.
Failure key_failure(int key) {
    // Reached only after a lookup in one of the tables has failed, so a hit here comes from the
    // other table. int_key(MORVEX_PARAM_STEP), for example, misses kIntKeys, finds its row in
    // kRealKeys and gets the text that names the real calls.
    if (const IntKey* i = find_key(kIntKeys, key))
        return argument(std::string(i->name) + " is an integer setting (morvex_set_param, morvex_get_param)");
    if (const RealKey* r = find_key(kRealKeys, key))
        return argument(std::string(r->name) + " is a real setting (morvex_set_param_real, morvex_get_param_real)");
    return argument("unknown setting " + std::to_string(key));
}

Result<const IntKey*> int_key(int key) {
    if (const IntKey* k = find_key(kIntKeys, key)) return k;
    return std::unexpected(key_failure(key));
}

Result<const RealKey*> real_key(int key) {
    if (const RealKey* k = find_key(kRealKeys, key)) return k;
    return std::unexpected(key_failure(key));
}

// Every chunk-layer error carries its kind; the status is the kind's.
morvex_status status_of(ErrorKind kind) {
    // Without a default label a compiler can warn when an ErrorKind is added but not mapped.
    // Internal, and a value outside the enum, reach the return below the switch.
    switch (kind) {
        case ErrorKind::Argument: return MORVEX_ERROR_ARGUMENT;
        case ErrorKind::Format: return MORVEX_ERROR_FORMAT;
        case ErrorKind::Corrupt: return MORVEX_ERROR_CORRUPT;
        case ErrorKind::Limit: return MORVEX_ERROR_LIMIT;
        case ErrorKind::Memory: return MORVEX_ERROR_MEMORY;
        case ErrorKind::Interrupted: return MORVEX_ERROR_CANCELLED;
        case ErrorKind::Internal: break;
    }
    return MORVEX_ERROR_INTERNAL;
}

// Turns a chunk-layer result into a Result: a value passes through, an error becomes its status
// and display text. Callers return the outcome or hand it to MORVEX_TRY, so ChunkError goes no
// further than this.
template <class T>
Result<T> chunked(std::expected<T, ChunkError> r) {
    if (!r) return std::unexpected(Failure{status_of(r.error().kind()), r.error().display()});
    // A void result has no value to move out, so it needs a branch of its own.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// A check of the chunk layer whose only possible failure is the one `status` names (the type of
// a decode's destination: the chunk layer files it as the caller's argument).
Result<void> checked(std::expected<void, ChunkError> r, morvex_status status) {
    // The error's own kind is not consulted. status_of would give MORVEX_ERROR_ARGUMENT for a
    // wrong destination type, and the caller could not tell it from a bad pointer or an unknown
    // type code.
    if (!r) return std::unexpected(Failure{status, r.error().display()});
    return {};
}

// Runs one C call: a Failure value becomes its status and message, an exception the status of
// its kind.
template <class F>
morvex_status guarded(F&& body) noexcept {
    // An exception that left this noexcept function would end the process, hence the final
    // catch-all. The handler for std::bad_alloc must stay above the one for std::exception, its
    // base class, or running out of memory would be reported as an internal error.
    try {
        Result<void> r = body();
        if (!r) {
            set_message(r.error().message);
            return r.error().status;
        }
        return MORVEX_OK;
    } catch (const InternalFailure& e) {
        set_message(e.message());
        return MORVEX_ERROR_INTERNAL;
    } catch (const std::bad_alloc&) {
        set_message("out of memory");
        return MORVEX_ERROR_MEMORY;
    } catch (const std::exception& e) {
        // Passed as two parts because joining them in a std::string could itself throw while the
        // failure is being handled.
        set_message("unexpected internal error: ", e.what());
        return MORVEX_ERROR_INTERNAL;
    } catch (...) {
        set_message("unexpected internal error");
        return MORVEX_ERROR_INTERNAL;
    }
}

// A C caller can pass any int, so the range is checked before the cast. The cast relies on
// MORVEX_INT8 to MORVEX_FLOAT64 having the same numbers as SampleType, 1 to 8. morvex_stream_info
// relies on the same match in the other direction.
std::optional<SampleType> sample_type(int type) {
    if (type < MORVEX_INT8 || type > MORVEX_FLOAT64) return std::nullopt;
    return static_cast<SampleType>(type);
}

Result<SampleType> type_arg(int type) {
    if (auto t = sample_type(type)) return *t;
    return std::unexpected(argument("unknown sample type " + std::to_string(type)));
}

// The pool, built quietly with the context's thread count on the first call of the process; the
// chunk layer is then called with 1 thread, which reads no environment and prints nothing.
void set_up_pool(const morvex_ctx& c) { (void)configure(CodecParams{}, static_cast<std::uint64_t>(c.threads), Notices::Quiet); }

// Receives the context pointer that stop_hooks handed over, and takes any nonzero answer as a
// request to stop. The context is read again at each poll, so it must stay alive, with its
// callback unchanged, until the call returns.
bool poll_cancel(void* context) {
    const auto* c = static_cast<const morvex_ctx*>(context);
    return c->cancel(c->cancel_user) != 0;
}

StopHooks stop_hooks(const morvex_ctx& c) {
    // Empty hooks for a context without a callback are what allow poll_cancel to call c->cancel
    // without a null test.
    if (c.cancel == nullptr) return {};
    // The const is cast away only to fit the hook's untyped pointer; poll_cancel casts it back and
    // writes nothing.
    return {poll_cancel, const_cast<morvex_ctx*>(&c)};
}

// ----- encode ---------------------------------------------------------------------------------

Result<EncodedChunk> encode(const morvex_ctx* ctx, int type_code, const void* data, std::size_t ndim,
                            const std::uint64_t* shape, const std::ptrdiff_t* strides) {
    // Checks the arguments, turns the strides into bytes, copies the settings and hands them all
    // to encode_chunk. Both encoding paths, into the caller's buffer and into a new one, come
    // through here, so they refuse the same input with the same text.
    const morvex_ctx& c = settings_of(ctx);
    MORVEX_TRY_ASSIGN(const SampleType type, type_arg(type_code));
    // Must precede the copy of the shape and the vector of strides, both of which are sized by
    // ndim.
    if (ndim > MORVEX_MAX_DIMS)
        return std::unexpected(argument("ndim must be at most " + std::to_string(MORVEX_MAX_DIMS) + ", got " +
                                        std::to_string(ndim)));
    // A scalar has ndim 0 and no extents to read, so a null shape is accepted for it.
    if (shape == nullptr && ndim != 0) return std::unexpected(argument("shape is a null pointer"));
    if (data == nullptr) return std::unexpected(argument("data is a null pointer"));
    const std::vector<std::uint64_t> dims(shape, shape + ndim);
    // Byte strides, C order when none are given. Strides whose bytes overflow cannot address
    // memory: such an array cannot exist.
    const auto size = static_cast<std::int64_t>(sample_size(type));
    std::vector<std::int64_t> bytes(ndim);
    std::int64_t run = size;  // C order: the bytes of one step along dimension k
    bool too_large = false;
    // Goes from the last dimension to the first, since a C-order stride is the product of the
    // later extents and the sample size. A float64 array of shape 2 x 3 x 4 gets 8 for its last
    // dimension, then 32, then 96. The index is compared before it is decremented, so dimension 0
    // is still visited.
    for (std::size_t k = ndim; k-- > 0;) {
        if (strides != nullptr) {
            // The caller's strides count samples and may be negative, while the chunk layer takes
            // bytes: a stride of -3 over int16 samples becomes -6.
            too_large |= __builtin_mul_overflow(static_cast<std::int64_t>(strides[k]), size, &bytes[k]);
        } else {
            bytes[k] = run;
            // An extent above 2^63 - 1 is caught before the cast could make it negative. The
            // product is left out at dimension 0 because no further stride depends on it. A zero
            // extent makes run 0, and so the strides of the dimensions before it, which does no
            // harm as the array has no samples to address.
            too_large |= dims[k] > static_cast<std::uint64_t>(kNoMax) ||
                         (k != 0 && __builtin_mul_overflow(run, static_cast<std::int64_t>(dims[k]), &run));
        }
    }
    if (too_large) return std::unexpected(argument("the array's strides do not fit 64 bits in bytes"));
    ChunkSettings s;
    if (c.step != 0) s.step = c.step;
    s.block_rows = static_cast<std::uint64_t>(c.block_rows);
    s.block_cols = static_cast<std::uint64_t>(c.block_cols);
    s.levels = static_cast<std::uint64_t>(c.levels);
    s.order = static_cast<std::uint64_t>(c.order);
    s.coef_min = c.coef_min;
    s.coef_max = c.coef_max;
    s.checksum = c.checksum != 0;
    s.missing = c.missing == MORVEX_MISSING_REFUSE ? MissingPolicy::Refuse : MissingPolicy::Record;
    // Mapped by name, so the public layout numbers need not equal those of LayoutChoice.
    // MORVEX_LAYOUT_AUTO arrives at the default label.
    switch (c.layout) {
        case MORVEX_LAYOUT_PLAIN: s.layout = LayoutChoice::Plain; break;
        case MORVEX_LAYOUT_FOLD: s.layout = LayoutChoice::Fold; break;
        case MORVEX_LAYOUT_TRANSPOSED_FOLD: s.layout = LayoutChoice::TransposedFold; break;
        default: s.layout = LayoutChoice::Auto; break;
    }
    s.format = static_cast<unsigned>(c.format_version);
    // The context's thread count does not go through these settings; set_up_pool takes it.
    s.threads = 1;
    s.stop = stop_hooks(c);
    // Comes after the checks, so a call refused for its arguments builds no pool, and before
    // encode_chunk, which has to find the pool built.
    set_up_pool(c);
    return chunked(encode_chunk(ChunkInput{data, type, dims, bytes}, s));
}

morvex_status encode_into(const morvex_ctx* ctx, int type, const void* data, std::size_t ndim,
                          const std::uint64_t* shape, const std::ptrdiff_t* strides, void* dst, std::size_t capacity,
                          std::size_t* dst_size) noexcept {
    // The size is known only once the chunk is encoded, so asking for it costs a full encode. For
    // a stream of 500 bytes, a capacity of 0 or 499 sets *dst_size to 500 and returns
    // MORVEX_ERROR_BUFFER.
    return guarded([&]() -> Result<void> {
        if (dst_size == nullptr) return std::unexpected(argument("dst_size is a null pointer"));
        MORVEX_TRY_ASSIGN(const EncodedChunk chunk, encode(ctx, type, data, ndim, shape, strides));
        const std::size_t n = chunk.size();
        *dst_size = n;
        // Tested before dst, so a caller that only wants the size may pass a null dst with
        // capacity 0. A null dst is an argument error only when the capacity is large enough.
        if (n > capacity)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(capacity) +
                                                                    " bytes is too small for the stream of " +
                                                                    std::to_string(n) + " bytes"});
        if (dst == nullptr) return std::unexpected(argument("dst is a null pointer"));
        // The first write to dst: a call refused above leaves the destination as it was.
        chunk.write(static_cast<std::uint8_t*>(dst));
        return {};
    });
}

// ----- reading --------------------------------------------------------------------------------

std::span<const std::uint8_t> bytes_of(const void* src, std::size_t size) {
    return {static_cast<const std::uint8_t*>(src), size};
}

Result<ChunkInfo> read(const void* src, std::size_t size) {
    // An empty stream may come with a null pointer; read_chunk_info then judges it by its size.
    if (src == nullptr && size != 0) return std::unexpected(argument("src is a null pointer"));
    return chunked(read_chunk_info(bytes_of(src, size)));
}

// Stops at 2^64 - 1 instead of wrapping. 2^40 times 2^30 would wrap to 0 and make an enormous
// chunk look like no work at all.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

// Sample steps of a decode: every coded sample is predicted from order + 1 coefficients.
std::uint64_t work_of(const ChunkInfo& info) {
    // 1000 x 1000 coded samples of order 1 give 2000000. If the inner product is already capped,
    // the result stays capped, the last factor being at least 1. This number is for
    // morvex_stream_info; the work limit itself is checked in the chunk layer.
    return saturating_product(saturating_product(info.coded_rows, info.coded_cols), info.params.order + 1);
}

// The context's decode limits (0: none), which the chunk layer checks as for every front end.
DecodeOptions limits_of(const morvex_ctx& c) {
    DecodeOptions o;
    // Zero leaves the option as DecodeOptions initialises it, rather than setting a limit of no
    // samples.
    if (c.max_samples != 0) o.max_samples = static_cast<std::uint64_t>(c.max_samples);
    if (c.max_work != 0) o.max_work = static_cast<std::uint64_t>(c.max_work);
    o.legacy = c.legacy != 0;
    return o;
}

// The limits, then the trailer (refused without one unless MORVEX_PARAM_LEGACY), first, in the
// order of every front end.
Result<void> check_limits(const ChunkInfo& info, const morvex_ctx& c) {
    // The empty expectation names no type, so a wrong type is left to decode_into, which reports
    // it under a status of its own.
    return chunked(check_chunk(info, ChunkExpectation{}, limits_of(c)));
}

morvex_status decode_into(const morvex_ctx* ctx, const void* src, std::size_t size, int type_code, void* dst,
                          std::size_t count) noexcept {
    // What can be judged from the parsed chunk information is judged first: the limits, then the
    // type, then the room in dst. Samples are written only by decode_chunk at the end, so these
    // refusals leave dst untouched.
    return guarded([&]() -> Result<void> {
        const morvex_ctx& c = settings_of(ctx);
        MORVEX_TRY_ASSIGN(const SampleType type, type_arg(type_code));
        MORVEX_TRY_ASSIGN(const ChunkInfo info, read(src, size));
        MORVEX_TRY(check_limits(info, c));
        ChunkExpectation want;
        want.type = type;
        DecodeOptions any_trailer;  // checked above
        // check_limits has already applied the trailer rule with the context's own setting.
        // Waiving it here leaves the type as the one thing this second check can refuse, which is
        // why a single fixed status fits.
        any_trailer.legacy = true;
        MORVEX_TRY(checked(check_chunk(info, want, any_trailer), MORVEX_ERROR_MISMATCH));
        // count is in samples, not bytes: a stream of 1000 float64 samples needs a count of 1000,
        // which is 8000 bytes of memory. A larger count is accepted.
        if (info.layout.samples > count)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(count) +
                                                                    " samples is too small for the stream's " +
                                                                    std::to_string(info.layout.samples)});
        // A null dst is refused even when the stream holds no samples.
        if (dst == nullptr) return std::unexpected(argument("dst is a null pointer"));
        DecodeOptions options = limits_of(c);
        // MORVEX_PARAM_VERIFY acts only on decoding; morvex_verify compares the checksum whatever
        // this setting says.
        options.verify_checksum = c.verify != 0;
        options.threads = 1;
        options.stop = stop_hooks(c);
        set_up_pool(c);
        // Passes on the information parsed above, and the stream's own dimensions as the shape of
        // the output, so the caller supplies no shape.
        return chunked(decode_chunk(bytes_of(src, size), info, ChunkOutput{dst, type, info.layout.dims}, options));
    });
}

template <class T>
constexpr morvex_type type_code_of() {
    // The last branch takes whatever the others do not name, so use this only with the seven types
    // listed and double.
    if constexpr (std::is_same_v<T, std::int8_t>) return MORVEX_INT8;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return MORVEX_UINT8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return MORVEX_INT16;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return MORVEX_UINT16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return MORVEX_INT32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return MORVEX_UINT32;
    else if constexpr (std::is_same_v<T, float>) return MORVEX_FLOAT32;
    else return MORVEX_FLOAT64;
}

}  // namespace

extern "C" {

// Two macros are needed because # does not expand its argument. MORVEX_STR expands the version
// macro first and MORVEX_STR2 then quotes the result; with one macro the string would hold the
// macro's name instead of its number.
#define MORVEX_STR2(x) #x
#define MORVEX_STR(x) MORVEX_STR2(x)

const char* morvex_version(void) {
    // Adjacent literals are joined at compile time into one string with static storage, so the
    // caller must not free it.
    return MORVEX_STR(MORVEX_VERSION_MAJOR) "." MORVEX_STR(MORVEX_VERSION_MINOR) "." MORVEX_STR(MORVEX_VERSION_PATCH);
}

const char* morvex_last_error(void) {
    // Points at the calling thread's own buffer. The next failure on that thread overwrites the
    // text, and the pointer is invalid once the thread has ended, so copy the text to keep it.
    return t_message;
}

const char* morvex_status_name(int status) {
    switch (status) {
        case MORVEX_OK: return "MORVEX_OK";
        case MORVEX_ERROR_ARGUMENT: return "MORVEX_ERROR_ARGUMENT";
        case MORVEX_ERROR_FORMAT: return "MORVEX_ERROR_FORMAT";
        case MORVEX_ERROR_CORRUPT: return "MORVEX_ERROR_CORRUPT";
        case MORVEX_ERROR_LIMIT: return "MORVEX_ERROR_LIMIT";
        case MORVEX_ERROR_MISMATCH: return "MORVEX_ERROR_MISMATCH";
        case MORVEX_ERROR_BUFFER: return "MORVEX_ERROR_BUFFER";
        case MORVEX_ERROR_CANCELLED: return "MORVEX_ERROR_CANCELLED";
        case MORVEX_ERROR_MEMORY: return "MORVEX_ERROR_MEMORY";
        case MORVEX_ERROR_INTERNAL: return "MORVEX_ERROR_INTERNAL";
    }
    // An int that is no status gets a text too, so the result is never null.
    return "unknown status";
}

const char* morvex_type_name(int type) {
    const auto t = sample_type(type);
    // data() can serve as a C string only because sample_type_name returns views of whole string
    // literals, which end in a zero byte. Names produced in another way would need a terminator.
    return t ? sample_type_name(*t).data() : "unknown type";
}

morvex_ctx* morvex_ctx_create(void) {
    // There is no status to return here, so a failed allocation gives null instead of an exception
    // crossing into C.
    return new (std::nothrow) morvex_ctx();
}

void morvex_ctx_free(morvex_ctx* ctx) {
    // A null ctx is accepted, since deleting null does nothing. Whatever cancel_user points to
    // remains the caller's to release.
    delete ctx;
}

morvex_status morvex_set_param(morvex_ctx* ctx, int key, int64_t value) {
    return guarded([&]() -> Result<void> {
        if (ctx == nullptr) return std::unexpected(argument("ctx is a null pointer"));
        MORVEX_TRY_ASSIGN(const IntKey* k, int_key(key));
        // Both ends are inclusive, and a refused value leaves the old setting in place. Block rows
        // of 0 give "MORVEX_PARAM_BLOCK_ROWS must be at least 1, got 0"; a checksum of 2 gives
        // "MORVEX_PARAM_CHECKSUM must be 0 to 1, got 2".
        if (value < k->lo || value > k->hi)
            return std::unexpected(argument(std::string(k->name) + " must be " +
                                            (k->hi == kNoMax ? "at least " + std::to_string(k->lo)
                                             : k->lo == k->hi ? std::to_string(k->lo)
                                                              : std::to_string(k->lo) + " to " + std::to_string(k->hi)) +
                                            ", got " + std::to_string(value)));
        ctx->*(k->field) = value;
        return {};
    });
}

morvex_status morvex_set_param_real(morvex_ctx* ctx, int key, double value) {
    return guarded([&]() -> Result<void> {
        if (ctx == nullptr) return std::unexpected(argument("ctx is a null pointer"));
        MORVEX_TRY_ASSIGN(const RealKey* k, real_key(key));
        // A NaN step would compare unequal to 0 in encode and so count as a step that was given.
        if (std::isnan(value)) return std::unexpected(argument(std::string(k->name) + " must be a number, got nan"));
        ctx->*(k->field) = value;
        return {};
    });
}

morvex_status morvex_get_param(const morvex_ctx* ctx, int key, int64_t* value) {
    return guarded([&]() -> Result<void> {
        // Only value must not be null. A null ctx is no error here, unlike in the setters, and
        // yields the default of the key.
        if (value == nullptr) return std::unexpected(argument("value is a null pointer"));
        MORVEX_TRY_ASSIGN(const IntKey* k, int_key(key));
        *value = settings_of(ctx).*(k->field);
        return {};
    });
}

morvex_status morvex_get_param_real(const morvex_ctx* ctx, int key, double* value) {
    return guarded([&]() -> Result<void> {
        if (value == nullptr) return std::unexpected(argument("value is a null pointer"));
        MORVEX_TRY_ASSIGN(const RealKey* k, real_key(key));
        *value = settings_of(ctx).*(k->field);
        return {};
    });
}

morvex_status morvex_set_cancel(morvex_ctx* ctx, morvex_cancel_fn fn, void* user) {
    return guarded([&]() -> Result<void> {
        if (ctx == nullptr) return std::unexpected(argument("ctx is a null pointer"));
        // A null fn is allowed and turns cancelling off again. user is handed back to fn as it is.
        ctx->cancel = fn;
        ctx->cancel_user = user;
        return {};
    });
}

morvex_status morvex_encode(const morvex_ctx* ctx, int type, const void* data, size_t ndim,
                            const uint64_t* shape, const ptrdiff_t* strides, void* dst, size_t dst_capacity,
                            size_t* dst_size) {
    return encode_into(ctx, type, data, ndim, shape, strides, dst, dst_capacity, dst_size);
}

morvex_status morvex_encode_alloc(const morvex_ctx* ctx, int type, const void* data, size_t ndim,
                                  const uint64_t* shape, const ptrdiff_t* strides, void** dst, size_t* dst_size) {
    // Cleared before anything can fail, so after a failure *dst is null and can still be passed to
    // morvex_free. *dst_size is written only on success.
    if (dst != nullptr) *dst = nullptr;
    return guarded([&]() -> Result<void> {
        if (dst == nullptr || dst_size == nullptr) return std::unexpected(argument("dst or dst_size is a null pointer"));
        MORVEX_TRY_ASSIGN(const EncodedChunk chunk, encode(ctx, type, data, ndim, shape, strides));
        const std::size_t n = chunk.size();
        // Must stay paired with the std::free in morvex_free; memory from new could not be
        // released there.
        void* buffer = std::malloc(n);
        // Thrown so that guarded reports it as MORVEX_ERROR_MEMORY with the usual text.
        if (buffer == nullptr) throw std::bad_alloc();
        chunk.write(static_cast<std::uint8_t*>(buffer));
        *dst = buffer;
        *dst_size = n;
        return {};
    });
}

void morvex_free(void* buffer) {
    // A null buffer is accepted, as std::free ignores it.
    std::free(buffer);
}

morvex_status morvex_stream_info(const void* src, size_t src_size, morvex_info* info, size_t info_size) {
    return guarded([&]() -> Result<void> {
        if (info == nullptr) return std::unexpected(argument("info is a null pointer"));
        MORVEX_TRY_ASSIGN(const ChunkInfo c, read(src, src_size));
        // Filled in locally and copied out in one step at the end, so a failed call leaves the
        // caller's struct untouched. The braces zero it, so shape entries past ndim read 0. When
        // info_size exceeds this struct, the caller's extra bytes are not written.
        morvex_info i{};
        i.format_version = c.version;
        i.type = static_cast<morvex_type>(c.type);
        i.type_recorded = c.type_recorded;
        i.lossless = !c.uniform;
        // Reads 0 when the stream records no step.
        i.step = c.step.value_or(0.0f);
        i.ndim = static_cast<std::uint32_t>(c.layout.dims.size());
        std::copy(c.layout.dims.begin(), c.layout.dims.end(), i.shape);
        i.samples = c.layout.samples;
        i.coded_rows = c.coded_rows;
        i.coded_cols = c.coded_cols;
        i.layout = static_cast<int>(c.layout.kind);
        // Width belongs to the folded layouts, so a plain one reports 0.
        i.fold_width = c.layout.kind == LayoutKind::Plain ? 0 : c.layout.width;
        i.block_rows = c.params.block_rows;
        i.block_cols = c.params.block_cols;
        i.levels = c.params.levels;
        i.row_levels = c.params.row_levels;
        i.order = c.params.order;
        i.coef_min = c.params.coef_min;
        i.coef_max = c.params.coef_max;
        i.block_count = c.block_count;
        i.missing = c.missing.count();
        i.checksum = c.trailer.checksum_algorithm.has_value();
        // Has a meaning only when the checksum field above is set.
        i.checksum_value = c.trailer.checksum;
        i.work = work_of(c);
        i.container_size = c.container_size;
        i.stream_size = src_size;
        // Only the fields the caller's struct has room for.
        std::memcpy(info, &i, std::min(info_size, sizeof i));
        return {};
    });
}

morvex_status morvex_verify(const morvex_ctx* ctx, const void* src, size_t src_size, int* verified) {
    // Cleared first, so it is 0 after a failure. MORVEX_OK with 0 means the stream carries no
    // checksum, so a caller who needs one must look at both results.
    if (verified != nullptr) *verified = 0;
    return guarded([&]() -> Result<void> {
        MORVEX_TRY_ASSIGN(const ChunkInfo info, read(src, src_size));
        if (!info.trailer.checksum_algorithm) return {};
        // Placed after the early return, so a stream without a checksum builds no pool.
        set_up_pool(settings_of(ctx));
        // Only the leading bytes that the trailer names are summed, as a checksum cannot cover the
        // bytes that store it.
        const std::uint32_t crc = parallel_crc32c(bytes_of(src, src_size).first(info.trailer.checksum_covers));
        // A mismatch leaves here as an error, before *verified can become 1.
        MORVEX_TRY(chunked(decoding(check_checksum(info.trailer, crc))));
        if (verified != nullptr) *verified = 1;
        return {};
    });
}

morvex_status morvex_decode(const morvex_ctx* ctx, const void* src, size_t src_size, int type, void* dst,
                            size_t dst_count) {
    return decode_into(ctx, src, src_size, type, dst, dst_count);
}

// Defines the encode and decode calls of one sample type. The type code is derived from T, so the
// pointer's type and the code cannot disagree, and both calls end in the same functions as the
// untyped ones.
#define MORVEX_TYPED_CALLS(name, T)                                                                             \
    morvex_status morvex_encode_##name(const morvex_ctx* ctx, const T* data, size_t ndim, const uint64_t* shape, \
                                       const ptrdiff_t* strides, void* dst, size_t dst_capacity,                 \
                                       size_t* dst_size) {                                                       \
        return encode_into(ctx, type_code_of<T>(), data, ndim, shape, strides, dst, dst_capacity, dst_size);     \
    }                                                                                                            \
    morvex_status morvex_decode_##name(const morvex_ctx* ctx, const void* src, size_t src_size, T* dst,         \
                                       size_t dst_count) {                                                       \
        return decode_into(ctx, src, src_size, type_code_of<T>(), dst, dst_count);                               \
    }

// The first argument becomes the end of the function names and the second the pointer type: this
// row defines morvex_encode_int8 and morvex_decode_int8.
MORVEX_TYPED_CALLS(int8, int8_t)
MORVEX_TYPED_CALLS(uint8, uint8_t)
MORVEX_TYPED_CALLS(int16, int16_t)
MORVEX_TYPED_CALLS(uint16, uint16_t)
MORVEX_TYPED_CALLS(int32, int32_t)
MORVEX_TYPED_CALLS(uint32, uint32_t)
MORVEX_TYPED_CALLS(float32, float)
MORVEX_TYPED_CALLS(float64, double)

}  // extern "C"
