// Tasks coming and going: a new task at its parent's fork, vfork or clone
// event, an exec and the name and descriptors it starts with, the exit stop
// (where a zombie-to-be can still be read), a task's end as waitpid reports
// it, and the zombies that an adopter outside the run collects, which no
// stop tells of and which are polled through pidfds.
#include "tracer_state.h"

namespace trace::tracing {

void Tracer::on_new_task(Task &parent, pid_t child, const char *how, double t_now) {
    bool thread = std::strcmp(how, "thread") == 0;
    Task &c = tasks_[child];
    c.tid = child;
    c.pid = thread ? parent.pid : child;
    c.last_stop = t_now;
    if (!thread) {
        if (Proc *old = proc(child); old && outside_zombie(*old)) {
            // Its id is in use again, so whoever had the old process has
            // collected it by now.
            drop_handle(*old);
            if (old->fold < 0)
                emit(t_now, child, child, Kind::collect,
                     {{"by", old->parent}, {"by_name", name_of(old->parent)}});
        } else if (old) {
            drop_handle(*old);
        }
        procs_[child] = Proc{};
        objects_.erase(child); // of an earlier process with this id
        threads_started_.erase(child);
        Proc &p = procs_[child];
        p.pid = child;
        p.young_since = t_now;
        p.parent = parent.pid;
        if (Proc *pp = proc(parent.pid))
            pp->kids.push_back(child);
        if (Proc *pp = proc(parent.pid)) {
            p.name = pp->name;
            p.fold = pp->fold;
            p.low_fds = pp->low_fds;
            p.image = pp->image;
            p.have_image = pp->have_image;
            // Its memory is a copy: a mutex the parent named "mutex 2" is
            // that one in the child too.
            if (auto o = objects_.find(parent.pid); o != objects_.end())
                objects_[child] = o->second;
            p.probe = pp->probe;
        }
        p.vforked = std::strcmp(how, "vfork") == 0;
    } else {
        if (Proc *pp = proc(parent.pid)) {
            pp->had_threads = true;
            if (!pp->unseen.empty() && pp->fold < 0)
                tell_unseen(*pp);
        }
    }
    // The shell of the program's own system() or popen() is folded from its
    // birth: its spawn is part of the command.
    bool command_shell = !thread && fold_new_child(parent, child, t_now);
    if (!fold_of(parent.pid) && !command_shell)
        emit(t_now, parent.pid, parent.tid, Kind::spawn, {{"child", child}, {"how", how}});
    if (c.held) {
        c.held = false;
        resume(c);
    }
}

void Tracer::on_exec(Task &t, pid_t former) {
    // The exec went through: no exit stop of it is wanted (see on_seccomp),
    // and none of any call from before.
    t.in_call = false;
    if (former != t.tid) {
        // A thread other than the first one called exec: it takes over the
        // first thread's id, and the others are gone.
        auto it = tasks_.find(former);
        if (it != tasks_.end()) {
            t.exec_path = it->second.exec_path;
            end_run(it->second);
            t.exec_probe = it->second.exec_probe;
            t.exec_unseen = it->second.exec_unseen;
            tasks_.erase(it);
        }
    }
    Proc *p = proc(t.pid);
    if (!p)
        return;
    p->low_fds.clear();
    p->have_image = false;
    objects_.erase(t.pid); // a new program: its objects are new
    threads_started_.erase(t.pid);
    p->probe = t.exec_probe && p->fold < 0;
    p->unseen = p->fold < 0 ? t.exec_unseen : "";
    // Its exec (or, the program's first, the start) may yet be told that the
    // library is not in it.
    p->unseen_since = t.pid == root_ && !root_exec_seen_ ? 0 : now();
    p->young_since = -1; // through an exec: it can be a command's shell no more
    t.exec_probe = false;
    t.exec_unseen.clear();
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
            if (e.kind == Kind::start)
                e.args["fds"] = fds;
        return;
    }
    // system() runs "sh -c COMMAND": fold it and all it starts.
    Proc *creator = proc(p->parent);
    if (creator && own_command_shell(*creator, *p, argv, path)) {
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
            if (e.kind == Kind::spawn && e.pid == f.owner && e.args.value("child", 0) == t.pid) {
                f.owner_tid = e.tid;
                f.since = e.t;
                events_.erase(events_.begin() + static_cast<long>(i));
                break;
            }
        }
        forget_before_fold(t.pid, f.since);
        p->fold = static_cast<int>(folds_.size());
        folds_.push_back(f);
        return;
    }
    json args = {{"path", path}, {"argv", argv}, {"name", base_name(path)}, {"fds", low_fds()}};
    // What the exec left open above 2: a pipe end made close-on-exec (as
    // pipe2 with O_CLOEXEC makes it) is gone in the new program. Read only
    // once the run has pipes: a run without any has no end to lose.
    if (!pipe_ids_.empty()) {
        json open = json::array();
        for (int fd : procfs::open_fds(t.pid))
            if (fd > 2)
                open.push_back(fd);
        args["open_fds"] = open;
    }
    emit(now(), t.pid, t.tid, Kind::exec, args);
}

