// The state kept while the events of a run are turned into its model: the
// tasks seen so far, each process's descriptor table, the bytes in flight in
// each pipe, half-written terminal lines, and the calls (kills, cancels,
// mutex holds) whose other end has not been seen yet. Only build_model uses
// it; it lives in a header because its work is split over several files.
#pragma once

#include "args.h"
#include "model.h"

#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trace::detail {

struct FdEnd {
    int pipe = 0;
    std::string end; // "read" | "write"
    std::size_t holding = 0;
};

// Bytes written into a pipe and not read yet.
struct Chunk {
    int tid = 0;
    double t = 0;
    std::string bytes; // what the event showed (may be a prefix)
    long left = 0;     // bytes still unread
    std::size_t offset = 0;
    bool many = false; // the bytes of many writes told as one: only their count is known
};

struct PendingLine {
    int tid = 0;
    int writer_pid = 0;
    std::string writer_name;
    std::string via;
    int fd = 1;
    std::string text; // the line as the terminal holds it
    std::string own;  // the part of it that this writer wrote
    double t = 0;     // of a left-over line: when its writer ended
};

struct Builder {
    Model m;
    std::map<int, Lane> lanes;               // by tid
    std::vector<int> seen;                   // tids in order of first sight
    std::set<int> spawned;                   // tids whose spawn event was seen
    std::map<int, std::vector<int>> tids_of; // pid -> the tids of its lanes

    std::map<int, std::map<int, FdEnd>> fds;    // by pid
    std::map<int, std::set<int>> touched;       // fds a process changed before its spawn event
    std::map<int, std::size_t> pipe_index;      // pipe id -> m.pipes
    std::map<int, std::deque<Chunk>> in_flight; // writes, in order
    std::map<int, std::vector<Chunk>> reads_of; // reads (tid, t, left = bytes), in order
    std::vector<PendingLine> partial;
    PendingLine left_over; // what ended writers left without a "\n", for the next write to go on

    struct Kill {
        int from = 0;
        int from_pid = 0;
        double t = 0;
        int target = 0;
        int signo = 0;
        std::string signal;
        std::string call;
    };
    std::vector<Kill> kills;
    std::map<int, std::pair<int, double>> cancels;              // target tid -> (from, t)
    std::map<std::pair<int, std::string>, Stretch> holds;       // (tid, mutex) -> open hold
    std::map<int, std::pair<double, std::string>> signal_death; // tid -> (t, signal)
    std::map<std::pair<int, std::string>, int> depths; // (tid, object) -> times held (recursive)

    // Condition signals, to be matched with the waits they ended once all
    // waits are known; the size each barrier was set up with.
    struct Wake {
        int from = 0;
        int pid = 0;
        double t = 0;
        std::string cond;
        bool broadcast = false;
    };
    std::vector<Wake> wakes;
    std::map<std::pair<int, std::string>, int> barrier_counts; // (pid, barrier) -> count

    Lane &lane(int tid, int pid, double t);
    void mark(int tid, const std::string &kind, const std::string &label, double t,
              nlohmann::json args = nlohmann::json::object());
    void stretch(int tid, Stretch s);

    void on_event(const Event &e); // through the table of handlers by kind (model.cpp)
    void finish();

    // The handlers of the kinds told in model.cpp itself
    void on_start(const Event &e);
    void on_name(const Event &e);
    void on_exec(const Event &e);
    void on_adopt(const Event &e);
    void on_collect(const Event &e);
    void on_kill(const Event &e);
    void on_sleep(const Event &e);
    void on_cancel(const Event &e);
    void on_cancelled(const Event &e);
    void on_join(const Event &e);
    void on_command(const Event &e);
    void on_end(const Event &e);

    // Tasks (model_tasks.cpp), signals (model_signals.cpp), mutexes
    // (model_mutexes.cpp), the lanes' order (model.cpp)
    void on_spawn(const Event &e);
    void on_exit(const Event &e);
    void on_wait(const Event &e);
    void collect(int child, int by, const std::string &by_name, double t);
    void on_signal(const Event &e);
    void on_mutex(const Event &e);
    void on_lock_run(const Event &e);
    void on_rounds(const Event &e);
    // Conditions, semaphores, rwlocks, barriers, destructions (model_sync.cpp)
    void on_cond_wait(const Event &e);
    void on_cond_signal(const Event &e);
    void on_sem_init(const Event &e); // sem_init and sem_open
    void on_sem_wait(const Event &e);
    void on_sem_mark(const Event &e); // sem_post and sem_destroy
    void on_rwlock(const Event &e);
    void on_rwunlock(const Event &e);
    void on_barrier_init(const Event &e);
    void on_barrier_wait(const Event &e);
    void on_destroy(const Event &e);
    bool wait_ended_by_task(const Event &e, const char *label_key, const char *kind);
    int take_hold(int tid, const std::string &object, const std::string &kind, double t,
                  nlohmann::json args);
    bool end_hold(int tid, const std::string &object, double t, nlohmann::json *args = nullptr);
    void finish_sync();
    void order_lanes();

    // Where a write to 1 or 2 went (model_writes.cpp): the run's output (the
    // start's targets, or a terminal), or a file, or nowhere (/dev/null).
    nlohmann::json run_output; // the start event's "output", or null
    void on_start_output(const Event &e);
    bool reaches_output(const nlohmann::json &target) const;
    void file_write(const Event &e, const std::string &bytes, long result);

    // A kill of a process group or of all (model_groups.cpp): a delivery
    // awaited from each member named at the call.
    void group_kill(const Event &e, bool ok);

    // A socket pair: two pipes, one each way (model_writes.cpp)
    void on_socketpair(const Event &e);
    void on_fifo(const Event &e); // a named pipe (mkfifo): a pipe found by its path

    // Sleeps and waits for a signal (model_sleeps.cpp)
    void on_sigwait(const Event &e);
    void settle_sleeps(); // at the end: one record per sleep, what woke each wait

    // Failed execs and PATH searches (model_execs.cpp)
    void on_exec_failed(const Event &e);
    void exec_found(const Event &e);

    // Descriptor tables (model_fds.cpp)
    void on_pipe(const Event &e);
    void on_close(const Event &e);
    void on_dup(const Event &e);
    void copy_fds(int parent_pid, int child_pid, double t);
    void drop_fds(int pid, double t);
    void exec_closes(const Event &e);
    void open_end(int pid, int fd, int pipe, const std::string &end, double t);
    bool close_fd(int pid, int fd, double t);
    int pipe_of(int pid, int fd, const nlohmann::json &target) const;

    // The bytes through pipes (model_pipes.cpp)
    void on_write(const Event &e);
    void on_read(const Event &e);
    void match_pipes();
    void report_unread(); // model_unread.cpp: what match_pipes left in the pipes

    // The terminal's lines (model_lines.cpp)
    void terminal_write(const Event &e, int fd, const std::string &bytes);
    void flush_lines(int tid, int writer_pid, const std::string &via, double t, bool all = false);
};

// Deadlocks as they formed, the lock orders that could have deadlocked,
// the mutexes threads ended holding: read off the finished lanes
// (model_deadlock.cpp).
void find_deadlocks(Model &m);

bool unfinished(const Event &e); // still blocked when the trace ended

// "1 s", "0.2 s": a sleep's asked time (model_sleeps.cpp).
std::string sleep_label(double seconds);

// A lane's new name, kept in its list of names.
void rename_lane(Lane &l, const std::string &name);

// The stretch of a blocking call: from its `since` to the event.
Stretch blocked(const Event &e, const std::string &kind, const std::string &label);

} // namespace trace::detail
