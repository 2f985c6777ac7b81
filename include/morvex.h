/* libmorvex: the Morvex codec for C and C++ programs.
 *
 * In:  an N-D array of int8, uint8, int16, uint16, int32 or uint32 samples (coded without loss), or
 *      of float32 or float64 samples with a quantizer step (lossy: error at most half the step;
 *      NaN and infinities are recorded and come back bit for bit), with any strides.
 * Out: the Morvex stream with its trailer (sample type, shape, layout, missing values and, by
 *      default, a CRC32C checksum): byte for byte the stream the Python chunk layer writes for the
 *      same samples and settings (morvex.codecs.Morvex, the Zarr codecs, `morvex compress`, the
 *      HDF5 filter), so it decodes there to the same type and shape; and back, verified.
 *
 * Settings: an opaque context (morvex_ctx) holds the coding settings, the decode limits and the
 * cancellation hook, each set by key (morvex_set_param). Settings added later get keys of their
 * own, so neither the functions nor any struct change for them. NULL in place of a context that
 * a call only reads (encode, decode, verify, get) means the defaults.
 *
 * Errors: every function that can fail returns a morvex_status. MORVEX_OK is 0; on any other value
 * morvex_last_error() gives the message, the same text the Python chunk layer gives for the same
 * failure (for example "checksum mismatch"). No function aborts, throws, prints or keeps memory
 * after it returns; a failed call leaves its outputs unspecified (the destination may have been
 * written) and allocates nothing the caller must free.
 *
 * Threads: every function may be called from several threads at once, with one context shared
 * among them or one each; only morvex_set_param, morvex_set_param_real, morvex_set_cancel and
 * morvex_ctx_free must not run while another call uses the same context. The calls share the process-wide worker pool,
 * which the first encode, decode or verify of the process builds with its context's thread count
 * (MORVEX_PARAM_THREADS); later calls use the pool as built. The message of morvex_last_error() is
 * kept per thread. An invalid MORVEX_THREADS means 1 thread, silently.
 *
 * Valid C99 and C++; no C++ type or exception crosses it. Link with -lmorvex (pkg-config morvex),
 * or target Morvex::morvex (CMake: find_package(Morvex)). */
#ifndef MORVEX_H
#define MORVEX_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; morvex_version() gives the library's. */
#define MORVEX_VERSION_MAJOR 0
#define MORVEX_VERSION_MINOR 1
#define MORVEX_VERSION_PATCH 0

#if defined(_WIN32)
#define MORVEX_API
#elif defined(__GNUC__)
#define MORVEX_API __attribute__((visibility("default")))
#else
#define MORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What every function that can fail returns; morvex_status_name() gives the names below. */
typedef enum morvex_status {
    MORVEX_OK = 0, /* success */
    /* A bad argument: a null pointer where data is needed, an unknown key or type, a setting out
     * of its range, or settings and samples that cannot be coded together ("float32 samples need
     * a step ...", "Empty data: ...", "sample 1e+300 is out of range for step 0.5: ..."). */
    MORVEX_ERROR_ARGUMENT = 1,
    /* Not a Morvex stream, or one this library does not read: "Format error: bad magic",
     * "... unsupported version", "stream ends early: ...". */
    MORVEX_ERROR_FORMAT = 2,
    /* A damaged stream: "checksum mismatch", a trailer or section that does not hold together,
     * blocks that do not decode ("Corrupted bit-stream: ..."). */
    MORVEX_ERROR_CORRUPT = 3,
    /* The stream declares more than the decode limits allow (MORVEX_PARAM_MAX_SAMPLES,
     * MORVEX_PARAM_MAX_WORK); found from its header, before anything is allocated or decoded. */
    MORVEX_ERROR_LIMIT = 4,
    /* The stream holds samples of another type than the call decodes ("the stream holds int16
     * samples, expected int32"): morvex_stream_info tells the type. */
    MORVEX_ERROR_MISMATCH = 5,
    /* The destination is too small: a decode buffer with fewer samples than the stream holds, or
     * an encode buffer shorter than the stream (then *dst_size holds the length needed). */
    MORVEX_ERROR_BUFFER = 6,
    /* The cancellation hook asked the call to stop, and it did ("interrupted"). */
    MORVEX_ERROR_CANCELLED = 7,
    /* Memory could not be allocated ("out of memory"). */
    MORVEX_ERROR_MEMORY = 8,
    /* A violated internal expectation: a fault of the library, never of the input. */
    MORVEX_ERROR_INTERNAL = 9
} morvex_status;

/* Sample types; the values are the codes the stream's trailer records. Functions take a type as
 * an int, as they take a key. */
