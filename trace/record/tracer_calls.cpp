// The system calls that the seccomp filter stops: what each one's entry and
// exit tell, the events they make, and the terminal writes that go one at a
// time.
#include "tracer_state.h"

namespace trace::tracing {

void Tracer::on_seccomp(Task &t) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, t.tid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        resume(t);
        return;
    }
    Call call = call_of(info.arch, info.seccomp.nr);
    Pending pc;
    pc.call = call;
    std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), pc.args);
    pc.since = now();
    pc.arch = info.arch;
    if (t.restart == call)
        pc.since = t.restart_since;
    if (sleep_taken_up(t, call, pc))
        return;
    t.restart = Call::other;
    auto fd = static_cast<int>(pc.args[0]);
    bool want_exit = false;
    Fold *f = fold_of(t.pid);

    switch (call) {
    case Call::marker:
        on_marker(t, pc);
        break;
    case Call::write: {
        json target = fd_target(t.pid, fd);
        if (f) {
            // Only what reaches the run's own output, not the pipe from ps
            // to grep inside the command.
            want_exit = (fd == 1 || fd == 2) && !(target.value("kind", "") == "other" &&
                                                  f->inner_pipes.count(target.value("path", "")));
        } else {
            want_exit = fd <= 2 || target.value("kind", "") == "pipe" ||
                        target.value("kind", "") == "socket";
        }
        pc.before = target;
        // Two processes that write to the terminal at the same moment land
        // in an order that the order of their stops here need not match.
        // Letting one such write run at a time makes the order in which
        // their ends are seen the order in which the lines arrived.
        if (want_exit && (fd == 1 || fd == 2) && target.value("kind", "") != "pipe") {
            if (writer_ != 0 && writer_ != t.tid) {
                t.pending = pc;
                t.in_call = true;
                t.queued = true;
                waiting_writers_.push_back(t.tid);
                return; // stays stopped until release_writer() lets it go
            }
            writer_ = t.tid;
        }
        break;
    }
    case Call::read:
    case Call::close:
        if (!f) {
            pc.before = fd_target(t.pid, fd);
            want_exit = true;
        } else if (call == Call::close) {
            forget_fd(t.pid, fd);
        }
        break;
    case Call::dup:
    case Call::dup2:
    case Call::dup3:
        if (!f) {
            pc.before = {{"from", fd_target(t.pid, fd)}};
            if (call != Call::dup)
                pc.before["to"] = fd_target(t.pid, static_cast<int>(pc.args[1]));
            want_exit = true;
        } else if (call == Call::dup) {
            // A folded command's may move 1 or 2, and is told nowhere: what
            // we knew of its descriptors is forgotten before it runs (its
            // next write is read afresh), with no stop at its end. (dup
            // takes the lowest free descriptor, which may be one of them.)
            if (Proc *p = proc(t.pid))
                p->low_fds.clear();
        } else {
            forget_fd(t.pid, static_cast<int>(pc.args[1]));
        }
        break;
    case Call::pipe:
    case Call::pipe2:
        want_exit = true;
        break;
    case Call::wait4:
    case Call::waitpid:
    case Call::waitid:
        // A folded command's waits are its own business: nothing of them is
        // told, so nothing of their end is needed.
        want_exit = !f;
        break;
    case Call::kill:
    case Call::tkill:
    case Call::tgkill:
    case Call::pidfd_send_signal:
    case Call::rt_sigqueueinfo:
    case Call::rt_tgsigqueueinfo: {
        if (f)
            break;
        // kill(pid, sig), tkill(tid, sig), rt_sigqueueinfo(pid, sig, ..),
        // pidfd_send_signal(fd, sig, ..); tgkill(pid, tid, sig) and
        // rt_tgsigqueueinfo(pid, tid, sig, ..) name the thread second.
        bool thread_second = call == Call::tgkill || call == Call::rt_tgsigqueueinfo;
        auto target = static_cast<pid_t>(pc.args[thread_second ? 1 : 0]);
        auto sig = static_cast<int>(pc.args[thread_second ? 2 : 1]);
        if (call == Call::pidfd_send_signal)
            target = procfs::pidfd_pid(t.pid, fd);
        // Signal 0 only asks whether the target exists.
        if (sig > 0 && !quiet_signal(sig)) {
            pc.before = {{"target", target}, {"signal", sig}};
            // kill(0), kill(-PGID) (killpg) and kill(-1) reach a group: its
            // members are read now, before the signal ends any of them.
            if (call == Call::kill && target <= 0)
                pc.before.update(kill_reach(t.pid, target));
            want_exit = true;
        }
        break;
    }
    case Call::execve:
    case Call::execveat: {
        uint64_t at = call == Call::execve ? pc.args[0] : pc.args[1];
        std::string path = data_at(t.pid, at, 4096);
        t.exec_path = path.substr(0, path.find('\0'));
        // Its exit stop comes only when it fails: a successful exec ends
        // in the exec event, which lets the task run on without one.
        want_exit = !f;
        prepare_exec(t, pc, info.arch);
        break;
    }
    case Call::nanosleep:
    case Call::clock_nanosleep:
    case Call::clock_nanosleep_time64:
    case Call::pause:
    case Call::rt_sigsuspend:
    case Call::rt_sigtimedwait:
    case Call::rt_sigtimedwait_time64:
        want_exit = !f && sleep_entry(t, pc);
        break;
    case Call::socketpair:
        want_exit = !f;
        break;
    case Call::mknod:
    case Call::mknodat:
        want_exit = fifo_entry(t, pc);
        break;
    case Call::restart_syscall: // of a call that is no sleep: nothing to tell
    case Call::other:
        break;
    }
    if (want_exit) {
        t.pending = pc;
        t.in_call = true;
    }
    resume(t);
}

