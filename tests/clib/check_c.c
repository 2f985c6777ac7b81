/* A C99 program built against the installed libmorvex (through CMake or pkg-config): the settings,
 * a round trip of every sample type through its typed calls, the stream reader, verification,
 * the limits, cancellation, every error path a caller meets, and several threads sharing one
 * context. Prints "ok" and exits 0, or prints each failed check and exits 1. Nothing of the
 * library's own may appear on standard error (the test checks it stays empty). */
#include <morvex.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Checks count failures and carry on, so one run can report several; main turns a nonzero count
   into exit status 1. */
static int failures = 0;

/* The condition is evaluated once, before morvex_last_error is read, so the printed message can
   come from the call under test. The do/while wrapper makes the macro a single statement, as its
   use in unbraced loops requires. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            printf("%s:%d: check failed: %s (last error: %s)\n", __FILE__, __LINE__, \
                   #cond, morvex_last_error());                                      \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Compares the whole message, so it has to directly follow the call whose failure it describes. */
#define LAST_ERROR_IS(text) CHECK(strcmp(morvex_last_error(), text) == 0)

/* The two sides differ so that swapped rows and columns show up. Enum constants, unlike const
   variables, may size static arrays in C99. N is 37 * 53 = 1961. */
enum { R = 37, C = 53, N = R * C };

/* A smooth pattern with the type's extremes in it: sample i of a type of `bits` bits. */
static double pattern(size_t i, double lo, double hi) {
    /* The curve below never reaches the ends of the range, so both extremes are planted by hand. */
    if (i == 5) return lo;
    if (i == 6) return hi;
    /* The factor stays between 0.05 and 0.95. For int8, with -128 and 127, that gives -115.25 to
       114.25 before the cast. */
    return lo + (hi - lo) * (0.5 + 0.45 * sin((double)i / 9.0));
}

/* Compares bytes rather than values, which is the right test for a lossless round trip. */
static int equal_bits(const void* a, const void* b, size_t n) { return memcmp(a, b, n) == 0; }

