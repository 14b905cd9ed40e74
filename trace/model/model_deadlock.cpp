// Deadlocks read off the model's stretches: who holds which object and who
// waits for which, and who joins which thread. Threads that wait on one
// another in a cycle never get out of it, so the deadlock is told at the
// moment the cycle closed, the start of its last wait. A run that did not
// deadlock is searched for the lock orders that could have (two threads
// that took two mutexes in opposite orders, each its second by a blocking
// lock), and every run for mutexes that a thread ended holding.
//
// What blocks what is one table (waits_on): a wait of a kind is blocked by
// the holders of its object through the hold kinds listed beside it. A new
// kind of lock (a read-write lock's read and write holds) joins with a line.
#include "model_build.h"
#include "story/story_words.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace trace::detail {

namespace {

struct WaitRule {
    const char *wait; // a stretch kind whose label is the object waited for
    // The hold kinds on that object that it waits out (unused places null).
    std::array<const char *, 2> held;
    const char *take; // the mark of a blocking take, for lock orders
};

const WaitRule waits_on[] = {
    {"lock_wait", {"hold", nullptr}, "lock"},
};

const WaitRule *rule_of_wait(const std::string &kind) {
    for (const auto &r : waits_on)
        if (kind == r.wait)
            return &r;
    return nullptr;
}

bool blocks(const WaitRule &r, const std::string &hold_kind) {
    return std::any_of(r.held.begin(), r.held.end(),
                       [&](const char *k) { return k && hold_kind == k; });
}

bool is_hold(const std::string &kind) {
    return std::any_of(std::begin(waits_on), std::end(waits_on),
                       [&](const WaitRule &r) { return blocks(r, kind); });
}

using Object = std::pair<int, std::string>; // (pid, label): a process's own mutex

// A wait going on: for an object, or for a thread to end (a join).
struct Waiting {
    const Stretch *s = nullptr;
    const WaitRule *rule = nullptr; // null for a join
    Object object;
    int target = 0; // the thread joined
};

struct Sweep {
    const Model &m;
    std::map<int, const Lane *> lane_of;
    std::map<int, Waiting> waiting;                        // by tid
    std::map<Object, std::map<int, const Stretch *>> held; // by object: holder tid -> hold
    std::set<std::vector<int>> told;                       // cycles already found
    std::vector<Deadlock> found;

    explicit Sweep(const Model &model) : m(model) {
        for (const auto &l : m.lanes)
            lane_of[l.tid] = &l;
    }

    std::string name_of(int tid) const {
        auto it = lane_of.find(tid);
        return it == lane_of.end() ? std::to_string(tid) : it->second->name;
    }

    bool alive(int tid, double t) const {
        auto it = lane_of.find(tid);
        return it != lane_of.end() && (it->second->ended < 0 || it->second->ended > t);
    }

    // The threads that `tid` waits on at t.
    std::vector<int> blockers(int tid, double t) const {
        std::vector<int> out;
        auto w = waiting.find(tid);
        if (w == waiting.end())
            return out;
        if (!w->second.rule) {
            if (alive(w->second.target, t))
                out.push_back(w->second.target);
            return out;
        }
        auto h = held.find(w->second.object);
        if (h == held.end())
            return out;
        // A thread that locks again what it holds waits for itself, but only
        // a wait that never returned says so: a recursive mutex's relock
        // returns at once.
        const Stretch &own = *w->second.s;
        bool forever = own.open || own.args.contains("ending");
        for (const auto &[holder, s] : h->second)
            if ((holder != tid || forever) && blocks(*w->second.rule, s->kind))
                out.push_back(holder);
        return out;
    }

