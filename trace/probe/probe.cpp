// tracetree's interposing library, loaded into the traced program and into
// every program of the run that it starts by exec (outside its folded
// commands: the tracer hands it on at each exec, see tracer_exec.cpp). It
// stands between the program and the library calls that make no system call
// of their own when they need not wait (mutexes), or whose meaning the kernel
// cannot see (which thread runs which function, cancellation, joins), and
// reports each one to the tracer as a probe::Record (see probe.h).
//
// It adds nothing the program could notice: no descriptor, no output, no
// variable (it takes itself out of LD_PRELOAD as it loads, so that each
// program sees the environment it would see untraced), and every
// call goes on to the real one with the same arguments and gives back the
// real result and errno.
#include "probe_lib.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using probe_lib::next;
using probe_lib::send;
using probe_lib::send_now;
using probe_lib::stamp;
using probe_lib::word;

// A new thread's first steps: it tells the tracer which thread it is (its
// own pthread_t, seen from inside, and the routine it was started with)
// before it runs a line of the program, so that joins and cancellations of
// it are named whenever their records are read.
struct Start {
    void *(*routine)(void *);
    void *arg;
};

void release(void *) {
    probe_lib::release_buffer();
}

void *thread_begin(void *raw) {
    Start start = *static_cast<Start *>(raw);
    free(raw);
    send_now(probe::thread_start, word(reinterpret_cast<void *>(start.routine)), 0, 0,
             pthread_self(), word(start.arg));
    // Its records handed over and its buffer given back however the thread
    // ends: by returning, by pthread_exit or by a cancellation.
    void *result = nullptr;
    pthread_cleanup_push(release, nullptr);
    result = start.routine(start.arg);
    pthread_cleanup_pop(1);
    return result;
}

// Takes this library out of LD_PRELOAD, keeping whatever else the user put
// there: the program's environment is its own, and a program it starts by
// exec has the library only where the tracer hands it on.
// (Plain C strings here and everywhere in this file: the C++ library would
// be one more library to load into every traced program, a cost that each
// start would pay before the program's first line.)
__attribute__((constructor)) void leave_environment() {
    const char *value = getenv("LD_PRELOAD");
    Dl_info self{};
    if (!value || !dladdr(reinterpret_cast<void *>(&leave_environment), &self) || !self.dli_fname)
        return;
    // The loader splits the list at colons and spaces, and skips empty
    // entries; what is kept is joined with colons, never longer than the
    // list it came from.
    size_t room = strlen(value) + 1;
    char *items = strdup(value);
    char *kept = static_cast<char *>(calloc(room, 1));
    if (!items || !kept) {
        free(items);
        free(kept);
        return;
    }
    size_t out = 0;
    char *save = nullptr;
    for (char *item = strtok_r(items, ": ", &save); item; item = strtok_r(nullptr, ": ", &save)) {
        if (strcmp(item, self.dli_fname) == 0)
            continue;
        size_t n = strlen(item);
        if (out + (out > 0) + n >= room)
            break; // cannot happen: the kept entries are a part of the list
        if (out > 0)
            kept[out++] = ':';
        memcpy(kept + out, item, n + 1); // with its end
        out += n;
    }
    if (out == 0)
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", kept, 1);
    free(items);
    free(kept);
}

} // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t *m) {
    static auto real = next<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
    static auto try_first = next<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
    probe_lib::room();
    // A free mutex is taken at once, and its lock waited for nothing: one
    // stamp, once it is held, says both when the call began and when it
    // got the mutex. The clock read saved would otherwise come between
    // every unlock and the next lock, where a thread that wants the mutex
    // back at once loses it to another thread, and a contended counter
    // runs several times slower. Only "busy" goes on to a real lock: a
    // robust mutex whose owner died, or one whose count is full, answers
    // as the lock would, and is taken (or not) the same.
    if (int r = try_first(m); r != EBUSY) {
        send(probe::lock, word(m), r, 0, word(__builtin_return_address(0)), 0,
             probe_lib::began_now);
        return r;
    }
    int64_t since = stamp();
    probe_lib::asking(word(m), since);
    int r = real(m);
    probe_lib::asking(0, 0);
    // The caller's address names the program's function that took it.
    send(probe::lock, word(m), r, 0, word(__builtin_return_address(0)), 0, since);
    return r;
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
    static auto real = next<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
    int r = real(m);
    send(probe::trylock, word(m), r, 0, word(__builtin_return_address(0)));
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    static auto real = next<int (*)(pthread_mutex_t *)>("pthread_mutex_unlock");
    // Told while still held: told after, it could reach the tracer behind
    // the lock of the thread that takes the mutex next.
    probe_lib::send_release(probe::unlock, word(m));
    int r = real(m);
    // An error-checking mutex refuses a thread that does not hold it: the
    // hold told of above goes on.
    if (r != 0)
        send(probe::unlock_failed, word(m), r);
    probe_lib::room();
    return r;
}