/* Every type through its typed calls, the array read through strides (Fortran order). */
#define ROUND_TRIP(name, T, lo, hi, step)                                                          \
    do {                                                                                           \
        static T a[N], f[N], back[N];                                                              \
        uint64_t shape[2] = {R, C};                                                                \
        ptrdiff_t strides[2] = {1, R};                                                             \
        size_t i, j, n = 0, nf = 0;                                                                \
        static unsigned char s[4 * N * 8], sf[4 * N * 8];                                          \
        morvex_info info;                                                       \
        for (i = 0; i < N; ++i) a[i] = (T)pattern(i, lo, hi);                                      \
        for (i = 0; i < R; ++i)                                                                    \
            for (j = 0; j < C; ++j) f[j * R + i] = a[i * C + j];                                   \
        CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_STEP, step) == MORVEX_OK);                   \
        CHECK(morvex_encode_##name(ctx, a, 2, shape, NULL, s, sizeof s, &n) == MORVEX_OK);         \
        CHECK(morvex_encode_##name(ctx, f, 2, shape, strides, sf, sizeof sf, &nf) == MORVEX_OK);   \
        CHECK(n == nf && memcmp(s, sf, n) == 0);                                                   \
        CHECK(morvex_stream_info(s, n, &info, sizeof info) == MORVEX_OK);                         \
        CHECK(strcmp(morvex_type_name(info.type), #name) == 0 && info.ndim == 2);                  \
        CHECK(info.shape[0] == R && info.shape[1] == C && info.checksum == 1);                     \
        CHECK(morvex_decode_##name(ctx, s, n, back, N) == MORVEX_OK);                              \
        if ((step) == 0) CHECK(equal_bits(a, back, sizeof a));                                     \
        for (i = 0; i < N && (step) != 0; ++i) CHECK(fabs((double)back[i] - (double)a[i]) <= (step)); \
    } while (0)

/* Each type is encoded twice, from a row-major array and from its column-major copy, and both
   streams must be identical. Strides count samples: with {1, 37}, element (1, 2) is f[1 + 2 * 37]
   = f[75], the same sample as a[1 * 53 + 2] = a[55]. */
static void test_round_trips(morvex_ctx* ctx) {
    ROUND_TRIP(int8, int8_t, -128, 127, 0);
    ROUND_TRIP(uint8, uint8_t, 0, 255, 0);
    ROUND_TRIP(int16, int16_t, -32768, 32767, 0);
    ROUND_TRIP(uint16, uint16_t, 0, 65535, 0);
    /* The limits are written as doubles because pattern computes in double, which holds every
       32-bit integer exactly. */
    ROUND_TRIP(int32, int32_t, -2147483648.0, 2147483647.0, 0);
    ROUND_TRIP(uint32, uint32_t, 0, 4294967295.0, 0);
    /* The floating-point types are coded with a step, so the macro checks that each sample is off
       by no more than that step instead of comparing bits. */
    ROUND_TRIP(float32, float, -100, 100, 0.01);
    ROUND_TRIP(float64, double, -1e6, 1e6, 0.5);
    /* The float64 case leaves a step of 0.5 in the context, and integer encodes are refused while
       a step is set. */
    CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_STEP, 0) == MORVEX_OK);
}

static void test_settings(void) {
    morvex_ctx* ctx = morvex_ctx_create();
    /* Starts at a value that none of the reads below expect, so an output left unwritten cannot
       pass. */
    int64_t v = -1;
    double d = 0;
    CHECK(ctx != NULL);
    /* Reading with a null context yields the default, while the null-context write further down
       must be refused. */
    CHECK(morvex_get_param(NULL, MORVEX_PARAM_BLOCK_ROWS, &v) == MORVEX_OK && v == 1000);
    CHECK(morvex_get_param(ctx, MORVEX_PARAM_CHECKSUM, &v) == MORVEX_OK && v == 1);
    CHECK(morvex_get_param_real(ctx, MORVEX_PARAM_COEF_MAX, &d) == MORVEX_OK && d == 1.5);
    /* This 4 is read back once more after the refused calls, to show that they left it in place. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_ORDER, 4) == MORVEX_OK);
    CHECK(morvex_get_param(ctx, MORVEX_PARAM_ORDER, &v) == MORVEX_OK && v == 4);
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_FORMAT_VERSION, 3) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("MORVEX_PARAM_FORMAT_VERSION must be 1 to 2, got 3");
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_CHECKSUM, 2) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("MORVEX_PARAM_CHECKSUM must be 0 to 1, got 2");
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_LEVELS, -1) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("MORVEX_PARAM_LEVELS must be at least 0, got -1");
    /* Integer and real settings have separate setters, and each must refuse the other's kind:
       first the real STEP through the integer call, then the integer ORDER through the real one. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_STEP, 1) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("MORVEX_PARAM_STEP is a real setting (morvex_set_param_real, morvex_get_param_real)");
    CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_ORDER, 1.0) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_set_param(ctx, 999, 1) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("unknown setting 999");
    /* NaN compares false with any bound, so this catches a range test that looks only for values
       outside the limits. */
    CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_STEP, NAN) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_set_param(NULL, MORVEX_PARAM_ORDER, 1) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_get_param(ctx, MORVEX_PARAM_ORDER, &v) == MORVEX_OK && v == 4); /* failures change nothing */
    morvex_ctx_free(ctx);
    /* Freeing a null context must be accepted, as with free. */
    morvex_ctx_free(NULL);
}

/* One valid stream in s serves all the decode cases. Each deliberate change to it is undone before
   a case that needs it intact, and the encode failures come last because they use s as their
   destination. */
