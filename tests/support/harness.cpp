#include "harness.h"
#include "pass.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace harness {
namespace {

double mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> &dirs_to_remove() {
    // Never destroyed: the exit handler that removes them runs after
    // static destructors might already have run.
    static auto *dirs = new std::vector<std::string>;
    return *dirs;
}

void remove_dirs() {
    for (const auto &d : dirs_to_remove())
        nftw(
            d.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    dirs_to_remove().clear();
}

// A closed 0, 1 or 2 in the test process would be taken by the first pipe
// or pty we open, and then clobbered by the job's own stdio set-up.
void ensure_std_fds() {
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
}

void write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

struct Stat {
    pid_t pid, ppid, pgid, sid;
    char state;
    int exit_code;
    std::string comm;
};

// Fields of /proc/PID/stat: the command name is in parentheses and may
// itself hold blanks or parentheses, so the fields are counted from the
// last ')'.
bool read_stat(pid_t pid, Stat &s) {
    char file[64];
    std::snprintf(file, sizeof file, "/proc/%d/stat", pid);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char *open_paren = std::strchr(buf, '(');
    char *close_paren = std::strrchr(buf, ')');
    if (!open_paren || !close_paren)
        return false;
    s.pid = pid;
    s.comm.assign(open_paren + 1, close_paren);
    std::istringstream rest(close_paren + 2);
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
        f.push_back(w);
    // f[0] is field 3 (state); field k is f[k - 3].
    if (f.size() < 4)
        return false;
    s.state = f[0][0];
    s.ppid = std::atoi(f[1].c_str());
    s.pgid = std::atoi(f[2].c_str());
    s.sid = std::atoi(f[3].c_str());
    s.exit_code = f.size() >= 50 ? std::atoi(f[49].c_str()) : 0;
    return true;
}

std::vector<Stat> session_members(pid_t sid) {
    std::vector<Stat> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        pid_t pid = std::atoi(e->d_name);
        Stat s;
        if (pid != sid && read_stat(pid, s) && s.sid == sid)
            out.push_back(s);
    }
    closedir(d);
    return out;
}

void split_lines(const std::vector<Chunk> &chunks, std::vector<Line> &lines) {
    std::string pending;
    double last = 0;
    for (const auto &c : chunks) {
        last = c.t;
        for (char ch : c.bytes) {
            if (ch == '\n') {
                if (!pending.empty() && pending.back() == '\r')
                    pending.pop_back();
                lines.push_back({c.t, pending});
                pending.clear();
            } else {
                pending += ch;
            }
        }
    }
    if (!pending.empty())
        lines.push_back({last, pending});
}

std::string describe(const Stat &s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "pid %d ppid %d pgid %d sid %d state %c comm %s", s.pid, s.ppid,
                  s.pgid, s.sid, s.state, s.comm.c_str());
    return buf;
}

