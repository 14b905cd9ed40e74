// The tracer: runs a program under ptrace and a seccomp filter and turns what
// its processes and threads do into trace::Events (see event.h). It knows
// nothing of pictures or stories.
#pragma once

#include "model/event.h"
#include "model/summary.h"

#include <functional>
#include <string>
#include <vector>

namespace trace {

// What takes the events as the run goes: each batch in time order (ties in
// the order they happened), every event of a later batch no earlier than
// those of the one before. `pairs` is the table of kept pairs (see
// TraceResult); a lock_run of the batch may take its own out of it.
using EventSink =
    std::function<void(Events &batch, std::vector<std::vector<summary::Pair>> &pairs)>;

struct TraceOptions {
    std::string path;              // the program file, resolved
    std::vector<std::string> argv; // argv[0] as the user gave it
    bool adopt = false;            // become the run's subreaper (-r)
    std::string probe;             // the interposing library; "" to go without
    bool keep_pairs = false;       // keep every lock/unlock pair that a summary stands for
    // Where the events go as they come; with none, they are kept and given
    // back whole in the result.
    EventSink sink;
};

struct TraceResult {
    Events events;        // in time order; none when a sink took them
    bool started = false; // the program's exec happened
    int status = 0;       // as a shell says it: exit status, or 128 + signal
    int start_error = 0;  // errno of a failed start
    // The pairs that each lock_run event stands for (its pairs_id), when
    // keep_pairs was asked for.
    std::vector<std::vector<summary::Pair>> pairs;
    // Who takes the run's orphans, as the start event says at the end of
    // the run (a sink may have had the start event before it was known).
    int adopter = 0;
    std::string adopter_name;
};

// Runs the program to its end and everything it leaves behind to theirs. A
// SIGINT, SIGTERM or SIGHUP that reaches tracetree goes on to the program
// (unless the terminal sent it to both); once the program has ended the
// trace stops there. SIGTSTP stops the program and then tracetree, as a job.
TraceResult run(const TraceOptions &options);

} // namespace trace
