// The tracer (see tracer.h). One loop waits for the stops of every task of
// the run and turns each into events:
//   - ptrace events: fork, vfork, clone, exec, exit (no filter needed);
//   - seccomp stops at the calls the filter picks (syscalls.h), each read in
//     one PTRACE_GET_SYSCALL_INFO; a call whose result matters is followed
//     to its exit stop with PTRACE_SYSCALL, every other one runs on at once;
//   - the interposing library's records (probe.h): mutexes, sleeps, threads,
//     cancellation, joins, and reads and closes of descriptors above 2;
//   - signal-delivery stops and group stops.
// /proc is read only where no stop tells: the new parent of an orphan, the
// target of a descriptor, a task's use of CPU and memory at its end. The
// collection of a zombie by an adopter outside the run is polled through a
// pidfd opened while the zombie-to-be was still stopped at its exit.
//
// A shell that a traced process starts for a command line of its own
// (system() or popen(), see tracer_commands.cpp) and
// all it starts are folded: they keep running under the filter (a task that
// the filter stops with no tracer attached gets ENOSYS, so they cannot be let
// go), but the tracer keeps nothing of them but their terminal output and
// one `command` event when the shell ends.
//
// Here: the loop and the stops it takes. Tasks coming and going are in
// tracer_tasks.cpp, the stopped calls in tracer_calls.cpp, the library's
// records in tracer_probe.cpp, what a descriptor is and what a task's
// memory holds in tracer_fds.cpp.
#include "tracer_state.h"

namespace trace {

namespace {

// What the signal handler leaves for the loop, and what it needs to know.
volatile sig_atomic_t signals_seen = 0; // a bit per signal
volatile sig_atomic_t handler_root = 0; // the program, while it runs

// SIGINT, SIGTERM, SIGHUP, SIGTSTP. One from the terminal reached the whole
// foreground group, the program too; one sent to us alone goes on to the
// program at once, so that its effect wakes the loop even if the loop was
// just about to wait.
void on_signal_to_us(int sig, siginfo_t *si, void *) {
    int saved = errno;
    if (si->si_code != SI_KERNEL && handler_root > 0)
        kill(handler_root, sig);
    signals_seen = signals_seen | (1 << sig);
    errno = saved;
}

} // namespace

namespace tracing {

void Tracer::resume(Task &t, int sig) {
    long data = sig;
    // ptrace takes its data as a pointer-sized word.
    ptrace(t.in_call ? PTRACE_SYSCALL : PTRACE_CONT, t.tid, nullptr,
           reinterpret_cast<void *>(data)); // NOLINT(performance-no-int-to-ptr)
}

void Tracer::on_signal(Task &t, int sig) {
    if (quiet_signal(sig) || fold_of(t.pid)) {
        resume(t, sig);
        return;
    }
    siginfo_t si{};
    ptrace(PTRACE_GETSIGINFO, t.tid, nullptr, &si);
    procfs::Dispositions d = procfs::dispositions_of(t.tid);
    uint64_t bit = 1ULL << (sig - 1);
    const char *effect = "ended";
    if (d.caught & bit)
        effect = "caught";
    else if ((d.ignored & bit) || sig == SIGURG || sig == SIGWINCH) // the last two by default
        effect = "ignored";
    else if (stop_signal(sig))
        effect = "stopped";
    else if (sig == SIGCONT)
        effect = "continued";
    json j = {{"signal", signal_name(sig)}, {"signo", sig}, {"effect", effect}};
    if (si.si_code <= 0 && si.si_pid > 0)
        j["from"] = si.si_pid;
    emit(now(), t.pid, t.tid, Kind::signal, j);
    resume(t, sig);
}

void Tracer::handle_stop(pid_t tid, int st) {
    auto it = tasks_.find(tid);
    if (it == tasks_.end()) {
        // A new task whose creator's report has not come in yet: it waits
        // at its first stop until then, so that nothing of it is told
        // before its birth.
        Task &t = tasks_[tid];
        t.tid = tid;
        t.pid = tid;
        t.seen_stop = true;
        t.held = true;
        t.last_stop = now();
        return;
    }
    Task &t = it->second;
    int sig = WSTOPSIG(st);
    int event = st >> 16;
    // What the library wrote since the task last stopped happened before
    // this stop. (After an exec the buffer went with the old program; the
    // execve's entry stop read it.)
    if (event == PTRACE_EVENT_EXEC)
        t.buffer = 0;
    drain(t);
    if (!t.seen_stop && event == PTRACE_EVENT_STOP) {
        t.seen_stop = true;
        resume(t);
        return;
    }
    t.seen_stop = true;
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg);
        auto child = static_cast<pid_t>(msg);
        const char *how = event == PTRACE_EVENT_FORK    ? "fork"
                          : event == PTRACE_EVENT_VFORK ? "vfork"
                                                        : "thread";
        // A clone without CLONE_THREAD is a process all the same.
        if (event == PTRACE_EVENT_CLONE && procfs::tgid_of(child) == child)
            how = "fork";
        // The creator runs on while the child is written down: whatever it
        // does next reaches us as a stop of its own, after this one.
        double t_now = now();
        resume(t);
        on_new_task(t, child, how, t_now);
        return;
    }
    case PTRACE_EVENT_EXEC: {
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        on_exec(t, static_cast<pid_t>(former));
        resume(t);
        return;
    }
    case PTRACE_EVENT_EXIT: {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg);
        on_exit_stop(t, static_cast<int>(msg)); // resumes it
        return;
    }
    case PTRACE_EVENT_SECCOMP:
        on_seccomp(t);
        return;
    case PTRACE_EVENT_STOP:
        if (stop_signal(sig)) {
            // A group stop: the task stays stopped, as without tracing, until
            // a SIGCONT, which we will still hear of.
            t.group_stopped = true;
            ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
        } else {
            t.group_stopped = false;
            resume(t);
        }
        return;
    default:
        break;
    }
    if (sig == (SIGTRAP | 0x80)) {
        on_syscall_exit(t);
        return;
    }
    t.group_stopped = false;
    on_signal(t, sig);
}