std::string status_text(int st) {
    char buf[64];
    if (WIFEXITED(st))
        std::snprintf(buf, sizeof buf, "exit %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        std::snprintf(buf, sizeof buf, "signal %d%s", WTERMSIG(st), WCOREDUMP(st) ? " (core)" : "");
    else
        std::snprintf(buf, sizeof buf, "status 0x%x", st);
    return buf;
}

// The stand-in shell: leads a session on the pty, runs the job in the
// foreground, reports on the report pipe, and lives until the control
// pipe closes. Runs in a forked copy of the test process and never returns.
[[noreturn]] void shell_main(const Options &o, const std::string &path, const std::string &slave,
                             int report, int control, int outw, int errw,
                             const std::string &out_file, const std::string &in_file,
                             const std::vector<std::string> &env) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    int tty = open(slave.c_str(), O_RDWR);
    if (tty < 0)
        _exit(120);
    ioctl(tty, TIOCSCTTY, 0);
    // As an interactive shell does: job control signals must not stop us.
    for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT})
        signal(sig, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);

    int execpipe[2];
    if (pipe2(execpipe, O_CLOEXEC) != 0)
        _exit(121);

    std::vector<std::string> argv_s{o.program};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    double t0 = mono();
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(tty, getpid());
        for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT, SIGCHLD, SIGPIPE})
            signal(sig, SIG_DFL);
        if (o.ignore_sigpipe)
            signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);

        int in = tty;
        if (o.in == In::null)
            in = open("/dev/null", O_RDONLY);
        else if (o.in == In::bytes)
            in = open(in_file.c_str(), O_RDONLY);
        int out = tty;
        if (o.out == Out::pipe)
            out = outw;
        else if (o.out == Out::file)
            out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = o.err_on_terminal ? tty : errw;
        // Move everything out of the way of 0..2 first, so no dup2 below
        // overwrites a descriptor that a later one still needs.
        in = fcntl(in, F_DUPFD, 10);
        out = fcntl(out, F_DUPFD, 10);
        err = fcntl(err, F_DUPFD, 10);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        int keep = execpipe[1];
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep)
                ::close(fd);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
            int e = errno;
            (void)!::write(keep, &e, sizeof e);
            _exit(126);
        }
        for (const auto &kv : env) {
            auto eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        execv(path.c_str(), argv.data());
        int e = errno;
        (void)!::write(keep, &e, sizeof e);
        _exit(127);
    }
    ::close(execpipe[1]);
    if (job < 0) {
        dprintf(report, "F %d\n", errno);
        _exit(122);
    }
    setpgid(job, job);
    tcsetpgrp(tty, job);
    for (int fd : {outw, errw})
        if (fd >= 0)
            ::close(fd);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    dprintf(report, "S %d %.9f\n", job, t0);
    int e = 0;
    ssize_t n;
    while ((n = ::read(execpipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof e))
        dprintf(report, "E %d\n", e);
    int st = 0;
    while (waitpid(job, &st, 0) < 0 && errno == EINTR) {
    }
    double t1 = mono();
    // The prompt: the terminal belongs to the shell again.
    tcsetpgrp(tty, getpgrp());
    dprintf(report, "X %d %.9f\n", st, t1);
    ::close(report);
    // Stay, as a shell does, until the harness has seen the whole run end.
    char c;
    for (;;) {
        ssize_t r = ::read(control, &c, 1);
        if (r > 0 || (r < 0 && errno == EINTR))
            continue;
        break;
    }
    _exit(0);
}

void parse_calls(const std::string &file, double t0, std::vector<Call> &calls) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (int i = 0; i < 8; ++i) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos)
                break;
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (f.size() != 8)
            continue;
        Call c;
        c.t = std::strtoll(f[0].c_str(), nullptr, 10) / 1e9 - t0;
        c.pid = std::atoi(f[1].c_str());
        c.tid = std::atoi(f[2].c_str());
        c.process = f[3];
        c.name = f[4];
        c.result = std::strtol(f[5].c_str(), nullptr, 10);
        c.error = std::atoi(f[6].c_str());
        c.injected = f[7] == "1";
        c.args = line.substr(pos);
        calls.push_back(c);
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call &a, const Call &b) { return a.t < b.t; });
}

} // namespace

std::string program_path(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    return std::string(HARNESS_BIN_DIR) + "/" + name;
}

void disown_fresh_dirs() {
    dirs_to_remove().clear();
}

void remove_fresh_dirs() {
    remove_dirs();
}

std::string support_dir() {
    return HARNESS_SUPPORT_DIR;
}

std::string fresh_dir() {
    static bool registered = false;
    if (!registered) {
        std::atexit(remove_dirs);
        registered = true;
    }
    char tmpl[] = "/tmp/harness-run-XXXXXX";
    if (!mkdtemp(tmpl))
        return "/tmp";
    dirs_to_remove().push_back(tmpl);
    return tmpl;
}

bool is_elf32(const std::string &path) {
    unsigned char ident[EI_NIDENT] = {};
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char *>(ident), sizeof ident);
    return f && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS32;
}

