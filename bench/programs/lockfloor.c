/* What timing every lock and unlock costs the classic counter at the
 * least, whoever records it: a library preloaded in its place that stands
 * in for pthread_mutex_lock and pthread_mutex_unlock and does only what
 * FLOOR says, keeping nothing.
 *   FLOOR=0  calls the real function: the cost of standing in at all;
 *   FLOOR=1  reads CLOCK_MONOTONIC once the mutex is held and once just
 *            before it is given up: the two reads in every hold that time
 *            it on the kernel's clock;
 *   FLOOR=2  the same two reads from the time-stamp counter, fenced after
 *            the lock as tracetree's library reads it.
 * Built by bench/bigrun.sh, one library a value. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <x86intrin.h>

static __thread volatile long long kept;

static long long monotonic(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    static int (*real)(pthread_mutex_t *);
    if (!real)
        real = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
    int r = real(m);
#if FLOOR == 1
    kept = monotonic();
#elif FLOOR == 2
    _mm_lfence();
    kept = (long long)__rdtsc();
#endif
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    static int (*real)(pthread_mutex_t *);
    if (!real)
        real = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_unlock");
#if FLOOR == 1
    kept = monotonic();
#elif FLOOR == 2
    kept = (long long)__rdtsc();
#endif
    return real(m);
}
