/* A small command line over libmorvex, for tests that hand files between C and Python:
 *   morvex_io encode TYPE IN.raw OUT.mvx D0,D1,... [KEY=VALUE ...]
 *   morvex_io decode TYPE IN.mvx OUT.raw [KEY=VALUE ...]
 *   morvex_io verify IN.mvx
 *   morvex_io info IN.mvx
 * TYPE is a sample type name ("int16"); a raw file holds the samples in C order, native byte order.
 * KEY is a setting of morvex_set_param without its prefix, in lower case (block_rows, step,
 * max_samples, ...), or order=F: IN.raw then holds the array in Fortran order, which encode reads
 * through its strides. Prints "MORVEX_OK" (verify: "verified" or "not verified"; info: the type,
 * the shape and whether the stream has a checksum) and exits 0, or prints "STATUS: message" and
 * exits 1. */
#include <morvex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const struct {
    const char* name;
    morvex_param key;
    int real;
} keys[] = {
    {"format_version", MORVEX_PARAM_FORMAT_VERSION, 0}, {"block_rows", MORVEX_PARAM_BLOCK_ROWS, 0},
    {"block_cols", MORVEX_PARAM_BLOCK_COLS, 0},         {"levels", MORVEX_PARAM_LEVELS, 0},
    {"order", MORVEX_PARAM_ORDER, 0},                   {"threads", MORVEX_PARAM_THREADS, 0},
    {"checksum", MORVEX_PARAM_CHECKSUM, 0},             {"missing", MORVEX_PARAM_MISSING, 0},
    {"layout", MORVEX_PARAM_LAYOUT, 0},                 {"step", MORVEX_PARAM_STEP, 1},
    {"coef_min", MORVEX_PARAM_COEF_MIN, 1},             {"coef_max", MORVEX_PARAM_COEF_MAX, 1},
    {"verify", MORVEX_PARAM_VERIFY, 0},                 {"max_samples", MORVEX_PARAM_MAX_SAMPLES, 0},
    {"max_work", MORVEX_PARAM_MAX_WORK, 0},             {"legacy", MORVEX_PARAM_LEGACY, 0},
};

static int failed(morvex_status status) {
    printf("%s: %s\n", morvex_status_name(status), morvex_last_error());
    return 1;
}

static morvex_type type_of(const char* name) {
    int t;
    for (t = MORVEX_INT8; t <= MORVEX_FLOAT64; ++t)
        if (strcmp(morvex_type_name(t), name) == 0) return (morvex_type)t;
    return (morvex_type)0;
}

static size_t type_size(morvex_type t) {
    switch (t) {
        case MORVEX_INT8: case MORVEX_UINT8: return 1;
        case MORVEX_INT16: case MORVEX_UINT16: return 2;
        case MORVEX_FLOAT64: return 8;
        default: return 4;
    }
}

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long n;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) exit(2);
    data = (unsigned char*)malloc((size_t)n + 1);
    if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) exit(2);
    fclose(f);
    *size = (size_t)n;
    return data;
}

static void write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (f == NULL || fwrite(data, 1, size, f) != size || fclose(f) != 0) exit(2);
}

/* Applies KEY=VALUE settings; sets *fortran for order=F. */
static morvex_status apply(morvex_ctx* ctx, int argc, char** argv, int* fortran) {
    int i;
    size_t k;
    for (i = 0; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        morvex_status st = MORVEX_ERROR_ARGUMENT;
        if (eq == NULL) exit(2);
        *eq = '\0';
        if (strcmp(argv[i], "order") == 0 && strcmp(eq + 1, "F") == 0) {
            *fortran = 1;
            continue;
        }
        for (k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
            if (strcmp(keys[k].name, argv[i]) != 0) continue;
            st = keys[k].real ? morvex_set_param_real(ctx, keys[k].key, strtod(eq + 1, NULL))
                              : morvex_set_param(ctx, keys[k].key, strtoll(eq + 1, NULL, 10));
            break;
        }
        if (k == sizeof keys / sizeof keys[0]) exit(2);
        if (st != MORVEX_OK) return st;
    }
    return MORVEX_OK;
}

