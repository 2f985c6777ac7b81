// Fuzz target: libmorvex's calls on arbitrary bytes taken as a stream, as a C
// program makes them: morvex_stream_info (also into a shorter struct),
// morvex_verify, and a typed decode (morvex_decode_<type>, or morvex_decode
// with any type code) into a buffer sized from the info. The input's hash
// chooses the destination type (mostly the stream's own), verification on or
// off, legacy streams accepted or not, the buffer (exact, one sample short,
// or longer with a guarded tail) and small decode limits, which the context
// always sets: the library itself refuses what the stream declares beyond
// them, and a stream beyond them is given a one-sample buffer. Checked:
//   - every status is a documented one, and none says the library failed
//     (internal, memory) or was cancelled; every failure sets a message;
//   - info and verify agree: a stream info refuses, verify and decode refuse
//     with the same status and text; otherwise verify says whether the
//     stream has a checksum, or "checksum mismatch" (or that its algorithm
//     is not one it knows);
//   - a decode succeeds only when the info did, within the limits, with a
//     trailer unless legacy streams are accepted, into a destination of the
//     stream's type and enough samples, and writes nothing past them;
//   - a stream over a limit, of another type or larger than the buffer is
//     refused for it, before its checksum;
//   - with verification on, decode refuses a stream whose checksum verify
//     refuses, with verify's status and text, and only those.
// A crash, a sanitizer report, a leak, a hang or an allocation beyond the
// fuzzer's limit is a finding too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "morvex.h"

