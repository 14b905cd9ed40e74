// The tracer's state: what it knows of each task, process and folded
// command of the run, and the Tracer class, whose members live by what they
// answer: tracer.cpp (the loop and its stops), tracer_tasks.cpp (tasks and
// processes coming and going), tracer_ends.cpp (the calls a task's or the
// run's end leaves open), tracer_calls.cpp and the files of its families
// (tracer_exec, _groups, _sleeps, _sockets: the system calls the filter
// stops), tracer_preload.cpp and tracer_commands.cpp (the library in every
// program, the program's own commands), tracer_records.cpp and
// tracer_pairs.cpp (the hand-over of the library's records, runs of lock
// pairs), tracer_sink.cpp (the events handed on as the run goes), tracer_probe.cpp, tracer_sync.cpp
// and tracer_names.cpp (what the records say). Only those files include it.
#pragma once

#include "tracer.h"

#include "model/names.h"
#include "probe/probe.h"
#include "procfs.h"
#include "stamps.h"
#include "symbols.h"
#include "syscalls.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace trace::tracing {

using nlohmann::json;

inline double clock_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

inline std::string errno_name(int e) {
    const char *n = strerrorname_np(e);
    return n ? n : std::to_string(e);
}

// 0, or the errno name: how the lock pair calls report.
inline json result_of(long r) {
    return r == 0 ? json(0) : json(errno_name(static_cast<int>(r)));
}

inline std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline json status_json(int st) {
    if (WIFSIGNALED(st)) {
        json j = {{"signal", signal_name(WTERMSIG(st))}, {"signo", WTERMSIG(st)}};
        if (WCOREDUMP(st))
            j["core"] = true;
        return j;
    }
    return {{"status", WEXITSTATUS(st)}};
}

inline json wait_options(long options) {
    json out = json::array();
    const std::pair<long, const char *> names[] = {
        {WNOHANG, "WNOHANG"},       {WUNTRACED, "WUNTRACED"},    {WEXITED, "WEXITED"},
        {WCONTINUED, "WCONTINUED"}, {WNOWAIT, "WNOWAIT"},        {__WALL, "__WALL"},
        {__WCLONE, "__WCLONE"},     {__WNOTHREAD, "__WNOTHREAD"}};
    for (const auto &[bit, name] : names)
        if (options & bit)
            out.push_back(name);
    return out;
}

// Signals that glibc uses for itself (cancellation, set*id across threads)
// and SIGCHLD, which every child's end sends: no part of any story, and far
// too many of them in a run of many processes to look each one up.
inline bool quiet_signal(int sig) {
    return sig == SIGCHLD || sig == 32 || sig == 33;
}