void Tracer::on_syscall_exit(Task &t) {
    __ptrace_syscall_info info{};
    long rval = 0;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, t.tid, sizeof info, &info) > 0 &&
        info.op == PTRACE_SYSCALL_INFO_EXIT)
        rval = static_cast<long>(info.exit.rval);
    double t_now = now();
    t.in_call = false;
    // Interrupted by a signal, to be made again: one call, from its start.
    // (A sleep or a wait for a signal may instead end here, when a handler
    // runs: what it would tell is kept until the task's next stop says
    // which; see sleep_cut.)
    if (rval == -512 || rval == -513 || rval == -514 || rval == -516) {
        t.restart = t.pending.call;
        t.restart_since = t.pending.since;
        if (sleep_call(t.pending.call))
            sleep_interrupted(t, rval, t_now);
        resume(t);
    } else if (reads_memory(t.pending, rval)) {
        finish_call(t, rval, t_now);
        resume(t);
    } else {
        // Nothing left to read from it: it runs on while the call is
        // written down.
        resume(t);
        finish_call(t, rval, t_now);
    }
    if (writer_ == t.tid)
        release_writer();
}

// Whether writing down a finished call reads the task's memory (the bytes of
// a read or write, the descriptors of a new pipe, a wait's status or
// siginfo), which must be done before it runs on and changes it.
bool Tracer::reads_memory(const Pending &pc, long rval) {
    switch (pc.call) {
    case Call::write:
    case Call::read:
    case Call::pipe:
    case Call::pipe2:
    case Call::waitid:
        return rval >= 0;
    case Call::execve:
    case Call::execveat:
        return rval < 0; // its argument list, still where it was
    case Call::rt_sigtimedwait:
    case Call::rt_sigtimedwait_time64:
        return rval > 0 && pc.args[1] != 0; // who sent the signal it took
    case Call::socketpair:
        return rval == 0; // the two descriptors it made
    case Call::wait4:
    case Call::waitpid: {
        // The status is read only of a child whose end we did not see.
        Proc *c = rval > 0 ? proc(static_cast<pid_t>(rval)) : nullptr;
        return rval > 0 && pc.args[1] != 0 && (!c || c->exit_status.is_null());
    }
    default:
        return false;
    }
}

