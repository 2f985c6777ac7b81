/* A C99 program built against the installed libmorvex (through CMake or pkg-config): round trips
 * in several layouts, the header reader, every error path a caller meets, and several threads
 * coding at once. Prints "ok" and exits 0, or prints each failed check and exits 1. Nothing of the
 * library's own may appear on standard error (the test checks it stays empty). */
#include <morvex.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            printf("%s:%d: check failed: %s (last error: %s)\n", __FILE__, __LINE__, \
                   #cond, morvex_last_error());                                  \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static void fill(int32_t* a, size_t n, uint32_t seed) {
    size_t i;
    uint32_t s = seed * 2654435761u + 1u;
    for (i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        a[i] = (int32_t)(i % 97) * 40 - 2000 + (int32_t)(s >> 26);
    }
}

/* Encodes through a buffer of morvex_encode_bound bytes; returns the stream (malloc'ed). */
static unsigned char* encode_i32(const int32_t* data, uint64_t rows, uint64_t cols, ptrdiff_t rs, ptrdiff_t cs,
                                 const morvex_params* p, size_t* size) {
    size_t bound = 0;
    unsigned char* out;
    CHECK(morvex_encode_bound(MORVEX_KIND_LOSSLESS, rows, cols, p, &bound) == MORVEX_OK);
    out = (unsigned char*)malloc(bound);
    CHECK(morvex_encode_int32(data, rows, cols, rs, cs, p, out, bound, size) == MORVEX_OK);
    CHECK(*size <= bound);
    return out;
}

static void test_roundtrips(void) {
    enum { R = 130, C = 210 };
    int32_t* a = (int32_t*)malloc(sizeof(int32_t) * R * C);
    int32_t* f = (int32_t*)malloc(sizeof(int32_t) * R * C);
    int32_t* back = (int32_t*)malloc(sizeof(int32_t) * R * C);
    morvex_params p;
    size_t n = 0, nf = 0, nr = 0, na = 0, i, j;
    unsigned char *s, *sf, *sr;
    void* alloc = NULL;
    morvex_info info;

    fill(a, (size_t)R * C, 1);
    for (i = 0; i < R; ++i)
        for (j = 0; j < C; ++j) f[j * R + i] = a[i * C + j]; /* the same array in Fortran order */

    morvex_params_init(&p);
    p.block_rows = 64;
    p.block_cols = 50;
    p.levels = 2;
    p.order = 3;
    s = encode_i32(a, R, C, C, 1, &p, &n);
    sf = encode_i32(f, R, C, 1, R, &p, &nf);
    sr = encode_i32(a + (size_t)(R - 1) * C, R, C, -(ptrdiff_t)C, 1, &p, &nr); /* rows reversed */
    CHECK(n == nf && memcmp(s, sf, n) == 0); /* the stream does not depend on the layout */

    CHECK(morvex_decode_int32(s, n, back, (size_t)R * C, 1) == MORVEX_OK);
    CHECK(memcmp(back, a, sizeof(int32_t) * R * C) == 0);
    CHECK(morvex_decode_int32(sr, nr, back, (size_t)R * C, 0) == MORVEX_OK);
    for (i = 0; i < R; ++i) CHECK(memcmp(back + i * C, a + (R - 1 - i) * C, sizeof(int32_t) * C) == 0);

    CHECK(morvex_encode_int32_alloc(a, R, C, C, 1, &p, &alloc, &na) == MORVEX_OK);
    CHECK(na == n && memcmp(alloc, s, n) == 0);
    morvex_free(alloc);
    morvex_free(NULL);

    CHECK(morvex_read_info(s, n, &info) == MORVEX_OK);
    CHECK(info.kind == MORVEX_KIND_LOSSLESS && info.step == 0.0);
    CHECK(info.rows == R && info.cols == C);
    CHECK(info.block_rows == 64 && info.block_cols == 50 && info.levels == 2 && info.row_levels == 2 &&
          info.order == 3);
    CHECK(info.block_count == 3 * 5 && info.stream_size == n);

    free(s);
    free(sf);
    free(sr);
    free(a);
    free(f);
    free(back);
}

static void test_uniform(void) {
    enum { R = 40, C = 33 };
    double x[R * C], y[R * C];
    size_t n = 0, i;
    void* s = NULL;
    morvex_info info;
    const float step = 0.01f;
    for (i = 0; i < R * C; ++i) x[i] = sin((double)i / 7.0) * 3.0;
    CHECK(morvex_encode_float64_alloc(x, R, C, C, 1, 0.01, NULL, &s, &n) == MORVEX_OK);
    CHECK(morvex_read_info(s, n, &info) == MORVEX_OK);
    CHECK(info.kind == MORVEX_KIND_UNIFORM && info.step == (double)step);
    CHECK(morvex_decode_float64(s, n, y, R * C, 1) == MORVEX_OK);
    for (i = 0; i < R * C; ++i) {
        const double q = x[i] / (double)step;
        const double r = q < 0 ? -floor(-q + 0.5) : floor(q + 0.5);
        CHECK(y[i] == (double)step * r);
    }
    /* A float64 stream does not decode into int32 samples, nor a stream into too few. */
    CHECK(morvex_decode_int32(s, n, (int32_t*)y, R * C, 1) == MORVEX_ERROR_MISMATCH);
    CHECK(strcmp(morvex_last_error(), "the stream holds float64 samples, not int32") == 0);
    CHECK(morvex_decode_float64(s, n, y, R * C - 1, 1) == MORVEX_ERROR_BUFFER);
    morvex_free(s);
}

