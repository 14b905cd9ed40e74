// Synchronisation objects beyond the plain mutex in the model: condition
// waits (the mutex is free from the wait's start to its return, and held
// again from there), condition signals with an arrow to the wait each one
// ended, semaphores and the value each call left, read-write locks (readers
// hold together, a writer alone), barriers and their rounds, and objects
// destroyed while in use.
#include "model_build.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trace::detail {

namespace {

nlohmann::json result_of(const Event &e) {
    return e.args.contains("result") ? e.args["result"] : nlohmann::json(0);
}

bool is(const nlohmann::json &result, const char *name) {
    return result.is_string() && result == name;
}

} // namespace

int Builder::take_hold(int tid, const std::string &object, const std::string &kind, double t,
                       nlohmann::json args) {
    auto key = std::make_pair(tid, object);
    if (auto it = holds.find(key); it != holds.end()) {
        int depth = ++depths[key];
        it->second.args["depth"] = std::max(depth, int_arg(it->second.args, "depth", 1));
        return depth;
    }
    Stretch h;
    h.kind = kind;
    h.label = object;
    h.from = t;
    h.to = t;
    h.args = std::move(args);
    holds[key] = h;
    depths[key] = 1;
    return 1;
}

// Ends one level of tid's hold of object; true if it held it.
bool Builder::end_hold(int tid, const std::string &object, double t, nlohmann::json *args) {
    auto key = std::make_pair(tid, object);
    auto it = holds.find(key);
    if (it == holds.end())
        return false;
    if (depths[key] > 1) {
        int left = --depths[key];
        if (args)
            (*args)["depth"] = left;
        return true;
    }
    it->second.to = t;
    stretch(tid, it->second);
    holds.erase(it);
    depths.erase(key);
    return true;
}

// A wait with no result that the trace's end did not leave open was ended
// by its task's end (a thread of a process that exited): it took nothing
// and gave nothing back. True when e is one: its stretch is made here.
bool Builder::wait_ended_by_task(const Event &e, const char *label_key, const char *kind) {
    if (e.args.contains("result") || unfinished(e) || bool_arg(e.args, "cancelled", false))
        return false;
    Stretch w = blocked(e, kind, str_arg(e.args, label_key));
    w.args = e.args;
    w.args.erase("since");
    w.args["interrupted"] = true;
    if (e.kind == Kind::cond_wait)
        end_hold(e.tid, str_arg(e.args, "mutex", "mutex"), w.from);
    stretch(e.tid, w);
    return true;
}

void Builder::on_cond_wait(const Event &e) {
    lane(e.tid, e.pid, e.t);
    if (wait_ended_by_task(e, "cond", "cond_wait"))
        return;
    nlohmann::json result = result_of(e);
    std::string cond = str_arg(e.args, "cond", "condition");
    std::string mutex = str_arg(e.args, "mutex", "mutex");
    Stretch w = blocked(e, "cond_wait", cond);
    w.args = e.args;
    w.args.erase("since");
    bool cancelled = bool_arg(e.args, "cancelled", false);
    bool returned = !w.open && (e.args.contains("result") || cancelled);
    // Any other error came before the wait began: the mutex was never
    // given up (EPERM of an error-checking mutex not held, EINVAL).
    bool waited = !returned || cancelled || is_ok(result) || is(result, "ETIMEDOUT");
    if (!waited) {
        mark(e.tid, "cond_wait", cond, e.t, e.args);
        return;
    }
    end_hold(e.tid, mutex, w.from);
    stretch(e.tid, w);
    if (returned)
        take_hold(e.tid, mutex, "hold", e.t, {{"mutex", mutex}});
}

void Builder::on_cond_signal(const Event &e) {
    lane(e.tid, e.pid, e.t);
    std::string cond = str_arg(e.args, "cond", "condition");
    bool broadcast = bool_arg(e.args, "broadcast", false);
    mark(e.tid, "cond_signal", cond, e.t, e.args);
    wakes.push_back({e.tid, e.pid, e.t, cond, broadcast});
}

void Builder::on_sem_init(const Event &e) {
    lane(e.tid, e.pid, e.t);
    nlohmann::json a = e.args;
    if (e.kind == Kind::sem_open)
        a["named"] = true;
    mark(e.tid, "sem_init", str_arg(e.args, "sem", "semaphore"), e.t, a);
}

