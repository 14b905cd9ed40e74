/*
 * Folds a thread's long streak of lock and unlock pairs on one mutex into a single event, and
 * writes kept pairs back out as lines of text. Summariser joins a held-back plain lock with the
 * unlock after it into a Pair for the thread's Run, which sorts pairs into a whole head, a counted
 * middle and a whole tail until flush emits them. PairWriter goes the other way: it merges the
 * pairs of several summaries by time on a heap, so add has to come before write reaches those
 * times, and finish drains the rest.
 */
#include "summary.h"

#include "args.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <ostream>
#include <queue>

namespace trace::summary {

// Pairs have to come in time order, since the first one fixes `from` and each later one moves
// `to`. A pair with since 1.0, locked 1.2 and unlocked 1.5 adds 0.2 to waited and 0.3 to held; a
// negative span counts as 0.
void Totals::add(const Pair &p) {
    if (pairs == 0)
        from = p.since;
    ++pairs;
    to = p.unlocked;
    double wait = std::max(0.0, p.locked - p.since);
    double hold = std::max(0.0, p.unlocked - p.locked);
    held += hold;
    waited += wait;
    longest_wait = std::max(longest_wait, wait);
    longest_hold = std::max(longest_hold, hold);
}

// Pairs 1 to 3 fill the head and 4 to 6 the tail; pair 7 then pushes pair 4 out into the totals.
// Pair 26 pushes out the 20th, pair 23, so a run of up to 25 pairs is still told whole and a
// longer one gets a summary.
void Run::add(const Pair &p) {
    if (head_.size() < kept) {
        head_.push_back(p);
        return;
    }
    tail_.push_back(p);
    if (tail_.size() <= kept)
        return;
    const Pair &out = tail_.front();
    totals_.add(out);
    if (keep_pairs_ || totals_.pairs < least)
        middle_.push_back(out);
    else if (totals_.pairs == least)
        middle_.clear(); // from here on they are told as one: their times are not needed
    tail_.pop_front();
}

void Run::flush(const std::function<void(Event)> &out, std::vector<Pair> *kept_pairs, long id,
                const std::function<std::string(uint64_t)> &in_of) {
    auto whole = [&](const Pair &p) {
        Event lock = lock_event(pid_, tid_, mutex_, addr_, p);
        if (in_of && p.caller != 0)
            if (std::string in = in_of(p.caller); !in.empty())
                lock.args["in"] = in;
        out(std::move(lock));
        out(unlock_event(pid_, tid_, mutex_, addr_, p));
    };
    for (const auto &p : head_)
        whole(p);
    if (totals_.pairs >= least) {
        Event e;
        // Stamped with the last folded pair's unlock, which puts the summary before the tail's
        // first lock; the stretch's start goes in `since`.
        e.t = totals_.to;
        e.pid = pid_;
        e.tid = tid_;
        e.kind = Kind::lock_run;
        e.args = {{"mutex", mutex_},
                  {"addr", addr_},
                  {"pairs", totals_.pairs},
                  {"since", totals_.from},
                  {"held", totals_.held},
                  {"waited", totals_.waited},
                  {"longest_wait", totals_.longest_wait},
                  {"longest_hold", totals_.longest_hold}};
        // The id is set only when the pairs are handed over, because PairWriter drops a lock_run
        // with an id of 0 or more and relies on its pairs instead.
        if (kept_pairs && keep_pairs_) {
            e.args["pairs_id"] = id;
            *kept_pairs = std::move(middle_);
        }
        out(std::move(e));
    } else {
        for (const auto &p : middle_)
            whole(p);
    }
    for (const auto &p : tail_)
        whole(p);
    head_.clear();
    middle_.clear();
    tail_.clear();
    totals_ = {};
}

Event lock_event(int pid, int tid, const std::string &mutex, uint64_t addr, const Pair &p) {
    return {p.locked,
            pid,
            tid,
            Kind::lock,
            {{"mutex", mutex}, {"addr", addr}, {"since", p.since}, {"result", 0}}};
}

Event unlock_event(int pid, int tid, const std::string &mutex, uint64_t addr, const Pair &p) {
    return {p.unlocked, pid, tid, Kind::unlock, {{"mutex", mutex}, {"addr", addr}}};
}

namespace {

// A lock that can open or go on a run: taken at once or after a short wait,
// with nothing in its args beyond what every such lock has (a lock that
// tells more is told whole).
bool plain_lock(const Event &e) {
    // lock_event builds exactly these four args. A fifth would be lost in a Pair, so such a lock
    // stays an event of its own.
    if (e.kind != Kind::lock || !e.args.is_object() || e.args.size() != 4 ||
        !e.args.contains("since") || !e.args.contains("addr") || !e.args.contains("mutex") ||
        !is_ok(e.args.contains("result") ? e.args["result"] : nlohmann::json(1)))
        return false;
    return e.t - num_arg(e.args, "since", e.t) < long_wait;
}

bool plain_unlock(const Event &e, const std::string &mutex) {
    return e.kind == Kind::unlock && e.args.is_object() && e.args.size() == 2 &&
           str_arg(e.args, "mutex") == mutex && e.args.contains("addr");
}

} // namespace

void Summariser::close(Thread &th) {
    // The run goes out before the held lock, because that lock was taken after the run's pairs.
    if (th.run)
        th.run->flush([this](const Event &e) { out_(e); });
    th.run.reset();
    if (th.lock)
        out_(*th.lock);
    th.lock.reset();
}

// An unlock that matches the held lock completes a pair; a plain lock is held when none is;
// anything else closes the thread's state and passes through. So lock A, lock B, unlock B, unlock
// A comes out unfolded: lock B finds A held, and after that no lock is held for the unlocks to
// match.
void Summariser::add(const Event &e) {
    Thread &th = threads_[e.tid];
    if (th.lock && plain_unlock(e, str_arg(th.lock->args, "mutex"))) {
        Pair p{num_arg(th.lock->args, "since", th.lock->t), th.lock->t, e.t};
        std::string mutex = str_arg(e.args, "mutex");
        auto addr = static_cast<uint64_t>(long_arg(e.args, "addr", 0));
        if (th.run && th.run->mutex() != mutex) {
            th.run->flush([this](const Event &f) { out_(f); });
            th.run.reset();
        }
        if (!th.run)
            th.run = std::make_unique<Run>(e.pid, e.tid, mutex, addr, false);
        th.run->add(p);
        th.lock.reset();
        return;
    }
    if (plain_lock(e) && !th.lock) {
        th.lock = std::make_unique<Event>(e);
        return;
    }
    close(th);
    out_(e);
}

void Summariser::finish() {
    for (auto &[tid, th] : threads_)
        close(th);
    threads_.clear();
}

Events summarise(const Events &events) {
    Events out;
    out.reserve(events.size());
    Summariser s([&out](const Event &e) { out.push_back(e); });
    for (const auto &e : events)
        s.add(e);
    s.finish();
    return out;
}

namespace {

std::string number(double v) {
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // times lose nothing.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace

// The pairs of one summary, written as the events they were, in order.
struct PairWriter::Source {
    int pid = 0, tid = 0;
    std::string head;  // what every line of it begins with
    std::string mutex; // as JSON
    std::vector<Pair> pairs;
    // With `unlock` this is the cursor: lock of pair 0, unlock of pair 0, lock of pair 1 and so
    // on. time() needs it to be below pairs.size().
    std::size_t at = 0;
    bool unlock = false; // the next one is the pair's unlock
    double time() const {
        const Pair &p = pairs[at];
        return unlock ? p.unlocked : p.locked;
    }
};

bool PairWriter::Later::operator()(const Source *a, const Source *b) const {
    return a->time() > b->time();
}

PairWriter::PairWriter(std::ostream &out) : out_(out) {}

PairWriter::~PairWriter() = default;

void PairWriter::add(const Event &lock_run, std::vector<Pair> pairs) {
    if (pairs.empty())
        return;
    auto s = std::make_unique<Source>();
    s->pid = lock_run.pid;
    s->tid = lock_run.tid;
    // Keys in the order write_events gives them (sorted), as JSON.
    s->head =
        "{\"addr\":" + (lock_run.args.contains("addr") ? lock_run.args["addr"].dump() : "null");
    s->mutex = nlohmann::json(str_arg(lock_run.args, "mutex")).dump();
    s->pairs = std::move(pairs);
    next_.push(s.get());
    sources_.push_back(std::move(s));
}

void PairWriter::write_pair_event(Source &s) {
    const Pair &p = s.pairs[s.at];
    out_ << s.head << ",\"kind\":\"" << (s.unlock ? "unlock" : "lock") << "\",\"mutex\":" << s.mutex
         << ",\"pid\":" << s.pid;
    if (!s.unlock)
        out_ << ",\"result\":0,\"since\":" << number(p.since);
    out_ << ",\"t\":" << number(s.unlock ? p.unlocked : p.locked) << ",\"tid\":" << s.tid << "}\n";
    if (s.unlock) {
        s.unlock = false;
        ++s.at;
    } else {
        s.unlock = true;
    }
}

void PairWriter::pairs_until(double t, bool all) {
    while (!next_.empty() && (all || next_.top()->time() <= t)) {
        Source *s = next_.top();
        // A source's time changes as it is written and the heap would not notice, so it is popped
        // first and pushed back with its new time.
        next_.pop();
        write_pair_event(*s);
        if (s->at < s->pairs.size())
            next_.push(s);
        else
            s->pairs = {}; // written: its memory goes
    }
}

void PairWriter::write(const Event &e) {
    pairs_until(e.t, false);
    if (e.kind == Kind::lock_run && long_arg(e.args, "pairs_id", -1) >= 0)
        return; // the pairs stand in its place
    write_events(out_, {e});
}

void PairWriter::finish() {
    pairs_until(0, true);
}

void write_with_pairs(std::ostream &out, const Events &events,
                      const std::vector<std::vector<Pair>> &pairs) {
    PairWriter w(out);
    // The pairs are queued before the first event is written, since a summary's pairs begin
    // earlier than the summary's own time.
    for (const auto &e : events) {
        long id = e.kind == Kind::lock_run ? long_arg(e.args, "pairs_id", -1) : -1;
        if (id >= 0 && static_cast<std::size_t>(id) < pairs.size())
            w.add(e, pairs[static_cast<std::size_t>(id)]);
    }
    for (const auto &e : events)
        w.write(e);
    w.finish();
}

} // namespace trace::summary
