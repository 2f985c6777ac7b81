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

typedef morvex_status (*encode_fn)(const int32_t*, uint64_t, uint64_t, ptrdiff_t, ptrdiff_t, const morvex_params*,
                                   void**, size_t*);
typedef void (*free_fn)(void*);

static void* encode_once(void* lib) {
    static int32_t samples[64 * 64];
    encode_fn encode;
    free_fn release;
    morvex_params params = MORVEX_PARAMS_INIT;
    void* stream = NULL;
    size_t size = 0;
    int i;
    *(void**)(&encode) = dlsym(lib, "morvex_encode_int32_alloc");
    *(void**)(&release) = dlsym(lib, "morvex_free");
    if (encode == NULL || release == NULL) return NULL;
    for (i = 0; i < 64 * 64; ++i) samples[i] = i % 97;
    params.threads = 2; /* the pool's two workers start; the one block is coded on this thread */
    if (encode(samples, 64, 64, 64, 1, &params, &stream, &size) != MORVEX_OK) return NULL;
    release(stream);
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
