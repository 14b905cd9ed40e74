// The tasks' side of the model: who made whom, how each ended and who
// collected it, and the waits, whatever they found. Signals are paired in
// model_signals.cpp, mutex holds in model_mutexes.cpp.
#include "model_build.h"

#include <algorithm>

namespace trace::detail {

void Builder::on_spawn(const Event &e) {
    int child = int_arg(e.args, "child");
    if (child <= 0)
        return;
    std::string how = str_arg(e.args, "how", "fork");
    bool thread = how == "thread";
    Lane &parent = lane(e.tid, e.pid, e.t);
    std::string name = parent.name;
    Lane &c = lane(child, thread ? e.pid : child, e.t);
    spawned.insert(child);
    c.born = std::min(c.born, e.t);
    c.how = how;
    c.creator = e.tid;
    c.parent = e.pid;
    if (c.names.empty())
        rename_lane(c, name);
    mark(e.tid, "spawn", how + " " + std::to_string(child), e.t, {{"child", child}, {"how", how}});
    m.arrows.push_back({"fork", how, e.tid, e.t, child, e.t, {{"how", how}}});
    if (!thread)
        copy_fds(e.pid, child, e.t);
}

void Builder::on_exit(const Event &e) {
    Lane &l = lane(e.tid, e.pid, e.t);
    l.ended = e.t;
    if (bool_arg(e.args, "cancelled", false)) {
        l.cancelled = true;
        l.end = "cancelled";
    } else if (e.args.contains("signal")) {
        l.signal = str_arg(e.args, "signal", "signal " + std::to_string(int_arg(e.args, "signo")));
        l.end = l.signal;
    } else if (e.args.contains("status")) {
        l.exit_status = int_arg(e.args, "status", -1);
        l.end = "exit " + std::to_string(l.exit_status);
    } else {
        l.end = "exit"; // the status was not recorded: say no more than that
    }
    if (e.tid == e.pid)
        flush_lines(0, e.pid, "", e.t); // its last unfinished line goes out as it ends
    mark(e.tid, "exit", l.end, e.t, e.args);
    if (e.tid != e.pid)
        return;
    // The whole process is gone: its threads, its descriptors and its locks
    // go with it.
    std::string end = l.end;
    for (int tid : tids_of[e.pid])
        if (Lane &other = lanes[tid]; tid != e.pid && other.ended < 0) {
            other.ended = e.t;
            other.end = end;
        }
    for (auto it = holds.begin(); it != holds.end();) {
        auto t = lanes.find(it->first.first);
        if (t != lanes.end() && t->second.pid == e.pid) {
            it->second.to = e.t;
            stretch(it->first.first, it->second);
            it = holds.erase(it);
        } else {
            ++it;
        }
    }
    drop_fds(e.pid, e.t);
}

void Builder::collect(int child, int by, const std::string &by_name, double t) {
    auto it = lanes.find(child);
    // A collector of 0 is no collector: never record one.
    if (by <= 0 || it == lanes.end() || it->second.reaped >= 0)
        return;
    Lane &c = it->second;
    c.reaped = t;
    c.collector = by;
    c.collector_name = by_name;
    if (c.collector_name.empty())
        if (auto b = lanes.find(by); b != lanes.end())
            c.collector_name = b->second.name;
    mark(child, "collected", "collected by " + std::to_string(by), t,
         {{"by", by}, {"by_name", c.collector_name}});
}

void Builder::on_wait(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int result = int_arg(e.args, "result", -1);
    Stretch s = blocked(e, "wait", result > 0 ? std::to_string(result) : "");
    s.args = e.args;
    // A wait that finds no child (ECHILD) or polls with WNOHANG returns at
    // once: what matters is that it happened and what it found, so it is a
    // mark, and a stretch only if it really was blocked for a while first.
    const double blocked_a_while = 0.001;
    bool found_none = !s.open && result <= 0;
    if (s.open || (!found_none && s.to > s.from) || s.to - s.from >= blocked_a_while)
        stretch(e.tid, s);
    if (!s.open && (found_none || s.to <= s.from)) {
        std::string label = result > 0    ? "collected " + std::to_string(result)
                            : result == 0 ? "WNOHANG 0"
                                          : str_arg(e.args, "errno", "error");
        mark(e.tid, "wait", label, e.t, e.args);
    }
    if (result > 0 && !s.open)
        collect(result, e.pid, "", e.t);
}

} // namespace trace::detail