static void test_errors(void) {
    int32_t a[6 * 5];
    unsigned char buf[4096];
    size_t n = 0, small = 0;
    int32_t back[6 * 5];
    morvex_params p = MORVEX_PARAMS_INIT;
    fill(a, 30, 2);
    CHECK(morvex_encode_int32(a, 6, 5, 5, 1, NULL, buf, sizeof buf, &n) == MORVEX_OK);

    /* Damaged streams: the texts of the Python module. */
    buf[0] ^= 1;
    CHECK(morvex_decode_int32(buf, n, back, 30, 1) == MORVEX_ERROR_FORMAT);
    CHECK(strcmp(morvex_last_error(), "Format error: bad magic") == 0);
    buf[0] ^= 1;
    CHECK(morvex_decode_int32(buf, n - 1, back, 30, 1) == MORVEX_ERROR_INTERNAL);
    CHECK(strncmp(morvex_last_error(), "read past the end", 17) == 0);
    CHECK(morvex_read_info(buf, 3, NULL) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_decode_int32(NULL, 0, back, 30, 1) == MORVEX_ERROR_INTERNAL);
    buf[n - 3] ^= 0xFF; /* inside the last block payload */
    {
        const morvex_status st = morvex_decode_int32(buf, n, back, 30, 1);
        CHECK(st == MORVEX_OK || st == MORVEX_ERROR_CORRUPT);
    }
    buf[n - 3] ^= 0xFF;
    CHECK(morvex_decode_int32(buf, n, back, 29, 1) == MORVEX_ERROR_BUFFER);
    CHECK(morvex_decode_int32(buf, n, back, 30, 1) == MORVEX_OK);

    /* Encode failures. */
    CHECK(morvex_encode_int32(a, 6, 5, 5, 1, NULL, buf, 10, &small) == MORVEX_ERROR_BUFFER);
    CHECK(small == n);
    p.block_rows = 65536;
    CHECK(morvex_encode_int32(a, 6, 5, 5, 1, &p, buf, sizeof buf, &small) == MORVEX_ERROR_PARAMETER);
    CHECK(strcmp(morvex_last_error(), "Integer conversion error: out of range integral type conversion attempted") ==
          0);
    CHECK(morvex_encode_bound(MORVEX_KIND_LOSSLESS, 6, 5, &p, &small) == MORVEX_ERROR_PARAMETER);
    CHECK(morvex_encode_int32(a, 0, 5, 5, 1, NULL, buf, sizeof buf, &small) == MORVEX_ERROR_DATA);
    CHECK(strcmp(morvex_last_error(), "Empty data: expected non-empty input") == 0);
    CHECK(morvex_encode_int32(NULL, 6, 5, 5, 1, NULL, buf, sizeof buf, &small) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_encode_bound(7, 6, 5, NULL, &small) == MORVEX_ERROR_ARGUMENT);
    CHECK(strcmp(morvex_status_name(MORVEX_ERROR_CORRUPT), "MORVEX_ERROR_CORRUPT") == 0);
}

/* Several threads at once, each with arrays and errors of its own. */
enum { THREADS = 8, ROUNDS = 12 };

static void* worker(void* arg) {
    const int id = (int)(size_t)arg;
    const uint64_t rows = 50 + (uint64_t)id * 7, cols = 90 - (uint64_t)id * 3;
    int32_t* a = (int32_t*)malloc(sizeof(int32_t) * rows * cols);
    int32_t* back = (int32_t*)malloc(sizeof(int32_t) * rows * cols);
    morvex_params p = MORVEX_PARAMS_INIT;
    int round;
    p.block_rows = 16 + (uint64_t)id;
    p.block_cols = 20;
    p.threads = (uint64_t)(id % 3);
    fill(a, rows * cols, (uint32_t)id + 10);
    for (round = 0; round < ROUNDS; ++round) {
        void* s = NULL;
        size_t n = 0;
        char want[64];
        if (morvex_encode_int32_alloc(a, rows, cols, (ptrdiff_t)cols, 1, &p, &s, &n) != MORVEX_OK ||
            morvex_decode_int32(s, n, back, rows * cols, p.threads) != MORVEX_OK ||
            memcmp(a, back, sizeof(int32_t) * rows * cols) != 0) {
            printf("thread %d round %d: round trip failed: %s\n", id, round, morvex_last_error());
            ++failures;
        }
        /* Each thread's message is its own, whatever the others do meanwhile. */
        sprintf(want, "destination of %d samples is too small", id);
        if (morvex_decode_int32(s, n, back, (size_t)id, 1) != MORVEX_ERROR_BUFFER ||
            strncmp(morvex_last_error(), want, strlen(want)) != 0) {
            printf("thread %d: wrong message %s\n", id, morvex_last_error());
            ++failures;
        }
        morvex_free(s);
    }
    free(a);
    free(back);
    return NULL;
}

static void test_threads(void) {
    pthread_t t[THREADS];
    size_t i;
    for (i = 0; i < THREADS; ++i) CHECK(pthread_create(&t[i], NULL, worker, (void*)i) == 0);
    for (i = 0; i < THREADS; ++i) pthread_join(t[i], NULL);
}

int main(void) {
    char version[32];
    sprintf(version, "%d.%d.%d", MORVEX_VERSION_MAJOR, MORVEX_VERSION_MINOR, MORVEX_VERSION_PATCH);
    CHECK(strcmp(morvex_version(), version) == 0);
    CHECK(strcmp(morvex_last_error(), "") == 0);
    test_roundtrips();
    test_uniform();
    test_errors();
    test_threads();
    if (failures != 0) return 1;
    printf("ok\n");
    return 0;
}