std::vector<pid_t> living_children() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        Stat s;
        pid_t pid = std::atoi(e->d_name);
        // Threads of the test process are not children.
        if (read_stat(pid, s) && s.ppid == self)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::optional<Row> parse_row(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w)
        f.push_back(w);
    auto number = [](const std::string &s, long &v) {
        if (s.empty())
            return false;
        char *end = nullptr;
        errno = 0;
        long long x = std::strtoll(s.c_str(), &end, 10);
        if (*end || errno)
            return false;
        v = static_cast<long>(x);
        return true;
    };
    Row r;
    long a, b, c, d;
    if (f.size() >= 5 && number(f[0], a) && number(f[1], b) && number(f[2], c) && number(f[3], d)) {
        r.pid = a;
        r.ppid = b;
        r.pgid = c;
        r.sess = d;
        r.comm = f[4];
        for (size_t i = 5; i < f.size(); ++i)
            r.comm += " " + f[i];
        return r;
    }
    if (f.size() >= 3 && number(f[0], a) && number(f[1], b)) {
        r.pid = a;
        r.ppid = b;
        r.comm = f[2];
        for (size_t i = 3; i < f.size(); ++i)
            r.comm += " " + f[i];
        return r;
    }
    return std::nullopt;
}

Run start(const std::string &program, std::vector<std::string> args) {
    Options o;
    o.program = program;
    o.args = std::move(args);
    return start(o);
}

namespace {

// The files of one run, in a fresh folder of its own.
struct Files {
    std::string out;    // standard output, for Out::file
    std::string in;     // standard input, for In::bytes
    std::string record; // the preload library's record of calls
};

Files run_files(const Options &o) {
    const std::string dir = fresh_dir();
    Files f{dir + "/stdout", dir + "/stdin", dir + "/calls"};
    if (o.in == In::bytes)
        std::ofstream(f.in, std::ios::binary) << o.input;
    return f;
}

// The fault list as the preload library reads it: "process:call:n:errno",
// separated by ';'.
std::string fault_list(const std::vector<Fault> &faults) {
    std::string list;
    for (const auto &f : faults)
        list += (list.empty() ? "" : ";") + f.process + ":" + f.call + ":" +
                std::to_string(f.occurrence) + ":" + std::to_string(f.error);
    return list;
}

// The sleep scaling as the preload library reads it: sleep(n) lasts n times
// this many seconds. Nine digits: 0.02 must not come out as 0.0199999.
std::string scaling(double scale) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", scale);
    return buf;
}

// The preload library's settings: which library (the program's word size),
// the faults, the sleep scaling, the record, the fork limit, the seed.
void preload_env(const Preload &p, const std::string &path, const Options &o, const Files &files,
                 std::vector<std::string> &env) {
    std::string lib =
        support_dir() + (is_elf32(path) ? "/libharness-preload32.so" : "/libharness-preload64.so");
    // A library the test itself preloads comes after ours.
    std::string preload = lib;
    for (const auto &[k, v] : o.env)
        if (k == "LD_PRELOAD")
            preload = lib + ":" + v;
    env.push_back("LD_PRELOAD=" + preload);
    if (std::string faults = fault_list(p.faults); !faults.empty())
        env.push_back("HARNESS_FAULTS=" + faults);
    if (p.sleep_scale != 1.0)
        env.push_back("HARNESS_SLEEP_SCALE=" + scaling(p.sleep_scale));
    if (p.record)
        env.push_back("HARNESS_RECORD=" + files.record);
    if (p.fork_limit > 0)
        env.push_back("HARNESS_FORK_LIMIT=" + std::to_string(p.fork_limit));
    if (p.time_offset != 0)
        env.push_back("HARNESS_TIME_OFFSET=" + std::to_string(p.time_offset));
}

// What the job's environment gets on top of ours.
std::vector<std::string> program_env(const Options &o, const std::string &path,
                                     const Files &files) {
    std::vector<std::string> env;
    for (const auto &[k, v] : o.env)
        env.push_back(k + "=" + v);
    if (o.preload.active())
        preload_env(o.preload, path, o, files, env);
    return env;
}

// The run's pseudo-terminal: our master side, and the slave's name for the
// shell to open as its controlling terminal. 80 columns, as ps expects of
// a terminal.
bool open_terminal(int &master, std::string &slave, Run &run) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        run.problems.push_back("no pseudo-terminal: " + std::string(std::strerror(errno)));
        return false;
    }
    slave = ptsname(master);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &ws);
    return true;
}

// Our ends of the pipes between us and the shell, and the shell's.
struct Pipes {
    int report[2] = {-1, -1};  // the shell's reports: started, exec failed, exited
    int control[2] = {-1, -1}; // held open by us while the run lasts
    int out[2] = {-1, -1};     // Out::pipe
    int err[2] = {-1, -1};     // standard error, unless on the terminal
};

