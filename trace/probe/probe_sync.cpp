// The interposing library's synchronisation objects beyond the plain mutex:
// condition variables, semaphores, read-write locks, barriers, spin locks,
// timed locks and the destruction of each. The C++ library's mutexes,
// condition variables and shared mutexes come through these same calls.
//
// A condition wait gives its mutex up and takes it back inside the C
// library, where no interposer sees it: its records say so, one before the
// call (from here the mutex is free) and one after (here it is held again).
// Calls that let another thread go on (a signal, a post, an unlock) are told
// before they act, or timed from before they act, so that the thread they
// let go can never be seen going before them.
#include "probe_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <time.h>

namespace {

using probe_lib::next;
using probe_lib::send;
using probe_lib::send_now;
using probe_lib::stamp;
using probe_lib::word;

// The value a semaphore has just after a call: another thread may have
// changed it since, but no more than one call's worth in a quiet moment.
uint64_t value_of(sem_t *s) {
    static auto getvalue = next<int (*)(sem_t *, int *)>("sem_getvalue");
    int v = 0;
    int saved = errno;
    if (getvalue(s, &v) != 0)
        v = -1;
    errno = saved;
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Every condition wait the same way; `wait` makes the real call.
template <typename Wait>
int cond_wait(pthread_cond_t *c, pthread_mutex_t *m, probe::Call call, Wait wait) {
    int64_t since = stamp();
    send(probe::cond_wait_begin, word(c), 0, 0, word(m), call, since);
    int r = 0;
    PROBE_CANCEL_WATCH(probe::cond_wait);
    r = wait();
    PROBE_CANCEL_WATCH_END;
    send(probe::cond_wait, word(c), r, 0, word(m), call, since);
    return r;
}

// A semaphore wait: 0 or -1 with errno, as the C library answers.
template <typename Wait> int sem_wait_as(sem_t *s, probe::Call call, Wait wait) {
    int64_t since = stamp();
    if (call != probe::call_try)
        send(probe::sem_wait_begin, word(s), 0, 0, 0, call, since);
    int r = 0;
    PROBE_CANCEL_WATCH(probe::sem_wait);
    r = wait();
    PROBE_CANCEL_WATCH_END;
    int err = r == 0 ? 0 : errno;
    send(probe::sem_wait, word(s), r, err, value_of(s), call, since);
    errno = err;
    return r;
}

template <typename Lock>
int rwlock_as(pthread_rwlock_t *rw, bool write, probe::Call call, Lock lock) {
    int64_t since = stamp();
    if (call != probe::call_try)
        send(probe::rwlock_begin, word(rw), 0, 0, write, call, since);
    int r = lock();
    send(probe::rwlock, word(rw), r, 0, write, call, since);
    return r;
}

template <typename Lock> int timedlock_as(pthread_mutex_t *m, probe::Call call, Lock lock) {
    int64_t since = stamp();
    send(probe::lock_begin, word(m), 0, 0, 0, 0, since);
    int r = lock();
    send(probe::timedlock, word(m), r, 0, 0, call, since);
    return r;
}

int destroyed(uint64_t object, probe::Object kind, int r) {
    send(probe::destroy, object, r, 0, kind);
    return r;
}

// A spin lock is an int the C library declares volatile.
uint64_t spin_word(pthread_spinlock_t *s) {
    return reinterpret_cast<uintptr_t>(s);
}

} // namespace

extern "C" {

// Condition variables: the versions programs are linked against.
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    static auto real =
        next<int (*)(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait", "GLIBC_2.3.2");
    return cond_wait(c, m, probe::call_plain, [&] { return real(c, m); });
}

int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *at) {
    static auto real = next<int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *)>(
        "pthread_cond_timedwait", "GLIBC_2.3.2");
    return cond_wait(c, m, probe::call_timed, [&] { return real(c, m, at); });
}

int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock,
                           const struct timespec *at) {
    static auto real =
        next<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *)>(
            "pthread_cond_clockwait");
    return cond_wait(c, m, probe::call_clock, [&] { return real(c, m, clock, at); });
}

int pthread_cond_signal(pthread_cond_t *c) {
    static auto real = next<int (*)(pthread_cond_t *)>("pthread_cond_signal", "GLIBC_2.3.2");
    send(probe::cond_signal, word(c), 0, 0, 0);
    return real(c);
}

