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
// A shell that a traced process starts for a command line (system()) and
// all it starts are folded: they keep running under the filter (a task that
// the filter stops with no tracer attached gets ENOSYS, so they cannot be let
// go), but the tracer keeps nothing of them but their terminal output and
// one `command` event when the shell ends.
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

json Tracer::fd_target(pid_t pid, int fd) {
    Proc *p = proc(pid);
    if (p && fd >= 0 && fd <= 2) {
        auto it = p->low_fds.find(fd);
        if (it != p->low_fds.end())
            return it->second;
    }
    std::string link = procfs::fd_link(pid, fd);
    json j;
    if (link.empty()) {
        j = {{"kind", "closed"}};
    } else if (link.rfind("pipe:", 0) == 0) {
        auto id = pipe_ids_.find(link);
        if (id == pipe_ids_.end()) {
            j = {{"kind", "other"}, {"path", link}};
        } else {
            int flags = procfs::fd_flags(pid, fd);
            j = {{"kind", "pipe"},
                 {"pipe", id->second},
                 {"end", (flags & O_ACCMODE) == O_WRONLY ? "write" : "read"}};
        }
    } else if (link.rfind("/dev/pts/", 0) == 0 || link.rfind("/dev/tty", 0) == 0 ||
               link == "/dev/console") {
        j = {{"kind", "tty"}, {"path", link}};
    } else if (link[0] == '/') {
        j = {{"kind", "file"}, {"path", link}};
    } else {
        j = {{"kind", "other"}, {"path", link}};
    }
    if (p && fd >= 0 && fd <= 2)
        p->low_fds[fd] = j;
    return j;
}

void Tracer::forget_fd(pid_t pid, int fd) {
    if (Proc *p = proc(pid))
        p->low_fds.erase(fd);
}

std::string Tracer::data_at(pid_t pid, uint64_t addr, long len, bool *truncated) {
    if (len <= 0 || addr == 0)
        return "";
    size_t n = static_cast<size_t>(std::min<long>(len, 4096));
    if (truncated)
        *truncated = len > 4096;
    std::string buf(n, '\0');
    iovec local{buf.data(), n};
    iovec remote{reinterpret_cast<void *>(addr), n}; // NOLINT(performance-no-int-to-ptr)
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

std::string Tracer::symbol(pid_t pid, uint64_t addr) {
    Proc *p = proc(pid);
    if (!p)
        return "";
    if (!p->have_image) {
        p->image = procfs::image_of(pid);
        p->have_image = true;
    }
    std::string name = symbols_.name_at(p->image.path, p->image.base, addr);
    if (name.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(addr));
        name = buf;
    }
    return name;
}

void Tracer::on_new_task(Task &parent, pid_t child, const char *how, double t_now) {
    bool thread = std::strcmp(how, "thread") == 0;
    Task &c = tasks_[child];
    c.tid = child;
    c.pid = thread ? parent.pid : child;
    if (!thread) {
        if (Proc *old = proc(child); old && outside_zombie(*old)) {
            // Its id is in use again, so whoever had the old process has
            // collected it by now.
            drop_handle(*old);
            if (old->fold < 0)
                emit(t_now, child, child, "collect",
                     {{"by", old->parent}, {"by_name", name_of(old->parent)}});
        } else if (old) {
            drop_handle(*old);
        }
        procs_[child] = Proc{};
        Proc &p = procs_[child];
        p.pid = child;
        p.parent = parent.pid;
        if (Proc *pp = proc(parent.pid))
            pp->kids.push_back(child);
        if (Proc *pp = proc(parent.pid)) {
            p.name = pp->name;
            p.fold = pp->fold;
            p.low_fds = pp->low_fds;
            p.image = pp->image;
            p.have_image = pp->have_image;
        }
    } else {
        parent.last_thread = child;
        if (Proc *pp = proc(parent.pid))
            pp->had_threads = true;
    }
    if (!fold_of(parent.pid))
        emit(t_now, parent.pid, parent.tid, "spawn", {{"child", child}, {"how", how}});
    if (c.held) {
        c.held = false;
        resume(c);
    }
}