inline bool stop_signal(int sig) {
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// A call between its seccomp stop and its exit stop. (The NOLINTs here and
// below: clang-tidy takes nlohmann::json's noexcept move for one that throws.)
struct Pending { // NOLINT(bugprone-exception-escape)
    Call call = Call::other;
    uint64_t args[6] = {};
    double since = 0;
    json before;       // what had to be read before the call ran
    uint32_t arch = 0; // AUDIT_ARCH_ of the call: the size of a pointer in its memory
};

struct Fold {
    pid_t owner = 0, owner_tid = 0; // the caller of system()
    pid_t shell = 0;
    std::string label, command;
    double since = 0;
    std::set<std::string> inner_pipes; // "pipe:[N]" made inside the command
};

struct Task { // NOLINT(bugprone-exception-escape)
    pid_t tid = 0, pid = 0;
    bool seen_stop = false; // its first stop has come in
    bool held = false;      // at its first stop until its creator's report of it
    bool in_call = false;   // waiting for the exit stop of `pending`
    bool group_stopped = false;
    bool cancelled = false; // a cancellation has acted in it
    bool queued = false;    // its write waits for another task's to land
    bool exit_seen = false; // its exit stop has come in
    Pending pending;
    Call restart = Call::other; // a call interrupted to be restarted ...
    double restart_since = 0;   // ... and when it first began
    std::string exec_path;      // from the execve stop, for the exec event
    json close_target;          // of a close the library is about to make
    uint64_t buffer = 0;        // where its records wait, in its memory
    // A lock asked for and not answered yet, kept as numbers: told only if
    // the thread ends or the trace does while it waits.
    uint64_t lock_asked = 0;
    double lock_asked_since = 0;
    // A lock taken and not yet unlocked, which with its unlock may go on
    // the thread's run of pairs (see summary.h) rather than be told whole.
    uint64_t pair_addr = 0;
    summary::Pair pair;
    std::unique_ptr<summary::Run> run;
    int64_t last_record_ns = 0; // the time of the latest record read
    // Its last stop (or its birth): whatever its library writes from then
    // on, until its next stop, is no older than this.
    double last_stop = 0;
    std::map<std::string, json> blocked; // lock, sleep, join: since and args
    // A sleep or wait for a signal that a signal interrupted: the event it
    // is if no restart takes it up again, and the call to restart.
    json sleep_cut;
    Pending sleep_pending;
    // A system() or popen() of this thread about to make its shell: the
    // command's text, until the clone that makes the shell takes it.
    bool command_coming = false;
    std::string command;
    // From the entry of its exec: whether the program about to start has
    // tracetree's library, and if it cannot have it, why.
    bool exec_probe = false;
    std::string exec_unseen;
};

struct Proc { // NOLINT(bugprone-exception-escape)
    pid_t pid = 0;
    pid_t parent = 0; // the real parent, as last known
    std::string name;
    int fold = -1; // index into folds, or -1
    bool ended = false;
    bool orphan_check = false; // its parent ended: read its new one at its end
    double orphaned = 0;
    int pidfd = -1; // to see an outside adopter collect it
    json exit_status;
    std::vector<pid_t> kids;     // the children it forked
    std::map<int, json> low_fds; // targets of descriptors 0 to 2, as last read
    bool have_image = false;
    procfs::Image image;
    bool had_threads = false; // a thread besides its first one was made
    bool probe = false;       // tracetree's library is loaded into its program
    bool vforked = false;     // made by a clone that shares its creator's memory
    std::string unseen;       // why its program cannot have the library, until told
    double unseen_since = 0;  // the start or exec that the telling goes on
    double young_since = -1;  // made, and not yet through an exec: its birth
};

// Whether tracetree's library can load into the program at path (a
// dynamically linked 64-bit one, not set-user-id or the like).
bool library_loads(const std::string &path);

// What a program file is to the dynamic loader: whether tracetree's
// library can go into it, and why not.
struct Reach {
    bool loads = false; // a dynamically linked 64-bit program that may preload
    std::string why;    // why not, when it matters: "static", "32-bit", ...
    std::string file;   // the program file judged: a script's interpreter
};

class Tracer {
  public:
    explicit Tracer(const TraceOptions &o) : o_(o) {}
    TraceResult run();

  private:
    double now() const { return clock_now() - t0_; }
    // A CLOCK_MONOTONIC time of the interposing library's, in the run's
    // seconds.
    double record_time(int64_t ns) const { return static_cast<double>(ns) / 1e9 - t0_; }
    void emit(double t, pid_t pid, pid_t tid, Kind kind, json args = json::object()) {
        // Anything else a thread does ends its run of lock/unlock pairs.
        if (auto it = tasks_.find(tid); it != tasks_.end())
            end_run(it->second);
        events_.push_back({t, pid, tid, kind, std::move(args)});
    }
    // Events go to the sink (TraceOptions::sink) once no event still to come
    // can be earlier than they are: before that, later records, runs of
    // pairs, a fold or a join may still add to them or take them back.
    double settled() const;
    void release(bool all);
    static constexpr double release_every = 0.05; // seconds between looks at what is held
    double last_release_ = 0;
    double released_until_ = -1;                         // every event before it has gone
    std::map<pid_t, std::pair<pid_t, double>> unjoined_; // ended thread -> its pid, its end
    Proc *proc(pid_t pid) {
        auto it = procs_.find(pid);
        return it == procs_.end() ? nullptr : &it->second;
    }
    Fold *fold_of(pid_t pid) {
        Proc *p = proc(pid);
        return p && p->fold >= 0 ? &folds_[static_cast<size_t>(p->fold)] : nullptr;
    }
    std::string name_of(pid_t pid) {
        if (pid == self_)
            return "tracetree";
        if (Proc *p = proc(pid); p && !p->name.empty())
            return p->name;
        return procfs::comm_of(pid);
    }

    void resume(Task &t, int sig = 0);
    void handle_stop(pid_t tid, int st);
    void handle_gone(pid_t tid, int st);
    void on_new_task(Task &parent, pid_t child, const char *how, double t_now);
    void on_exec(Task &t, pid_t former);
    void on_exit_stop(Task &t, int st);
    void on_seccomp(Task &t);
    void on_syscall_exit(Task &t);
    void on_signal(Task &t, int sig);
    void on_record(Task &t, const probe::Record &r);
    void on_marker(Task &t, const Pending &pc);
    bool on_pair_record(Task &t, const probe::Record &r);
    void end_run(Task &t);
    void flush_run(Task &t);
    void drain(Task &t);
    // Synchronisation objects beyond the plain mutex (tracer_sync.cpp).
    void on_sync_record(Task &t, const probe::Record &r);
    const char *sync_cancelled(Task &t, uint64_t in, double t_now);
    std::string sync_name(pid_t pid, uint64_t addr, const std::string &key);
    std::string c_string_at(pid_t pid, uint64_t addr);
    void expect_command(Task &t, const probe::Record &r);
    bool fold_new_child(Task &parent, pid_t child, double t_now);
    bool own_command_shell(const Proc &creator, const Proc &shell,
                           const std::vector<std::string> &argv, const std::string &path);
    void forget_before_fold(pid_t shell, double since);
    void prepare_exec(Task &t, const Pending &pc, uint32_t arch);
    bool hand_library(Task &t, uint64_t envp, bool in_rdx);

  public:
    using FileKey = std::tuple<dev_t, ino_t, off_t, time_t, long>;

  private:
    // What the file at path is to the loader (see reach_of), asked once
    // per file.
    Reach reach(const std::string &path);
    std::map<FileKey, Reach> reaches_;
    // Whether the library, loaded into the program file, could see any call
    // of it: judged once per file.
    bool library_sees(const std::string &file);
    std::map<FileKey, bool> library_sees_;
    std::set<std::string> library_names_; // the functions the library stands in for
    bool library_names_read_ = false;
    void tell_unseen(Proc &p);
    void finish_call(Task &t, long rval, double t_now);
    void exec_failed(Task &t, long rval, double t_now); // tracer_exec.cpp
    json kill_reach(pid_t sender, pid_t target);        // tracer_groups.cpp
    // Sleeps and waits for a signal (tracer_sleeps.cpp): what the entry
    // asked for, and the event at the end (also when a signal cut it short,
    // or the task or the trace ended in it).
    bool sleep_entry(Task &t, Pending &pc);
    void sleep_exit(Task &t, long rval, double t_now);
    void sleep_closed(Task &t, double t_now, bool trace_end);
    void sleep_interrupted(Task &t, long rval, double t_now);
    bool sleep_taken_up(Task &t, Call next, const Pending &pc);
    void sleep_cut_told(Task &t);
    static bool sleep_call(Call c);
    void socketpair_made(Task &t, long rval, double t_now); // tracer_sockets.cpp
    // Each end of a socket pair of the run ("socket:[N]"), as a write and
    // read target: the pipe ID of the bytes it sends and of those it gets.
    std::map<std::string, json> socket_ends_;
    // Named pipes made in the run (mkfifo): their paths, and the pipe ID of
    // each, so that a descriptor open on one is a pipe end like any other.
    bool fifo_entry(Task &t, Pending &pc);
    void fifo_made(Task &t, long rval, double t_now);
    std::map<std::string, int> fifo_ids_;
    bool reads_memory(const Pending &pc, long rval);
    void release_writer();

    json fd_target(pid_t pid, int fd);
    void forget_fd(pid_t pid, int fd);
    std::string data_at(pid_t pid, uint64_t addr, long len, bool *truncated = nullptr);
    std::string symbol(pid_t pid, uint64_t addr);
    // Names that a learner recognises (tracer_names.cpp): an object by its
    // variable, or as "WORD N" by order of first sight; a thread by the name
    // the program gave it, its start function or its std::thread callable.
    std::string symbol(pid_t pid, uint64_t addr, const std::string &word);
    bool find_symbol(pid_t pid, uint64_t addr, Symbols::Hit &hit);
    std::string function_at(pid_t pid, uint64_t addr); // the program's function there, or ""
    std::string thread_name(const Task &t, uint64_t routine, uint64_t arg);
    void name_thread(Task &t, const probe::Record &r, double t_now);
    void on_given_name(Task &t, const probe::Record &r, double t_now);
    void poll_outside_zombies();
    pid_t orphans_go_to();
    void drop_handle(Proc &p);
    bool outside_zombie(const Proc &p);
    void close_calls(Task &task, double t, bool trace_end);
    void close_open_calls(double t);
    void take_signals();
    void take_stop(pid_t tid, int st);

    // How long the loop asks for the next stop before it sleeps, and whether
    // it does (more than one CPU to run on).
    static constexpr double spin_seconds = 30e-6;
    bool spin_ = false;

    TraceOptions o_;
    double t0_ = 0;
    // The library's time-stamp counter ticks placed on the tracer's clock
    // (stamps.h): a point at the start, and one at every hand-over.
    Stamps stamps_;
    // A record's times on the tracer's clock, whichever the library stamped
    // it with.
    void to_monotonic(probe::Record &r) const;
    pid_t self_ = getpid();
    pid_t root_ = 0;
    bool root_exec_seen_ = false;
    bool root_gone_ = false;
    double root_gone_at_ = 0;
    int root_status_ = 0;
    bool interrupted_ = false;
    double stop_asked_ = -1; // tracetree was asked to stop (SIGTSTP)
    Events events_;
    std::map<pid_t, Task> tasks_;
    // Writes to the run's output (descriptors 1 and 2, when they are not
    // pipes) go one at a time: the one under way, and those waiting at
    // their entry for it to land.
    pid_t writer_ = 0;
    std::deque<pid_t> waiting_writers_;
    std::map<pid_t, Proc> procs_;
    std::vector<Fold> folds_;
    std::map<std::string, int> pipe_ids_; // "pipe:[N]" -> pipe ID
    std::map<uint64_t, pid_t> threads_;   // pthread_t -> tid
    std::map<pid_t, std::string> thread_names_;
    std::map<std::pair<pid_t, uint64_t>, std::string> sem_names_; // named semaphores
    std::vector<std::pair<pid_t, double>> unplaced_; // zombies adopted and collected unseen
    std::vector<std::vector<summary::Pair>> pairs_;  // what each lock_run stands for (keep_pairs)
    std::set<pid_t> zombies_; // ended, their collection not seen yet (a pidfd held)
    Symbols symbols_;
    pid_t adopter_ = 0;
    std::map<pid_t, names::Numbered> objects_; // unnamed objects, per process
    std::map<pid_t, int> threads_started_;     // per process, for "thread N"
    // Names given to a thread whose start had not been read yet: (pid,
    // pthread_t) -> (time, name).
    std::map<std::pair<pid_t, uint64_t>, std::pair<double, std::string>> given_names_;
    std::set<uint64_t> joined_pthreads_; // whose thread was joined, until the next start with it
};

} // namespace trace::tracing