int pthread_cond_broadcast(pthread_cond_t *c) {
    static auto real = next<int (*)(pthread_cond_t *)>("pthread_cond_broadcast", "GLIBC_2.3.2");
    send(probe::cond_signal, word(c), 0, 0, 1);
    return real(c);
}

int pthread_cond_destroy(pthread_cond_t *c) {
    static auto real = next<int (*)(pthread_cond_t *)>("pthread_cond_destroy", "GLIBC_2.3.2");
    return destroyed(word(c), probe::object_cond, real(c));
}

// Semaphores.
int sem_wait(sem_t *s) {
    static auto real = next<int (*)(sem_t *)>("sem_wait");
    return sem_wait_as(s, probe::call_plain, [&] { return real(s); });
}

int sem_trywait(sem_t *s) {
    static auto real = next<int (*)(sem_t *)>("sem_trywait");
    return sem_wait_as(s, probe::call_try, [&] { return real(s); });
}

int sem_timedwait(sem_t *s, const struct timespec *at) {
    static auto real = next<int (*)(sem_t *, const struct timespec *)>("sem_timedwait");
    return sem_wait_as(s, probe::call_timed, [&] { return real(s, at); });
}

int sem_clockwait(sem_t *s, clockid_t clock, const struct timespec *at) {
    static auto real = next<int (*)(sem_t *, clockid_t, const struct timespec *)>("sem_clockwait");
    return sem_wait_as(s, probe::call_clock, [&] { return real(s, clock, at); });
}

int sem_post(sem_t *s) {
    static auto real = next<int (*)(sem_t *)>("sem_post");
    // Timed from before the post: the waiter it lets go returns after it.
    int64_t since = stamp();
    int r = real(s);
    int err = r == 0 ? 0 : errno;
    send(probe::sem_post, word(s), r, err, value_of(s), 0, since);
    errno = err;
    return r;
}

int sem_init(sem_t *s, int shared, unsigned int value) {
    static auto real = next<int (*)(sem_t *, int, unsigned int)>("sem_init");
    int r = real(s, shared, value);
    int err = r == 0 ? 0 : errno;
    send(probe::sem_init, word(s), r, err, value);
    errno = err;
    return r;
}

// The name is read by the tracer from this process's memory before the
// call returns: the program may free it right after.
sem_t *sem_open(const char *name, int flags, ...) {
    static auto real = next<sem_t *(*)(const char *, int, ...)>("sem_open");
    mode_t mode = 0;
    unsigned int value = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        value = va_arg(ap, unsigned int);
        va_end(ap);
    }
    sem_t *s = (flags & O_CREAT) ? real(name, flags, mode, value) : real(name, flags);
    int err = s == SEM_FAILED ? errno : 0;
    send_now(probe::sem_open, s == SEM_FAILED ? 0 : word(s), s == SEM_FAILED ? -1 : 0, err,
             word(name), (flags & O_CREAT) ? value : ~0ULL);
    errno = err;
    return s;
}

int sem_destroy(sem_t *s) {
    static auto real = next<int (*)(sem_t *)>("sem_destroy");
    int r = real(s);
    int err = r == 0 ? 0 : errno;
    send(probe::sem_destroy, word(s), r, err);
    errno = err;
    return r;
}

// Read-write locks.
int pthread_rwlock_rdlock(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
    return rwlock_as(rw, false, probe::call_plain, [&] { return real(rw); });
}

int pthread_rwlock_wrlock(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
    return rwlock_as(rw, true, probe::call_plain, [&] { return real(rw); });
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_tryrdlock");
    return rwlock_as(rw, false, probe::call_try, [&] { return real(rw); });
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_trywrlock");
    return rwlock_as(rw, true, probe::call_try, [&] { return real(rw); });
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t *rw, const struct timespec *at) {
    static auto real =
        next<int (*)(pthread_rwlock_t *, const struct timespec *)>("pthread_rwlock_timedrdlock");
    return rwlock_as(rw, false, probe::call_timed, [&] { return real(rw, at); });
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t *rw, const struct timespec *at) {
    static auto real =
        next<int (*)(pthread_rwlock_t *, const struct timespec *)>("pthread_rwlock_timedwrlock");
    return rwlock_as(rw, true, probe::call_timed, [&] { return real(rw, at); });
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t *rw, clockid_t clock, const struct timespec *at) {
    static auto real = next<int (*)(pthread_rwlock_t *, clockid_t, const struct timespec *)>(
        "pthread_rwlock_clockrdlock");
    return rwlock_as(rw, false, probe::call_clock, [&] { return real(rw, clock, at); });
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t *rw, clockid_t clock, const struct timespec *at) {
    static auto real = next<int (*)(pthread_rwlock_t *, clockid_t, const struct timespec *)>(
        "pthread_rwlock_clockwrlock");
    return rwlock_as(rw, true, probe::call_clock, [&] { return real(rw, clock, at); });
}

