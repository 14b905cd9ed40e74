// The model of a run: its processes and threads in tree order, what each was
// doing when (stretches), what happened to it at a moment (marks), what
// passed between tasks (arrows), its pipes, and what reached the terminal.
// It is built from the tracer's events alone (build_model), and every output
// (picture, story, trace-event file, replay page) reads only the model.
//
// Its JSON form (to_json below, the field names as written here) is what the
// replay page holds as data.
#pragma once

#include "event.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace trace {

// What a task was doing from `from` to `to`. Kinds:
//   "sleep"      in sleep()
//   "wait"       blocked in a wait call (args: the wait event's args)
//   "read"       blocked reading a pipe or the terminal (args: pipe, fd)
//   "lock_wait"  waiting for a mutex (label: "m1")
//   "hold"       holding a mutex (label: "m1"); holds of one thread may
//                overlap (m1 and m2 at once) without nesting
//   "join"       waiting in pthread_join for a thread (label: its name)
//   "command"    a folded system() command (label: "banner" | "listing" |
//                "command"; args: command, shell, status)
//   "zombie"     ended, not yet collected
// `open` is true when the stretch had not ended when the trace did (`to` is
// then the end of the trace).
struct Stretch {
    std::string kind;
    std::string label;
    double from = 0;
    double to = 0;
    bool open = false;
    nlohmann::json args = nlohmann::json::object();
};

// Something that happened to a task at a moment. Kinds:
//   "spawn" (args: child, how), "exec" (args: argv, fds), "exit" (label:
//   "exit 0", "SIGTERM", "cancelled"), "adopted" (args: parent,
//   parent_name), "collected" (args: by, by_name), "wait" (a wait that
//   returned at once or failed: WNOHANG 0, ECHILD), "pipe", "close",
//   "dup", "write", "read" (args as in the events, data as hex), "eof",
//   "epipe", "kill" (sent), "signal" (received; args: signal, effect),
//   "trylock" (label "m2 busy" or "m2"), "lock", "unlock", "cancel"
//   (sent), "cancelled" (took effect), "cleanup", "output" (a line to the
//   terminal written by this task)
struct Mark {
    std::string kind;
    std::string label;
    double t = 0;
    nlohmann::json args = nlohmann::json::object();
};

// A process or a thread: one lane of the picture.
struct Lane {
    int tid = 0;
    int pid = 0; // its process (== tid for a process)
    bool thread = false;
    int creator = 0;                // the task that forked or created it; 0 for the root
    std::string how;                // "start", "fork", "vfork", "thread"
    std::string name;               // file name of its program (after the last exec), or
                                    // the thread's start function
    std::vector<std::string> names; // every name it had, in order
    int depth = 0;                  // in the tree: the root 0, its children 1
    double born = 0;
    double ended = -1;      // gone as a running task; -1: alive at the trace's end
    double reaped = -1;     // its zombie collected; -1: never seen collected
    std::string end;        // "exit 0", "SIGTERM", "cancelled", or "" (alive)
    int exit_status = -1;   // when it exited
    std::string signal;     // when a signal ended it
    bool cancelled = false; // a thread ended by cancellation
    int parent = 0;         // parent at birth (creator for a process)
    int adopter = 0;        // who adopted it, or 0
    std::string adopter_name;
    double adopted = -1;
    int collector = 0; // who collected it, or 0
    std::string collector_name;
    std::vector<Stretch> stretches;
    std::vector<Mark> marks;
    // Why tracetree's library is not in the program it runs, where that
    // hides something (it makes threads): "static", "32-bit", "setuid",
    // "setgid", "capabilities"; "" otherwise. Said at unseen_at, its start
    // or exec.
    std::string unseen;
    double unseen_at = 0;
};

// Something that passed from one task to another. Kinds: "fork" (parent to
// child), "pipe" (a write to the read that got its bytes; label: the bytes
// escaped and cut), "signal" (sender to target; label "SIGTERM"), "cancel"
// (canceller to the thread, at the moment the cancellation acted).
struct Arrow {
    std::string kind;
    std::string label;
    int from = 0; // tid
    double from_t = 0;
    int to = 0; // tid
    double to_t = 0;
    nlohmann::json args = nlohmann::json::object();
};

// Who held an end of a pipe, and when.
struct Holding {
    int pid = 0;
    std::string end; // "read" | "write"
    int fd = 0;
    double from = 0;
    double to = -1; // -1: still held at the trace's end
};

struct Pipe {
    int id = 0;
    int creator = 0;
    double created = 0;
    std::vector<Holding> holdings;
    double eof_possible = -1; // the moment the last write end closed
};

// A line that reached the terminal (descriptors 1 and 2 of the run).
struct Line {
    double t = 0;
    int writer = 0;     // the tid whose lane it belongs to
    std::string via;    // "" (the task's own write), "banner", "listing", "command"
    int writer_pid = 0; // the process that wrote it (ps, echo, or the task)
    std::string writer_name;
    int fd = 1;
    std::string text; // without its line end
};

struct Model {
    std::string title; // the command line
    double t_end = 0;
    int root = 0;
    int adopter = 0;
    std::string adopter_name;
    int status = 0;          // the program's exit status as a shell says it
    std::vector<Lane> lanes; // in tree order: a child right under its parent
    std::vector<Arrow> arrows;
    std::vector<Pipe> pipes;
    std::vector<Line> lines;
};

Model build_model(const Events &events);

// One line per program whose threads and locks are not seen, and why: what
// tracetree says of them on its standard error.
std::vector<std::string> unseen_notes(const Model &model);

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Stretch, kind, label, from, to, open, args)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Mark, kind, label, t, args)
// By hand, not by the macro: a lane's unseen is written only where there is
// something to say (model_json.cpp), so that the page data of every run
// whose programs all had the library stays as it was.
void to_json(nlohmann::json &j, const Lane &l);
void from_json(const nlohmann::json &j, Lane &l);
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Arrow, kind, label, from, from_t, to, to_t, args)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Holding, pid, end, fd, from, to)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Pipe, id, creator, created, holdings, eof_possible)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Line, t, writer, via, writer_pid, writer_name, fd, text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Model, title, t_end, root, adopter, adopter_name, status, lanes,
                                   arrows, pipes, lines)

} // namespace trace
