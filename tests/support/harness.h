// Running a program of the suite the way a user at a terminal does, and
// recording everything it did.
//
// A run forks a small stand-in shell that leads a new session on a fresh
// pseudo-terminal. The shell starts the program as the foreground job in a
// process group of its own, collects it, takes the terminal back (the moment
// a real shell would show its prompt) and stays alive until every other
// process of the run has ended, so that nothing the program leaves behind is
// hung up on. The test process is a child subreaper: every orphan of the run
// is adopted by it, collected by it, and recorded with its status and time.
//
// All times are seconds since the moment the shell started the program.
#pragma once

#include <sys/types.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// Where the program's standard output goes.
enum class Out {
    terminal, // the run's pseudo-terminal (line-buffered stdio, "\r\n")
    pipe,     // a pipe read by the harness (fully buffered stdio)
    file,     // a regular file, read back while it grows
};

// Where the program's standard input comes from.
enum class In {
    terminal, // the run's pseudo-terminal; see Options::typed
    null,     // /dev/null: end of input at once
    bytes,    // a regular file holding Options::input
};

// One call of the program made to fail by the preload library.
struct Fault {
    std::string process = "0"; // fork path: "0" starting process, "0.2" its 2nd fork's child,
                               // "0.2.1" that child's first fork's child; "*" any process
    std::string call;          // fork pipe close dup read write exec pthread_create
    int occurrence = 1;        // the n-th such call in that process, from 1
    int error = 0;             // errno to fail with (EAGAIN, EBADF, ...)
};

// What the test-only preload library does inside the program's own
// processes. It never reaches a program started by exec (sh, ps, killer).
struct Preload {
    std::vector<Fault> faults;
    double sleep_scale = 1.0; // sleep(n) lasts n * scale seconds
    bool record = false;      // log every intercepted call into Run::calls
    int fork_limit = 0;       // > 0: forks past this many, across the tree, fail with EAGAIN
    long time_offset = 0;     // added to every time() result (other seeds)
    bool active() const {
        return !faults.empty() || sleep_scale != 1.0 || record || fork_limit > 0 ||
               time_offset != 0;
    }
};

struct Options {
    std::string program;           // a name in the suite's program folder, or a path with '/'
    std::vector<std::string> args; // argv[1] onwards; argv[0] is the program as given
    Out out = Out::terminal;
    bool err_on_terminal = false; // stderr on the terminal too (merged with stdout there);
                                  // by default it has a pipe of its own
    In in = In::terminal;
    std::string input;                                    // In::bytes
    std::vector<std::pair<double, std::string>> typed;    // written to the terminal at these times
    std::string cwd;                                      // working directory; empty: the test's
    std::vector<std::pair<std::string, std::string>> env; // added to the environment
    bool ignore_sigpipe = false;                          // start the program with SIGPIPE ignored
    double deadline = 30;                                 // the whole run must have ended by then
    Preload preload;
};

// A piece of output as it arrived.
struct Chunk {
    double t;
    std::string bytes;
};

// One line of output: text without its "\n" or "\r\n", time of its arrival.
struct Line {
    double t;
    std::string text;
};

// A process the harness collected (an orphan it adopted).
struct Collected {
    pid_t pid;
    double t;
    int status; // wait status
};

// One call seen by the preload library.
struct Call {
    double t;
    pid_t pid;
    pid_t tid;
    std::string process; // fork path, as in Fault::process
    // fork pipe close dup dup2 read write exec exec-return pthread_create sleep
    // wait waitpid system pthread_mutex_lock pthread_mutex_trylock pthread_mutex_unlock
    std::string name;
    long result;
    int error; // errno after the call (0 when it succeeded)
    // Call-specific: "fd=3"; exec "path=./killer argv=./killer 123"; fork
    // "child=0.2" in the parent, "parent=0" in the child; wait "status=0x..."
    // (what it collected, even for wait(NULL)); system "end=NS cmd=...";
    // mutex calls "mutex=0x..."; sleep "seconds=N".
    std::string args;
    bool injected; // the failure was the harness's own
};

// A process of the run as /proc showed it at one moment.
struct Seen {
    double t;
    pid_t pid, ppid, pgid, sid;
    char state;    // R S D Z T ...
    int exit_code; // the wait status of a zombie (field 52), else 0
    std::string comm;
};

// One row of a process listing: "ps -e -o pid,ppid,pgid,sess,comm" gives all
// five columns, "ps -o pid,ppid,comm" leaves pgid and sess at -1.
struct Row {
    long pid = 0, ppid = 0, pgid = -1, sess = -1;
    std::string comm;
    double t = 0; // arrival time of the line
    bool operator==(const Row &) const = default;
};