void Tracer::release_writer() {
    writer_ = 0;
    while (!waiting_writers_.empty()) {
        pid_t next = waiting_writers_.front();
        waiting_writers_.pop_front();
        auto it = tasks_.find(next);
        if (it == tasks_.end() || !it->second.queued)
            continue; // ended while it waited
        it->second.queued = false;
        writer_ = next;
        resume(it->second);
        return;
    }
}

void Tracer::finish_call(Task &t, long rval, double t_now) {
    const Pending &pc = t.pending;
    auto fd = static_cast<int>(pc.args[0]);
    long result = rval < 0 ? -1 : rval;
    json err = rval < 0 ? json(errno_name(static_cast<int>(-rval))) : json();
    Fold *f = fold_of(t.pid);
    auto with_errno = [&](json j) {
        if (!err.is_null())
            j["errno"] = err;
        return j;
    };

    switch (pc.call) {
    case Call::write: {
        bool cut = false;
        std::string data = data_at(t.pid, pc.args[1], result, &cut);
        json j = with_errno({{"fd", fd},
                             {"target", pc.before},
                             {"len", pc.args[2]},
                             {"result", result},
                             {"data", hex_of(data)}});
        if (cut)
            j["truncated"] = true;
        if (f) {
            j["via"] = f->label;
            j["writer"] = t.pid;
            j["writer_name"] = name_of(t.pid);
            emit(t_now, f->owner, f->owner_tid, Kind::write, j);
        } else {
            emit(t_now, t.pid, t.tid, Kind::write, j);
        }
        break;
    }
    case Call::read: {
        std::string data = data_at(t.pid, pc.args[1], result);
        emit(t_now, t.pid, t.tid, Kind::read,
             with_errno({{"fd", fd},
                         {"target", pc.before},
                         {"len", pc.args[2]},
                         {"result", result},
                         {"data", hex_of(data)},
                         {"since", pc.since}}));
        break;
    }
    case Call::close: {
        forget_fd(t.pid, fd);
        if (rval == 0) {
            json j = {{"fd", fd}};
            if (pc.before.value("kind", "") == "pipe") {
                j["pipe"] = pc.before["pipe"];
                j["end"] = pc.before["end"];
            }
            emit(t_now, t.pid, t.tid, Kind::close, j);
        }
        break;
    }
    case Call::dup:
    case Call::dup2:
    case Call::dup3: {
        int to = pc.call == Call::dup ? static_cast<int>(result) : static_cast<int>(pc.args[1]);
        forget_fd(t.pid, to);
        if (f)
            break;
        const json &to_was = pc.before.contains("to") ? pc.before["to"] : json();
        // dup2 onto a pipe end closes that end first.
        if (rval >= 0 && to != fd && to_was.is_object() && to_was.value("kind", "") == "pipe")
            emit(t_now, t.pid, t.tid, Kind::close,
                 {{"fd", to}, {"pipe", to_was["pipe"]}, {"end", to_was["end"]}});
        const char *names[] = {"dup", "dup2", "dup3"};
        json j =
            with_errno({{"call", names[static_cast<int>(pc.call) - static_cast<int>(Call::dup)]},
                        {"from", fd},
                        {"to", rval < 0 ? -1 : to},
                        {"result", result}});
        const json &from = pc.before["from"];
        if (from.value("kind", "") == "pipe") {
            j["pipe"] = from["pipe"];
            j["end"] = from["end"];
        }
        emit(t_now, t.pid, t.tid, Kind::dup, j);
        break;
    }
    case Call::pipe:
    case Call::pipe2: {
        if (rval != 0)
            break;
        std::string raw = data_at(t.pid, pc.args[0], 2 * sizeof(int));
        if (raw.size() != 2 * sizeof(int))
            break;
        int fds[2];
        std::memcpy(fds, raw.data(), sizeof fds);
        forget_fd(t.pid, fds[0]);
        forget_fd(t.pid, fds[1]);
        std::string link = procfs::fd_link(t.pid, fds[0]);
        if (f) {
            f->inner_pipes.insert(link);
            break;
        }
        int id = static_cast<int>(pipe_ids_.size()) + 1;
        pipe_ids_[link] = id;
        emit(t_now, t.pid, t.tid, Kind::pipe, {{"pipe", id}, {"fds", {fds[0], fds[1]}}});
        break;
    }
    case Call::wait4:
    case Call::waitpid:
    case Call::waitid: {
        pid_t target = static_cast<pid_t>(pc.args[0]);
        long options = static_cast<long>(pc.args[2]);
        uint64_t status_at = pc.args[1];
        const char *call = "wait4";
        if (pc.call == Call::waitid) {
            // waitid(idtype, id, info, options): P_ALL 0, P_PID 1.
            target = pc.args[0] == P_ALL ? -1 : static_cast<pid_t>(pc.args[1]);
            options = static_cast<long>(pc.args[3]);
            call = "waitid";
            if (rval == 0) {
                // si_pid follows signo, errno and code (and padding on 64 bits).
                size_t off = sizeof(long) == 8 ? 16 : 12;
                std::string si = data_at(t.pid, pc.args[2] + off, sizeof(int));
                int who = 0;
                if (si.size() == sizeof who)
                    std::memcpy(&who, si.data(), sizeof who);
                result = who;
            }
            status_at = 0;
        } else if (pc.call == Call::waitpid || pc.args[3] == 0) {
            call = target == -1 && options == 0 ? "wait" : "waitpid";
        }
        pid_t child = static_cast<pid_t>(result);
        Proc *c = child > 0 ? proc(child) : nullptr;
        // system()'s wait for its shell, and a folded command's own waits,
        // belong to the command.
        if (f || (c && c->fold >= 0 && folds_[static_cast<size_t>(c->fold)].shell == child))
            break;
        json j = with_errno({{"call", call},
                             {"target", target},
                             {"options", wait_options(options)},
                             {"result", result},
                             {"since", pc.since}});
        if (child > 0) {
            if (c && !c->exit_status.is_null()) {
                j["status"] = c->exit_status;
            } else if (status_at) {
                std::string raw = data_at(t.pid, status_at, sizeof(int));
                int st = 0;
                if (raw.size() == sizeof st) {
                    std::memcpy(&st, raw.data(), sizeof st);
                    j["status"] = status_json(st);
                }
            }
        }
        emit(t_now, t.pid, t.tid, Kind::wait, j);
        if (child > 0 && !(options & WNOWAIT) && c) {
            drop_handle(*c);
            emit(t_now, child, child, Kind::collect, {{"by", t.pid}, {"by_name", name_of(t.pid)}});
        }
        break;
    }
    case Call::kill:
    case Call::tkill:
    case Call::tgkill:
    case Call::pidfd_send_signal:
    case Call::rt_sigqueueinfo:
    case Call::rt_tgsigqueueinfo: {
        const char *names[] = {
            "kill", "tkill", "tgkill", "pidfd_send_signal", "rt_sigqueueinfo", "rt_tgsigqueueinfo"};
        int sig = pc.before.value("signal", 0);
        emit(t_now, t.pid, t.tid, Kind::kill,
             with_errno({{"call", names[static_cast<int>(pc.call) - static_cast<int>(Call::kill)]},
                         {"target", pc.before.value("target", 0)},
                         {"signal", signal_name(sig)},
                         {"signo", sig},
                         {"result", rval < 0 ? -1 : 0}}));
        for (const char *key : {"group", "members", "all"})
            if (pc.before.contains(key))
                events_.back().args[key] = pc.before[key];
        break;
    }
    case Call::execve:
    case Call::execveat:
        exec_failed(t, rval, t_now);
        break;
    case Call::nanosleep:
    case Call::clock_nanosleep:
    case Call::clock_nanosleep_time64:
    case Call::pause:
    case Call::rt_sigsuspend:
    case Call::rt_sigtimedwait:
    case Call::rt_sigtimedwait_time64:
        sleep_exit(t, rval, t_now);
        break;
    case Call::socketpair:
        socketpair_made(t, rval, t_now);
        break;
    case Call::mknod:
    case Call::mknodat:
        fifo_made(t, rval, t_now);
        break;
    default:
        break;
    }
}

} // namespace trace::tracing
