// The events handed to the sink as the run goes (TraceOptions::sink), in
// the order the end of the run would sort them into. Most events are told
// at the moment they are seen, but some are told later than they happened,
// and some are changed or taken back after they were told: a thread's
// records are read at its next stop, a run of lock pairs is told when it
// ends, a shell turns out to be a command's at its exec (its spawn and what
// it did before go), a join says that a cancellation ended its thread, a
// program that makes threads without the library says so on its exec. An
// event goes only once nothing still to come can be earlier than it or
// change it: each of these holds back everything from its own moment on.
#include "tracer_state.h"

#include <limits>

namespace trace::tracing {

double Tracer::settled() const {
    if (!root_exec_seen_)
        return 0; // the start is told its descriptors at the program's exec
    double at = now();
    for (const auto &[tid, t] : tasks_) {
        at = std::min(at, t.last_stop);
        if (t.run && !t.run->empty())
            at = std::min(at, t.run->first());
        if (t.pair_addr)
            at = std::min(at, t.pair.locked);
        if (t.sleep_cut.is_object())
            at = std::min(at, t.sleep_cut.value("t", at));
        auto p = procs_.find(t.pid);
        if (p == procs_.end())
            continue;
        const Proc &pr = p->second;
        if (pr.young_since >= 0)
            at = std::min(at, pr.young_since);
        if (!pr.unseen.empty())
            at = std::min(at, pr.unseen_since);
        if (pr.orphan_check)
            at = std::min(at, pr.orphaned);
    }
    for (const auto &[tid, end] : unjoined_)
        if (auto p = procs_.find(end.first); p != procs_.end() && !p->second.ended)
            at = std::min(at, end.second);
    for (const auto &[pid, t] : unplaced_)
        at = std::min(at, t);
    return at;
}

void Tracer::release(bool all) {
    if (!o_.sink || events_.empty())
        return;
    // Not at every round of the loop: each look goes over what is held.
    double t_now = now();
    if (!all && t_now - last_release_ < release_every)
        return;
    last_release_ = t_now;
    // Threads of a process that has ended can be joined no more.
    std::erase_if(unjoined_, [&](const auto &u) {
        auto p = procs_.find(u.second.first);
        return p == procs_.end() || p->second.ended;
    });
    double until = all ? std::numeric_limits<double>::infinity() : settled();
    // Nothing is earlier than the last look's bound any more: unless the
    // bound has moved, the look would find nothing (a process that lives
    // long without an exec holds everything after its birth, however much).
    if (until <= released_until_)
        return;
    released_until_ = until;
    Events out, held;
    for (auto &e : events_)
        (e.t < until ? out : held).push_back(std::move(e));
    events_ = std::move(held);
    if (out.empty())
        return;
    std::stable_sort(out.begin(), out.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    o_.sink(out, pairs_);
}

} // namespace trace::tracing
