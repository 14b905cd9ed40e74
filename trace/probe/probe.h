// The records that tracetree's interposing library hands to the tracer. The
// library fills one in its own memory and makes a prctl call with the marker
// option below and the record's address; the tracer's seccomp filter stops
// exactly that call, the tracer copies the record out of the stopped task,
// and the call then fails harmlessly with EINVAL, as prctl does for an
// option it does not know. Nothing else passes between the two.
//
// A record carries its own time (t_ns), so that the tracer may read records
// later than they were made and still put each where it happened among the
// kernel's events: CLOCK_MONOTONIC, the clock the tracer keeps its events
// on, or the processor's time-stamp counter where it can stand for it (a
// record whose op has tsc_stamped), which the tracer turns into
// CLOCK_MONOTONIC by pairs of the two clocks that it reads itself.
//
// Most records do not stop the program at all: each thread writes them into
// a buffer of its own (Buffer below, in memory the library maps for it),
// and the tracer reads and empties that buffer whenever the thread stops
// anyway (at a system call the filter stops, at its exit or exec), and when
// the thread finds it full. The marker call is
//     prctl(marker, record or 0, sizeof (Record) or 0, buffer or 0, flags)
// and asks the tracer to read the thread's buffer (and, from the first call
// that names it, to remember it as the thread's), then the record passed in
// the call itself, if any: the latest thing the thread did.
#pragma once

#include <stdint.h>

namespace probe {

// prctl's first argument for a record: no prctl option has this value.
inline constexpr unsigned long marker = 0x54524345; // "TRCE"

enum Op : uint32_t {
    lock_begin = 1, // a: mutex
    lock,           // a: mutex, b: the caller's return address; result
    trylock,        // a: mutex, b: the caller's return address; result
    unlock,         // a: mutex (sent before the unlock)
    sleep_begin,    // a: seconds
    sleep,          // a: seconds; result
    create,         // a: start routine, b: the new pthread_t; result
    cancel,         // a: pthread_t; result
    cancelled,      // a: the call it acted in (an Op: sleep, join, read)
    join_begin,     // a: pthread_t
    join,           // a: pthread_t, b: 1 if the thread was cancelled; result
    read,           // a: fd, b: buffer, c: count; result, err
    close_begin,    // a: fd
    close,          // a: fd; result, err
    thread_start,   // sent by the new thread itself, first thing: a: start routine,
                    // b: its pthread_t, c: the start routine's argument

    // Numbers from here on are kept in blocks, one per family of calls, so
    // that families can grow apart: 16-19 the hand-over of records itself,
    // 20-59 synchronisation objects (conditions, semaphores, rwlocks,
    // barriers, spin locks, timed locks), 60-69 names (threads, objects),
    // 70-79 commands and programs (system, popen, exec).

    // Synchronisation objects (probe_sync.cpp). `c` of a wait is which call
    // it was (call_* below); a wait's record after the call carries the
    // result, a begin record only its start.
    cond_wait_begin = 20, // a: condition, b: mutex (given up from here)
    cond_wait,            // a: condition, b: mutex (taken back here), c: call; result
    cond_signal,          // a: condition, b: 1 for a broadcast (sent before the call)
    sem_wait_begin,       // a: semaphore, c: call
    sem_wait,             // a: semaphore, b: value just after, c: call; result, err
    sem_post,             // a: semaphore, b: value just after; result, err
    sem_init,             // a: semaphore, b: initial value; result, err
    sem_open,             // a: semaphore (0 on failure), b: its name, c: initial value; err
    sem_destroy,          // a: semaphore; result, err
    rwlock_begin,         // a: rwlock, b: 1 for writing, c: call
    rwlock,               // a: rwlock, b: 1 for writing, c: call; result
    rwlock_unlock,        // a: rwlock (sent before the unlock)
    barrier_init,         // a: barrier, b: count; result
    barrier_wait_begin,   // a: barrier
    barrier_wait,         // a: barrier; result (PTHREAD_BARRIER_SERIAL_THREAD or errno)
    spin_lock_begin,      // a: spin lock
    spin_lock,            // a: spin lock; result
    spin_trylock,         // a: spin lock; result
    spin_unlock,          // a: spin lock (sent before the unlock)
    timedlock,            // a: mutex, c: call (after a lock_begin); result
    unlock_failed,        // a: mutex or rwlock whose unlock (told before) failed; result
    destroy,              // a: object, b: its kind (object_* below); result
    thread_name = 60,     // pthread_setname_np: a: the pthread_t named (0: the caller itself),
                          // b and c: the name's first 16 bytes; result
    command = 70,         // sent at once, before system() or popen() makes its shell:
                          // a: the command's text (0 for system(NULL)), b: 1 for popen
    command_failed,       // sent at once when that call made no shell after all
};

// Which call a wait record is of (its `c`).
enum Call : uint64_t {
    call_plain = 0, // pthread_cond_wait, sem_wait, pthread_rwlock_rdlock, ...
    call_try,
    call_timed,
    call_clock,
};

// What a destroy record destroyed (its `b`).
enum Object : uint64_t {
    object_mutex = 0,
    object_cond,
    object_rwlock,
    object_barrier,
    object_spin,
};

// In a record's op: its times are time-stamp counter ticks, not
// nanoseconds.
inline constexpr uint32_t tsc_stamped = 1U << 31;

// The marker call's flags.
inline constexpr unsigned long release_buffer = 1; // the thread is about to unmap it

struct Record {
    uint32_t op;
    int32_t err;    // errno after the call, 0 when it succeeded
    int64_t result; // the call's return value
    uint64_t a, b, c;
    int64_t since_ns; // when the call began
    int64_t t_ns;     // when the record was made: its event's time, whenever
                      // the tracer comes to read it
};

// A thread's records not read yet. The tracer sets count back to 0 when it
// has read them; only it and the thread (stopped while the tracer reads)
// touch it. The mapping is wiped in a fork's child, where capacity then
// reads 0: the child's thread starts a buffer of its own.
struct Buffer {
    uint32_t count;
    uint32_t capacity;
    int32_t owner;         // the thread that writes it: a vfork child runs on its
                           // parent's memory, buffer and all
    uint32_t asking_clock; // tsc_stamped when asking_since_ns is in ticks
    // The mutex the thread is waiting for now, and since when (0: none):
    // what a lock_begin record would say, without a record for each lock.
    uint64_t asking;
    int64_t asking_since_ns;
    Record records[1]; // capacity of them
};

// A megabyte: a thread that locks a million times stops for the tracer
// about a hundred times rather than fifteen hundred, and a stop, not the
// reading, is what such a thread pays for. Only what a thread writes is
// ever memory: a thread that locks a few times touches a page of it.
inline constexpr unsigned long buffer_bytes = 1024UL * 1024;
inline constexpr uint32_t buffer_capacity =
    (buffer_bytes - sizeof(Buffer) + sizeof(Record)) / sizeof(Record);

} // namespace probe