namespace {

[[noreturn]] void finding(const char* what, int status = MORVEX_OK) {
    std::fprintf(stderr, "finding: %s (status %s: %s)\n", what, morvex_status_name(status), morvex_last_error());
    std::abort();
}

// FNV-1a: the same bytes always run with the same choices.
std::uint64_t hash_of(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
    return h;
}

// Bits of the hash, from `at`, `count` of them.
unsigned bits(std::uint64_t h, unsigned at, unsigned count) {
    return static_cast<unsigned>(h >> at) & ((1u << count) - 1);
}

constexpr std::int64_t kMaxSamples[] = {std::int64_t{1} << 22, std::int64_t{1} << 18, 4096, 64};
constexpr std::int64_t kMaxWork[] = {std::int64_t{1} << 25, std::int64_t{1} << 20, 16384, 1};
constexpr std::size_t kSampleSizes[] = {0, 1, 1, 2, 2, 4, 4, 4, 8};
constexpr std::size_t kTail = 4;           // guarded samples after the stream's
constexpr unsigned char kGuard = 0xA5;

// A failing call leaves this text where it is; every failure must replace it.
const char* const kPlanted = "ctx is a null pointer";

void plant_message() {
    if (morvex_set_param(nullptr, MORVEX_PARAM_VERIFY, 1) != MORVEX_ERROR_ARGUMENT) finding("set_param on NULL");
}

// The message of a call that returned `status`, checked.
std::string message_of(int status, const char* call) {
    if (status < MORVEX_OK || status > MORVEX_ERROR_INTERNAL) finding(call, status);
    if (status == MORVEX_ERROR_INTERNAL || status == MORVEX_ERROR_MEMORY || status == MORVEX_ERROR_CANCELLED)
        finding(call, status);
    if (status == MORVEX_OK) return {};
    const std::string m = morvex_last_error();
    if (m.empty() || m == kPlanted) finding("a failure without its message", status);
    return m;
}

void set(morvex_ctx* ctx, int key, std::int64_t value) {
    if (morvex_set_param(ctx, key, value) != MORVEX_OK) finding("set_param of a valid value");
}

template <class T, class F>
int typed(F decode, const morvex_ctx* ctx, const std::uint8_t* data, std::size_t size, void* dst, std::size_t n) {
    return decode(ctx, data, size, static_cast<T*>(dst), n);
}

int decode_as(int type, bool generic, const morvex_ctx* ctx, const std::uint8_t* data, std::size_t size, void* dst,
              std::size_t n) {
    if (generic || type < MORVEX_INT8 || type > MORVEX_FLOAT64) return morvex_decode(ctx, data, size, type, dst, n);
    switch (type) {
        case MORVEX_INT8: return typed<std::int8_t>(morvex_decode_int8, ctx, data, size, dst, n);
        case MORVEX_UINT8: return typed<std::uint8_t>(morvex_decode_uint8, ctx, data, size, dst, n);
        case MORVEX_INT16: return typed<std::int16_t>(morvex_decode_int16, ctx, data, size, dst, n);
        case MORVEX_UINT16: return typed<std::uint16_t>(morvex_decode_uint16, ctx, data, size, dst, n);
        case MORVEX_INT32: return typed<std::int32_t>(morvex_decode_int32, ctx, data, size, dst, n);
        case MORVEX_UINT32: return typed<std::uint32_t>(morvex_decode_uint32, ctx, data, size, dst, n);
        case MORVEX_FLOAT32: return typed<float>(morvex_decode_float32, ctx, data, size, dst, n);
        default: return typed<double>(morvex_decode_float64, ctx, data, size, dst, n);
    }
}

struct Ctx {
    morvex_ctx* p = morvex_ctx_create();
    ~Ctx() { morvex_ctx_free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t h = hash_of(data, size);
    const bool verify_on = bits(h, 2, 1) != 0;
    const bool legacy = bits(h, 3, 1) != 0;
    const std::int64_t max_samples = kMaxSamples[bits(h, 4, 2)];
    const std::int64_t max_work = kMaxWork[bits(h, 6, 2)];
    const unsigned buffer = bits(h, 8, 3);  // 0: one sample short, 1: longer, else exact
    const bool generic = bits(h, 11, 1) != 0;

    Ctx ctx;
    if (ctx.p == nullptr) finding("ctx_create");
    set(ctx.p, MORVEX_PARAM_THREADS, 2);
    set(ctx.p, MORVEX_PARAM_VERIFY, verify_on);
    set(ctx.p, MORVEX_PARAM_LEGACY, legacy);
    set(ctx.p, MORVEX_PARAM_MAX_SAMPLES, max_samples);
    set(ctx.p, MORVEX_PARAM_MAX_WORK, max_work);

    morvex_info info;
    plant_message();
    const int info_status = morvex_stream_info(data, size, &info, sizeof info);
    const std::string info_message = message_of(info_status, "stream_info");
    if (info_status != MORVEX_OK && info_status != MORVEX_ERROR_FORMAT && info_status != MORVEX_ERROR_CORRUPT)
        finding("stream_info status", info_status);
    const bool ok = info_status == MORVEX_OK;
    if (ok) {
        if (info.stream_size != size || info.container_size > size) finding("info sizes");
        if (info.type < MORVEX_INT8 || info.type > MORVEX_FLOAT64) finding("info type");
        if (info.ndim > MORVEX_MAX_DIMS) finding("info ndim");
        // A shorter struct gets the same first bytes, and nothing after them.
        const std::size_t part = bits(h, 12, 10) % sizeof info;
        morvex_info shorter;
        std::memset(&shorter, kGuard, sizeof shorter);
        if (morvex_stream_info(data, size, &shorter, part) != MORVEX_OK) finding("stream_info into a shorter struct");
        const auto* s = reinterpret_cast<const unsigned char*>(&shorter);
        if (std::memcmp(s, &info, part) != 0 || std::any_of(s + part, s + sizeof shorter, [](unsigned char c) {
                return c != kGuard;
            }))
            finding("stream_info wrote other bytes than the struct's first ones");
    }

    // Verify: NULL (the defaults) or the context.
    int verified = -1;
    plant_message();
    const int verify_status = morvex_verify(bits(h, 22, 1) ? nullptr : ctx.p, data, size, &verified);
    const std::string verify_message = message_of(verify_status, "verify");
    if (!ok) {
        if (verify_status != info_status || verify_message != info_message) finding("verify and info disagree", verify_status);
    } else if (verify_status == MORVEX_OK) {
        if (verified != info.checksum) finding("verified differs from the info's checksum");
    } else if (!info.checksum || !(verify_status == MORVEX_ERROR_CORRUPT ? verify_message == "checksum mismatch"
                                     : verify_status == MORVEX_ERROR_FORMAT &&
                                           verify_message.starts_with("unsupported checksum algorithm"))) {
        finding("verify refused a stream info read", verify_status);
    }
    const bool refused = ok && verify_status != MORVEX_OK;

    // The destination type: mostly the stream's, else any code (0 and 9 are not types).
    int type = static_cast<int>(bits(h, 23, 4) % 10);
    if (ok && bits(h, 27, 2) != 0) type = info.type;
    const bool known = type >= MORVEX_INT8 && type <= MORVEX_FLOAT64;
    const std::size_t width = known ? kSampleSizes[type] : 1;

    std::uint64_t coded = 0, declared = 0;
    bool over = false;
    if (ok) {
        coded = __builtin_mul_overflow(info.coded_rows, info.coded_cols, &coded) ? UINT64_MAX : coded;
        declared = std::max(coded, info.samples);
        over = declared > static_cast<std::uint64_t>(max_samples) || info.work > static_cast<std::uint64_t>(max_work);
    }
    // Samples in the buffer, and samples the call is told of. A stream over the limits (it may
    // declare GBs) gets one sample.
    std::size_t count = 1;
    if (ok && !over) {
        count = static_cast<std::size_t>(info.samples);
        if (buffer == 0 && count != 0) --count;
        if (buffer == 1) count += kTail;
    }
    const std::size_t bytes = count * width;
    const std::unique_ptr<unsigned char[]> dst(new unsigned char[bytes]);
    std::memset(dst.get(), kGuard, bytes);

    plant_message();
    const int status = decode_as(type, generic, ctx.p, data, size, dst.get(), count);
    const std::string message = message_of(status, "decode");
    if (!known) {
        if (status != MORVEX_ERROR_ARGUMENT) finding("decode into an unknown type", status);
        return 0;
    }
    if (!ok) {
        if (status != info_status || message != info_message) finding("decode and info disagree", status);
        return 0;
    }
    const bool trailer = info.container_size < info.stream_size;
    // What decode checks before the checksum, in its order.
    int expected = MORVEX_OK;
    if (over) expected = MORVEX_ERROR_LIMIT;
    else if (!trailer && !legacy) expected = MORVEX_ERROR_FORMAT;
    else if (type != info.type) expected = MORVEX_ERROR_MISMATCH;
    else if (count < info.samples) expected = MORVEX_ERROR_BUFFER;
    else if (verify_on && refused) expected = verify_status;
    if (expected != MORVEX_OK) {
        if (status != expected) finding("decode does not refuse as it must", status);
        const bool for_checksum = !over && (trailer || legacy) && type == info.type && count >= info.samples;
        if (for_checksum && message != verify_message) finding("decode and verify refuse the checksum with other texts", status);
        return 0;
    }
    if (status == MORVEX_OK) {
        // Nothing written past the stream's samples.
        const std::size_t used = static_cast<std::size_t>(info.samples) * width;
        if (std::any_of(dst.get() + used, dst.get() + bytes, [](unsigned char c) { return c != kGuard; }))
            finding("decode wrote past the stream's samples");
        return 0;
    }
    // Blocks that do not decode, or samples out of the type's range: damage.
    if (status != MORVEX_ERROR_CORRUPT && status != MORVEX_ERROR_FORMAT) finding("decode status", status);
    if (message == "checksum mismatch" || message.starts_with("unsupported checksum algorithm"))
        finding("decode refused a checksum that verify did not", status);
    return 0;
}