void Builder::on_sem_wait(const Event &e) {
    lane(e.tid, e.pid, e.t);
    if (wait_ended_by_task(e, "sem", "sem_wait"))
        return;
    std::string sem = str_arg(e.args, "sem", "semaphore");
    if (e.args.contains("since")) {
        Stretch w = blocked(e, "sem_wait", sem);
        w.args = e.args;
        w.args.erase("since");
        if (w.open || w.to > w.from)
            stretch(e.tid, w);
        if (w.open)
            return;
    }
    mark(e.tid, "sem_wait", sem, e.t, e.args);
}

void Builder::on_sem_mark(const Event &e) {
    lane(e.tid, e.pid, e.t);
    mark(e.tid, std::string(kind_name(e.kind)), str_arg(e.args, "sem", "semaphore"), e.t, e.args);
}

void Builder::on_rwlock(const Event &e) {
    lane(e.tid, e.pid, e.t);
    if (wait_ended_by_task(e, "rwlock", "lock_wait"))
        return;
    std::string rw = str_arg(e.args, "rwlock", "rwlock");
    bool write = str_arg(e.args, "mode", "write") == "write";
    if (e.args.contains("since")) {
        Stretch w = blocked(e, "lock_wait", rw);
        w.args = {{"rwlock", rw}, {"mode", write ? "write" : "read"}};
        if (w.open || w.to > w.from)
            stretch(e.tid, w);
        if (w.open)
            return;
    }
    nlohmann::json a = e.args;
    if (is_ok(result_of(e))) {
        int depth = take_hold(e.tid, rw, write ? "hold" : "read_hold", e.t,
                              {{"rwlock", rw}, {"mode", write ? "write" : "read"}});
        if (depth > 1)
            a["depth"] = depth;
    }
    mark(e.tid, "rwlock", rw, e.t, a);
}

void Builder::on_rwunlock(const Event &e) {
    lane(e.tid, e.pid, e.t);
    std::string rw = str_arg(e.args, "rwlock", "rwlock");
    nlohmann::json a = e.args;
    if (is_ok(result_of(e)) && !end_hold(e.tid, rw, e.t, &a))
        a["not_held"] = true;
    mark(e.tid, "rwunlock", rw, e.t, a);
}

void Builder::on_barrier_init(const Event &e) {
    lane(e.tid, e.pid, e.t);
    if (is_ok(result_of(e)))
        barrier_counts[{e.pid, str_arg(e.args, "barrier", "barrier")}] =
            int_arg(e.args, "count", 0);
}

void Builder::on_barrier_wait(const Event &e) {
    lane(e.tid, e.pid, e.t);
    if (wait_ended_by_task(e, "barrier", "barrier_wait"))
        return;
    Stretch w = blocked(e, "barrier_wait", str_arg(e.args, "barrier", "barrier"));
    w.args = e.args;
    w.args.erase("since");
    if (!w.open && !is_ok(result_of(e)))
        mark(e.tid, "barrier_wait", w.label, e.t, e.args);
    else
        stretch(e.tid, w);
}

void Builder::on_destroy(const Event &e) {
    lane(e.tid, e.pid, e.t);
    mark(e.tid, "destroy", str_arg(e.args, "name", "object"), e.t, e.args);
}

