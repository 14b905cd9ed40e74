// The tracer's record of a run: one fact per event, in time order. The
// tracer makes events and nothing else; the model is built from events
// alone, so a hand-written list of events (the tests' fixtures, one JSON
// object per line) stands for a run as well as a live trace does.
//
// Every event has a time `t` (seconds since the traced program started), the
// process `pid` (thread group id) and thread `tid` it is about (tid == pid for
// a process's first thread), a `kind`, and the facts of that kind in `args`.
// A call that blocks (wait, read, lock, sleep, join, a folded command) is one
// event at its end whose `since` is the moment it began; one still blocked
// when the trace ends is written at that end with "unfinished": true. A task
// that ends inside such a call (killed in a sleep) ends the call with it:
// the event is written at the task's end, without "unfinished" (a lock
// never taken keeps it: there is no result).
//
// Kinds and their args (optional ones in brackets):
//
// Processes and threads
//   start     the traced program's first process, at t = 0.
//             name (program's file name, not the 15-character command name),
//             argv [..], adopter (pid that takes the run's orphans),
//             adopter_name, [fds] (as in exec, at the program's own exec),
//             [output {"1": Fd, "2": Fd}] (tracetree's own descriptors 1 and
//             2: where the run's output goes)
//   spawn     made by pid/tid: child (new pid, or new tid), how "fork" |
//             "vfork" | "thread"
//   name      the thread's name: its start function, e.g. "tf1", or for a
//             std::thread its callable ("lambda in main"), else "thread N"
//             in order of creation; a later one (the program's own, given by
//             pthread_setname_np) replaces it from then on
//   exec      path, argv [..], name (file name of path), fds {"0": Fd,
//             "1": Fd, "2": Fd} as they stand at the exec, where Fd is
//             {"kind": "pipe", "pipe": ID, "end": "read" | "write"} |
//             {"kind": "tty", "path": P} | {"kind": "file", "path": P} |
//             {"kind": "closed"} | {"kind": "other", "path": P},
//             [unseen "static" | "32-bit" | "setuid" | "setgid" |
//             "capabilities"] (also in start): tracetree's library cannot
//             be in this program, and it made threads, whose names and
//             locks are therefore not seen; [open_fds [3, ...]] the
//             descriptors above 2 still open in the new program (once the
//             run has pipes): the others were close-on-exec
//   exec_failed an execve or execveat that failed: call "execve" |
//             "execveat", path, argv [..], errno "ENOENT" | "EACCES" | ...;
//             the task runs on in its old program. A PATH search is one
//             per place tried, and then an exec or the caller's giving up
//   exit      the task is gone as a running task: status N (exit status) |
//             signal "SIGTERM", signo N, [core true]; a thread: [cancelled
//             true] when a cancellation ended it
//   wait      call "wait" | "waitpid" | "wait4" | "waitid", target (pid
//             asked for, -1 any), options ["WNOHANG", ...], result (child
//             collected, 0 for a WNOHANG poll that found none, -1 on error),
//             [errno "ECHILD"], [status {"status": N} | {"signal": "SIGPIPE",
//             "signo": 13}], since
//   adopt     pid became an orphan and was taken over: parent (new parent
//             pid), parent_name
//   collect   pid's zombie was collected: by (pid), by_name
//   usage     at the task's end: cpu_ms, hwm_kb
//
// Pipes (ID: 1, 2, ... in order of creation within the run)
//   pipe      pipe ID, fds [read fd, write fd]
//   fifo      pipe ID, path: a named pipe made (mknod, mknodat); a
//             descriptor open on it is then a pipe end of that ID
//   socketpair pipes [ID, ID] (what fds[0] sends to fds[1], and the way
//             back), fds [fd, fd]; each end's Fd is then {"kind": "socket",
//             "path": "socket:[N]", "sends": ID, "gets": ID}
//   close     fd, [pipe ID, end "read" | "write"] (the end it was)
//   dup       call "dup" | "dup2" | "dup3", from (old fd), to (new fd),
//             result, [errno], [pipe ID, end]
//   write     fd, target Fd (as in exec), len (bytes asked), result (bytes
//             written or -1), [errno "EPIPE"], data (hex of the bytes
//             written, at most 4096 of them), [truncated true]
//   read      fd, target Fd, len, result (0 at end of file, -1 on error),
//             [errno], data (hex of the bytes read), since
//   Writes and reads are recorded for pipes, and for descriptors 1 and 2
//   whatever they are (that is how the terminal output is seen: the
//   program's own lines and those of its banner and listing commands).
//   A write to 1 or 2 reaches the run's output when its target is a
//   terminal or one of the start's output targets; one to /dev/null is
//   discarded, one to any other file goes into that file.
//   Reads of descriptor 0 are recorded whatever it is. A pipe made before
//   the run (one the program's output goes into) has no ID: its Fd is
//   {"kind": "other", "path": "pipe:[INODE]"}. Reads and closes of
//   descriptors above 2 are seen in the program's own processes (through
//   the interposing library), also in programs started by exec, which the
//   tracer hands the library at their exec (not inside a folded command).
//
// Signals
//   kill      call "kill" | "tgkill" | "tkill" | "pidfd_send_signal" |
//             "rt_sigqueueinfo" | "rt_tgsigqueueinfo",
//             target (pid or tid the signal reaches), signal "SIGTERM",
//             signo, result 0 | -1, [errno]. Not recorded: signal 0 (a test
//             of existence) and glibc's own signals 32 and 33 (cancellation
//             and set*id), which pthread_cancel and cancel events tell.
//   signal    delivered to pid/tid: signal, signo, effect "ended" |
//             "stopped" | "continued" | "caught" | "ignored", [from pid].
//             Not recorded: SIGCHLD and glibc's signals 32 and 33.
//   sigwait   a wait for a signal in pause, sigsuspend or rt_sigtimedwait
//             (any task): call, [signals ["SIGUSR1", ...]] and [seconds]
//             (of rt_sigtimedwait: what it waits for, how long at most),
//             since, result (the signal taken, or -1), [signal, signo,
//             from] (the signal rt_sigtimedwait took), [errno "EINTR" |
//             "EAGAIN"]
//
// Threads and mutexes (library calls of the program, seen by a small
// interposing library of tracetree's own)
//   lock      mutex (its symbol, "m1"; inside a variable "accounts+152";
//             else "mutex N" in order of first sight), addr, since (the
//             call), result 0 | errno name (EOWNERDEAD: taken all the same)
//   trylock   mutex, addr, result 0 | "EBUSY" | other errno name
//   Both may carry [in]: the program's function that called (a lock made
//   in a library has none).
//   unlock    mutex, addr, [cleanup true] (run by a cancellation's
//             cleanup handler)
//   lock_run  many lock/unlock pairs of one thread on one mutex, told as one
//             (see summary.h): mutex, addr, pairs (how many), since (the
//             first pair's call), held and waited (seconds, all pairs
//             together), longest_wait, longest_hold, [pairs_id] (where the
//             tracer kept the pairs themselves). The pairs just before and
//             after it, and any that stand out, are lock and unlock events
//             of their own. The raw list (-e) never holds one: it has every
//             pair, and the model makes the same runs of them again.
//   rounds    many rounds of the same few calls of one thread, told as one
//             (see rounds.h; made by the model, never by the tracer): rounds
//             (how many), calls [{kind, mutex | sem | rwlock | cond, [object],
//             [call], [mode], [broadcast], [result]}, ...] (a round's calls in
//             order), objects (their names, "a, b"), since (the first told
//             call's start), waited and longest_wait (seconds),
//             [longest_wait_on] (the object), held {name: seconds} (each
//             lock's time held, all rounds together), [signals [{cond,
//             broadcast, t [...]}]] (the time of each condition signal)
//   sleep     seconds (asked), since, [cancelled true] (a cancellation acted
//             in it: it ends here); any task, not only threads. One seen by
//             the kernel (nanosleep, clock_nanosleep) also has call,
//             [absolute true] (TIMER_ABSTIME), [woken true] (a signal cut
//             it short)
//   cancel    target (tid), target_name, result 0 | errno name
//   cancelled the cancellation took effect on this thread: [in "sleep" |
//             "write" | ...] (the call it acted in)
//   join      target (tid), target_name, result 0 | errno name, [cancelled
//             true] (the thread's value was PTHREAD_CANCELED), since
//
// More on mutexes: a spin lock's calls are lock, trylock and unlock events
// with object "spin" (its symbol in mutex); pthread_mutex_timedlock and
// pthread_mutex_clocklock are lock events with call (the function's name)
// and result 0 | "ETIMEDOUT" | ...; a relock of an error-checking mutex is
// a lock with result "EDEADLK"; an unlock that the C library refused has
// result "EPERM" (or another errno name): its hold goes on. A recursive
// mutex is locked again by its holder; each unlock undoes one lock.
//
// Other synchronisation objects (each named by its symbol, a named semaphore
// by its name; addr its address)
//   cond_wait    cond, cond_addr, mutex (given up at since, taken back at
//                the event), mutex_addr, call "pthread_cond_wait" |
//                "pthread_cond_timedwait" | "pthread_cond_clockwait", since,
//                result 0 | "ETIMEDOUT" | errno name (any other error came
//                before the wait: the mutex was never given up),
//                [cancelled true] (a cancellation acted in the wait: the
//                mutex is taken back at the event, before cleanup handlers)
//   cond_signal  cond, addr, [broadcast true]: told before the signal acts
//   sem_init     sem, addr, value (the initial value), result 0 | errno name
//   sem_open     sem (the name it was opened by), addr (0 on failure),
//                result, [value] (the initial value, when O_CREAT was given)
//   sem_wait     sem, addr, call "sem_wait" | "sem_trywait" |
//                "sem_timedwait" | "sem_clockwait", [since] (not for
//                sem_trywait), result 0 | "EAGAIN" | "ETIMEDOUT" | errno
//                name, value (sem_getvalue just after the call: the value
//                seen then, which another thread may already have changed),
//                [cancelled true] (then no result and no value)
//   sem_post     sem, addr, result, value (as for sem_wait); timed at the
//                start of the post, so before the wait it lets go returns
//   sem_destroy  sem, addr, result
//   rwlock       rwlock, addr, mode "read" | "write", call
//                ("pthread_rwlock_rdlock", "..._trywrlock", "..._timedrdlock",
//                "..._clockwrlock", ...), [since] (not for the try calls),
//                result 0 | "EBUSY" | "ETIMEDOUT" | "EDEADLK" | errno name
//   rwunlock     rwlock, addr, [result errno name] (refused: the hold goes on)
//   barrier_init barrier, addr, count, result
//   barrier_wait barrier, addr, since, result 0 | errno name, [serial true]
//                (this thread got PTHREAD_BARRIER_SERIAL_THREAD)
//   destroy      object "mutex" | "cond" | "rwlock" | "barrier" | "spin",
//                name, addr, result 0 | "EBUSY" (a locked mutex, a held
//                rwlock, ...) | errno name
//
// Commands run through system() or popen() by the program itself (told by
// the interposing library before the shell is made, or, in a program without
// it, made as glibc makes them): the shell and all it starts are one mark.
// Any other `sh -c` (make's recipes, a script's) is a process of its own.
//   command   label "banner" | "listing" | "command", command (the text
//             after sh -c), shell (its pid), status {"status": N}, since.
//             The writes of the shell's processes to descriptors 1 and 2
//             are recorded as write events with pid/tid = the caller of
//             system() and via = the label, writer (real pid), writer_name.
//
// The end
//   end       the trace is over: status (the program's exit status as a
//             shell reports it, 128+N for a signal)
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trace {

// The kinds above, each by the name it has in JSON (kind_name). `other` is
// a kind that this version does not know (one of a newer tracer, or a
// hand-made list's): the event keeps its name, and the model skips it.
enum class Kind : std::uint8_t {
    start,
    spawn,
    name,
    exec,
    exec_failed,
    exit,
    wait,
    adopt,
    collect,
    usage,
    pipe,
    fifo,
    socketpair,
    close,
    dup,
    write,
    read,
    kill,
    signal,
    lock,
    trylock,
    unlock,
    lock_run,
    rounds,
    sleep,
    sigwait,
    cancel,
    cancelled,
    join,
    cond_wait,
    cond_signal,
    sem_init,
    sem_open,
    sem_wait,
    sem_post,
    sem_destroy,
    rwlock,
    rwunlock,
    barrier_init,
    barrier_wait,
    destroy,
    command,
    end,
    other,
};
inline constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::other) + 1;