void Tracer::take_stop(pid_t tid, int st) {
    if (WIFSTOPPED(st))
        handle_stop(tid, st);
    else if (WIFEXITED(st) || WIFSIGNALED(st))
        handle_gone(tid, st);
    if (root_gone_)
        handler_root = 0;
}

void Tracer::take_signals() {
    int seen = signals_seen;
    signals_seen = 0;
    if (seen & (1 << SIGTSTP)) {
        if (stop_asked_ < 0)
            stop_asked_ = now();
    }
    if (seen & ((1 << SIGINT) | (1 << SIGTERM) | (1 << SIGHUP)))
        interrupted_ = true;
}

TraceResult Tracer::run() {
    TraceResult result;
    // SIGCHLD stays blocked, to be waited for when the loop must also wake
    // on time; the others have a handler that interrupts the wait.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal_to_us;
    sa.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait must return
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP})
        sigaction(s, &sa, nullptr);

    // -r: adopt the run's orphans and collect them at once, as a session
    // manager does, instead of leaving them to whatever adopts them here.
    if (o_.adopt)
        prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The child waits on this pipe, not in a stop: seizing a stopped task
    // and then continuing it races with its re-trap into a group stop.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        result.start_error = errno;
        return result;
    }
    t0_ = clock_now();
    stamps_.mark_now();
    pid_t child = fork();
    if (child < 0) {
        result.start_error = errno;
        ::close(go[0]);
        ::close(go[1]);
        return result;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // Until the tracer has seized us.
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(go[0]);
        if (!install_filter())
            _exit(125);
        std::vector<std::string> env_s;
        // The library where the user's LD_PRELOAD stood, or at the end: once
        // it has taken itself out, the program's environment is as it was. A
        // program that cannot load it (static) keeps its environment as it is.
        bool preload = !o_.probe.empty() && library_loads(o_.path);
        const char *had = getenv("LD_PRELOAD");
        std::string entry = "LD_PRELOAD=" + o_.probe + (had && *had ? std::string(":") + had : "");
        bool placed = false;
        for (char **e = environ; *e; ++e) {
            if (!preload || std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
                env_s.emplace_back(*e);
            } else if (!placed) {
                env_s.push_back(entry);
                placed = true;
            }
        }
        if (preload && !placed)
            env_s.push_back(entry);
        std::vector<char *> env, argv;
        for (auto &s : env_s)
            env.push_back(s.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_s = o_.argv;
        for (auto &s : argv_s)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execve(o_.path.c_str(), argv.data(), env.data());
        _exit(errno == ENOENT ? 127 : 126);
    }
    root_ = child;
    ::close(go[0]);
    int st = 0;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                   PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, child, nullptr,
               reinterpret_cast<void *>(options)) != 0) { // NOLINT(performance-no-int-to-ptr)
        result.start_error = errno;
        kill(child, SIGKILL);
        waitpid(child, &st, 0);
        ::close(go[1]);
        return result;
    }
    Task &rt = tasks_[child];
    rt.tid = rt.pid = child;
    rt.seen_stop = true;
    Proc &rp = procs_[child];
    rp.pid = child;
    rp.parent = self_;
    rp.name = base_name(o_.path);
    // Who takes orphans, as far as is known now (a sink may have the start
    // before the run ends): an outside adopter seen later changes it.
    pid_t first_adopter = o_.adopt ? self_ : 1;
    emit(0, child, child, Kind::start,
         {{"name", rp.name},
          {"argv", o_.argv},
          {"adopter", first_adopter},
          {"adopter_name", name_of(first_adopter)}});
    // Where the run's own output goes: what tracetree's descriptors 1 and 2
    // are, which the program starts with. A write reaches the user when it
    // reaches one of them (or a terminal); any other file is a file.
    events_.back().args["output"] = {{"1", fd_target(self_, 1)}, {"2", fd_target(self_, 2)}};
    handler_root = child;
    ::close(go[1]); // go

    cpu_set_t cpus;
    spin_ = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    double last_traced = -1;
    for (;;) {
        take_signals();
        bool zombies = false;
        for (pid_t pid : zombies_)
            zombies |= outside_zombie(procs_[pid]);
        if (!zombies && stop_asked_ < 0) {
            // Nothing to do but wait. Every stop keeps a task of the program
            // waiting for us, and a stop comes most often within a few tens
            // of microseconds of the last one (a fork, then the child's first
            // stop, its exit, its parent's wait): asking again for that
            // long before sleeping spares each of them the waking of an idle
            // CPU, which costs about as much again. Never with only one CPU,
            // where asking would keep the program from running.
            pid_t tid = 0;
            if (spin_) {
                double until = clock_now() + spin_seconds;
                while ((tid = waitpid(-1, &st, __WALL | WNOHANG)) == 0 && clock_now() < until) {
                }
            }
            if (tid == 0 && o_.sink && !events_.empty()) {
                // Events held back: woken in time to hand them on even if
                // nothing stops meanwhile (a program asleep).
                double left = std::max(0.0, release_every - (now() - last_release_));
                timespec wait{0, static_cast<long>(left * 1e9) + 1000000};
                sigtimedwait(&chld, nullptr, &wait);
                tid = waitpid(-1, &st, __WALL | WNOHANG);
            } else if (tid == 0) {
                tid = waitpid(-1, &st, __WALL);
            }
            if (tid > 0)
                take_stop(tid, st);
            else if (tid < 0 && errno == ECHILD)
                tasks_.clear(); // nothing is traced any more
        } else {
            // Also on time: for a collection outside the run, or to stop.
            // The SIGCHLD is taken before the waits, so that one for a stop
            // that comes after them is still pending at the next round.
            timespec two_ms{0, 2000000};
            sigtimedwait(&chld, nullptr, &two_ms);
            for (;;) {
                pid_t tid = waitpid(-1, &st, __WALL | WNOHANG);
                if (tid < 0 && errno == ECHILD)
                    tasks_.clear();
                if (tid <= 0)
                    break;
                take_stop(tid, st);
            }
        }
        take_signals();
        poll_outside_zombies();
        release(false);

        if (stop_asked_ >= 0) {
            // Ctrl-Z: once the program's tasks have stopped (or after a
            // moment), stop ourselves, so that the shell gets its prompt.
            bool all = true;
            for (auto &[tid, t] : tasks_)
                if (!fold_of(t.pid) && !t.group_stopped)
                    all = false;
            if (all || now() - stop_asked_ > 0.2) {
                stop_asked_ = -1;
                kill(self_, SIGSTOP);
                continue;
            }
        }
        zombies = false;
        for (pid_t pid : zombies_)
            zombies |= outside_zombie(procs_[pid]);
        if (tasks_.empty()) {
            if (last_traced < 0)
                last_traced = now();
            // The adopter outside gets a few seconds to collect the last ones.
            if (!zombies || now() - last_traced > 5)
                break;
        }
        // Interrupted: the program's own threads are dying with it; their
        // exit stops tell what each was waiting for. Others (orphans that
        // took no notice) are not waited for.
        if (interrupted_ && root_gone_) {
            bool threads_left = false;
            for (auto &[tid, t] : tasks_)
                threads_left |= t.pid == root_;
            if (!threads_left || now() - root_gone_at_ > 0.2)
                break;
        }
    }
    handler_root = 0;
    // From here on the signals wait: what came in until now must not stop
    // the outputs from being written.
    sigset_t ours;
    sigemptyset(&ours);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP})
        sigaddset(&ours, s);
    sigprocmask(SIG_BLOCK, &ours, nullptr);
    double t_end = now();
    close_open_calls(t_end);
    for (auto &[pid, p] : procs_)
        if (p.pidfd >= 0)
            ::close(p.pidfd);
    // Left running after an interruption: ending the trace ends them.
    for (auto &[tid, t] : tasks_)
        kill(tid, SIGKILL);

    result.started = root_exec_seen_;
    if (!root_exec_seen_ && o_.sink)
        return result; // nothing was handed on, and nothing is to be
    if (!root_exec_seen_ && WIFEXITED(root_status_)) {
        result.start_error = WEXITSTATUS(root_status_) == 127 ? ENOENT : EACCES;
        return result;
    }
    result.status =
        WIFSIGNALED(root_status_) ? 128 + WTERMSIG(root_status_) : WEXITSTATUS(root_status_);
    // Zombies whose parent field read 0 as their new parent collected them:
    // the adopter of the run's other orphans, when there was one to see, or
    // else the one the kernel gives an orphan of ours now.
    bool unplaced = false;
    for (auto [pid, t] : unplaced_)
        unplaced |= !fold_of(pid);
    if (unplaced && !o_.adopt && !adopter_)
        adopter_ = orphans_go_to();
    pid_t adopter = o_.adopt ? self_ : adopter_ ? adopter_ : 1;
    if (o_.adopt || adopter_)
        for (auto [pid, t] : unplaced_)
            if (!fold_of(pid)) {
                emit(t, pid, pid, Kind::adopt,
                     {{"parent", adopter}, {"parent_name", name_of(adopter)}});
                emit(t, pid, pid, Kind::collect, {{"by", adopter}, {"by_name", name_of(adopter)}});
            }
    result.adopter = adopter;
    result.adopter_name = name_of(adopter);
    for (auto &e : events_)
        if (e.kind == Kind::start) {
            e.args["adopter"] = result.adopter;
            e.args["adopter_name"] = result.adopter_name;
        }
    release(true);
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    emit(t_end, root_, root_, Kind::end, {{"status", result.status}});
    if (o_.sink) {
        o_.sink(events_, pairs_);
        events_.clear();
        return result;
    }
    result.events = std::move(events_);
    result.pairs = std::move(pairs_);
    return result;
}

} // namespace tracing

TraceResult run(const TraceOptions &options) {
    tracing::Tracer t(options);
    return t.run();
}

} // namespace trace