void Builder::finish_sync() {
    // Each signal ended the wait on its condition that returned first after
    // it (which waiter the C library woke is not seen), a broadcast every
    // wait then under way; a wait is ended once. The signals in time order,
    // each condition's waits swept by their start: a wait joins the ones
    // under way when a signal comes after its start, and leaves them once
    // it has returned before a signal, so that a run of twenty thousand
    // signals looks at the few waits of each moment, not at all of them.
    struct Waits {
        std::vector<std::pair<int, std::size_t>> all; // by start
        std::size_t next = 0;
        std::vector<std::pair<int, std::size_t>> under_way;
    };
    std::map<std::pair<int, std::string>, Waits> waits;
    for (auto &[tid, l] : lanes)
        for (std::size_t i = 0; i < l.stretches.size(); ++i) {
            const Stretch &s = l.stretches[i];
            if (s.kind != "cond_wait" || s.open || bool_arg(s.args, "cancelled") ||
                !is_ok(s.args.contains("result") ? s.args["result"] : nlohmann::json("")))
                continue;
            waits[{l.pid, s.label}].all.emplace_back(tid, i);
        }
    auto at = [&](const std::pair<int, std::size_t> &x) -> Stretch & {
        return lanes[x.first].stretches[x.second];
    };
    for (auto &[key, w] : waits)
        std::stable_sort(w.all.begin(), w.all.end(),
                         [&](const auto &a, const auto &b) { return at(a).from < at(b).from; });
    std::stable_sort(wakes.begin(), wakes.end(),
                     [](const Wake &a, const Wake &b) { return a.t < b.t; });
    // The mark of each signal told one by one, to say whom it woke.
    std::map<std::pair<int, double>, std::vector<Mark *>> signal_marks;
    for (auto &[tid, l] : lanes)
        for (auto &mk : l.marks)
            if (mk.kind == "cond_signal")
                signal_marks[{tid, mk.t}].push_back(&mk);
    for (const auto &w : wakes) {
        std::vector<std::pair<int, std::size_t>> ended;
        if (auto found = waits.find({w.pid, w.cond}); found != waits.end()) {
            Waits &ws = found->second;
            while (ws.next < ws.all.size() && at(ws.all[ws.next]).from <= w.t)
                ws.under_way.push_back(ws.all[ws.next++]);
            std::erase_if(ws.under_way, [&](const auto &x) { return at(x).to < w.t; });
            ended = ws.under_way;
            if (!w.broadcast && ended.size() > 1)
                ended = {*std::min_element(ended.begin(), ended.end(),
                                           [&](auto &a, auto &b) { return at(a).to < at(b).to; })};
            for (const auto &x : ended)
                std::erase(ws.under_way, x); // a wait is ended once
        }
        std::sort(ended.begin(), ended.end()); // told by thread, as the lanes are
        nlohmann::json woke = nlohmann::json::array();
        for (const auto &x : ended) {
            Stretch &s = at(x);
            s.args["woken_by"] = w.from;
            s.args["woken_by_name"] = lanes[w.from].name;
            woke.push_back(x.first);
            m.arrows.push_back({"wake",
                                w.cond,
                                w.from,
                                w.t,
                                x.first,
                                s.to,
                                {{"cond", w.cond}, {"broadcast", w.broadcast}}});
        }
        if (auto it = signal_marks.find({w.from, w.t}); it != signal_marks.end())
            for (Mark *mk : it->second)
                if (mk->label == w.cond)
                    mk->args["woke"] = woke;
    }

    // Barrier rounds: the arrivals in order, count by count.
    std::map<std::pair<int, std::string>, std::vector<std::pair<int, std::size_t>>> arrivals;
    for (auto &[tid, l] : lanes)
        for (std::size_t i = 0; i < l.stretches.size(); ++i)
            if (l.stretches[i].kind == "barrier_wait")
                arrivals[{l.pid, l.stretches[i].label}].emplace_back(tid, i);
    for (auto &[key, list] : arrivals) {
        auto count = barrier_counts.find(key);
        if (count == barrier_counts.end() || count->second <= 0)
            continue;
        std::stable_sort(list.begin(), list.end(), [&](const auto &a, const auto &b) {
            return lanes[a.first].stretches[a.second].from <
                   lanes[b.first].stretches[b.second].from;
        });
        auto n = static_cast<std::size_t>(count->second);
        for (std::size_t i = 0; i < list.size(); ++i) {
            Stretch &s = lanes[list[i].first].stretches[list[i].second];
            s.args["round"] = i / n + 1;
            s.args["arrival"] = i % n + 1;
            s.args["count"] = n;
        }
        for (std::size_t r = 0; r * n < list.size(); ++r) {
            std::size_t end = std::min(list.size(), (r + 1) * n);
            nlohmann::json released = nlohmann::json::array();
            for (std::size_t i = r * n; i < end; ++i)
                released.push_back(list[i].first);
            for (std::size_t i = r * n; i < end; ++i) {
                const Stretch &s = lanes[list[i].first].stretches[list[i].second];
                if (bool_arg(s.args, "serial") && !s.open)
                    mark(list[i].first, "barrier", s.label, s.to,
                         {{"barrier", s.label},
                          {"round", r + 1},
                          {"count", n},
                          {"released", released}});
            }
        }
    }

    // A semaphore destroyed while threads wait on it.
    for (auto &[tid, l] : lanes)
        for (auto &mk : l.marks) {
            if (mk.kind != "sem_destroy")
                continue;
            int waiters = 0;
            for (const auto &[otid, o] : lanes)
                if (o.pid == l.pid)
                    for (const auto &s : o.stretches)
                        if (s.kind == "sem_wait" && s.label == mk.label && s.from < mk.t &&
                            (s.open || s.to > mk.t))
                            ++waiters;
            if (waiters > 0)
                mk.args["waiters"] = waiters;
        }
}

} // namespace trace::detail
