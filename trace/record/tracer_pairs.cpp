// A thread's lock/unlock pairs on one mutex, taken as they come and told
// as a run (summary.h) rather than one event each: a thread that locks a
// hundred thousand times costs the tracer a few numbers per pair, not an
// event of its own. Whatever else the thread does, and the thread's end,
// ends its run, so that its events keep their order.
#include "tracer_state.h"

namespace trace::tracing {

bool Tracer::on_pair_record(Task &t, const probe::Record &r) {
    switch (r.op) {
    case probe::lock_begin:
        t.lock_asked = r.a;
        t.lock_asked_since = record_time(r.since_ns);
        return true;
    case probe::lock: {
        t.lock_asked = 0;
        double since = record_time(r.since_ns), locked = record_time(r.t_ns);
        // A lock that stands out (an error, a long wait, one inside a
        // cancellation's cleanup) is told whole, and so is a second lock
        // taken before the first one's unlock.
        if (r.result != 0 || t.cancelled || locked - since >= summary::long_wait || t.pair_addr)
            return false;
        t.pair_addr = r.a;
        t.pair = {since, locked, 0, r.b};
        return true;
    }
    case probe::unlock: {
        if (!t.pair_addr || r.a != t.pair_addr || t.cancelled)
            return false;
        t.pair.unlocked = record_time(r.t_ns);
        if (t.run && t.run->addr() != r.a)
            flush_run(t); // the pair goes on a run of its own mutex

        if (!t.run)
            t.run = std::make_unique<summary::Run>(t.pid, t.tid, symbol(t.pid, r.a, "mutex"), r.a,
                                                   o_.keep_pairs);
        t.run->add(t.pair);
        t.pair_addr = 0;
        return true;
    }
    default:
        return false;
    }
}

void Tracer::flush_run(Task &t) {
    if (!t.run)
        return;
    std::vector<summary::Pair> kept;
    t.run->flush([&](Event e) { events_.push_back(std::move(e)); }, &kept,
                 static_cast<long>(pairs_.size()),
                 [&](uint64_t caller) { return function_at(t.pid, caller); });
    if (!kept.empty())
        pairs_.push_back(std::move(kept));
    t.run.reset();
}

void Tracer::end_run(Task &t) {
    if (!t.run && !t.pair_addr)
        return;
    flush_run(t);
    if (t.pair_addr) {
        // Its lock, told whole: its unlock (or whatever came instead) is
        // about to be.
        summary::Pair p = t.pair;
        uint64_t addr = t.pair_addr;
        t.pair_addr = 0;
        Event e = summary::lock_event(t.pid, t.tid, symbol(t.pid, addr, "mutex"), addr, p);
        if (std::string in = function_at(t.pid, p.caller); !in.empty())
            e.args["in"] = in;
        events_.push_back(std::move(e));
    }
}

} // namespace trace::tracing