void Tracer::on_exit_stop(Task &t, int st) {
    double t_now = now();
    t.exit_seen = true;
    // Killed while it wrote, or while its write waited: the others go on.
    t.queued = false;
    if (writer_ == t.tid)
        release_writer();
    Proc *p = proc(t.pid);
    Fold *f = fold_of(t.pid);
    if (f) {
        resume(t);
        if (t.tid == f->shell)
            emit(t_now, f->owner, f->owner_tid, Kind::command,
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
        emit(t_now, t.pid, t.tid, Kind::usage, {{"cpu_ms", u.cpu_ms}, {"hwm_kb", u.hwm_kb}});
        if (p->orphan_check) {
            p->orphan_check = false;
            if (new_parent > 0 && new_parent != p->parent) {
                emit(p->orphaned, t.pid, t.pid, Kind::adopt,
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
    emit(t_now, t.pid, t.tid, Kind::exit, args);
    // A join may yet say that a cancellation ended it.
    if (t.tid != t.pid)
        unjoined_[t.tid] = {t.pid, t_now};
}

void Tracer::handle_gone(pid_t tid, int st) {
    auto it = tasks_.find(tid);
    if (it == tasks_.end()) {
        // A zombie of the run handed to us (-r) when its parent ended: this
        // wait, as its parent now, collected it.
        Proc *z = proc(tid);
        if (z && z->ended && z->pidfd >= 0) {
            if (z->parent != self_)
                emit(now(), tid, tid, Kind::adopt,
                     {{"parent", self_}, {"parent_name", "tracetree"}});
            z->parent = self_;
            drop_handle(*z);
            if (z->fold < 0)
                emit(now(), tid, tid, Kind::collect, {{"by", self_}, {"by_name", "tracetree"}});
        }
        return;
    }
    Task t = std::move(it->second);
    tasks_.erase(it);
    if (!t.exit_seen) {
        // Gone without an exit stop (a thread caught in a stop of ours as
        // its process was killed): what it was doing ends here all the
        // same, and so does it.
        close_calls(t, now(), false);
        json args = status_json(st);
        if (t.tid != t.pid && t.cancelled)
            args["cancelled"] = true;
        emit(now(), t.pid, t.tid, Kind::exit, args);
    }
    if (writer_ == tid)
        release_writer();
    if (tid == root_) {
        root_gone_ = true;
        root_gone_at_ = now();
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
                emit(t_now, cpid, cpid, Kind::adopt,
                     {{"parent", np}, {"parent_name", name_of(np)}});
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
            emit(t_now, t.pid, t.pid, Kind::collect, {{"by", self_}, {"by_name", "tracetree"}});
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
            emit(now(), pid, pid, Kind::collect,
                 {{"by", p.parent}, {"by_name", name_of(p.parent)}});
    }
}

// Who takes this process's orphans, asked of the kernel by making one: a
// grandchild whose parent has ended (and been collected, so that it has
// surely been handed on) reads its new parent and says it through a pipe.
// Only for a run whose zombies were collected by their adopter before any
// of its orphans could be seen going to one: no /proc file says which
// ancestor takes orphans (PR_SET_CHILD_SUBREAPER), and an adopter that
// collects at once (a session manager, a container's init) leaves nothing
// to read. 0 when it cannot be told.
pid_t Tracer::orphans_go_to() {
    int go[2], back[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(back, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return 0;
    }
    pid_t middle = fork();
    if (middle < 0) {
        for (int fd : {go[0], go[1], back[0], back[1]})
            ::close(fd);
        return 0;
    }
    if (middle == 0) {
        pid_t orphan = fork();
        if (orphan == 0) {
            // The orphan-to-be: waits for the word that its parent is gone.
            ::close(go[1]);
            char word;
            while (::read(go[0], &word, 1) < 0 && errno == EINTR) {
            }
            pid_t adopter = getppid();
            ssize_t n = ::write(back[1], &adopter, sizeof adopter);
            _exit(n == sizeof adopter ? 0 : 1);
        }
        // Without an orphan no word may be written: no one would read it.
        _exit(orphan > 0 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(back[1]);
    pid_t adopter = 0;
    int st = 0;
    pid_t r;
    while ((r = waitpid(middle, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r == middle && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        char word = 1;
        if (::write(go[1], &word, 1) == 1) {
            ssize_t n;
            while ((n = ::read(back[0], &adopter, sizeof adopter)) < 0 && errno == EINTR) {
            }
            if (n != sizeof adopter)
                adopter = 0;
        }
    }
    // Without the word the orphan-to-be, if there is one, reads the end of
    // the pipe and goes.
    ::close(go[1]);
    ::close(back[0]);
    return adopter > 0 && adopter != self_ ? adopter : 0;
}

} // namespace trace::tracing