unsigned int sleep(unsigned int seconds) {
    static auto real = next<unsigned int (*)(unsigned int)>("sleep");
    int64_t since = stamp();
    send(probe::sleep_begin, seconds, 0, 0, 0, 0, since);
    unsigned int r = 0;
    PROBE_CANCEL_WATCH(probe::sleep);
    r = real(seconds);
    PROBE_CANCEL_WATCH_END;
    send(probe::sleep, seconds, r, 0, 0, 0, since);
    return r;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    static auto real =
        next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
            "pthread_create");
    auto *begin = static_cast<Start *>(malloc(sizeof(Start)));
    if (!begin) // no room to tell of it: the thread starts as it would untraced
        return real(thread, attr, start, arg);
    *begin = {start, arg};
    int r = real(thread, attr, thread_begin, begin);
    if (r != 0)
        free(begin);
    send(probe::create, word(reinterpret_cast<void *>(start)), r, 0, r == 0 ? *thread : 0,
         word(arg));
    return r;
}

int pthread_cancel(pthread_t thread) {
    static auto real = next<int (*)(pthread_t)>("pthread_cancel");
    int r = real(thread);
    send(probe::cancel, thread, r);
    return r;
}

int pthread_join(pthread_t thread, void **value) {
    static auto real = next<int (*)(pthread_t, void **)>("pthread_join");
    int64_t since = stamp();
    send(probe::join_begin, thread, 0, 0, 0, 0, since);
    void *got = nullptr;
    int r = 0;
    PROBE_CANCEL_WATCH(probe::join);
    r = real(thread, &got);
    PROBE_CANCEL_WATCH_END;
    if (r == 0 && value)
        *value = got;
    // At once: the tracer marks the joined thread's end as a cancellation,
    // which it must have seen.
    send_now(probe::join, thread, r, 0, r == 0 && got == PTHREAD_CANCELED ? 1 : 0, 0, since);
    return r;
}

// Descriptors 0 to 2 are seen by the tracer itself; only the others (the
// program's pipes) are reported from here, so that no call is told twice and
// the tracer need not stop at every read of every file a listing opens.
ssize_t read(int fd, void *buf, size_t count) {
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (fd <= 2)
        return real(fd, buf, count);
    int64_t since = stamp();
    ssize_t r = 0;
    PROBE_CANCEL_WATCH(probe::read);
    r = real(fd, buf, count);
    PROBE_CANCEL_WATCH_END;
    // At once: the tracer copies the bytes out of the buffer before the
    // program can reuse it.
    send_now(probe::read, static_cast<uint64_t>(fd), r, r < 0 ? errno : 0, word(buf), count, since);
    return r;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd <= 2)
        return real(fd);
    // At once, both: what the descriptor was is read from the kernel
    // before it is gone.
    send_now(probe::close_begin, static_cast<uint64_t>(fd));
    int r = real(fd);
    send_now(probe::close, static_cast<uint64_t>(fd), r, r < 0 ? errno : 0);
    return r;
}

} // extern "C"
