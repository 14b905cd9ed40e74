// A thread that goes round the same few calls thousands of times told as
// one stretch. The bounded buffer's producer takes a free slot, locks the
// buffer, unlocks it and posts a full slot, twenty thousand times: told call
// by call that is eighty thousand story lines and marks, and nothing in them
// that the first few rounds do not already show. So, as for the runs of one
// mutex's pairs (summary.h), the first and last few rounds stay whole, so
// does every call that stands out (a long wait, an error, a cancellation),
// and the rounds between become one event, "rounds", with their count, the
// calls of a round, the time they waited and held in all, and the longest
// wait.
//
// A round is made of the calls whose every effect the round itself undoes
// or that leave nothing behind but what the next call shows: mutex, spin
// and rwlock locks with their unlocks (a round locks exactly what it
// unlocks, so the holds before and after the rounds are the same),
// semaphore waits and posts, condition signals (the rounds event keeps
// the time of each, so that the waits they ended are still found), and the
// writes and reads of the run's pipes on the program's own descriptors
// (the rounds event keeps the bytes each pipe took in or gave out, so that
// every byte written is still read or told as left: a writer of twenty
// thousand lines is one stretch, not twenty thousand marks and as many
// arrows). A condition wait is never part of a round: it gives its mutex
// up and takes it back, and another thread's signal ends it.
#pragma once

#include "event.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace trace::rounds {

inline constexpr std::size_t kept = 3;    // whole rounds at each end
inline constexpr std::size_t least = 20;  // rounds between them before they are told as one
inline constexpr std::size_t longest = 8; // calls in a round, at most
inline constexpr double long_wait = 1e-3; // a wait this long is told on its own

namespace detail {
struct Item;
struct Thread;
} // namespace detail

// The stage that tells them, as the events come: each thread's calls that
// may still go round are held back (a few hundred at most) until they are
// known to be told whole or in a run; a run's first rounds are given on
// when it is found, its last ones when it ends (a call that does not go
// round with them, or the thread's other calls). Each thread's own order
// is kept; the events of different threads may come out of time order, as
// the pairs' summaries give them.
class Rounder {
  public:
    explicit Rounder(std::function<void(Event)> out);
    ~Rounder();
    Rounder(const Rounder &) = delete;
    Rounder &operator=(const Rounder &) = delete;
    void add(Event e);
    void finish(); // once, after the last event

  private:
    void add_item(detail::Thread &th, detail::Item it);
    void push(detail::Thread &th, detail::Item it);
    void begin_run(detail::Thread &th, std::size_t p);
    void end_run(detail::Thread &th);
    void flush(detail::Thread &th);

    std::function<void(Event)> out_;
    std::map<int, std::unique_ptr<detail::Thread>> threads_;
    std::unordered_map<std::string, int> ids_; // the steps seen, numbered
};

// A whole list through the stage.
Events summarise(const Events &events);

} // namespace trace::rounds