bool open_pipes(const Options &o, Pipes &p, Run &run) {
    if (pipe2(p.report, O_CLOEXEC) != 0 || pipe2(p.control, O_CLOEXEC) != 0) {
        run.problems.push_back("no pipes");
        return false;
    }
    if (o.out == Out::pipe && pipe2(p.out, O_CLOEXEC) != 0)
        run.problems.push_back("no output pipe");
    if (!o.err_on_terminal && pipe2(p.err, O_CLOEXEC) != 0)
        run.problems.push_back("no error pipe");
    return true;
}

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The session and its adopter: we become the subreaper of everything the
// run leaves orphaned, then fork the stand-in shell, which leads a new
// session on the terminal and starts the program. Returns the shell's pid,
// or 0 when it could not be forked.
pid_t start_session(const Options &o, const std::string &path, const std::string &slave, int master,
                    Pipes &p, const Files &files, const std::vector<std::string> &env, Run &run) {
    // Orphans of the run come to us, not to process 1: we can name their
    // adopter exactly and collect them ourselves.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    run.adopter = getpid();
    pid_t shell = fork();
    if (shell == 0) {
        ::close(p.report[0]);
        ::close(p.control[1]);
        ::close(master);
        close_fd(p.out[0]);
        close_fd(p.err[0]);
        // Our pipes are close-on-exec for the harness's sake; the shell
        // hands the job its ends through dup2, which clears the flag.
        shell_main(o, path, slave, p.report[1], p.control[0], p.out[1], p.err[1], files.out,
                   files.in, env);
    }
    close_fd(p.report[1]);
    close_fd(p.control[0]);
    close_fd(p.out[1]);
    close_fd(p.err[1]);
    if (shell < 0) {
        run.problems.push_back("cannot fork the shell");
        return 0;
    }
    run.shell = shell;
    return shell;
}

// Every process below `root`, found through each task's list of children:
// a walk over the run's own processes, not over the whole machine.
void descendants(pid_t root, std::vector<pid_t> &out) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/task", root);
    DIR *d = opendir(dir);
    if (!d)
        return;
    std::vector<pid_t> children;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string(dir) + "/" + e->d_name + "/children");
        pid_t c;
        while (in >> c)
            children.push_back(c);
    }
    closedir(d);
    for (pid_t c : children) {
        out.push_back(c);
        descendants(c, out);
    }
}

// The run's processes right now: the members of the shell's session. Each
// of them is the shell's descendant or an orphan we adopted (or below one).
std::vector<Stat> session_now(pid_t adopter, pid_t sid) {
    std::vector<pid_t> pids;
    descendants(adopter, pids);
    std::vector<Stat> out;
    for (pid_t pid : pids) {
        Stat s;
        if (pid != sid && read_stat(pid, s) && s.sid == sid)
            out.push_back(s);
    }
    return out;
}