void Tracer::on_exec(Task &t, pid_t former) {
    if (former != t.tid) {
        // A thread other than the first one called exec: it takes over the
        // first thread's id, and the others are gone.
        auto it = tasks_.find(former);
        if (it != tasks_.end()) {
            t.exec_path = it->second.exec_path;
            tasks_.erase(it);
        }
    }
    Proc *p = proc(t.pid);
    if (!p)
        return;
    p->low_fds.clear();
    p->have_image = false;
    if (p->fold >= 0) {
        // Inside a command: its name is all that is kept.
        p->name = base_name(t.exec_path);
        t.exec_path.clear();
        return;
    }
    auto argv = procfs::cmdline_of(t.pid);
    std::string path = !t.exec_path.empty() ? t.exec_path : argv.empty() ? "" : argv[0];
    t.exec_path.clear();
    p->name = base_name(path);
    // Read only for an exec that is told: not for a shell about to be folded.
    auto low_fds = [&]() {
        json fds = json::object();
        for (int fd = 0; fd <= 2; ++fd)
            fds[std::to_string(fd)] = fd_target(t.pid, fd);
        return fds;
    };
    if (t.pid == root_ && !root_exec_seen_) {
        // The program's own start, told by the start event.
        root_exec_seen_ = true;
        json fds = low_fds();
        for (auto &e : events_)
            if (e.kind == "start")
                e.args["fds"] = fds;
        return;
    }
    // system() runs "sh -c COMMAND": fold it and all it starts.
    std::string shell = argv.empty() ? "" : base_name(argv[0]);
    Proc *creator = proc(p->parent);
    if (creator && argv.size() >= 3 && argv[1] == "-c" &&
        (shell == "sh" || shell == "dash" || shell == "bash")) {
        Fold f;
        f.owner = p->parent;
        f.shell = t.pid;
        f.command = argv[2];
        f.label = f.command.rfind("echo", 0) == 0 ? "banner"
                  : f.command.rfind("ps", 0) == 0 ? "listing"
                                                  : "command";
        f.owner_tid = f.owner;
        f.since = now();
        // The spawn that made the shell is part of the command.
        for (size_t i = events_.size(); i-- > 0;) {
            Event &e = events_[i];
            if (e.kind == "spawn" && e.pid == f.owner && e.args.value("child", 0) == t.pid) {
                f.owner_tid = e.tid;
                f.since = e.t;
                events_.erase(events_.begin() + static_cast<long>(i));
                break;
            }
        }
        p->fold = static_cast<int>(folds_.size());
        folds_.push_back(f);
        return;
    }
    emit(now(), t.pid, t.tid, "exec",
         {{"path", path}, {"argv", argv}, {"name", base_name(path)}, {"fds", low_fds()}});
}

void Tracer::on_exit_stop(Task &t, int st) {
    double t_now = now();
    // Killed while it wrote, or while its write waited: the others go on.
    t.queued = false;
    if (writer_ == t.tid)
        release_writer();
    Proc *p = proc(t.pid);
    Fold *f = fold_of(t.pid);
    if (f) {
        resume(t);
        if (t.tid == f->shell)
            emit(t_now, f->owner, f->owner_tid, "command",
                 {{"label", f->label},
                  {"command", f->command},
                  {"shell", f->shell},
                  {"status", status_json(st)},
                  {"since", f->since}});
        return;
    }
    // What only a stopped task can tell: its memory is gone once it runs
    // on, and so, soon after, is its parent field.
    bool first = t.tid == t.pid && p;
    procfs::Usage u;
    pid_t new_parent = 0;
    if (first) {
        u = procfs::usage_of(t.pid, !p->had_threads);
        // Its parent ended before it did: while it is stopped here, its
        // parent field is settled and not yet cleared by its own release.
        if (p->orphan_check)
            new_parent = procfs::ppid_of(t.pid);
    }
    // The rest can be written while it goes on: it stays a zombie, its id
    // its own, until our wait has seen its end. (No system call stop is
    // asked for: it is leaving.)
    ptrace(PTRACE_CONT, t.tid, nullptr, nullptr);
    close_calls(t, t_now, false); // a task killed in a blocking call
    json args = status_json(st);
    if (t.tid != t.pid && t.cancelled)
        args["cancelled"] = true;
    if (first) {
        emit(t_now, t.pid, t.tid, "usage", {{"cpu_ms", u.cpu_ms}, {"hwm_kb", u.hwm_kb}});
        if (p->orphan_check) {
            p->orphan_check = false;
            if (new_parent > 0 && new_parent != p->parent) {
                emit(p->orphaned, t.pid, t.pid, "adopt",
                     {{"parent", new_parent}, {"parent_name", name_of(new_parent)}});
                p->parent = new_parent;
                adopter_ = new_parent;
            }
        }
        // A handle on it while its id is surely its own: if its collector
        // turns out to be outside the run, the handle shows the collection.
        if (p->pidfd < 0)
            p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, t.pid, 0));
        p->exit_status = args;
    }
    emit(t_now, t.pid, t.tid, "exit", args);
}

