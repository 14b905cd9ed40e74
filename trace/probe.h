// The records that tracetree's interposing library hands to the tracer. The
// library fills one in its own memory and makes a prctl call with the marker
// option below and the record's address; the tracer's seccomp filter stops
// exactly that call, the tracer copies the record out of the stopped task,
// and the call then fails harmlessly with EINVAL, as prctl does for an
// option it does not know. Nothing else passes between the two.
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
};

struct Record {
    uint32_t op;
    int32_t err;    // errno after the call, 0 when it succeeded
    int64_t result; // the call's return value
    uint64_t a, b, c;
    int64_t since_ns; // CLOCK_MONOTONIC when the call began
};

} // namespace probe
