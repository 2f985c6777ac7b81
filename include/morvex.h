/* libmorvex: the Morvex codec for C and C++ programs.
 *
 * In:  a 2-D int32 array (coded without loss) or a float64 array (quantized with a uniform step
 *      first: lossy, error at most half the step), with any row and column strides.
 * Out: the self-describing Morvex stream, byte for byte the one morvex.compute.MorvexCoder.encode
 *      returns for the same samples and arguments; and back.
 *
 * Errors: every function that can fail returns a morvex_status. MORVEX_OK is 0; on any other value
 * morvex_last_error() gives the message, the same text the Python module shows for the same
 * failure (for example "Format error: bad magic"). No function aborts, throws, prints or keeps
 * memory after it returns; a failed call leaves its outputs unspecified (*dst_size and the
 * destination may have been written) and allocates nothing the caller must free.
 *
 * Threads: every function may be called from several threads at once. The calls share nothing but
 * the process-wide worker pool, which the first encode or decode call of the process builds with
 * its thread count (0: the environment variable MORVEX_THREADS, else 1; later calls use the pool as
 * built). The message of morvex_last_error() is kept per thread. An invalid MORVEX_THREADS falls
 * back to 1 thread silently: unlike the Python module, the library writes no notices.
 *
 * Cancellation: none; a call runs until it returns. What a decode costs is known from the stream's
 * header before it starts (morvex_read_info): its output is rows x cols samples, its work grows
 * linearly with rows x cols x (order + 1) (at most 2 x samples x order multiply-adds of prediction,
 * at levels 0), so a caller that must bound its time checks those first.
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
    /* A null pointer where data is needed, or an unknown kind. */
    MORVEX_ERROR_ARGUMENT = 1,
    /* A coding parameter that the stream cannot hold: a block dimension above 65535, levels or
     * order above 255 ("Integer conversion error: ..."). */
    MORVEX_ERROR_PARAMETER = 2,
    /* The samples cannot be coded, e.g. "Empty data: expected non-empty input". */
    MORVEX_ERROR_DATA = 3,
    /* Not a Morvex stream: "Format error: bad magic", "... unsupported version",
     * "... unknown quantizer kind". */
    MORVEX_ERROR_FORMAT = 4,
    /* The blocks of the stream do not decode (a damaged stream), e.g. "Corrupted bit-stream:
     * payload overrun" or "Block-count mismatch (...)". */
    MORVEX_ERROR_CORRUPT = 5,
    /* A violated internal expectation, the Python module's InternalFailure; for a stream, one that
     * ends before its fields do ("read past the end: ..."). */
    MORVEX_ERROR_INTERNAL = 6,
    /* The destination does not fit the stream: decode into the other sample type. */
    MORVEX_ERROR_MISMATCH = 7,
    /* The destination is too small: a decode buffer with fewer samples than the stream, or an
     * encode buffer shorter than the stream (then *dst_size holds the length needed). */
    MORVEX_ERROR_BUFFER = 8,
    /* Memory could not be allocated. */
    MORVEX_ERROR_MEMORY = 9
} morvex_status;

/* The quantizer kind byte of a stream, which decides the sample type. */
typedef enum morvex_kind {
    MORVEX_KIND_UNIFORM = 1,  /* float64 samples, uniform step */
    MORVEX_KIND_LOSSLESS = 2  /* int32 samples */
} morvex_kind;

/* Coding settings of one call. Fill with morvex_params_init (or MORVEX_PARAMS_INIT) first; a null
 * pointer wherever a morvex_params is taken means these defaults. */
typedef struct morvex_params {
    uint64_t block_rows; /* rows per block, 1 to 65535; default 1000 */
    uint64_t block_cols; /* columns per block, 1 to 65535; default 1000 */
    uint64_t levels;     /* wavelet levels, 0 to 255; default 1 */
    uint64_t order;      /* prediction order, 0 to 255; default 1 */
    uint64_t threads;    /* worker threads; 0: MORVEX_THREADS. Default 1 (see Threads above) */
} morvex_params;

#define MORVEX_PARAMS_INIT {1000, 1000, 1, 1, 1}