static int encode(morvex_ctx* ctx, int argc, char** argv) {
    const morvex_type type = type_of(argv[0]);
    uint64_t shape[MORVEX_MAX_DIMS];
    ptrdiff_t strides[MORVEX_MAX_DIMS];
    size_t ndim = 0, size = 0, k, n = 0;
    int fortran = 0;
    char* dims = argv[3];
    unsigned char* data;
    void* stream = NULL;
    morvex_status st;
    while (*dims != '\0' && ndim < MORVEX_MAX_DIMS) {
        shape[ndim++] = strtoull(dims, &dims, 10);
        if (*dims == ',') ++dims;
    }
    if ((st = apply(ctx, argc - 4, argv + 4, &fortran)) != MORVEX_OK) return failed(st);
    data = read_file(argv[1], &size);
    if (fortran) { /* element (i0, i1, ...) at i0 + i1 * d0 + ... */
        ptrdiff_t run = 1;
        for (k = 0; k < ndim; ++k) {
            strides[k] = run;
            run *= (ptrdiff_t)shape[k];
        }
    }
    st = morvex_encode_alloc(ctx, type, data, ndim, shape, fortran ? strides : NULL, &stream, &n);
    free(data);
    if (st != MORVEX_OK) return failed(st);
    write_file(argv[2], stream, n);
    morvex_free(stream);
    printf("MORVEX_OK\n");
    return 0;
}

static int decode(morvex_ctx* ctx, int argc, char** argv) {
    const morvex_type type = type_of(argv[0]);
    size_t size = 0, count;
    int fortran = 0;
    unsigned char* stream;
    void* out;
    morvex_info info;
    morvex_status st;
    if ((st = apply(ctx, argc - 3, argv + 3, &fortran)) != MORVEX_OK) return failed(st);
    stream = read_file(argv[1], &size);
    /* A caller sizes its buffer from the header, up to what it is prepared to hold. */
    count = 0;
    if (morvex_stream_info(stream, size, &info, sizeof info) == MORVEX_OK && info.samples <= (1u << 24))
        count = (size_t)info.samples;
    out = malloc(count * type_size(type) + 1);
    if (out == NULL) exit(2);
    switch (type) { /* the typed calls, one per type */
        case MORVEX_INT8: st = morvex_decode_int8(ctx, stream, size, (int8_t*)out, count); break;
        case MORVEX_UINT8: st = morvex_decode_uint8(ctx, stream, size, (uint8_t*)out, count); break;
        case MORVEX_INT16: st = morvex_decode_int16(ctx, stream, size, (int16_t*)out, count); break;
        case MORVEX_UINT16: st = morvex_decode_uint16(ctx, stream, size, (uint16_t*)out, count); break;
        case MORVEX_INT32: st = morvex_decode_int32(ctx, stream, size, (int32_t*)out, count); break;
        case MORVEX_UINT32: st = morvex_decode_uint32(ctx, stream, size, (uint32_t*)out, count); break;
        case MORVEX_FLOAT32: st = morvex_decode_float32(ctx, stream, size, (float*)out, count); break;
        case MORVEX_FLOAT64: st = morvex_decode_float64(ctx, stream, size, (double*)out, count); break;
        default: st = morvex_decode(ctx, stream, size, type, out, count); break;
    }
    free(stream);
    if (st == MORVEX_OK) write_file(argv[2], out, count * type_size(type));
    free(out);
    if (st != MORVEX_OK) return failed(st);
    printf("MORVEX_OK\n");
    return 0;
}

int main(int argc, char** argv) {
    morvex_ctx* ctx = morvex_ctx_create();
    int rc = 2;
    if (ctx == NULL || argc < 3) return 2;
    if (strcmp(argv[1], "encode") == 0 && argc >= 6) {
        rc = encode(ctx, argc - 2, argv + 2);
    } else if (strcmp(argv[1], "decode") == 0 && argc >= 5) {
        rc = decode(ctx, argc - 2, argv + 2);
    } else if (strcmp(argv[1], "verify") == 0) {
        size_t size = 0;
        int verified = -1;
        unsigned char* stream = read_file(argv[2], &size);
        const morvex_status st = morvex_verify(ctx, stream, size, &verified);
        free(stream);
        rc = st != MORVEX_OK ? failed(st) : (printf(verified ? "verified\n" : "not verified\n"), 0);
    } else if (strcmp(argv[1], "info") == 0) {
        size_t size = 0;
        uint32_t k;
        morvex_info info;
        unsigned char* stream = read_file(argv[2], &size);
        const morvex_status st = morvex_stream_info(stream, size, &info, sizeof info);
        free(stream);
        if (st != MORVEX_OK) {
            rc = failed(st);
        } else {
            printf("%s (", morvex_type_name(info.type));
            for (k = 0; k < info.ndim; ++k) printf(k ? ", %llu" : "%llu", (unsigned long long)info.shape[k]);
            printf(info.ndim == 1 ? ",) checksum %d\n" : ") checksum %d\n", info.checksum);
            rc = 0;
        }
    }
    morvex_ctx_free(ctx);
    return rc;
}
