// The tracer: runs a program under ptrace and a seccomp filter and turns what
// its processes and threads do into trace::Events (see event.h). It knows
// nothing of pictures or stories.
#pragma once

#include "model/event.h"
#include "model/summary.h"

#include <string>
#include <vector>

namespace trace {

struct TraceOptions {
    std::string path;              // the program file, resolved
    std::vector<std::string> argv; // argv[0] as the user gave it
    bool adopt = false;            // become the run's subreaper (-r)
    std::string probe;             // the interposing library; "" to go without
    bool keep_pairs = false;       // keep every lock/unlock pair that a summary stands for
};

struct TraceResult {
    Events events;
    bool started = false; // the program's exec happened
    int status = 0;       // as a shell says it: exit status, or 128 + signal
    int start_error = 0;  // errno of a failed start
    // The pairs that each lock_run event stands for (its pairs_id), when
    // keep_pairs was asked for.
    std::vector<std::vector<summary::Pair>> pairs;
};

// Runs the program to its end and everything it leaves behind to theirs. A
// SIGINT, SIGTERM or SIGHUP that reaches tracetree goes on to the program
// (unless the terminal sent it to both); once the program has ended the
// trace stops there. SIGTSTP stops the program and then tracetree, as a job.
TraceResult run(const TraceOptions &options);

} // namespace trace