    // A cycle of waits through `from`, found by following who waits on whom.
    void look(int from, double t) {
        std::vector<int> path{from};
        std::set<int> seen{from};
        std::function<bool(int)> walk = [&](int tid) {
            for (int next : blockers(tid, t)) {
                if (next == from)
                    return true;
                if (!seen.insert(next).second)
                    continue;
                path.push_back(next);
                if (walk(next))
                    return true;
                path.pop_back();
            }
            return false;
        };
        if (!walk(from))
            return;
        std::vector<int> key = path;
        std::sort(key.begin(), key.end());
        if (!told.insert(key).second)
            return;
        Deadlock d;
        d.t = t;
        d.closer = from;
        // Told from the cycle's first thread in lane order.
        std::size_t first = 0;
        auto order = [&](int tid) {
            auto it = std::find_if(m.lanes.begin(), m.lanes.end(),
                                   [&](const Lane &l) { return l.tid == tid; });
            return it - m.lanes.begin();
        };
        for (std::size_t i = 1; i < path.size(); ++i)
            if (order(path[i]) < order(path[first]))
                first = i;
        std::rotate(path.begin(), path.begin() + static_cast<long>(first), path.end());
        for (std::size_t i = 0; i < path.size(); ++i) {
            int tid = path[i];
            int on = path[(i + 1) % path.size()];
            int before = path[(i + path.size() - 1) % path.size()];
            const Waiting &w = waiting.at(tid);
            DeadlockLink link;
            link.tid = tid;
            link.name = name_of(tid);
            link.on = on;
            link.how = w.rule ? "lock" : "join";
            link.waits_for = w.rule ? w.object.second : name_of(on);
            if (const Waiting &b = waiting.at(before); b.rule)
                link.holds = b.object.second;
            d.cycle.push_back(link);
        }
        found.push_back(d);
    }
};

// Every wait, hold and join as a begin and an end; at one moment the ends
// go first, for a mutex given back at t is free for a wait that begins at t.
struct Step {
    double t;
    bool begin;
    int tid;
    int pid;
    const Stretch *s;
};

void find_cycles(Model &m) {
    std::vector<Step> steps;
    // A stretch of no length (a join of a thread already gone) holds and
    // waits for nothing; its end would sort before its begin.
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            if ((rule_of_wait(s.kind) || is_hold(s.kind) || s.kind == "join") && s.to > s.from) {
                steps.push_back({s.from, true, l.tid, l.pid, &s});
                steps.push_back({s.to, false, l.tid, l.pid, &s});
            }
    std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) {
        return std::tie(a.t, a.begin) < std::tie(b.t, b.begin);
    });
    Sweep sweep(m);
    for (const auto &st : steps) {
        const Stretch &s = *st.s;
        Object object{st.pid, s.label};
        if (!st.begin) {
            if (auto w = sweep.waiting.find(st.tid); w != sweep.waiting.end() && w->second.s == &s)
                sweep.waiting.erase(w);
            if (is_hold(s.kind))
                if (auto h = sweep.held.find(object); h != sweep.held.end()) {
                    h->second.erase(st.tid);
                    if (h->second.empty())
                        sweep.held.erase(h);
                }
            continue;
        }
        if (const WaitRule *r = rule_of_wait(s.kind)) {
            sweep.waiting[st.tid] = {&s, r, object, 0};
            sweep.look(st.tid, st.t);
        } else if (s.kind == "join") {
            sweep.waiting[st.tid] = {&s, nullptr, {}, int_arg(s.args, "target", 0)};
            sweep.look(st.tid, st.t);
        } else {
            sweep.held[object][st.tid] = &s;
            // A take cannot close a cycle through its taker, which runs; it
            // can through a thread already waiting for the object.
            for (const auto &[tid, w] : std::map<int, Waiting>(sweep.waiting))
                if (w.rule && w.object == object)
                    sweep.look(tid, st.t);
        }
    }
    m.deadlocks = sweep.found;
    // Each thread of a cycle gets a mark of it on its lane, which the
    // picture, the trace-event file and the page show where it happened.
    for (const auto &d : m.deadlocks)
        for (const auto &k : d.cycle) {
            auto l = std::find_if(m.lanes.begin(), m.lanes.end(),
                                  [&](const Lane &x) { return x.tid == k.tid; });
            if (l == m.lanes.end())
                continue;
            Mark mark{
                "deadlock", "", d.t, {{"cycle", words::cycle_text(d)}, {"closed_by", d.closer}}};
            auto at = std::upper_bound(l->marks.begin(), l->marks.end(), d.t,
                                       [](double t, const Mark &x) { return t < x.t; });
            l->marks.insert(at, std::move(mark));
        }
}

