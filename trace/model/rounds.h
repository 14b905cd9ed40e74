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
// semaphore waits and posts, and condition signals (the rounds event keeps
// the time of each, so that the waits they ended are still found). A
// condition wait is never part of a round: it gives its mutex up and takes
// it back, and another thread's signal ends it.
#pragma once

#include "event.h"

#include <cstddef>

namespace trace::rounds {

inline constexpr std::size_t kept = 3;    // whole rounds at each end
inline constexpr std::size_t least = 20;  // rounds between them before they are told as one
inline constexpr std::size_t longest = 8; // calls in a round, at most
inline constexpr double long_wait = 1e-3; // a wait this long is told on its own

// The list with each thread's long runs of rounds told as one. Events in
// time order; each thread's own order is kept, and a rounds event stands
// where the last call it tells of stood.
Events summarise(const Events &events);

} // namespace trace::rounds