// The collection: watches the run from the shell's start report to the end
// of its last process, gathering output, reports, orphans and snapshots,
// types what the test wants typed, and kills what is left at the deadline.
class Collection {
  public:
    Collection(const Options &o, const std::string &path, const Files &files, int master,
               const Pipes &p, pid_t shell, Run &run)
        : o_(o), path_(path), files_(files), run_(run), master_(master), out_fd_(p.out[0]),
          err_fd_(p.err[0]), rep_fd_(p.report[0]), shell_(shell) {
        for (int fd : {master_, rep_fd_, out_fd_, err_fd_})
            if (fd >= 0)
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // Until every process of the run has ended, or the deadline's kill is over.
    void watch() {
        for (;;) {
            wait_for_input(10);
            read_output();
            read_reports();
            // The file exists once the job has started; read it as it grows.
            if (o_.out == Out::file && started_ && file_fd_ < 0)
                file_fd_ = open(files_.out.c_str(), O_RDONLY | O_CLOEXEC);
            reap();
            if (!started_ && (rep_fd_ < 0 || shell_gone_)) {
                run_.problems.push_back("the stand-in shell never started the program");
                return;
            }
            if (!started_)
                continue;
            double t = now();
            type_input(t);
            if (t - last_scan_ >= 0.05 || killing_)
                scan_session(t);
            // Only a scan made after the starter's end can tell that the run is over.
            if (exited_ && !members_left_ && last_scan_ > exited_seen_) {
                run_.t_done = t;
                return;
            }
            if (!killing_ && t > o_.deadline) {
                run_.timed_out = true;
                killing_ = true;
                kill_started_ = t;
            }
            if (killing_ && t - kill_started_ > 5) {
                run_.problems.push_back("processes of the run would not die");
                return;
            }
        }
    }

    // Whatever is still on its way through the pty or the pipes; then the
    // shell is let go and collected.
    void finish(int control) {
        double drain_until = mono() + 0.03;
        while (mono() < drain_until) {
            poll(nullptr, 0, 5);
            read_output();
        }
        ::close(control);
        double give_up = mono() + 3;
        while (!shell_gone_ && mono() < give_up) {
            reap();
            if (!shell_gone_)
                poll(nullptr, 0, 5);
        }
        if (!shell_gone_) {
            kill(shell_, SIGKILL);
            int st;
            waitpid(shell_, &st, 0);
            run_.problems.push_back("the stand-in shell did not end");
        }
        reap();
        for (int *fd : {&master_, &out_fd_, &err_fd_, &rep_fd_, &file_fd_})
            close_fd(*fd);
    }

    // The shell's clock at the program's start: the zero of every time.
    double t0() const { return t0_abs_; }

  private:
    const Options &o_;
    const std::string &path_;
    const Files &files_;
    Run &run_;
    int master_, out_fd_, err_fd_, rep_fd_, file_fd_ = -1;
    pid_t shell_;
    double t0_abs_ = mono(); // replaced by the shell's own start time
    bool started_ = false, exited_ = false, shell_gone_ = false;
    double exited_seen_ = -1; // our clock when the exit report came in
    std::string report_buf_;
    size_t typed_next_ = 0;
    double last_scan_ = -1;
    bool members_left_ = true;
    bool killing_ = false;
    double kill_started_ = 0;
    std::set<pid_t> leftover_pids_;

    double now() const { return mono() - t0_abs_; }

    void wait_for_input(int ms) {
        std::vector<pollfd> fds;
        for (int fd : {master_, out_fd_, err_fd_, rep_fd_})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), ms);
    }

    // Reads what fd has; true at its end (0, or EIO: a pty without slaves).
    bool take(int fd, std::vector<Chunk> &chunks, std::string &all) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                chunks.push_back({now(), std::string(buf, static_cast<size_t>(n))});
                all.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n == 0 || (n < 0 && errno == EIO);
        }
    }

    // Everything the program has written so far, wherever it went. The
    // terminal carries standard error alone when standard output goes
    // elsewhere and standard error was asked onto the terminal.
    void read_output() {
        if (o_.out != Out::terminal && o_.err_on_terminal)
            take(master_, run_.err_chunks, run_.err);
        else
            take(master_, run_.out_chunks, run_.out);
        if (out_fd_ >= 0 && take(out_fd_, run_.out_chunks, run_.out))
            close_fd(out_fd_);
        if (err_fd_ >= 0 && take(err_fd_, run_.err_chunks, run_.err))
            close_fd(err_fd_);
        if (file_fd_ >= 0)
            take(file_fd_, run_.out_chunks, run_.out);
    }

    // The program's start: the shell's reports, "S pid t0" when the job
    // started, "E errno" when its exec failed, "F" when it could not fork,
    // "X status t" when the job ended.
    void read_reports() {
        if (rep_fd_ < 0)
            return;
        char buf[512];
        ssize_t n;
        while ((n = ::read(rep_fd_, buf, sizeof buf)) > 0)
            report_buf_.append(buf, static_cast<size_t>(n));
        if (n == 0)
            close_fd(rep_fd_);
        size_t nl;
        while ((nl = report_buf_.find('\n')) != std::string::npos) {
            std::istringstream line(report_buf_.substr(0, nl));
            report_buf_.erase(0, nl + 1);
            char kind;
            line >> kind;
            if (kind == 'S') {
                double t;
                line >> run_.starter >> t;
                t0_abs_ = t;
                started_ = true;
            } else if (kind == 'E') {
                int e;
                line >> e;
                run_.problems.push_back("cannot start " + path_ + ": " + std::strerror(e));
            } else if (kind == 'F') {
                run_.problems.push_back("the shell could not fork");
                exited_ = true;
            } else if (kind == 'X') {
                double t;
                line >> run_.status >> t;
                run_.t_exit = t - t0_abs_;
                exited_ = true;
                exited_seen_ = mono() - t0_abs_;
            }
        }
    }

    // Orphans we adopted, with their status and time; the shell apart.
    void reap() {
        for (;;) {
            int st;
            pid_t p = waitpid(-1, &st, WNOHANG | __WALL);
            if (p <= 0)
                return;
            if (p == shell_) {
                shell_gone_ = true;
                if (!exited_)
                    run_.problems.push_back("the stand-in shell died: " + status_text(st));
                continue;
            }
            run_.collected.push_back({p, now(), st});
        }
    }

    void type_input(double t) {
        while (typed_next_ < o_.typed.size() && o_.typed[typed_next_].first <= t) {
            write_all(master_, o_.typed[typed_next_].second);
            ++typed_next_;
        }
    }

    // A snapshot of the session; past the deadline, a kill of all in it.
    void scan_session(double t) {
        last_scan_ = t;
        auto members = session_now(run_.adopter, shell_);
        // The walk goes from parent to child: a process being handed to
        // its adopter at this very moment can be in neither list. Before
        // the run is called over, the whole process table confirms it.
        if (members.empty() && exited_)
            members = session_members(shell_);
        for (const auto &s : members)
            run_.seen.push_back({t, s.pid, s.ppid, s.pgid, s.sid, s.state, s.exit_code, s.comm});
        members_left_ = !members.empty();
        if (!killing_)
            return;
        for (const auto &s : members) {
            if (leftover_pids_.insert(s.pid).second)
                run_.leftovers.push_back(describe(s));
            kill(s.pid, SIGKILL);
        }
        if (!exited_ && run_.starter > 0)
            kill(run_.starter, SIGKILL);
    }
};

} // namespace