// Parses one listing line; nothing for headers, banners and other text.
std::optional<Row> parse_row(const std::string &line);
// The header line that a listing without grep starts with ("  PID  PPID ...").
bool is_listing_header(const std::string &line);

// Inside a GoogleTest fixture, write harness::Run: testing::Test has a
// private member function of that name that hides a using-declaration.
struct Run {
    Options options;
    pid_t adopter = 0;  // the test process: parent of every orphan
    pid_t shell = 0;    // the stand-in shell: the program's parent, and the session id
    pid_t starter = 0;  // the program's starting process; its pid is its group id
    int status = -1;    // wait status of the starting process
    double t_exit = -1; // when the starting process ended: the shell's prompt
    double t_done = -1; // when the last process of the run had ended
    double t0_mono = 0; // the program's start on CLOCK_MONOTONIC, in seconds
    bool timed_out = false;
    std::vector<std::string> leftovers; // processes still there at the deadline (then killed)
    std::vector<std::string> problems;  // harness trouble, e.g. "exec failed"

    std::string out, err; // everything written, as written ("\r\n" on a pty)
    std::vector<Chunk> out_chunks, err_chunks;
    std::vector<Line> out_lines, err_lines;

    std::vector<Collected> collected;
    std::vector<Call> calls; // when Preload::record
    std::vector<Seen> seen;  // snapshots of the session's processes, about every 50 ms

    // Exit code of the starting process, or -1 when it did not exit normally.
    int exit_code() const;
    // Signal that ended the starting process, or 0.
    int term_signal() const;
    // No hang, nothing left behind, no harness trouble.
    bool clean() const { return !timed_out && leftovers.empty() && problems.empty(); }

    // Every listing row on standard output that belongs to this run: five
    // column rows of the run's session, and every short row (a short
    // listing only ever shows the terminal's own processes).
    std::vector<Row> rows() const;
    // The program's own processes: the starter and every child that a fork
    // of the program returned (needs Preload::record). A listing can catch
    // the child that system() has just made before it becomes sh, with the
    // program's command name: it is not among these.
    std::set<pid_t> forked() const;
    // rows() of the program's own processes only (needs Preload::record).
    std::vector<Row> own_rows() const;
    // The run's rows whose lines arrived in [from, to].
    std::vector<Row> rows_between(double from, double to) const;
    // Lines of standard output (or error) that arrived in [from, to].
    std::vector<Line> lines_between(double from, double to, bool err = false) const;
    // Standard output lines that are neither listing rows nor listing
    // headers: banners, reports, ...
    std::vector<Line> text_lines() const;
    // The arrival time of the first stdout line equal to text, or -1.
    double line_time(const std::string &text) const;

    // The calls of one name, in order.
    std::vector<Call> calls_named(const std::string &name) const;
    // Seconds that one process of the program (a fork path, as in
    // Fault::process) spent in its shell commands (system() calls: the
    // listings and banners), from the record. Their length is the
    // machine's: a listing on two busy cores can take most of a second.
    // Only the commands that began before `before` count.
    double command_seconds(const std::string &process,
                           double before = std::numeric_limits<double>::infinity()) const;
    // When a blocking call of the record (system, wait) returned, in the
    // run's seconds, from its "end=" argument; -1 for a call without one.
    double end_of(const Call &c) const;
    // What the harness knows about pid: its collection, if it collected it.
    std::optional<Collected> collected_of(pid_t pid) const;
    // Snapshots of one process, in time order.
    std::vector<Seen> seen_of(pid_t pid) const;

    // Everything above, readable: for failure messages.
    std::string transcript() const;
};

// Starts the program, waits until every process of the run has ended (or
// the deadline has passed, when it kills what is left) and returns the
// record. Never throws for the program's failures; see Run::problems.
Run start(const Options &options);

// Shorthand: a program with arguments on the terminal, defaults otherwise.
Run start(const std::string &program, std::vector<std::string> args = {});

// Path of a program in the suite's program folder.
std::string program_path(const std::string &name);
// Folder of the test support binaries (stand-in killers and the like).
std::string support_dir();

// A fresh, empty directory for one run, removed when the test process ends.
std::string fresh_dir();
// For a forked worker, which ends without the exit handlers of the test
// process: forget the directories the parent made (they stay its own), and
// at the worker's end remove those it made itself.
void disown_fresh_dirs();
void remove_fresh_dirs();

// Processes that are still children of the test process (none should be).
std::vector<pid_t> living_children();

// Is the ELF file at path a 32-bit program?
bool is_elf32(const std::string &path);

} // namespace harness