static void test_errors(void) {
    static int16_t a[N], back[N];
    static unsigned char s[8 * N];
    uint64_t shape[2] = {R, C}, empty[2] = {R, 0};
    /* small starts at 0 so that the encode into 10 bytes can be seen to report the full stream
       length n, although it fails. */
    size_t i, n = 0, small = 0;
    morvex_ctx* ctx = morvex_ctx_create();
    morvex_info info;
    int verified = -1;
    for (i = 0; i < N; ++i) a[i] = (int16_t)pattern(i, -3000, 3000);
    /* The buffer has 8 * 1961 = 15688 bytes for 3922 bytes of samples, so this encode has ample
       room. */
    CHECK(morvex_encode_int16(NULL, a, 2, shape, NULL, s, sizeof s, &n) == MORVEX_OK);

    /* Decoding into another type, or into too few samples, fails before anything is decoded. */
    CHECK(morvex_decode_int32(NULL, s, n, (int32_t*)back, N) == MORVEX_ERROR_MISMATCH);
    LAST_ERROR_IS("the stream holds int16 samples, expected int32");
    /* Room for 1960 samples when the stream holds 1961: being one short is enough for a refusal. */
    CHECK(morvex_decode_int16(NULL, s, n, back, N - 1) == MORVEX_ERROR_BUFFER);
    CHECK(morvex_decode(NULL, s, n, 42, back, N) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("unknown sample type 42");

    /* Verification: a flipped bit in a block is refused, unless verification is off. */
    CHECK(morvex_verify(NULL, s, n, &verified) == MORVEX_OK && verified == 1);
    /* Flips a single bit in the middle of the stream. The same XOR further down flips it back. */
    s[n / 2] ^= 0x10;
    /* verified was 1 after the previous call, so finding 0 proves that it is written on failure
       too. */
    CHECK(morvex_verify(NULL, s, n, &verified) == MORVEX_ERROR_CORRUPT && verified == 0);
    LAST_ERROR_IS("checksum mismatch");
    CHECK(morvex_decode_int16(NULL, s, n, back, N) == MORVEX_ERROR_CORRUPT);
    LAST_ERROR_IS("checksum mismatch");
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_VERIFY, 0) == MORVEX_OK);
    {
        /* Without the checksum test, the damage may go unnoticed and give wrong samples, or may
           make the data inconsistent. Either status is accepted, but no other. */
        const morvex_status st = morvex_decode_int16(ctx, s, n, back, N);
        CHECK(st == MORVEX_OK || st == MORVEX_ERROR_CORRUPT);
    }
    /* The middle byte is repaired before the first byte is damaged, so the error that follows
       comes from the magic alone. */
    s[n / 2] ^= 0x10;
    s[0] ^= 1;
    CHECK(morvex_decode_int16(NULL, s, n, back, N) == MORVEX_ERROR_FORMAT);
    LAST_ERROR_IS("Format error: bad magic");
    CHECK(morvex_stream_info(s, n, &info, sizeof info) == MORVEX_ERROR_FORMAT);
    s[0] ^= 1;
    /* The stream is intact again, but only its first 20 bytes are offered, so truncation is what
       fails. */
    CHECK(morvex_decode_int16(NULL, s, 20, back, N) == MORVEX_ERROR_FORMAT);

    /* Limits, from the header. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_MAX_SAMPLES, N - 1) == MORVEX_OK);
    /* The limit is 1960 and the header announces 1961 samples. */
    CHECK(morvex_decode_int16(ctx, s, n, back, N) == MORVEX_ERROR_LIMIT);
    /* Zero lifts the limit, as the successful decode a few lines below shows. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_MAX_SAMPLES, 0) == MORVEX_OK);
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_MAX_WORK, 2 * N - 1) == MORVEX_OK); /* order 1: 2 steps a sample */
    CHECK(morvex_decode_int16(ctx, s, n, back, N) == MORVEX_ERROR_LIMIT);
    /* The work limit is inclusive: 2 * 1961 = 3922 passes where 3921 was refused. The decode that
       follows is also the first to compare the samples with the originals. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_MAX_WORK, 2 * N) == MORVEX_OK);
    CHECK(morvex_decode_int16(ctx, s, n, back, N) == MORVEX_OK && equal_bits(a, back, sizeof a));

    /* Encode failures. */
    CHECK(morvex_encode_int16(NULL, a, 2, shape, NULL, s, 10, &small) == MORVEX_ERROR_BUFFER && small == n);
    CHECK(morvex_encode_int16(NULL, NULL, 2, shape, NULL, s, sizeof s, &small) == MORVEX_ERROR_ARGUMENT);
    /* A dimension of 0 makes the array empty, which the encoder refuses. */
    CHECK(morvex_encode_int16(NULL, a, 2, empty, NULL, s, sizeof s, &small) == MORVEX_ERROR_ARGUMENT);
    CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_STEP, 0.5) == MORVEX_OK);
    CHECK(morvex_encode_int16(ctx, a, 2, shape, NULL, s, sizeof s, &small) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("a step applies to float32 and float64 samples; int16 samples are coded losslessly without one");
    /* The step is cleared so that the next case, float32 samples without one, fails for that
       reason. */
    CHECK(morvex_set_param_real(ctx, MORVEX_PARAM_STEP, 0) == MORVEX_OK);
    /* With one dimension only shape[0] counts, so the array described is 37 floats, or 148 bytes,
       well inside a. */
    CHECK(morvex_encode_float32(ctx, (const float*)a, 1, shape, NULL, s, sizeof s, &small) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("float32 samples need a step (the uniform quantizer's step)");
    /* 65536 is one above the largest 16-bit unsigned value. The setter accepts it, and the encode
       is what fails. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_BLOCK_ROWS, 65536) == MORVEX_OK);
    CHECK(morvex_encode_int16(ctx, a, 2, shape, NULL, s, sizeof s, &small) == MORVEX_ERROR_ARGUMENT);
    LAST_ERROR_IS("Integer conversion error: out of range integral type conversion attempted");
    CHECK(strcmp(morvex_status_name(MORVEX_ERROR_LIMIT), "MORVEX_ERROR_LIMIT") == 0);
    morvex_ctx_free(ctx);
}

/* An older program's morvex_info: the library writes no further than the size it is given. */
static void test_versioned_info(void) {
    static const int16_t a[6] = {1, 2, 3, 4, 5, 6};
    unsigned char s[512];
    size_t n = 0;
    /* The guard sits behind the structure to catch writes beyond its full size. */
    struct {
        morvex_info head;
        unsigned char guard[8];
    } old;
    /* A recognisable fill lets the last check tell untouched bytes from written ones. */
    memset(&old, 0xAB, sizeof old);
    CHECK(morvex_encode_int16(NULL, a, 1, (const uint64_t[]){6}, NULL, s, sizeof s, &n) == MORVEX_OK);
    /* Passing the offset of ndim as the size imitates a structure that ends just before that
       field; type and lossless lie ahead of it and must still be filled in. */
    CHECK(morvex_stream_info(s, n, &old.head, offsetof(morvex_info, ndim)) == MORVEX_OK);
    CHECK(old.head.type == MORVEX_INT16 && old.head.lossless == 1);
    /* Looks at the first byte past the announced size and the first byte past the whole structure;
       both must still hold the fill. */
    CHECK(((const unsigned char*)&old.head)[offsetof(morvex_info, ndim)] == 0xAB && old.guard[0] == 0xAB);
}

/* Cancellation: a hook that asks the first time it is polled stops a long encode and decode. */
static int polls = 0;
/* A nonzero return asks the library to stop. Counting through the user pointer also shows that the
   pointer given to morvex_set_cancel reaches the hook. */
static int cancel_now(void* user) {
    ++*(int*)user;
    return 1;
}

static void test_cancel(void) {
    enum { BIG = 2000 };
    /* 2000 * 2000 samples take 16,000,000 bytes, too much for a typical stack. */
    int32_t* a = (int32_t*)malloc(sizeof(int32_t) * BIG * BIG);
    uint64_t shape[2] = {BIG, BIG};
    morvex_ctx* ctx = morvex_ctx_create();
    void* s = NULL;
    size_t i, n = 0;
    /* Multiplying by a large odd constant scatters the values, so neighbours have little in
       common: i = 1 gives 2654435761 >> 8 = 10368889. */
    for (i = 0; i < (size_t)BIG * BIG; ++i) a[i] = (int32_t)(i * 2654435761u >> 8);
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_ORDER, 32) == MORVEX_OK);
    /* Splits the 2000 rows into 8 blocks of 250. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_BLOCK_ROWS, 250) == MORVEX_OK);
    CHECK(morvex_set_cancel(ctx, cancel_now, &polls) == MORVEX_OK);
    CHECK(morvex_encode_alloc(ctx, MORVEX_INT32, a, 2, shape, NULL, &s, &n) == MORVEX_ERROR_CANCELLED);
    LAST_ERROR_IS("interrupted");
    /* A cancelled encode must leave no buffer behind, so the morvex_free below receives null and
       must accept it. */
    CHECK(s == NULL && polls >= 1);
    morvex_free(s);
    /* The hook is removed for one complete encode, because the decode half needs a valid stream. */
    CHECK(morvex_set_cancel(ctx, NULL, NULL) == MORVEX_OK);
    CHECK(morvex_encode_alloc(ctx, MORVEX_INT32, a, 2, shape, NULL, &s, &n) == MORVEX_OK);
    CHECK(morvex_set_cancel(ctx, cancel_now, &polls) == MORVEX_OK);
    /* The count still includes polls from the cancelled encode; without this reset the next check
       could pass with no poll during decoding. */
    polls = 0;
    /* Decodes over the input array, whose samples are no longer needed. */
    CHECK(morvex_decode_int32(ctx, s, n, a, (size_t)BIG * BIG) == MORVEX_ERROR_CANCELLED && polls >= 1);
    morvex_free(s);
    morvex_ctx_free(ctx);
    free(a);
}