Run start(const Options &o) {
    ensure_std_fds();
    Run run;
    run.options = o;
    const std::string path = program_path(o.program);
    const Files files = run_files(o);
    const std::vector<std::string> env = program_env(o, path, files);

    int master = -1;
    std::string slave;
    Pipes pipes;
    if (!open_terminal(master, slave, run) || !open_pipes(o, pipes, run))
        return run;
    pid_t shell = start_session(o, path, slave, master, pipes, files, env, run);
    if (shell == 0)
        return run;

    Collection collection(o, path, files, master, pipes, shell, run);
    collection.watch();
    collection.finish(pipes.control[1]);

    split_lines(run.out_chunks, run.out_lines);
    split_lines(run.err_chunks, run.err_lines);
    run.t0_mono = collection.t0();
    if (o.preload.record)
        parse_calls(files.record, collection.t0(), run.calls);
    // For a developer at work on a test: every run's transcript, pass or fail.
    if (std::getenv("HARNESS_SHOW"))
        std::fprintf(stderr, "%s", run.transcript().c_str());
    return run;
}

int Run::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run::term_signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::vector<Row> Run::rows() const {
    std::vector<Row> out;
    for (const auto &l : out_lines) {
        auto r = parse_row(l.text);
        if (!r)
            continue;
        r->t = l.t;
        if (r->sess == -1 && r->pgid == -1)
            out.push_back(*r); // a short listing: the terminal's processes only
        else if (r->sess == shell)
            out.push_back(*r);
    }
    return out;
}

std::vector<Row> Run::rows_between(double from, double to) const {
    std::vector<Row> out;
    for (const auto &r : rows())
        if (r.t >= from && r.t <= to)
            out.push_back(r);
    return out;
}

std::vector<Line> Run::lines_between(double from, double to, bool err) const {
    std::vector<Line> out;
    for (const auto &l : err ? err_lines : out_lines)
        if (l.t >= from && l.t <= to)
            out.push_back(l);
    return out;
}

bool is_listing_header(const std::string &line) {
    std::istringstream in(line);
    std::string first, second;
    in >> first >> second;
    return first == "PID" && second == "PPID";
}

std::vector<Line> Run::text_lines() const {
    std::vector<Line> out;
    for (const auto &l : out_lines)
        if (!parse_row(l.text) && !is_listing_header(l.text))
            out.push_back(l);
    return out;
}

double Run::line_time(const std::string &text) const {
    for (const auto &l : out_lines)
        if (l.text == text)
            return l.t;
    return -1;
}

