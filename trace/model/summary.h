// Long runs of the same thing told as one. A thread that locks and unlocks
// one mutex thousands of times in a row (the classic shared counter) would
// otherwise be thousands of marks, stretches and story lines, and the
// tracer's memory would grow with every call: the run's first and last few
// pairs stay whole, so does every pair that stands out (a long wait), and
// the pairs between them become one event, "lock_run", with their count,
// the time they held the mutex in all, and their longest wait and hold.
//
// The same rule serves the tracer, which summarises as the records come in
// (a run is one thread's, so each thread's own order is all it needs), and
// the model, which summarises an event list that holds every pair (one read
// back from -e, which keeps them all).
#pragma once

#include "event.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace trace::summary {

inline constexpr std::size_t kept = 3;    // whole pairs at each end of a run
inline constexpr std::size_t least = 20;  // pairs between them before they are told as one
inline constexpr double long_wait = 1e-3; // a wait this long stays a pair of its own

// One lock (ok, not long waited) and the unlock that follows it.
struct Pair {
    double since = 0;    // the lock call began
    double locked = 0;   // it returned, holding the mutex
    double unlocked = 0; // the unlock
    uint64_t caller = 0; // where in the program the lock was called, if known
};

// The pairs of one run told as one.
struct Totals {
    std::size_t pairs = 0;
    double from = 0, to = 0; // the first pair's call, the last pair's unlock
    double held = 0;         // seconds holding the mutex, all pairs together
    double waited = 0;
    double longest_wait = 0, longest_hold = 0;
    void add(const Pair &p);
};

// One thread's run on one mutex.
class Run {
  public:
    Run(int pid, int tid, std::string mutex, uint64_t addr, bool keep_pairs)
        : pid_(pid), tid_(tid), mutex_(std::move(mutex)), addr_(addr), keep_pairs_(keep_pairs) {}
    void add(const Pair &p);
    // The run as events, in order: the whole pairs before, the summary (or,
    // for a short run, every pair), the whole pairs after. `id` is given
    // to the summary (as "pairs_id") when the pairs it stands for were
    // kept; they are then moved out to `kept_pairs`.
    // `in_of` names the program's function at a pair's caller, for the
    // pairs told whole (a lock taken while another is held tells where).
    void flush(const std::function<void(Event)> &out, std::vector<Pair> *kept_pairs = nullptr,
               long id = -1, const std::function<std::string(uint64_t)> &in_of = nullptr);
    bool empty() const { return head_.empty(); }
    // The time of the run's first event (its first pair's lock), or -1.
    double first() const { return head_.empty() ? -1 : head_.front().locked; }
    const std::string &mutex() const { return mutex_; }
    uint64_t addr() const { return addr_; }

  private:
    int pid_, tid_;
    std::string mutex_;
    uint64_t addr_;
    bool keep_pairs_;
    std::vector<Pair> head_;
    std::vector<Pair> middle_; // while there are fewer than `least`, or when kept
    Totals totals_;
    std::deque<Pair> tail_;
};

// The two events of a pair, as the tracer writes them.
Event lock_event(int pid, int tid, const std::string &mutex, uint64_t addr, const Pair &p);
Event unlock_event(int pid, int tid, const std::string &mutex, uint64_t addr, const Pair &p);

// Summarises events as they come: runs of whole pairs become lock_run
// events, handed on in each thread's own order. A plain lock is held back
// until the thread's next event tells whether it opens a pair; a run until
// the thread does something else, or until finish.
class Summariser {
  public:
    explicit Summariser(std::function<void(const Event &)> out) : out_(std::move(out)) {}
    void add(const Event &e);
    void finish(); // what is still held back, thread by thread

  private:
    struct Thread {
        std::unique_ptr<Run> run;
        std::unique_ptr<Event> lock; // a plain lock waiting for its unlock
    };
    void close(Thread &th);
    std::function<void(const Event &)> out_;
    std::map<int, Thread> threads_;
};

// The same over a whole list. Events in each thread's own order; the result
// keeps that order.
Events summarise(const Events &events);

// The raw list (-e) written as the events come, in time order: each
// lock_run whose pairs were kept (pairs_id) given back as the pairs it
// stands for, each pair where its time puts it among the other events.
class PairWriter {
  public:
    explicit PairWriter(std::ostream &out);
    ~PairWriter();
    PairWriter(const PairWriter &) = delete;
    PairWriter &operator=(const PairWriter &) = delete;
    // The pairs of a lock_run: given before any event later than its first
    // pair is written.
    void add(const Event &lock_run, std::vector<Pair> pairs);
    void write(const Event &e);
    void finish(); // the pairs after the last event

  private:
    struct Source;
    struct Later {
        bool operator()(const Source *a, const Source *b) const;
    };
    void write_pair_event(Source &s);
    void pairs_until(double t, bool all);
    std::ostream &out_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::priority_queue<Source *, std::vector<Source *>, Later> next_;
};

// Writes the events one JSON object a line, as write_events does, with
// each lock_run whose pairs were kept (pairs_id) given back as the pairs it
// stands for, and everything in time order: the raw list that -e promises.
void write_with_pairs(std::ostream &out, const Events &events,
                      const std::vector<std::vector<Pair>> &pairs);

} // namespace trace::summary