/* What a stream's header holds, read without decoding any block. */
typedef struct morvex_info {
    int kind;             /* MORVEX_KIND_UNIFORM or MORVEX_KIND_LOSSLESS */
    double step;          /* Uniform: the stored (single-precision) step; Lossless: 0 */
    uint32_t rows;
    uint32_t cols;
    uint64_t block_rows;  /* the coding parameters as stored */
    uint64_t block_cols;
    uint64_t levels;
    uint64_t row_levels;
    uint64_t order;
    uint64_t block_count; /* the count the block section declares */
    uint64_t stream_size; /* bytes up to the end of the block section; later bytes are ignored */
} morvex_info;

/* The library's version, "MAJOR.MINOR.PATCH". */
MORVEX_API const char* morvex_version(void);

/* The message of the last call on this thread that failed; "" if none failed yet. The text stays
 * valid until the next failing call on the same thread. */
MORVEX_API const char* morvex_last_error(void);

/* The name of a status code ("MORVEX_ERROR_FORMAT"); "unknown status" for other values. */
MORVEX_API const char* morvex_status_name(int status);

/* Sets every field of *params to its default (what MORVEX_PARAMS_INIT gives). */
MORVEX_API void morvex_params_init(morvex_params* params);

/* The largest stream that encoding a rows x cols array of this kind with these parameters can
 * give: a destination of *bound bytes always suffices. Fails like encode does for parameters or
 * a shape that cannot be coded. */
MORVEX_API morvex_status morvex_encode_bound(int kind, uint64_t rows, uint64_t cols, const morvex_params* params,
                                             size_t* bound);

/* Encodes data[i * row_stride + j * col_stride] (strides in elements, negative allowed), i < rows,
 * j < cols, into dst (dst_capacity bytes) and stores the stream length in *dst_size. The samples
 * are only read. */
MORVEX_API morvex_status morvex_encode_int32(const int32_t* data, uint64_t rows, uint64_t cols,
                                             ptrdiff_t row_stride, ptrdiff_t col_stride,
                                             const morvex_params* params, void* dst, size_t dst_capacity,
                                             size_t* dst_size);

/* The same for float64 samples, quantized with `step` (stored in single precision, as
 * Quantizer.Uniform(step) does). */
MORVEX_API morvex_status morvex_encode_float64(const double* data, uint64_t rows, uint64_t cols,
                                               ptrdiff_t row_stride, ptrdiff_t col_stride, double step,
                                               const morvex_params* params, void* dst, size_t dst_capacity,
                                               size_t* dst_size);

/* The same, into a buffer of exactly *dst_size bytes that the library allocates; release it with
 * morvex_free. On failure *dst is NULL. */
MORVEX_API morvex_status morvex_encode_int32_alloc(const int32_t* data, uint64_t rows, uint64_t cols,
                                                   ptrdiff_t row_stride, ptrdiff_t col_stride,
                                                   const morvex_params* params, void** dst, size_t* dst_size);
MORVEX_API morvex_status morvex_encode_float64_alloc(const double* data, uint64_t rows, uint64_t cols,
                                                     ptrdiff_t row_stride, ptrdiff_t col_stride, double step,
                                                     const morvex_params* params, void** dst, size_t* dst_size);

/* Releases a buffer of morvex_encode_*_alloc; NULL is allowed. */
MORVEX_API void morvex_free(void* buffer);

/* Reads the header of the stream src[0 .. src_size) in constant time: the checks of decode up to
 * the block section, no block is decoded. */
MORVEX_API morvex_status morvex_read_info(const void* src, size_t src_size, morvex_info* info);

/* Decodes a Lossless stream into dst, rows x cols samples in C order. The header is checked first:
 * a Uniform stream fails with MORVEX_ERROR_MISMATCH and a dst of fewer than rows * cols samples
 * (dst_count) with MORVEX_ERROR_BUFFER, before any block is decoded. threads as in
 * morvex_params. */
MORVEX_API morvex_status morvex_decode_int32(const void* src, size_t src_size, int32_t* dst, size_t dst_count,
                                             uint64_t threads);

/* The same for a Uniform stream into float64 samples. */
MORVEX_API morvex_status morvex_decode_float64(const void* src, size_t src_size, double* dst, size_t dst_count,
                                               uint64_t threads);

#ifdef __cplusplus
}
#endif

#endif /* MORVEX_H */
