// A second preload library for the lock pair tests, loaded behind the
// harness's own (LD_PRELOAD="harness:probe", so the harness's wrappers call
// ours as their "next" function).
//
// It watches who holds and who waits for each mutex, and at every
// pthread_cancel() it reports on standard error whether the thread being
// cancelled holds a mutex that another thread is waiting for in a blocking
// lock: the one end of the run that plain cancellation cannot bring to an
// end. The line is
//     lockpair-probe: cancel held=H waited=W
// with H the number of mutexes the target holds and W how many of those
// another thread is waiting for.
//
// With LOCKPAIR_PROBE_HOLD_MS=N set, a thread that holds a mutex sleeps N
// milliseconds longer in every sleep (the harness's scaled sleep() ends in
// nanosleep(), which lands here). Long holds make the other worker pile up
// in its blocking lock, so that the end of the run almost always finds one
// worker holding and the other waiting.
//
// Reports go out through the raw system call, so that the harness's own
// record of write() calls shows only the program's writes.

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

using mutex_fn = int (*)(pthread_mutex_t *);
using cancel_fn = int (*)(pthread_t);
using nanosleep_fn = int (*)(const timespec *, timespec *);

template <typename F> F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

constexpr int slots = 16;

// Holder of each mutex seen so far (0 when free).
std::atomic<pthread_mutex_t *> mutexes[slots];
std::atomic<unsigned long> holder[slots];

// The mutex each thread is waiting for in a blocking lock (null when none).
std::atomic<unsigned long> threads[slots];
std::atomic<pthread_mutex_t *> waits_for[slots];

thread_local int held_count;
long hold_extra_ms;

unsigned long self() {
    return static_cast<unsigned long>(pthread_self());
}

int mutex_slot(pthread_mutex_t *m) {
    for (int i = 0; i < slots; ++i) {
        pthread_mutex_t *seen = mutexes[i].load();
        if (seen == m)
            return i;
        if (seen == nullptr) {
            pthread_mutex_t *expected = nullptr;
            if (mutexes[i].compare_exchange_strong(expected, m) || expected == m)
                return i;
        }
    }
    return -1;
}

int thread_slot(unsigned long t) {
    for (int i = 0; i < slots; ++i) {
        unsigned long seen = threads[i].load();
        if (seen == t)
            return i;
        if (seen == 0) {
            unsigned long expected = 0;
            if (threads[i].compare_exchange_strong(expected, t) || expected == t)
                return i;
        }
    }
    return -1;
}

void taken(pthread_mutex_t *m) {
    if (int s = mutex_slot(m); s >= 0)
        holder[s].store(self());
    ++held_count;
}

__attribute__((constructor)) void setup() {
    if (const char *s = getenv("LOCKPAIR_PROBE_HOLD_MS"))
        hold_extra_ms = atol(s);
}

} // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t *m) {
    static mutex_fn real = next<mutex_fn>("pthread_mutex_lock");
    int t = thread_slot(self());
    if (t >= 0)
        waits_for[t].store(m);
    int r = real(m);
    if (t >= 0)
        waits_for[t].store(nullptr);
    if (r == 0)
        taken(m);
    return r;
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
    static mutex_fn real = next<mutex_fn>("pthread_mutex_trylock");
    int r = real(m);
    if (r == 0)
        taken(m);
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    static mutex_fn real = next<mutex_fn>("pthread_mutex_unlock");
    if (int s = mutex_slot(m); s >= 0 && holder[s].load() == self()) {
        holder[s].store(0);
        --held_count;
    }
    return real(m);
}

int pthread_cancel(pthread_t target) {
    static cancel_fn real = next<cancel_fn>("pthread_cancel");
    unsigned long who = static_cast<unsigned long>(target);
    int held = 0, waited = 0;
    for (int s = 0; s < slots; ++s) {
        pthread_mutex_t *m = mutexes[s].load();
        if (m == nullptr || holder[s].load() != who)
            continue;
        ++held;
        for (int t = 0; t < slots; ++t)
            if (threads[t].load() != who && threads[t].load() != 0 && waits_for[t].load() == m) {
                ++waited;
                break;
            }
    }
    char line[96];
    int n = snprintf(line, sizeof line, "lockpair-probe: cancel held=%d waited=%d\n", held, waited);
    syscall(SYS_write, 2, line, n);
    return real(target);
}

int nanosleep(const timespec *request, timespec *remaining) {
    static nanosleep_fn real = next<nanosleep_fn>("nanosleep");
    if (hold_extra_ms > 0 && held_count > 0) {
        timespec extra{hold_extra_ms / 1000, (hold_extra_ms % 1000) * 1000000L};
        real(&extra, nullptr);
    }
    return real(request, remaining);
}

} // extern "C"