int pthread_rwlock_unlock(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_unlock");
    probe_lib::send_release(probe::rwlock_unlock, word(rw));
    int r = real(rw);
    if (r != 0)
        send(probe::unlock_failed, word(rw), r);
    return r;
}

int pthread_rwlock_destroy(pthread_rwlock_t *rw) {
    static auto real = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_destroy");
    return destroyed(word(rw), probe::object_rwlock, real(rw));
}

// Barriers.
int pthread_barrier_init(pthread_barrier_t *b, const pthread_barrierattr_t *attr,
                         unsigned int count) {
    static auto real =
        next<int (*)(pthread_barrier_t *, const pthread_barrierattr_t *, unsigned int)>(
            "pthread_barrier_init");
    int r = real(b, attr, count);
    send(probe::barrier_init, word(b), r, 0, count);
    return r;
}

int pthread_barrier_wait(pthread_barrier_t *b) {
    static auto real = next<int (*)(pthread_barrier_t *)>("pthread_barrier_wait");
    int64_t since = stamp();
    send(probe::barrier_wait_begin, word(b), 0, 0, 0, 0, since);
    int r = real(b);
    send(probe::barrier_wait, word(b), r, 0, 0, 0, since);
    return r;
}

int pthread_barrier_destroy(pthread_barrier_t *b) {
    static auto real = next<int (*)(pthread_barrier_t *)>("pthread_barrier_destroy");
    return destroyed(word(b), probe::object_barrier, real(b));
}

// Spin locks.
int pthread_spin_lock(pthread_spinlock_t *s) {
    static auto real = next<int (*)(pthread_spinlock_t *)>("pthread_spin_lock");
    int64_t since = stamp();
    send(probe::spin_lock_begin, spin_word(s), 0, 0, 0, 0, since);
    int r = real(s);
    send(probe::spin_lock, spin_word(s), r, 0, 0, 0, since);
    return r;
}

int pthread_spin_trylock(pthread_spinlock_t *s) {
    static auto real = next<int (*)(pthread_spinlock_t *)>("pthread_spin_trylock");
    int r = real(s);
    send(probe::spin_trylock, spin_word(s), r);
    return r;
}

int pthread_spin_unlock(pthread_spinlock_t *s) {
    static auto real = next<int (*)(pthread_spinlock_t *)>("pthread_spin_unlock");
    probe_lib::send_release(probe::spin_unlock, spin_word(s));
    return real(s);
}

int pthread_spin_destroy(pthread_spinlock_t *s) {
    static auto real = next<int (*)(pthread_spinlock_t *)>("pthread_spin_destroy");
    return destroyed(spin_word(s), probe::object_spin, real(s));
}

// Mutexes with a time limit, and their end.
int pthread_mutex_timedlock(pthread_mutex_t *m, const struct timespec *at) {
    static auto real =
        next<int (*)(pthread_mutex_t *, const struct timespec *)>("pthread_mutex_timedlock");
    return timedlock_as(m, probe::call_timed, [&] { return real(m, at); });
}

int pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock, const struct timespec *at) {
    static auto real = next<int (*)(pthread_mutex_t *, clockid_t, const struct timespec *)>(
        "pthread_mutex_clocklock");
    return timedlock_as(m, probe::call_clock, [&] { return real(m, clock, at); });
}

int pthread_mutex_destroy(pthread_mutex_t *m) {
    static auto real = next<int (*)(pthread_mutex_t *)>("pthread_mutex_destroy");
    return destroyed(word(m), probe::object_mutex, real(m));
}

} // extern "C"