std::set<pid_t> Run::forked() const {
    std::set<pid_t> out;
    if (starter > 0)
        out.insert(starter);
    for (const auto &c : calls)
        if (c.name == "fork" && c.result > 0)
            out.insert(static_cast<pid_t>(c.result));
    return out;
}

std::vector<Row> Run::own_rows() const {
    auto own = forked();
    std::vector<Row> out;
    for (const auto &r : rows())
        if (own.count(static_cast<pid_t>(r.pid)))
            out.push_back(r);
    return out;
}

std::vector<Call> Run::calls_named(const std::string &name) const {
    std::vector<Call> out;
    for (const auto &c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

double Run::end_of(const Call &c) const {
    auto at = c.args.find("end=");
    if (at == std::string::npos)
        return -1;
    return std::strtod(c.args.c_str() + at + 4, nullptr) / 1e9 - t0_mono;
}

double Run::command_seconds(const std::string &process, double before) const {
    double total = 0;
    for (const auto &c : calls) {
        if (c.name != "system" || c.process != process || c.t >= before)
            continue;
        double end = end_of(c);
        if (end > c.t)
            total += end - c.t;
    }
    return total;
}

std::optional<Collected> Run::collected_of(pid_t pid) const {
    for (const auto &c : collected)
        if (c.pid == pid)
            return c;
    return std::nullopt;
}

std::vector<Seen> Run::seen_of(pid_t pid) const {
    std::vector<Seen> out;
    for (const auto &s : seen)
        if (s.pid == pid)
            out.push_back(s);
    return out;
}

std::string Run::transcript() const {
    std::ostringstream o;
    char buf[256];
    o << "---- run of " << options.program;
    for (const auto &a : options.args)
        o << " '" << a << "'";
    o << "\n";
    std::snprintf(buf, sizeof buf,
                  "adopter %d, shell (session) %d, starter (group) %d, starter ended %s at %.3f s, "
                  "last process at %.3f s%s\n",
                  adopter, shell, starter, status_text(status).c_str(), t_exit, t_done,
                  timed_out ? ", TIMED OUT" : "");
    o << buf;
    for (const auto &p : problems)
        o << "problem: " << p << "\n";
    for (const auto &l : leftovers)
        o << "left behind (killed): " << l << "\n";
    auto lines = [&](const char *what, const std::vector<Line> &ls) {
        o << "-- " << what << " (" << ls.size() << " lines)\n";
        for (const auto &l : ls) {
            std::snprintf(buf, sizeof buf, "%8.3f | ", l.t);
            o << buf << l.text << "\n";
        }
    };
    lines("stdout", out_lines);
    lines("stderr", err_lines);
    o << "-- collected by the adopter\n";
    for (const auto &c : collected) {
        std::snprintf(buf, sizeof buf, "%8.3f | pid %d %s\n", c.t, c.pid,
                      status_text(c.status).c_str());
        o << buf;
    }
    if (!calls.empty()) {
        o << "-- calls (" << calls.size() << ")\n";
        size_t shown = 0;
        for (const auto &c : calls) {
            if (++shown > 400) {
                o << "   ... " << calls.size() - 400 << " more\n";
                break;
            }
            std::snprintf(buf, sizeof buf, "%8.3f | %d/%d %s %s -> %ld", c.t, c.pid, c.tid,
                          c.process.c_str(), c.name.c_str(), c.result);
            o << buf;
            if (c.error)
                o << " errno " << c.error;
            if (c.injected)
                o << " (injected)";
            o << " " << c.args << "\n";
        }
    }
    // Each process of the session once, with the states it went through.
    std::map<pid_t, std::string> states;
    std::map<pid_t, Seen> first;
    for (const auto &s : seen) {
        first.emplace(s.pid, s);
        auto &st = states[s.pid];
        if (st.empty() || st.back() != s.state)
            st += s.state;
    }
    o << "-- processes seen in the session\n";
    for (const auto &[pid, s] : first) {
        std::snprintf(buf, sizeof buf, "%8.3f | pid %d ppid %d pgid %d %s states %s\n", s.t, pid,
                      s.ppid, s.pgid, s.comm.c_str(), states[pid].c_str());
        o << buf;
    }
    return o.str();
}

} // namespace harness
