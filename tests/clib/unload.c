/* libmorvex loaded with dlopen, used, and closed again while its worker threads live: encodes on a
 * thread of its own (which then ends, so that no thread-local state keeps the library loaded),
 * closes the library, and interrupts its idle workers with signals, so that they return from their
 * sleep into the library's code. Exit status 0 when the program gets through; a library unmapped
 * under its threads ends with SIGSEGV instead.
 *   unload LIBMORVEX_SO */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "morvex.h"

typedef morvex_status (*encode_fn)(const int32_t*, uint64_t, uint64_t, ptrdiff_t, ptrdiff_t, const morvex_params*,
                                   void**, size_t*);
typedef void (*free_fn)(void*);

static volatile sig_atomic_t g_interrupted = 0;

static void on_sigprof(int sig) {
    (void)sig;
    g_interrupted += 1;
}

static void pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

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
    struct sigaction sa;
    sigset_t prof;
    pthread_t worker;
    void *lib, *done = NULL;
    int i;
    if (argc != 2) return 2;
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return 1;
    if (pthread_create(&worker, NULL, encode_once, lib) != 0 || pthread_join(worker, &done) != 0 || done == NULL)
        return 1;
    if (dlclose(lib) != 0) return 1;

    /* The workers leave SIGPROF unblocked; this thread blocks it, so each SIGPROF sent to the process
     * goes to a worker. No SA_RESTART: an interrupted sleep returns with EINTR. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigprof;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, NULL);
    sigemptyset(&prof);
    sigaddset(&prof, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &prof, NULL);
    for (i = 0; i < 2; ++i) {
        int waited = 0;
        const sig_atomic_t before = g_interrupted;
        kill(getpid(), SIGPROF);
        while (g_interrupted == before && waited++ < 5000) pause_ms(1);
    }
    pause_ms(50); /* time for the interrupted workers to run on */
    return g_interrupted >= 2 ? 0 : 1;
}
