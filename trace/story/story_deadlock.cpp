// What the story says of threads stuck on one another: a deadlock at the
// moment it formed, with its cycle ("one 101 holds a and waits for b; two
// 102 holds b and waits for a"); a thread that ended holding a mutex; and,
// after the run's lines, the lock orders by which another run could
// deadlock.
#include "model/text.h"
#include "story_words.h"

namespace trace::words {

namespace {

std::string who(const std::string &name, int tid) {
    return name + " " + std::to_string(tid);
}

std::string link_text(const DeadlockLink &k) {
    std::string out = who(k.name, k.tid);
    if (!k.holds.empty())
        out += " holds " + k.holds + " and";
    if (k.how == "join")
        return out + " waits for " + who(k.waits_for, k.on) + " to end (join)";
    return out + " waits for " + k.waits_for;
}

} // namespace

std::string cycle_text(const Deadlock &d) {
    std::string out;
    for (std::size_t i = 0; i < d.cycle.size(); ++i)
        out += (i ? "; " : "") + link_text(d.cycle[i]);
    return out;
}

std::string deadlock_text(const Deadlock &d) {
    return std::string("closes a deadlock, which ") +
           (d.cycle.size() == 1 ? "it can never leave: " : "none of them can leave: ") +
           cycle_text(d);
}

std::string lock_result_text(const std::string &result) {
    if (result == "ok")
        return "";
    if (result == "EOWNERDEAD")
        return ", but its last holder ended without unlocking it (EOWNERDEAD): what the mutex "
               "guards may be half-changed until pthread_mutex_consistent says it is whole again";
    if (result == "ENOTRECOVERABLE")
        return ": it can never be locked again, its holder having ended without making it "
               "consistent (ENOTRECOVERABLE)";
    if (result == "EDEADLK")
        return ": this thread already holds it (EDEADLK)";
    return ": " + result;
}

std::string left_held_text(const LeftHeld &h) {
    return "ends holding " + h.mutex +
           ", which it never unlocked: a thread that locks it next waits forever (a robust "
           "mutex answers it EOWNERDEAD instead)";
}

std::string notes(const Model &model) {
    if (model.inversions.empty())
        return "";
    std::string out = "\nPossible deadlock: this run ended, but its threads took mutexes in "
                      "opposite orders, each its second by a blocking lock while it held its "
                      "first. Had both held their first at once, each would have waited for the "
                      "other forever.\n";
    auto where = [](const std::string &function, double t) {
        return " (" + (function.empty() ? "" : "in " + function + ", ") + "at " + seconds(t) + ")";
    };
    for (const auto &v : model.inversions)
        out += "  " + who(v.name, v.tid) + " locked " + v.second + " while holding " + v.first +
               where(v.function, v.t) + "; " + who(v.other_name, v.other_tid) + " locked " +
               v.first + " while holding " + v.second + where(v.other_function, v.other_t) + ".\n";
    out += "  Taking them in one order everywhere (or the second by trylock, backing off when "
           "it is busy) makes it impossible.\n";
    return out;
}

} // namespace trace::words
