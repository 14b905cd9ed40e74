// Building the model from the tracer's events: each event handed to what
// it is about, then the loose ends tied at the end of the trace and the
// lanes put in tree order. What tasks do is in model_tasks.cpp (creation,
// ends, waits), model_signals.cpp and model_mutexes.cpp; descriptors in
// model_fds.cpp, the bytes through pipes in model_pipes.cpp and the
// terminal's lines in model_lines.cpp.
//
// Live traces are not tidy, so nothing here trusts their order beyond the
// time stamps: a task may show up before the event that created it, kinds
// this code does not know are skipped, optional args may be missing, and a
// trace may stop in the middle of everything.
#include "model.h"
#include "model_build.h"
#include "rounds.h"
#include "summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace trace {
namespace detail {

namespace {

std::string base_name(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void rename_lane(Lane &l, const std::string &name) {
    if (name.empty())
        return;
    l.name = name;
    if (l.names.empty() || l.names.back() != name)
        l.names.push_back(name);
}

bool unfinished(const Event &e) {
    return bool_arg(e.args, "unfinished", false);
}

// The stretch of a blocking call: from `since` to the event.
Stretch blocked(const Event &e, const std::string &kind, const std::string &label) {
    Stretch s;
    s.kind = kind;
    s.label = label;
    s.from = std::min(num_arg(e.args, "since", e.t), e.t);
    s.to = e.t;
    s.open = unfinished(e);
    return s;
}

Lane &Builder::lane(int tid, int pid, double t) {
    auto it = lanes.find(tid);
    if (it != lanes.end()) {
        // Seen before its creation event: it was alive at least from then.
        if (!spawned.count(tid) && t < it->second.born)
            it->second.born = t;
        return it->second;
    }
    Lane l;
    l.tid = tid;
    l.pid = pid;
    l.thread = tid != pid;
    l.parent = l.thread ? pid : 0;
    l.born = t;
    if (auto p = lanes.find(pid); p != lanes.end() && pid != tid)
        rename_lane(l, p->second.name);
    seen.push_back(tid);
    tids_of[pid].push_back(tid);
    return lanes.emplace(tid, std::move(l)).first->second;
}

void Builder::mark(int tid, const std::string &kind, const std::string &label, double t,
                   nlohmann::json args) {
    auto it = lanes.find(tid);
    if (it == lanes.end())
        return;
    it->second.marks.push_back({kind, label, t, std::move(args)});
}

void Builder::stretch(int tid, Stretch s) {
    auto it = lanes.find(tid);
    if (it != lanes.end())
        it->second.stretches.push_back(std::move(s));
}

void Builder::on_start(const Event &e) {
    Lane &l = lane(e.tid, e.pid, e.t);
    l.how = "start";
    spawned.insert(e.tid);
    std::string name = str_arg(e.args, "name");
    rename_lane(l, name);
    m.root = e.pid;
    m.adopter = std::max(0, int_arg(e.args, "adopter"));
    m.adopter_name = str_arg(e.args, "adopter_name");
    if (e.args.contains("argv") && e.args["argv"].is_array())
        for (const auto &a : e.args["argv"])
            if (a.is_string())
                m.title += (m.title.empty() ? "" : " ") + a.get<std::string>();
    if (m.title.empty())
        m.title = name;
    on_start_output(e);
    if (e.args.contains("unseen")) {
        l.unseen = str_arg(e.args, "unseen");
        l.unseen_at = e.t;
    }
}

void Builder::on_name(const Event &e) {
    rename_lane(lane(e.tid, e.pid, e.t), str_arg(e.args, "name"));
}

void Builder::on_exec(const Event &e) {
    exec_found(e);
    Lane &l = lane(e.tid, e.pid, e.t);
    std::string name = str_arg(e.args, "name", base_name(str_arg(e.args, "path")));
    rename_lane(l, name);
    nlohmann::json a = e.args;
    a["name"] = name;
    if (a.contains("unseen")) {
        l.unseen = str_arg(a, "unseen");
        l.unseen_at = e.t;
        a.erase("unseen");
    }
    mark(e.tid, "exec", name, e.t, a);
    exec_closes(e);
}

void Builder::on_adopt(const Event &e) {
    int parent = int_arg(e.args, "parent");
    Lane &l = lane(e.tid, e.pid, e.t);
    if (parent <= 0) // no false adoption: a parent of 0 is a gap in the trace
        return;
    l.adopter = parent;
    l.adopter_name = str_arg(e.args, "parent_name");
    l.adopted = e.t;
    mark(e.tid, "adopted", "adopted by " + std::to_string(parent), e.t,
         {{"parent", parent}, {"parent_name", l.adopter_name}});
}

void Builder::on_collect(const Event &e) {
    lane(e.tid, e.pid, e.t);
    collect(e.pid, int_arg(e.args, "by"), str_arg(e.args, "by_name"), e.t);
}

void Builder::on_kill(const Event &e) {
    lane(e.tid, e.pid, e.t);
    std::string sig = str_arg(e.args, "signal");
    int target = int_arg(e.args, "target");
    bool ok = is_ok(e.args.contains("result") ? e.args["result"] : nlohmann::json(0));
    mark(e.tid, "kill", sig + " to " + std::to_string(target), e.t, e.args);
    if (ok && target > 0)
        kills.push_back({e.tid, e.pid, e.t, target, int_arg(e.args, "signo"), sig,
                         str_arg(e.args, "call", "kill")});
    else if (target <= 0)
        group_kill(e, ok);
}

void Builder::on_sleep(const Event &e) {
    lane(e.tid, e.pid, e.t);
    double secs = num_arg(e.args, "seconds", 0);
    Stretch s = blocked(e, "sleep", sleep_label(secs));
    s.args = {{"seconds", secs}};
    for (const char *key : {"call", "absolute", "woken"}) // the kernel's side of it
        if (e.args.contains(key))
            s.args[key] = e.args[key];
    stretch(e.tid, s);
}

void Builder::on_cancel(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int target = int_arg(e.args, "target");
    mark(e.tid, "cancel", str_arg(e.args, "target_name", std::to_string(target)), e.t, e.args);
    if (target > 0 && is_ok(e.args.contains("result") ? e.args["result"] : nlohmann::json(0)))
        cancels[target] = {e.tid, e.t};
}

void Builder::on_cancelled(const Event &e) {
    lane(e.tid, e.pid, e.t);
    mark(e.tid, "cancelled", str_arg(e.args, "in"), e.t, e.args);
    if (auto it = cancels.find(e.tid); it != cancels.end()) {
        m.arrows.push_back(
            {"cancel", "cancel", it->second.first, it->second.second, e.tid, e.t, e.args});
        cancels.erase(it);
    }
}

void Builder::on_join(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int target = int_arg(e.args, "target");
    std::string name = str_arg(e.args, "target_name");
    if (name.empty())
        if (auto t = lanes.find(target); t != lanes.end())
            name = t->second.name;
    Stretch s = blocked(e, "join", name);
    s.args = e.args;
    stretch(e.tid, s);
}

void Builder::on_command(const Event &e) {
    lane(e.tid, e.pid, e.t);
    Stretch s = blocked(e, "command", str_arg(e.args, "label", "command"));
    s.args = {{"command", str_arg(e.args, "command")},
              {"shell", int_arg(e.args, "shell")},
              {"status", obj_arg(e.args, "status")}};
    stretch(e.tid, s);
    flush_lines(e.tid, 0, s.label, e.t);
}

void Builder::on_end(const Event &e) {
    m.status = int_arg(e.args, "status", m.status);
}

namespace {

using Handler = void (Builder::*)(const Event &);

// What each kind of event does to the model. A kind with no handler (usage
// figures, a newer tracer's kinds) is not drawn.
constexpr std::array<Handler, kind_count> handlers = [] {
    std::array<Handler, kind_count> h{};
    auto set = [&h](Kind k, Handler f) { h[static_cast<std::size_t>(k)] = f; };
    // Tasks (model_tasks.cpp and here), signals (model_signals.cpp)
    set(Kind::start, &Builder::on_start);
    set(Kind::spawn, &Builder::on_spawn);
    set(Kind::name, &Builder::on_name);
    set(Kind::exec, &Builder::on_exec);
    set(Kind::exec_failed, &Builder::on_exec_failed);
    set(Kind::exit, &Builder::on_exit);
    set(Kind::wait, &Builder::on_wait);
    set(Kind::adopt, &Builder::on_adopt);
    set(Kind::collect, &Builder::on_collect);
    set(Kind::kill, &Builder::on_kill);
    set(Kind::signal, &Builder::on_signal);
    set(Kind::end, &Builder::on_end);
    // Descriptors, pipes and the bytes through them (model_fds.cpp,
    // model_pipes.cpp, model_writes.cpp)
    set(Kind::pipe, &Builder::on_pipe);
    set(Kind::socketpair, &Builder::on_socketpair);
    set(Kind::fifo, &Builder::on_fifo);
    set(Kind::close, &Builder::on_close);
    set(Kind::dup, &Builder::on_dup);
    set(Kind::write, &Builder::on_write);
    set(Kind::read, &Builder::on_read);
    // Mutexes (model_mutexes.cpp), sleeps and waits, threads
    set(Kind::lock, &Builder::on_mutex);
    set(Kind::trylock, &Builder::on_mutex);
    set(Kind::unlock, &Builder::on_mutex);
    set(Kind::lock_run, &Builder::on_lock_run);
    set(Kind::rounds, &Builder::on_rounds);
    set(Kind::sleep, &Builder::on_sleep);
    set(Kind::sigwait, &Builder::on_sigwait);
    set(Kind::cancel, &Builder::on_cancel);
    set(Kind::cancelled, &Builder::on_cancelled);
    set(Kind::join, &Builder::on_join);
    set(Kind::command, &Builder::on_command);
    // Conditions, semaphores, rwlocks, barriers (model_sync.cpp)
    set(Kind::cond_wait, &Builder::on_cond_wait);
    set(Kind::cond_signal, &Builder::on_cond_signal);
    set(Kind::sem_init, &Builder::on_sem_init);
    set(Kind::sem_open, &Builder::on_sem_init);
    set(Kind::sem_wait, &Builder::on_sem_wait);
    set(Kind::sem_post, &Builder::on_sem_mark);
    set(Kind::sem_destroy, &Builder::on_sem_mark);
    set(Kind::rwlock, &Builder::on_rwlock);
    set(Kind::rwunlock, &Builder::on_rwunlock);
    set(Kind::barrier_init, &Builder::on_barrier_init);
    set(Kind::barrier_wait, &Builder::on_barrier_wait);
    set(Kind::destroy, &Builder::on_destroy);
    return h;
}();

} // namespace

void Builder::on_event(const Event &e) {
    if (Handler h = handlers[static_cast<std::size_t>(e.kind)])
        (this->*h)(e);
}

void Builder::order_lanes() {
    std::map<int, std::vector<int>> kids;
    std::vector<int> tops;
    std::map<int, std::size_t> seen_at; // tid -> its place in seen
    for (std::size_t i = 0; i < seen.size(); ++i)
        seen_at.emplace(seen[i], i);
    auto first_seen = [&](int tid) { return seen_at[tid]; };
    for (int tid : seen) {
        const Lane &l = lanes[tid];
        int up = l.thread ? l.pid : l.parent;
        if (up != tid && lanes.count(up))
            kids[up].push_back(tid);
        else
            tops.push_back(tid);
    }
    auto by_birth = [&](int a, int b) {
        if (lanes[a].born != lanes[b].born)
            return lanes[a].born < lanes[b].born;
        return first_seen(a) < first_seen(b);
    };
    for (auto &[up, list] : kids)
        std::stable_sort(list.begin(), list.end(), by_birth);
    std::stable_sort(tops.begin(), tops.end(), [&](int a, int b) {
        if ((a == m.root) != (b == m.root))
            return a == m.root;
        return by_birth(a, b);
    });
    std::set<int> done;
    std::function<void(int, int)> visit = [&](int tid, int depth) {
        if (!done.insert(tid).second)
            return;
        Lane &l = lanes[tid];
        l.depth = depth;
        m.lanes.push_back(std::move(l)); // lanes is done with: finish ends here
        for (int k : kids[tid])
            visit(k, depth + 1);
    };
    for (int tid : tops)
        visit(tid, 0);
    // Tasks caught in a loop of parents (only a broken trace has one) still
    // get their lanes.
    for (int tid : seen)
        visit(tid, 0);
}

// A call that the tracer closed at its task's end (a join, a sleep or
// another wait of the interposing library, in a process that Ctrl-C
// killed): it ends when the task does, with no result, for it never
// returned.
namespace {
bool ended_in_call(const Lane &l, const Stretch &s) {
    const double same = 1e-6;
    if (s.open || l.ended < 0 || s.kind == "hold" || s.kind == "zombie" || s.kind == "command")
        return false;
    return std::abs(s.to - l.ended) < same && !s.args.contains("result") &&
           !bool_arg(s.args, "cancelled", false);
}
} // namespace

void Builder::finish() {
    finish_sync();
    for (auto &[tid, l] : lanes) {
        if (l.ended < 0)
            if (auto d = signal_death.find(tid); d != signal_death.end()) {
                l.ended = d->second.first;
                l.signal = d->second.second;
                l.end = l.signal;
            }
        for (const auto &s : l.stretches)
            m.t_end = std::max(m.t_end, s.to);
        for (const auto &k : l.marks)
            m.t_end = std::max(m.t_end, k.t);
    }
    for (auto &[key, h] : holds) {
        h.to = m.t_end;
        h.open = true;
        stretch(key.first, h);
    }
    holds.clear();
    // A kill whose delivery the trace never showed still went to its target.
    for (const auto &k : kills)
        if (lanes.count(k.target))
            m.arrows.push_back({"signal",
                                k.signal,
                                k.from,
                                k.t,
                                k.target,
                                k.t,
                                {{"signal", k.signal}, {"call", k.call}, {"delivered", false}}});
    match_pipes();
    report_unread();
    settle_sleeps();
    flush_lines(0, 0, "", m.t_end, true);
    for (auto &[tid, l] : lanes) {
        for (auto &s : l.stretches) {
            if (ended_in_call(l, s)) {
                s.args["interrupted"] = true;
                s.args["ending"] = "process";
            }
            if (!s.open)
                continue;
            // A call still open at the end whose task had ended was cut
            // short by that end (a victim killed in its sleep).
            if (l.ended >= s.from) {
                s.to = l.ended;
                s.open = false;
                s.args["interrupted"] = true;
                s.args["ending"] = "process";
            } else {
                s.to = m.t_end;
                s.args["ending"] = "run";
            }
        }
        if (!l.thread && l.ended >= 0) {
            Stretch z;
            z.kind = "zombie";
            z.from = l.ended;
            z.open = l.reaped < 0;
            z.to = z.open ? m.t_end : l.reaped;
            if (z.to > z.from)
                l.stretches.push_back(z);
        }
        auto by_time = [](const auto &a, const auto &b) { return a.t < b.t; };
        std::stable_sort(l.marks.begin(), l.marks.end(), by_time);
        std::stable_sort(l.stretches.begin(), l.stretches.end(),
                         [](const Stretch &a, const Stretch &b) { return a.from < b.from; });
    }
    std::stable_sort(m.arrows.begin(), m.arrows.end(),
                     [](const Arrow &a, const Arrow &b) { return a.from_t < b.from_t; });
    order_lanes();
    find_deadlocks(m);
}

} // namespace detail

// The events go through two stages before the builder: a list that holds
// every pair (read back from -e) is told as the tracer tells it live, long
// runs of pairs as one; and a thread's long runs of the same round of calls
// are told as one too.
ModelBuilder::ModelBuilder()
    : b_(std::make_unique<detail::Builder>()),
      r_(std::make_unique<rounds::Rounder>([this](const Event &e) {
          if (e.pid <= 0 || e.tid <= 0) // no task has id 0: a gap in a live trace
              return;
          b_->m.t_end = std::max(b_->m.t_end, e.t);
          b_->on_event(e);
      })),
      s_(std::make_unique<summary::Summariser>([this](const Event &e) { r_->add(e); })) {}

ModelBuilder::~ModelBuilder() = default;

void ModelBuilder::add(const Event &e) {
    s_->add(e);
}

void ModelBuilder::adopted_by(int pid, const std::string &name) {
    b_->m.adopter = std::max(0, pid);
    b_->m.adopter_name = name;
}

Model ModelBuilder::finish() {
    s_->finish();
    r_->finish();
    b_->finish();
    return std::move(b_->m);
}

namespace {

// The places of the events in time order: a list in the tracer's order is
// sorted as it stands, without a copy of it.
std::vector<std::size_t> time_order(const Events &events) {
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return events[a].t < events[b].t; });
    return order;
}

} // namespace

Model build_model(const Events &events) {
    ModelBuilder b;
    for (std::size_t i : time_order(events))
        b.add(events[i]);
    return b.finish();
}

Model build_model(Events &&events) {
    ModelBuilder b;
    for (std::size_t i : time_order(events)) {
        b.add(events[i]);
        events[i].args = nullptr; // what the model keeps of it, it has copied
    }
    Events().swap(events);
    return b.finish();
}

} // namespace trace
