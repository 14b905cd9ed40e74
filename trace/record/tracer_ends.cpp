// The calls a task was in when it ended, or when the run did: each told
// at that moment, as one that ended with its task or, at the run's end, as
// one still under way (see event.h, "unfinished"), never as returned. A
// folded command still running is told so too.
#include "tracer_state.h"

namespace trace::tracing {

void Tracer::close_calls(Task &task, double t, bool trace_end) {
    end_run(task);
    if (task.lock_asked) {
        // A lock asked for and never answered: the thread waits for it still.
        json mutex = {{"mutex", symbol(task.pid, task.lock_asked, "mutex")},
                      {"addr", task.lock_asked}};
        task.blocked["lock"] = {{"since", task.lock_asked_since}, {"args", mutex}};
        task.lock_asked = 0;
    }
    sleep_cut_told(task);
    for (auto &[kind, b] : task.blocked) {
        json j = b["args"];
        j["since"] = b["since"];
        // A task that ends inside a call ends the call too; only the trace
        // ending leaves one open.
        if (trace_end || kind == "lock")
            j["unfinished"] = true;
        emit(t, task.pid, task.tid, kind_of(kind), j);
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
            emit(t, task.pid, task.tid, c == Call::read ? Kind::read : Kind::wait, j);
        } else if (sleep_call(c)) {
            sleep_closed(task, t, trace_end);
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
                emit(t, f.owner, f.owner_tid, Kind::command,
                     {{"label", f.label},
                      {"command", f.command},
                      {"shell", f.shell},
                      {"status", json::object()},
                      {"since", f.since},
                      {"unfinished", true}});
        }
}

} // namespace trace::tracing
