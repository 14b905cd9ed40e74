// The records that tracetree's interposing library hands to the tracer. The
// library fills one in its own memory and makes a prctl call with the marker
// option below and the record's address; the tracer's seccomp filter stops
// exactly that call, the tracer copies the record out of the stopped task,
// and the call then fails harmlessly with EINVAL, as prctl does for an
// option it does not know. Nothing else passes between the two.
//
// A record carries its own time (t_ns), taken on the clock the tracer keeps
// its events on, so that the tracer may read records later than they were
// made and still put each where it happened among the kernel's events.
#pragma once

#include <stdint.h>

namespace probe {

// prctl's first argument for a record: no prctl option has this value.
inline constexpr unsigned long marker = 0x54524345; // "TRCE"

enum Op : uint32_t {
    lock_begin = 1, // a: mutex
    lock,           // a: mutex; result
    trylock,        // a: mutex; result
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

    command = 70,   // sent at once, before system() or popen() makes its shell:
                    // a: the command's text (0 for system(NULL)), b: 1 for popen
    command_failed, // sent at once when that call made no shell after all
};

struct Record {
    uint32_t op;
    int32_t err;    // errno after the call, 0 when it succeeded
    int64_t result; // the call's return value
    uint64_t a, b, c;
    int64_t since_ns; // CLOCK_MONOTONIC when the call began
    int64_t t_ns;     // CLOCK_MONOTONIC when the record was made: its event's time,
                      // whenever the tracer comes to read it
};

} // namespace probe