void Tracer::handle_gone(pid_t tid, int st) {
    auto it = tasks_.find(tid);
    if (it == tasks_.end()) {
        // A zombie of the run handed to us (-r) when its parent ended: this
        // wait, as its parent now, collected it.
        Proc *z = proc(tid);
        if (z && z->ended && z->pidfd >= 0) {
            if (z->parent != self_)
                emit(now(), tid, tid, "adopt", {{"parent", self_}, {"parent_name", "tracetree"}});
            z->parent = self_;
            drop_handle(*z);
            if (z->fold < 0)
                emit(now(), tid, tid, "collect", {{"by", self_}, {"by_name", "tracetree"}});
        }
        return;
    }
    Task t = std::move(it->second);
    tasks_.erase(it);
    if (writer_ == tid)
        release_writer();
    if (tid == root_) {
        root_gone_ = true;
        root_status_ = st;
    }
    if (t.tid != t.pid)
        return;
    Proc *p = proc(t.pid);
    if (!p)
        return;
    p->ended = true;
    double t_now = now();
    Fold *f = fold_of(t.pid);
    // Its living children are someone else's now: the kernel has given them
    // their new parent before telling us of this end.
    for (pid_t cpid : std::vector<pid_t>(p->kids)) {
        Proc *cp = proc(cpid);
        // Living children, and zombies it never collected.
        if (!cp || cp->parent != t.pid || cpid == t.pid || (cp->ended && cp->pidfd < 0))
            continue;
        Proc &c = *cp;
        if (c.fold >= 0 && f) {
            c.parent = 0;
            continue;
        }
        pid_t np = procfs::ppid_of(cpid);
        if (np > 0 && np != t.pid) {
            if (c.fold < 0)
                emit(t_now, cpid, cpid, "adopt", {{"parent", np}, {"parent_name", name_of(np)}});
            c.parent = np;
            adopter_ = np;
        } else if (!c.ended) {
            // 0 while it is being released, or not yet moved: ask again at
            // its own end, where the answer is sure.
            c.orphan_check = true;
            c.orphaned = t_now;
        } else {
            // A zombie that its new parent is collecting right now: who that
            // is, the run's other adoptions tell (see run()).
            c.parent = 0;
            drop_handle(c);
            unplaced_.emplace_back(cpid, t_now);
        }
    }
    // Our own child (the program, or with -r an orphan we took over): this
    // wait collected it.
    if (p->parent == self_) {
        drop_handle(*p);
        if (!f)
            emit(t_now, t.pid, t.pid, "collect", {{"by", self_}, {"by_name", "tracetree"}});
    } else if (p->pidfd >= 0) {
        zombies_.insert(t.pid);
    }
}

void Tracer::drop_handle(Proc &p) {
    if (p.pidfd >= 0)
        ::close(p.pidfd);
    p.pidfd = -1;
    zombies_.erase(p.pid);
}

bool Tracer::outside_zombie(const Proc &p) {
    return p.ended && p.pidfd >= 0 && !procs_.count(p.parent) && p.parent != self_;
}

void Tracer::poll_outside_zombies() {
    for (pid_t pid : std::vector<pid_t>(zombies_.begin(), zombies_.end())) {
        Proc &p = procs_[pid];
        if (!outside_zombie(p))
            continue;
        if (syscall(SYS_pidfd_send_signal, p.pidfd, 0, nullptr, 0) == 0 || errno != ESRCH)
            continue;
        drop_handle(p);
        if (p.fold < 0)
            emit(now(), pid, pid, "collect", {{"by", p.parent}, {"by_name", name_of(p.parent)}});
    }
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
    emit(now(), t.pid, t.tid, "signal", j);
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
        return;
    }
    Task &t = it->second;
    int sig = WSTOPSIG(st);
    int event = st >> 16;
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