// The kind's name in JSON ("" for other: an unknown kind's name is its
// event's), and back (other for a name that is no kind of this version).
std::string_view kind_name(Kind kind);
Kind kind_of(std::string_view name);

struct Event {
    Event() = default;
    Event(double t_, int pid_, int tid_, Kind kind_,
          nlohmann::json args_ = nlohmann::json::object())
        : t(t_), pid(pid_), tid(tid_), kind(kind_), args(std::move(args_)) {}

    double t = 0;
    int pid = 0;
    int tid = 0;
    Kind kind = Kind::other;
    nlohmann::json args = nlohmann::json::object();
    // The name of a kind this version does not know (kind other), kept
    // once for the whole run however many events carry it.
    std::string_view unknown;

    std::string_view kind_text() const { return kind == Kind::other ? unknown : kind_name(kind); }
    // The kind of the given name: a known one by its enumeration, any other
    // kept by its name.
    void set_kind(std::string_view name);
};

using Events = std::vector<Event>;

// One JSON object per line: {"t": .., "pid": .., "tid": .., "kind": "..",
// and the args beside them}. A missing tid means tid == pid. Throws
// std::runtime_error naming the line on bad input.
Events read_events(std::istream &in);
void write_events(std::ostream &out, const Events &events);

// The bytes of a data field, and back.
std::string hex_of(const std::string &bytes);
std::string bytes_of(const std::string &hex);

} // namespace trace
