// A program run under tracetree as a user would run it, with its raw event
// list (-e) read back, for the cases that judge a trace by what the program
// really did. The picture, the story and the trace-event file land in the
// run's own folder (dir), beside events.jsonl.
#pragma once

#include "harness.h"
#include "model/event.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace traced {

std::string slurp(const std::string &path);

struct Traced {
    harness::Run run;
    std::string dir;
    trace::Events events;
    bool events_read = false;

    std::vector<trace::Event> of(const std::string &kind, int pid = 0) const;
    int root() const;
    // Children that pid (a process) made, in order.
    std::vector<int> made(int pid, const std::string &how = "fork") const;
    const trace::Event *exit_of(int tid) const;
    // The events and the run's transcript, for a failure message.
    std::string dump() const;
};

struct RunSetup {
    std::vector<std::string> tracetree_options;
    harness::In in = harness::In::terminal;
    std::string input;
    std::vector<std::pair<double, std::string>> typed;
    double deadline = 30;
    // -s and -j into the run's folder too. The picture always goes there:
    // by default it would land in the programs' folder, the working folder
    // of every run at once.
    bool with_outputs = true;
    // A program that tracetree is started under, as its first argument (a
    // session manager, a container's init): the run's program then.
    std::string launcher;
};

RunSetup setup(const std::function<void(RunSetup &)> &change);

// program: a name in the programs' folder, or a path with a slash.
Traced trace_run(const std::string &program, const std::vector<std::string> &args,
                 const RunSetup &s = {});

// Path of a corpus program (tests/corpus), built into support/corpus.
std::string corpus_path(const std::string &name);

} // namespace traced