void Tracer::close_calls(Task &task, double t, bool trace_end) {
    for (auto &[kind, b] : task.blocked) {
        json j = b["args"];
        j["since"] = b["since"];
        // A task that ends inside a call ends the call too; only the trace
        // ending leaves one open.
        if (trace_end || kind == "lock")
            j["unfinished"] = true;
        emit(t, task.pid, task.tid, kind, j);
    }
    task.blocked.clear();
    if (task.in_call && !fold_of(task.pid)) {
        Call c = task.pending.call;
        if (c == Call::wait4 || c == Call::waitpid || c == Call::waitid || c == Call::read) {
            json j = {{"since", task.pending.since}, {"unfinished", true}};
            if (c == Call::read)
                j.update({{"fd", task.pending.args[0]},
                          {"target", task.pending.before},
                          {"len", task.pending.args[2]},
                          {"result", -1},
                          {"data", ""}});
            else
                j.update({{"call", c == Call::waitid ? "waitid" : "wait4"},
                          {"target", static_cast<pid_t>(task.pending.args[0])},
                          {"options", json::array()},
                          {"result", -1}});
            emit(t, task.pid, task.tid, c == Call::read ? "read" : "wait", j);
        }
    }
    task.in_call = false;
}

void Tracer::close_open_calls(double t) {
    for (auto &[tid, task] : tasks_)
        close_calls(task, t, true);
    for (auto &[pid, p] : procs_)
        if (p.fold >= 0 && !p.ended) {
            Fold &f = folds_[static_cast<size_t>(p.fold)];
            if (f.shell == pid)
                emit(t, f.owner, f.owner_tid, "command",
                     {{"label", f.label},
                      {"command", f.command},
                      {"shell", f.shell},
                      {"status", json::object()},
                      {"since", f.since},
                      {"unfinished", true}});
        }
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
        for (char **e = environ; *e; ++e)
            if (o_.probe.empty() || std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env_s.emplace_back(*e);
        if (!o_.probe.empty()) {
            const char *had = getenv("LD_PRELOAD");
            env_s.push_back("LD_PRELOAD=" + o_.probe + (had && *had ? std::string(":") + had : ""));
        }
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
    emit(0, child, child, "start",
         {{"name", rp.name}, {"argv", o_.argv}, {"adopter", 0}, {"adopter_name", ""}});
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
            if (tid == 0)
                tid = waitpid(-1, &st, __WALL);
            if (tid > 0)
                take_stop(tid, st);
            else if (errno == ECHILD)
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
        if (interrupted_ && root_gone_)
            break;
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
    if (!root_exec_seen_ && WIFEXITED(root_status_)) {
        result.start_error = WEXITSTATUS(root_status_) == 127 ? ENOENT : EACCES;
        return result;
    }
    result.status =
        WIFSIGNALED(root_status_) ? 128 + WTERMSIG(root_status_) : WEXITSTATUS(root_status_);
    pid_t adopter = o_.adopt ? self_ : adopter_ ? adopter_ : 1;
    // Zombies whose parent field read 0 as their new parent collected them:
    // the adopter of the run's other orphans, when there was one to see.
    if (o_.adopt || adopter_)
        for (auto [pid, t] : unplaced_)
            if (!fold_of(pid)) {
                emit(t, pid, pid, "adopt",
                     {{"parent", adopter}, {"parent_name", name_of(adopter)}});
                emit(t, pid, pid, "collect", {{"by", adopter}, {"by_name", name_of(adopter)}});
            }
    for (auto &e : events_)
        if (e.kind == "start") {
            e.args["adopter"] = adopter;
            e.args["adopter_name"] = name_of(adopter);
        }
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    emit(t_end, root_, root_, "end", {{"status", result.status}});
    result.events = std::move(events_);
    return result;
}

} // namespace tracing

TraceResult run(const TraceOptions &options) {
    tracing::Tracer t(options);
    return t.run();
}

} // namespace trace