// The lock orders of the run: each blocking take of a mutex while the taker
// held another is an edge held -> taken, and two threads with opposite
// edges could have deadlocked.
void find_inversions(Model &m) {
    struct Edge {
        int tid;
        std::string name;
        double t;
        std::string function;
    };
    // (pid, held, taken) -> the first such take of each thread
    std::map<std::tuple<int, std::string, std::string>, std::map<int, Edge>> edges;
    for (const auto &l : m.lanes) {
        // blocking takes, by label: time -> the function that took
        std::map<std::string, std::map<double, std::string>> takes;
        for (const auto &k : l.marks)
            for (const auto &r : waits_on)
                if (k.kind == r.take)
                    takes[k.label].emplace(k.t, str_arg(k.args, "in", ""));
        std::vector<const Stretch *> holds;
        for (const auto &s : l.stretches)
            if (is_hold(s.kind))
                holds.push_back(&s);
        std::stable_sort(holds.begin(), holds.end(),
                         [](const Stretch *a, const Stretch *b) { return a->from < b->from; });
        // The holds still going on at each take: a few at a time, however
        // long the run.
        std::vector<const Stretch *> going;
        for (const Stretch *h : holds) {
            going.erase(std::remove_if(going.begin(), going.end(),
                                       [&](const Stretch *g) { return g->to < h->from; }),
                        going.end());
            // A take by trylock backs off instead of waiting: no order.
            const std::string *in = nullptr;
            if (auto t = takes.find(h->label); t != takes.end())
                if (auto k = t->second.find(h->from); k != t->second.end())
                    in = &k->second;
            if (in)
                for (const Stretch *before : going)
                    if (before->label != h->label && before->from < h->from)
                        edges[{l.pid, before->label, h->label}].emplace(
                            l.tid, Edge{l.tid, l.name, h->from, *in});
            going.push_back(h);
        }
    }
    for (const auto &[key, by_thread] : edges) {
        const auto &[pid, a, b] = key;
        if (a > b)
            continue; // each pair once, from its first name
        auto other = edges.find({pid, b, a});
        if (other == edges.end())
            continue;
        bool told = false;
        for (const auto &[tid, e] : by_thread) {
            for (const auto &[other_tid, o] : other->second)
                if (other_tid != tid) {
                    m.inversions.push_back(
                        {a, b, e.tid, e.name, e.t, o.tid, o.name, o.t, e.function, o.function});
                    told = true;
                    break;
                }
            if (told)
                break;
        }
    }
}

// A hold that lasts to its thread's own end (an exit or a cancellation, not
// its process killed around it): the thread ended holding it.
void find_left_held(Model &m) {
    const double same = 1e-6;
    for (const auto &l : m.lanes) {
        bool own_end = l.cancelled || l.end.rfind("exit", 0) == 0;
        if (!l.thread || l.ended < 0 || !own_end)
            continue;
        for (const auto &s : l.stretches)
            if (is_hold(s.kind) && s.to >= l.ended - same)
                m.left_held.push_back({l.tid, s.label, l.ended});
    }
    std::stable_sort(m.left_held.begin(), m.left_held.end(),
                     [](const LeftHeld &a, const LeftHeld &b) { return a.t < b.t; });
}

} // namespace

void find_deadlocks(Model &m) {
    find_cycles(m);
    if (m.deadlocks.empty())
        find_inversions(m);
    find_left_held(m);
}

} // namespace trace::detail
