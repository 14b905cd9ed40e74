// Reading a lock pair program's protocol back from a run's record of its
// mutex calls and sleeps (the preload library's record): which thread is
// which worker, which address is m1 and which m2, every pass of each worker,
// its back-offs and critical sections, and the first rule the record breaks.
// Support for the lock pair tests; it judges, it does not run anything.
#pragma once

#include "harness.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace lockpair {

using harness::Call;
using harness::Run;

enum class Protocol { backoff, ordered };

struct Program {
    const char *name;
    Protocol protocol;
    bool says_true; // prints "true" before starting its threads
    bool traced;    // tf1 prints "TEST: %d" for every try
    bool swapped;   // tf2 gives back m2 before m1
};

// m1 and m2, told apart by their link-time addresses in the program's
// symbol table.
struct MutexNames {
    long m1_minus_m2 = 0;
    bool known = false;
};

MutexNames mutex_names(const std::string &program);

// The mutex address of a mutex call, the seconds of a sleep (-1 if none),
// and a call as a line of a failure message.
unsigned long mutex_of(const Call &c);
int seconds_of(const Call &c);
std::string describe(const Call &c);

// ---------------------------------------------------------------------------
// The protocols, read back from the record.

struct Section {
    pid_t tid;
    double from; // the first one-second step began (both mutexes are held)
    double to;   // the first give-back began (both are still held)
};

struct Worker {
    pid_t tid = 0;
    int k = 0; // 1 for tf1, 2 for tf2, 0 when not known
    unsigned long first = 0, second = 0;
    std::vector<long> tries;     // trylock results, in order
    std::vector<Call> passes;    // the random sleep that begins each pass
    bool ends_with_pass = false; // its last call is a random sleep
};

struct Reading {
    std::string error; // the first broken rule; empty when all hold
    std::vector<Worker> workers;
    std::vector<Section> sections;
    int backoffs = 0;
    int cut_short = 0;      // holds that ended in a cancellation, seen as the last calls
    int ended_in_print = 0; // tf1 of lockpair-trace cancelled between its try and its section
};

// Every rule of program p's protocol read against the record of one run
// whose sleeps were scaled by `scale`; Reading::error names the first rule
// broken.
Reading read_protocol(const Run &run, const Program &p, double scale);

} // namespace lockpair