typedef enum morvex_type {
    MORVEX_INT8 = 1,
    MORVEX_UINT8 = 2,
    MORVEX_INT16 = 3,
    MORVEX_UINT16 = 4,
    MORVEX_INT32 = 5,
    MORVEX_UINT32 = 6, /* every value 0 to 2^32 - 1 */
    MORVEX_FLOAT32 = 7,
    MORVEX_FLOAT64 = 8
} morvex_type;

/* The keys of morvex_set_param. Integer settings are set with morvex_set_param, real ones (marked
 * "real") with morvex_set_param_real. Functions take a key as an int, so that any value a caller
 * passes is a defined one (an unknown key fails with MORVEX_ERROR_ARGUMENT). */
typedef enum morvex_param {
    /* The stream format version encode writes: 1 (the default, which MorvexCoder and every
     * earlier release read) or 2 (series blocks, rows are channels; the encoder chooses its
     * blocks and predictors, so the block sides, levels, order and the taps' range do not apply).
     * Decode reads both, whatever this setting says. */
    MORVEX_PARAM_FORMAT_VERSION = 1,
    /* Rows and columns per block of the coded 2-D array, 1 to 65535; default 1000 each. A folded
     * layout codes blocks of whole coded rows of about as many samples. */
    MORVEX_PARAM_BLOCK_ROWS = 2,
    MORVEX_PARAM_BLOCK_COLS = 3,
    /* Wavelet levels, 0 to 255; default 1. */
    MORVEX_PARAM_LEVELS = 4,
    /* Prediction order, 0 to 255; default 1. */
    MORVEX_PARAM_ORDER = 5,
    /* Worker threads of the process-wide pool if this call builds it (the first call of the
     * process does); 0: the environment variable MORVEX_THREADS, else 1. Default 1. */
    MORVEX_PARAM_THREADS = 6,
    /* 1: encode writes the CRC32C of the stream into its trailer (default); 0: no checksum. */
    MORVEX_PARAM_CHECKSUM = 7,
    /* What encode does with NaN and infinite float samples: MORVEX_MISSING_RECORD (default)
     * records them, MORVEX_MISSING_REFUSE fails with MORVEX_ERROR_ARGUMENT. */
    MORVEX_PARAM_MISSING = 8,
    /* How encode maps the N-D shape to the coded 2-D array: a morvex_layout; default AUTO. */
    MORVEX_PARAM_LAYOUT = 9,
    /* real. The quantizer step of float samples, positive and finite in single precision (the
     * stream stores it so); 0 (the default) means none, which integer samples need. */
    MORVEX_PARAM_STEP = 10,
    /* real. The range of the prediction taps' grid, finite, min < max in single precision;
     * default -1.5 and 1.5. */
    MORVEX_PARAM_COEF_MIN = 11,
    MORVEX_PARAM_COEF_MAX = 12,
    /* 1: decode verifies the stream's checksum, when it has one, before decoding (default);
     * 0: it does not. */
    MORVEX_PARAM_VERIFY = 13,
    /* Decode limits, checked against the stream's header before anything is allocated or
     * decoded; 0 (the default) means no limit. MAX_SAMPLES bounds the samples the stream
     * declares (coded samples, padding included, or the array's, whichever is more); MAX_WORK
     * bounds the decode's sample steps, coded samples x (order + 1). */
    MORVEX_PARAM_MAX_SAMPLES = 14,
    MORVEX_PARAM_MAX_WORK = 15,
    /* 0 (the default): decode refuses a stream without a trailer ("the stream has no trailer:
     * ..."), as a stream cut at the end of its block section is one; 1: it reads such a stream
     * (MorvexCoder's) as its coded 2-D int32 or float64 array. */
    MORVEX_PARAM_LEGACY = 16
} morvex_param;

/* Values of MORVEX_PARAM_MISSING. */
typedef enum morvex_missing {
    MORVEX_MISSING_RECORD = 0, /* NaN and infinities are recorded and come back bit for bit */
    MORVEX_MISSING_REFUSE = 1  /* a float array with any of them is refused */
} morvex_missing;

/* Values of MORVEX_PARAM_LAYOUT, and of morvex_info.layout (all but AUTO). */
typedef enum morvex_layout {
    /* From the shape alone, as every front end chooses: a long, thin array is folded so that
     * prediction runs along its long axis. */
    MORVEX_LAYOUT_AUTO = -1,
    MORVEX_LAYOUT_PLAIN = 0,          /* the leading dimensions as rows, the last as columns */
    MORVEX_LAYOUT_FOLD = 1,           /* each row folded into a panel of whole coded rows */
    MORVEX_LAYOUT_TRANSPOSED_FOLD = 2 /* each column folded so: for arrays much taller than wide */
} morvex_layout;

/* The most dimensions an array may have. */
#define MORVEX_MAX_DIMS 64

