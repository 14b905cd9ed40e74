// What the parts of tracetree's interposing library share: the real
// function behind a name it stands in for, the clock its records are timed
// by, and the hand-over of records to the tracer (probe_send.cpp). None of
// it is seen from outside the library: the program and the libraries it
// loads see only the calls the library stands in for.
#pragma once

#include "probe.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#pragma GCC visibility push(hidden)

namespace probe_lib {

// The next definition of name after this library's: the C library's.
template <typename F> F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The same for a name the C library has in several versions, where the one
// that programs are linked against is not the one dlsym would hand back.
template <typename F> F next(const char *name, const char *version) {
    void *f = dlvsym(RTLD_NEXT, name, version);
    return reinterpret_cast<F>(f ? f : dlsym(RTLD_NEXT, name));
}

// Whether the records' times are the processor's time-stamp counter rather
// than CLOCK_MONOTONIC (see stamp()): set once as the library loads.
extern bool tsc_stamps;

// The time for a record. Where the processor says its time-stamp counter
// runs at one rate on every core in every power state (an invariant TSC),
// it is that counter, read in a third of what clock_gettime costs; the
// tracer turns it into CLOCK_MONOTONIC by pairs of the two that it reads
// itself. Elsewhere it is CLOCK_MONOTONIC in nanoseconds. The fence keeps
// the read after the calls before it, a lock just taken among them, so that
// no stamp of a lock can come before the unlock that let it be taken.
inline int64_t stamp() {
#if defined(__x86_64__)
    if (tsc_stamps) {
        _mm_lfence();
        return static_cast<int64_t>(__rdtsc());
    }
#endif
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The same for a record made just before a call that lets another thread
// go on (an unlock). It needs no fence: the call's store is seen by other
// cores only once it retires, after every instruction before it, this read
// among them. In the middle of a hold, the fence would make the hold, and
// every other thread's wait for it, that much longer.
inline int64_t stamp_before_release() {
#if defined(__x86_64__)
    if (tsc_stamps)
        return static_cast<int64_t>(__rdtsc());
#endif
    return stamp();
}

// A record's `since` for a call that began when its record is made: a lock
// taken at once.
inline constexpr int64_t began_now = INT64_MIN;

inline uint64_t word(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Hands one record to the tracer; it may read it later than now, by the
// record's own time. The program's errno is kept.
void send(probe::Op op, uint64_t a, int64_t result = 0, int err = 0, uint64_t b = 0, uint64_t c = 0,
          int64_t since = 0);

// send() for the record of a release (an unlock), stamped by
// stamp_before_release().
void send_release(probe::Op op, uint64_t a);

// The mutex the calling thread is about to wait for (0 when it has it),
// kept where the tracer reads it whenever the thread stops, so that a
// thread that never gets its lock is seen waiting for it.
void asking(uint64_t mutex, int64_t since);

// Hands the calling thread's buffer over if it is nearly full: called where
// the thread holds nothing it just took (before a lock, after an unlock),
// so that its stop keeps no other thread waiting.
void room();

// Hands one record to the tracer, which has read it, and every record of
// this thread before it, when this returns: for what the tracer must know
// before the program's next system call, such as a thread's start or a
// command about to be forked.
void send_now(probe::Op op, uint64_t a, int64_t result = 0, int err = 0, uint64_t b = 0,
              uint64_t c = 0, int64_t since = 0);

// Hands over what is left in the calling thread's buffer and gives the
// buffer back, at the end of a thread the library started: a program that
// makes thread after thread keeps no memory of the ones that ended.
void release_buffer();

// Sends `cancelled` when a cancellation acting in the call between the two
// unwinds the thread's stack, not when the call returns. The two stand in
// one block, as pthread_cleanup_push and pop do, which they are: the
// library is built without C++ exceptions, so glibc's cleanup buffers run
// it, and the library needs no unwinder of its own (one more library that
// every traced program would load at its start).
void cancelled_in(void *op);
// (The op goes by the address of a variable of the call's own: a cleanup
// handler takes a pointer.)
#define PROBE_CANCEL_WATCH(op)                                                                     \
    static probe::Op probe_watched_op = (op);                                                      \
    pthread_cleanup_push(probe_lib::cancelled_in, &probe_watched_op)
#define PROBE_CANCEL_WATCH_END pthread_cleanup_pop(0)

} // namespace probe_lib

#pragma GCC visibility pop
