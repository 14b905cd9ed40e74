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

#include <memory>
#include <string>
#include <vector>

namespace trace {

// What a task was doing from `from` to `to`. Kinds:
//   "sleep"      in sleep() (args: seconds; from the kernel's side also
//                call, [absolute] (TIMER_ABSTIME), [woken] (a signal cut it
//                short), [signal, from] (which))
//   "sigwait"    waiting for a signal in pause, sigsuspend or sigtimedwait
//                (label: the signal that ended it; args: call, [signals]
//                waited for, [seconds] at most, [signal, from], [errno])
//   "wait"       blocked in a wait call (args: the wait event's args)
//   "read"       blocked reading a pipe or the terminal (args: pipe, fd)
//   "lock_wait"  waiting for a mutex (label: "m1")
//   "hold"       holding a mutex (label: "m1"); holds of one thread may
//                overlap (m1 and m2 at once) without nesting
//   "join"       waiting in pthread_join for a thread (label: its name)
//   "lock_run"   taking and giving back a mutex many times over (label:
//                "m"; args: pairs, held, waited, longest_wait,
//                longest_hold: seconds), told as one (see summary.h)
//   "command"    a folded system() command (label: "banner" | "listing" |
//                "command"; args: command, shell, status)
//   "zombie"     ended, not yet collected
//   "cond_wait"  in a condition wait (label: the condition; args: the
//                event's, and woken_by (tid) where a signal ended it); its
//                mutex is not held meanwhile
//   "sem_wait"   waiting for a semaphore (label: its name)
//   "barrier_wait" at a barrier (label: its name; args: serial, and round,
//                arrival, count where the barrier's count is known)
//   "read_hold"  holding an rwlock to read (label: its name); readers of
//                one rwlock overlap. A writer's hold is a "hold". A hold
//                of a lock taken again by its holder has args depth (most).
//   An rwlock's wait is a "lock_wait" with args rwlock and mode.
// `open` is true when the stretch had not ended when the trace did (`to` is
// then the end of the trace). A call that never returned says how in
// args.ending: "run" (still blocked when the run ended) or "process" (its
// task ended in it, as Ctrl-C ends a deadlocked program).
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
//   "dup", "write", "read" (args as in the events, data as hex; a socket
//   pair's: target kind "socket", pipe its direction), "socketpair" (args:
//   pipes, fds), "fifo" (a named pipe made; label: its path; args: pipe,
//   path), "eof",
//   "epipe", "kill" (sent), "signal" (received; args: signal, effect),
//   "trylock" (label "m2 busy" or "m2"), "lock", "unlock", "cancel"
//   (sent), "cancelled" (took effect), "cleanup", "unread" (bytes of this
//   task's writes into a pipe that no read took, at the first such write;
//   args: pipe, len, writes, [lost] (when the last read end closed; absent:
//   still in the pipe at the end)), "file_write" (a write
//   to 1 or 2 that went into a file, not the run's output; label: the bytes;
//   args: the write's, path, [discarded true] for /dev/null), "output" (a line to the
//   terminal written by this task), "exec_failed" (label: "NAME: ENOENT" |
//   "NAME: found after N failed"; args: call, path, argv, asked (the file
//   name), tried [{"path", "errno"}, ...] (one place, or every place of a
//   PATH search), errno (the last one's), [found] (the path that a search
//   ended with)), "cond_signal" (args: broadcast, woke
//   [tids]), "cond_wait" (a wait refused before it began), "sem_init",
//   "sem_wait" (taken or refused; args: value, result), "sem_post",
//   "sem_destroy" (args: waiters, when threads waited on it), "rwlock",
//   "rwunlock", "barrier" (at the serial thread: the release of a round;
//   args: round, count, released [tids]), "barrier_wait" (refused),
//   "destroy" (args: object, result), "deadlock" (this thread is in the cycle
//   of a deadlock that closed here; args: cycle in words, closed_by)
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
// (canceller to the thread, at the moment the cancellation acted), "wake"
// (a condition signal or broadcast to the return of each wait it ended;
// label: the condition).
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

// One thread's part in a deadlock: it waits for `waits_for` (a mutex, or
// for thread `on` to end when it joins it), which thread `on` holds; what
// it holds itself is what the one before it in the cycle waits for.
struct DeadlockLink {
    int tid = 0;
    std::string name;      // the thread's name
    std::string holds;     // "" when it holds nothing the cycle needs
    std::string waits_for; // a mutex's name, or the joined thread's name
    std::string how;       // "lock" (a mutex) | "join"
    int on = 0;            // the thread that holds what it waits for
};

// Threads that wait on one another in a cycle (model_deadlock.cpp): `t` is
// the moment the cycle closed, when `closer` began the last of its waits.
struct Deadlock {
    double t = 0;
    int closer = 0;
    std::vector<DeadlockLink> cycle; // from the cycle's first thread in lane order
};

// Two threads that took two mutexes in opposite orders, each its second by a
// blocking lock while it held its first: a run in which both had held their
// first at once would have deadlocked.
struct Inversion {
    std::string first, second; // `tid` took second while holding first ...
    int tid = 0;
    std::string name;
    double t = 0;
    int other_tid = 0; // ... and other_tid took first while holding second
    std::string other_name;
    double other_t = 0;
    std::string function, other_function; // where each took its second, "" if not known
};

// A thread that ended holding a mutex, which nobody could take after it.
struct LeftHeld {
    int tid = 0;
    std::string mutex;
    double t = 0; // the thread's end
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
    std::vector<Deadlock> deadlocks;   // in time order
    std::vector<Inversion> inversions; // only of a run that did not deadlock
    std::vector<LeftHeld> left_held;
    // Where the run's output went when not to a terminal ("file /tmp/log",
    // "pipe:[123]"): the lines above are then that file's. "" for a terminal.
    // (Not in the JSON form: the page's data holds it beside the model.)
    std::string output_to;
};

namespace detail {
struct Builder;
}
namespace summary {
class Summariser;
}
namespace rounds {
class Rounder;
}

// The model built as the events come, each handed over in time order (ties
// in the order they happened): nothing of an event is kept but what the
// model draws of it.
class ModelBuilder {
  public:
    ModelBuilder();
    ~ModelBuilder();
    ModelBuilder(const ModelBuilder &) = delete;
    ModelBuilder &operator=(const ModelBuilder &) = delete;
    void add(const Event &e);
    // Who took the run's orphans, when it became known only after the start
    // event was added.
    void adopted_by(int pid, const std::string &name);
    Model finish(); // once, after the last event

  private:
    // Each stage hands its events to the one declared before it, which
    // therefore outlives it.
    std::unique_ptr<detail::Builder> b_;
    std::unique_ptr<rounds::Rounder> r_;
    std::unique_ptr<summary::Summariser> s_;
};

// The same of a whole list, in any order: sorted by time first.
Model build_model(const Events &events);
// The same, the list used up as it goes: each event's args are let go once
// told, so that the list and the model are not both held whole.
Model build_model(Events &&events);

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
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeadlockLink, tid, name, holds, waits_for, how, on)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Deadlock, t, closer, cycle)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Inversion, first, second, tid, name, t, other_tid, other_name,
                                   other_t, function, other_function)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LeftHeld, tid, mutex, t)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Model, title, t_end, root, adopter, adopter_name, status, lanes,
                                   arrows, pipes, lines, deadlocks, inversions, left_held)

} // namespace trace