/* What a stream holds, read from its header and trailer without decoding (morvex_stream_info).
 * Fields are only ever added at the end: the caller passes sizeof(morvex_info) along, and the
 * library fills the fields that fit in that many bytes, so a program built against an older header
 * keeps working with a newer library. */
typedef struct morvex_info {
    int format_version;      /* the stream format version: 1 or 2 */
    morvex_type type;        /* the samples' type: recorded, else int32 (lossless) or float64 */
    int type_recorded;       /* 0 for a stream without a trailer (MorvexCoder's) */
    int lossless;            /* 1: integer samples, coded without loss; 0: uniform quantizer */
    double step;             /* uniform: the stored (single-precision) step; lossless: 0 */
    uint32_t ndim;           /* the array's shape, C order */
    uint64_t shape[MORVEX_MAX_DIMS];
    uint64_t samples;        /* product of the shape */
    uint64_t coded_rows;     /* the coded 2-D array the container holds */
    uint64_t coded_cols;
    int layout;              /* MORVEX_LAYOUT_PLAIN, _FOLD or _TRANSPOSED_FOLD */
    uint64_t fold_width;     /* folded layouts: the coded columns; plain: 0 */
    uint64_t block_rows;     /* the coding parameters as stored */
    uint64_t block_cols;
    uint64_t levels;
    uint64_t row_levels;
    uint64_t order;
    double coef_min;
    double coef_max;
    uint64_t block_count;
    uint64_t missing;        /* NaN and infinite samples recorded */
    int checksum;            /* 1: the trailer holds a checksum (CRC32C from every Morvex writer) */
    uint32_t checksum_value; /* the stored checksum (not verified here: morvex_verify) */
    uint64_t work;           /* what a decode costs, coded samples x (order + 1); saturates */
    uint64_t container_size; /* bytes up to the end of the block section */
    uint64_t stream_size;    /* bytes given, the trailer included */
} morvex_info;

/* The settings of a call; create with morvex_ctx_create. */
typedef struct morvex_ctx morvex_ctx;

/* The cancellation hook: polled on the calling thread about every 10 ms while a call codes
 * (never inside a block); a non-zero return stops the call, which then fails with
 * MORVEX_ERROR_CANCELLED. To cancel from another thread, let the hook read a flag that thread sets
 * (an atomic_int in C11). */
typedef int (*morvex_cancel_fn)(void* user);

/* The library's version, "MAJOR.MINOR.PATCH". */
MORVEX_API const char* morvex_version(void);

/* The message of the last call on this thread that failed; "" if none failed yet. The text stays
 * valid until the next failing call on the same thread. */
MORVEX_API const char* morvex_last_error(void);

/* The name of a status code ("MORVEX_ERROR_FORMAT"); "unknown status" for other values. */
MORVEX_API const char* morvex_status_name(int status);

/* The name of a sample type ("int16"); "unknown type" for other values. */
MORVEX_API const char* morvex_type_name(int type);

/* A new context with every setting at its default; NULL if memory ran out. Release it with
 * morvex_ctx_free. */
MORVEX_API morvex_ctx* morvex_ctx_create(void);

/* Releases a context; NULL is allowed. */
MORVEX_API void morvex_ctx_free(morvex_ctx* ctx);

/* Sets an integer setting. Fails with MORVEX_ERROR_ARGUMENT, the context unchanged, for an unknown
 * key, a real key, or a value out of the key's range (the block sides, levels and order are
 * checked against the stream's fields by encode, with the stream's texts). */
MORVEX_API morvex_status morvex_set_param(morvex_ctx* ctx, int key, int64_t value);

/* Sets a real setting (MORVEX_PARAM_STEP, _COEF_MIN, _COEF_MAX); MORVEX_ERROR_ARGUMENT as above
 * for other keys and for NaN. The step and the range are checked by encode, with the chunk
 * layer's texts. */
MORVEX_API morvex_status morvex_set_param_real(morvex_ctx* ctx, int key, double value);

/* The value of an integer or a real setting; NULL ctx gives the default. */
MORVEX_API morvex_status morvex_get_param(const morvex_ctx* ctx, int key, int64_t* value);
MORVEX_API morvex_status morvex_get_param_real(const morvex_ctx* ctx, int key, double* value);

/* Installs the cancellation hook (fn NULL removes it); `user` is handed to it unchanged. */
MORVEX_API morvex_status morvex_set_cancel(morvex_ctx* ctx, morvex_cancel_fn fn, void* user);

/* Encodes the array of `ndim` dimensions shape[0] x ... x shape[ndim - 1] (each at least 1;
 * ndim 0 to MORVEX_MAX_DIMS, 0 meaning one sample, and shape may then be NULL) whose element
 * (i0, ..., in-1) is data[i0 * strides[0] + ... + in-1 * strides[n-1]] (strides in elements, any
 * sign; NULL: C order), of sample type `type`, into dst (dst_capacity bytes), and stores the
 * stream's length in *dst_size. The samples are only read. A stream longer than dst_capacity fails
 * with MORVEX_ERROR_BUFFER, *dst_size then holding the length needed. */
