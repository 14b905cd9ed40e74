#include "harness.h"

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

Run start(const Options &o) {
    ensure_std_fds();
    // Orphans of the run come to us, not to process 1: we can name their
    // adopter exactly and collect them ourselves.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    Run run;
    run.options = o;
    run.adopter = getpid();
    const std::string path = program_path(o.program);
    const std::string dir = fresh_dir();
    const std::string out_file = dir + "/stdout";
    const std::string in_file = dir + "/stdin";
    const std::string record_file = dir + "/calls";
    if (o.in == In::bytes)
        std::ofstream(in_file, std::ios::binary) << o.input;

    std::vector<std::string> env;
    for (const auto &[k, v] : o.env)
        env.push_back(k + "=" + v);
    if (o.preload.active()) {
        std::string lib = support_dir() + (is_elf32(path) ? "/libharness-preload32.so"
                                                          : "/libharness-preload64.so");
        std::string preload = lib;
        for (const auto &[k, v] : o.env)
            if (k == "LD_PRELOAD")
                preload = lib + ":" + v;
        env.push_back("LD_PRELOAD=" + preload);
        std::string faults;
        for (const auto &f : o.preload.faults)
            faults += (faults.empty() ? "" : ";") + f.process + ":" + f.call + ":" +
                      std::to_string(f.occurrence) + ":" + std::to_string(f.error);
        if (!faults.empty())
            env.push_back("HARNESS_FAULTS=" + faults);
        if (o.preload.sleep_scale != 1.0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.9g", o.preload.sleep_scale);
            env.push_back(std::string("HARNESS_SLEEP_SCALE=") + buf);
        }
        if (o.preload.record)
            env.push_back("HARNESS_RECORD=" + record_file);
        if (o.preload.fork_limit > 0)
            env.push_back("HARNESS_FORK_LIMIT=" + std::to_string(o.preload.fork_limit));
        if (o.preload.time_offset != 0)
            env.push_back("HARNESS_TIME_OFFSET=" + std::to_string(o.preload.time_offset));
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        run.problems.push_back("no pseudo-terminal: " + std::string(std::strerror(errno)));
        return run;
    }
    std::string slave = ptsname(master);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &ws);

    int report[2], control[2], outp[2] = {-1, -1}, errp[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
        run.problems.push_back("no pipes");
        return run;
    }
    if (o.out == Out::pipe && pipe2(outp, O_CLOEXEC) != 0)
        run.problems.push_back("no output pipe");
    if (!o.err_on_terminal && pipe2(errp, O_CLOEXEC) != 0)
        run.problems.push_back("no error pipe");

    pid_t shell = fork();
    if (shell == 0) {
        ::close(report[0]);
        ::close(control[1]);
        ::close(master);
        if (outp[0] >= 0)
            ::close(outp[0]);
        if (errp[0] >= 0)
            ::close(errp[0]);
        // Our pipes are close-on-exec for the harness's sake; the shell
        // hands the job its ends through dup2, which clears the flag.
        shell_main(o, path, slave, report[1], control[0], outp[1], errp[1], out_file, in_file, env);
    }
    ::close(report[1]);
    ::close(control[0]);
    if (outp[1] >= 0)
        ::close(outp[1]);
    if (errp[1] >= 0)
        ::close(errp[1]);
    if (shell < 0) {
        run.problems.push_back("cannot fork the shell");
        return run;
    }
    run.shell = shell;

    for (int fd : {master, report[0], outp[0], errp[0]})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    double t0_abs = mono(); // replaced by the shell's own start time
    bool started = false, exited = false, shell_gone = false;
    double exited_seen = -1; // our clock when the exit report came in
    std::string report_buf;
    int file_fd = -1;
    size_t typed_next = 0;
    double last_scan = -1;
    bool members_left = true;
    bool killing = false;
    double kill_started = 0;
    std::set<pid_t> leftover_pids;
    int out_fd = outp[0], err_fd = errp[0], rep_fd = report[0];

    auto now = [&] { return mono() - t0_abs; };
    auto take = [&](int fd, std::vector<Chunk> &chunks, std::string &all) {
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
            // 0: end of input; EAGAIN: nothing now; EIO: pty without slaves.
            return n == 0 || (n < 0 && errno == EIO);
        }
    };
    auto tty_target = [&]() -> std::pair<std::vector<Chunk> *, std::string *> {
        if (o.out != Out::terminal && o.err_on_terminal)
            return {&run.err_chunks, &run.err};
        return {&run.out_chunks, &run.out};
    };
    // Everything the program has written so far, wherever it went.
    auto read_output = [&] {
        auto [tc, ta] = tty_target();
        take(master, *tc, *ta);
        if (out_fd >= 0 && take(out_fd, run.out_chunks, run.out)) {
            ::close(out_fd);
            out_fd = -1;
        }
        if (err_fd >= 0 && take(err_fd, run.err_chunks, run.err)) {
            ::close(err_fd);
            err_fd = -1;
        }
        if (file_fd >= 0)
            take(file_fd, run.out_chunks, run.out);
    };
    auto reap = [&] {
        for (;;) {
            int st;
            pid_t p = waitpid(-1, &st, WNOHANG | __WALL);
            if (p <= 0)
                return;
            if (p == shell) {
                shell_gone = true;
                if (!exited)
                    run.problems.push_back("the stand-in shell died: " + status_text(st));
                continue;
            }
            run.collected.push_back({p, now(), st});
        }
    };
    auto parse_report = [&] {
        size_t nl;
        while ((nl = report_buf.find('\n')) != std::string::npos) {
            std::istringstream line(report_buf.substr(0, nl));
            report_buf.erase(0, nl + 1);
            char kind;
            line >> kind;
            if (kind == 'S') {
                double t;
                line >> run.starter >> t;
                t0_abs = t;
                started = true;
            } else if (kind == 'E') {
                int e;
                line >> e;
                run.problems.push_back("cannot start " + path + ": " + std::strerror(e));
            } else if (kind == 'F') {
                run.problems.push_back("the shell could not fork");
                exited = true;
            } else if (kind == 'X') {
                double t;
                line >> run.status >> t;
                run.t_exit = t - t0_abs;
                exited = true;
                exited_seen = mono() - t0_abs;
            }
        }
    };

    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({master, POLLIN, 0});
        if (out_fd >= 0)
            fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0)
            fds.push_back({err_fd, POLLIN, 0});
        if (rep_fd >= 0)
            fds.push_back({rep_fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 10);

        read_output();
        if (rep_fd >= 0) {
            char buf[512];
            ssize_t n;
            while ((n = ::read(rep_fd, buf, sizeof buf)) > 0)
                report_buf.append(buf, static_cast<size_t>(n));
            if (n == 0) {
                ::close(rep_fd);
                rep_fd = -1;
            }
            parse_report();
        }
        // The file exists once the job has started; read it as it grows.
        if (o.out == Out::file && started && file_fd < 0)
            file_fd = open(out_file.c_str(), O_RDONLY | O_CLOEXEC);
        reap();
        if (!started && (rep_fd < 0 || shell_gone)) {
            run.problems.push_back("the stand-in shell never started the program");
            break;
        }
        if (!started)
            continue;

        double t = now();
        while (typed_next < o.typed.size() && o.typed[typed_next].first <= t) {
            write_all(master, o.typed[typed_next].second);
            ++typed_next;
        }

        if (t - last_scan >= 0.05 || killing) {
            last_scan = t;
            auto members = session_members(shell);
            for (const auto &s : members)
                run.seen.push_back({t, s.pid, s.ppid, s.pgid, s.sid, s.state, s.exit_code, s.comm});
            members_left = !members.empty();
            if (killing) {
                for (const auto &s : members) {
                    if (leftover_pids.insert(s.pid).second)
                        run.leftovers.push_back(describe(s));
                    kill(s.pid, SIGKILL);
                }
                if (!exited && run.starter > 0)
                    kill(run.starter, SIGKILL);
            }
        }
        // Only a scan made after the starter's end can tell that the run is over.
        if (exited && !members_left && last_scan > exited_seen) {
            run.t_done = t;
            break;
        }
        if (!killing && t > o.deadline) {
            run.timed_out = true;
            killing = true;
            kill_started = t;
        }
        if (killing && t - kill_started > 5) {
            run.problems.push_back("processes of the run would not die");
            break;
        }
    }

    // Whatever is still on its way through the pty or the pipes.
    double drain_until = mono() + 0.03;
    while (mono() < drain_until) {
        poll(nullptr, 0, 5);
        read_output();
    }

    ::close(control[1]);
    double give_up = mono() + 3;
    while (!shell_gone && mono() < give_up) {
        reap();
        if (!shell_gone)
            poll(nullptr, 0, 5);
    }
    if (!shell_gone) {
        kill(shell, SIGKILL);
        int st;
        waitpid(shell, &st, 0);
        run.problems.push_back("the stand-in shell did not end");
    }
    reap();
    for (int fd : {master, out_fd, err_fd, rep_fd, file_fd})
        if (fd >= 0)
            ::close(fd);

    split_lines(run.out_chunks, run.out_lines);
    split_lines(run.err_chunks, run.err_lines);
    if (o.preload.record)
        parse_calls(record_file, t0_abs, run.calls);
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
