/* Interrupts the idle worker threads of a Morvex pool, for programs that test what becomes of them
 * once the library that runs them has been closed. The workers leave SIGPROF unblocked (so that
 * profilers see them); the calling thread blocks it, so each SIGPROF sent to the process goes to a
 * thread that does not block it: a worker, in a program whose other threads have ended. The handler
 * is installed without SA_RESTART, so an interrupted sleep returns with EINTR into the code that
 * called it. Needs _POSIX_C_SOURCE 200809L (or later) before the first include. */
#ifndef MORVEX_TESTS_WAKE_WORKERS_H
#define MORVEX_TESTS_WAKE_WORKERS_H

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t wake_workers_count = 0;

static void wake_workers_on_signal(int sig) {
    (void)sig;
    wake_workers_count += 1;
}

static void wake_workers_pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

/* Sends `signals` SIGPROFs one after another, each once the one before was handled (waiting up to
 * 5 s for it), then leaves 50 ms for the interrupted threads to run on. Returns how many were
 * handled. */
static int wake_workers(int signals) {
    struct sigaction sa;
    sigset_t prof;
    int i;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = wake_workers_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, NULL);
    sigemptyset(&prof);
    sigaddset(&prof, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &prof, NULL);
    for (i = 0; i < signals; ++i) {
        const sig_atomic_t before = wake_workers_count;
        int waited = 0;
        kill(getpid(), SIGPROF);
        while (wake_workers_count == before && waited++ < 5000) wake_workers_pause_ms(1);
    }
    wake_workers_pause_ms(50);
    return (int)wake_workers_count;
}

#endif