MORVEX_API morvex_status morvex_encode(const morvex_ctx* ctx, int type, const void* data, size_t ndim,
                                       const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                       size_t dst_capacity, size_t* dst_size);

/* The same into a buffer of exactly *dst_size bytes that the library allocates; release it with
 * morvex_free. On failure *dst is NULL. */
MORVEX_API morvex_status morvex_encode_alloc(const morvex_ctx* ctx, int type, const void* data, size_t ndim,
                                             const uint64_t* shape, const ptrdiff_t* strides, void** dst,
                                             size_t* dst_size);

/* Releases a buffer of morvex_encode_alloc; NULL is allowed. */
MORVEX_API void morvex_free(void* buffer);

/* Reads the stream src[0 .. src_size) without decoding any block: its header, its trailer and
 * their checks (what decode checks before anything else), into the first info_size bytes of
 * *info (pass sizeof(morvex_info)). The checksum is not verified here (morvex_verify). */
MORVEX_API morvex_status morvex_stream_info(const void* src, size_t src_size, morvex_info* info, size_t info_size);

/* Verifies the stream's checksum, after the checks of morvex_stream_info: MORVEX_OK with
 * *verified = 1 when the CRC32C holds, MORVEX_OK with *verified = 0 for a stream without checksum
 * ("no checksum (not verified)" in the command line), MORVEX_ERROR_CORRUPT "checksum mismatch"
 * when it does not hold, MORVEX_ERROR_FORMAT "unsupported checksum algorithm N" for a checksum
 * this library does not know. Blocks are not decoded. `verified` may be NULL. */
MORVEX_API morvex_status morvex_verify(const morvex_ctx* ctx, const void* src, size_t src_size, int* verified);

/* Decodes the stream into dst, its samples in C order, after checking, in this order, before
 * anything is allocated or decoded: the stream's header and trailer (MORVEX_ERROR_FORMAT,
 * _CORRUPT), the limits (MORVEX_ERROR_LIMIT), its sample type against `type`
 * (MORVEX_ERROR_MISMATCH), its sample count against dst_count (MORVEX_ERROR_BUFFER); then,
 * unless MORVEX_PARAM_VERIFY is 0, its checksum (MORVEX_ERROR_CORRUPT "checksum mismatch").
 * Missing values come back bit for bit. */
MORVEX_API morvex_status morvex_decode(const morvex_ctx* ctx, const void* src, size_t src_size, int type,
                                       void* dst, size_t dst_count);

/* Typed forms of morvex_encode and morvex_decode, one pair per sample type: the same arguments,
 * the type in the name and in the pointer. */
MORVEX_API morvex_status morvex_encode_int8(const morvex_ctx* ctx, const int8_t* data, size_t ndim,
                                            const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                            size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_int8(const morvex_ctx* ctx, const void* src, size_t src_size,
                                            int8_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_uint8(const morvex_ctx* ctx, const uint8_t* data, size_t ndim,
                                             const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                             size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_uint8(const morvex_ctx* ctx, const void* src, size_t src_size,
                                             uint8_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_int16(const morvex_ctx* ctx, const int16_t* data, size_t ndim,
                                             const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                             size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_int16(const morvex_ctx* ctx, const void* src, size_t src_size,
                                             int16_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_uint16(const morvex_ctx* ctx, const uint16_t* data, size_t ndim,
                                              const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                              size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_uint16(const morvex_ctx* ctx, const void* src, size_t src_size,
                                              uint16_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_int32(const morvex_ctx* ctx, const int32_t* data, size_t ndim,
                                             const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                             size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_int32(const morvex_ctx* ctx, const void* src, size_t src_size,
                                             int32_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_uint32(const morvex_ctx* ctx, const uint32_t* data, size_t ndim,
                                              const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                              size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_uint32(const morvex_ctx* ctx, const void* src, size_t src_size,
                                              uint32_t* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_float32(const morvex_ctx* ctx, const float* data, size_t ndim,
                                               const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                               size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_float32(const morvex_ctx* ctx, const void* src, size_t src_size,
                                               float* dst, size_t dst_count);
MORVEX_API morvex_status morvex_encode_float64(const morvex_ctx* ctx, const double* data, size_t ndim,
                                               const uint64_t* shape, const ptrdiff_t* strides, void* dst,
                                               size_t dst_capacity, size_t* dst_size);
MORVEX_API morvex_status morvex_decode_float64(const morvex_ctx* ctx, const void* src, size_t src_size,
                                               double* dst, size_t dst_count);

#ifdef __cplusplus
}
#endif

#endif /* MORVEX_H */
