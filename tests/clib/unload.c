/* libmorvex loaded with dlopen, used, and closed again while its worker threads live: encodes on a
 * thread of its own (which then ends, so that no thread-local state keeps the library loaded),
 * closes the library, and interrupts its idle workers with signals, so that they return from their
 * sleep into the library's code. Exit status 0 when the program gets through; a library unmapped
 * under its threads ends with SIGSEGV instead.
 *   unload LIBMORVEX_SO */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "morvex.h"
#include "wake_workers.h"

typedef morvex_ctx* (*create_fn)(void);
typedef morvex_status (*set_fn)(morvex_ctx*, int, int64_t);
typedef morvex_status (*encode_fn)(const morvex_ctx*, int, const void*, size_t, const uint64_t*,
                                   const ptrdiff_t*, void**, size_t*);
typedef void (*free_fn)(void*);
typedef void (*ctx_free_fn)(morvex_ctx*);

static void* encode_once(void* lib) {
    static int32_t samples[64 * 64];
    const uint64_t shape[2] = {64, 64};
    create_fn create;
    set_fn set;
    encode_fn encode;
    free_fn release;
    ctx_free_fn release_ctx;
    morvex_ctx* ctx;
    void* stream = NULL;
    size_t size = 0;
    int i;
    *(void**)(&create) = dlsym(lib, "morvex_ctx_create");
    *(void**)(&set) = dlsym(lib, "morvex_set_param");
    *(void**)(&encode) = dlsym(lib, "morvex_encode_alloc");
    *(void**)(&release) = dlsym(lib, "morvex_free");
    *(void**)(&release_ctx) = dlsym(lib, "morvex_ctx_free");
    if (create == NULL || set == NULL || encode == NULL || release == NULL || release_ctx == NULL) return NULL;
    for (i = 0; i < 64 * 64; ++i) samples[i] = i % 97;
    ctx = create();
    /* the pool's two workers start; the one block is coded on this thread */
    if (ctx == NULL || set(ctx, MORVEX_PARAM_THREADS, 2) != MORVEX_OK) return NULL;
    if (encode(ctx, MORVEX_INT32, samples, 2, shape, NULL, &stream, &size) != MORVEX_OK) return NULL;
    release(stream);
    release_ctx(ctx);
    return lib;
}

int main(int argc, char** argv) {
    pthread_t worker;
    void *lib, *done = NULL;
    if (argc != 2) return 2;
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return 1;
    if (pthread_create(&worker, NULL, encode_once, lib) != 0 || pthread_join(worker, &done) != 0 || done == NULL)
        return 1;
    if (dlclose(lib) != 0) return 1;
    return wake_workers(2) == 2 ? 0 : 1;
}