/* Several threads at once on one shared context, each with arrays and errors of its own. */
enum { THREADS = 8, ROUNDS = 12 };
/* Created and configured before the first thread starts and freed after the last join; the workers
   only pass it to encode and decode calls. */
static morvex_ctx* shared;

/* The id arrives packed in the pointer value. It gives each thread its own shape, from 50 x 90 =
   4500 samples for id 0 to 99 x 69 = 6831 for id 7, so results mixed up between threads would not
   match. */
static void* worker(void* arg) {
    const int id = (int)(size_t)arg;
    const uint64_t shape[2] = {50 + (uint64_t)id * 7, 90 - (uint64_t)id * 3};
    const size_t count = (size_t)(shape[0] * shape[1]);
    uint16_t* a = (uint16_t*)malloc(sizeof(uint16_t) * count);
    uint16_t* back = (uint16_t*)malloc(sizeof(uint16_t) * count);
    size_t i;
    int round;
    /* Shifting the pattern by the id makes the contents differ as well; the upper value of 60000
       fits in uint16_t. */
    for (i = 0; i < count; ++i) a[i] = (uint16_t)pattern(i + (size_t)id, 0, 60000);
    for (round = 0; round < ROUNDS; ++round) {
        void* s = NULL;
        size_t n = 0;
        char want[64];
        /* The || chain stops at the first problem, so decoding needs a successful encode, and the
           comparison, over 2 bytes per sample, needs a successful decode. */
        if (morvex_encode_alloc(shared, MORVEX_UINT16, a, 2, shape, NULL, &s, &n) != MORVEX_OK ||
            morvex_decode_uint16(shared, s, n, back, count) != MORVEX_OK || !equal_bits(a, back, 2 * count)) {
            printf("thread %d round %d: round trip failed: %s\n", id, round, morvex_last_error());
            ++failures;
        }
        /* Each thread's message is its own, whatever the others do meanwhile. */
        sprintf(want, "destination of %d samples is too small", id);
        /* The id doubles as the claimed capacity, 0 to 7 samples, which is always too small here.
           The message therefore names the thread's own number, and strncmp ignores whatever text
           follows that prefix. */
        if (morvex_decode_uint16(shared, s, n, back, (size_t)id) != MORVEX_ERROR_BUFFER ||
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
    shared = morvex_ctx_create();
    /* Small blocks give even the shortest array several: 50 rows become blocks of 16, 16, 16 and
       2. */
    CHECK(morvex_set_param(shared, MORVEX_PARAM_BLOCK_ROWS, 16) == MORVEX_OK);
    CHECK(morvex_set_param(shared, MORVEX_PARAM_LAYOUT, MORVEX_LAYOUT_PLAIN) == MORVEX_OK);
    for (i = 0; i < THREADS; ++i) CHECK(pthread_create(&t[i], NULL, worker, (void*)i) == 0);
    /* Every worker must have finished before the shared context is freed. */
    for (i = 0; i < THREADS; ++i) pthread_join(t[i], NULL);
    morvex_ctx_free(shared);
}

int main(void) {
    char version[32];
    morvex_ctx* ctx = morvex_ctx_create();
    /* The header's version macros are fixed at compile time while morvex_version answers from the
       linked library, so a mismatched pair is detected. */
    sprintf(version, "%d.%d.%d", MORVEX_VERSION_MAJOR, MORVEX_VERSION_MINOR, MORVEX_VERSION_PATCH);
    CHECK(strcmp(morvex_version(), version) == 0);
    /* Has to run before the tests that provoke errors, while no failed call has left a message on
       this thread. */
    CHECK(strcmp(morvex_last_error(), "") == 0);
    /* threads = 0 reads MORVEX_THREADS, which the test sets to an invalid value: the library must
     * stay silent. */
    CHECK(morvex_set_param(ctx, MORVEX_PARAM_THREADS, 0) == MORVEX_OK);
    /* Uses the context whose thread setting was just set to 0, so the environment value is in play
       during real encodes and decodes. */
    test_round_trips(ctx);
    morvex_ctx_free(ctx);
    test_settings();
    test_errors();
    test_versioned_info();
    test_cancel();
    test_threads();
    if (failures != 0) return 1;
    printf("ok\n");
    return 0;
}
