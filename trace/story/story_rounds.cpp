// The words for a thread's long run of the same round of calls, told as
// one: which calls make a round, how many rounds, and what the learner
// would look for in them (how long the thread waited, how much of the time
// it held each lock), and that the line tells many rounds as one.
#include "model/args.h"
#include "story_words.h"

#include <cstdio>

namespace trace::words {

// Words one stretch that stands for many equal rounds as a single line. rounds_text reads the
// stretch's JSON args, has round_call_text word each call of one round, then adds the waiting, the
// lock holds and the pipe bytes. Its percentages are shares of the stretch's own length, s.to -
// s.from. round_call_text works from one call's JSON alone and answers an unknown kind with the
// kind itself.
std::string round_call_text(const nlohmann::json &call) {
    std::string kind = str_arg(call, "kind");
    std::string result = result_text(call);
    bool ok = result == "ok";
    if (kind == "lock" || kind == "trylock" || kind == "unlock") {
        std::string what = (str_arg(call, "object") == "spin" ? "spin lock " : "") +
                           str_arg(call, "mutex", "mutex");
        if (kind == "unlock")
            return "unlocks " + what;
        if (kind == "trylock")
            return ok ? "tries and locks " + what : "finds " + what + " busy";
        // The call's name is told only when the args carry one: mutex "m" with call
        // "pthread_mutex_timedlock" gives "locks m (pthread_mutex_timedlock)".
        std::string how = str_arg(call, "call");
        return "locks " + what + (how.empty() ? "" : " (" + how + ")");
    }
    if (kind == "sem_wait" || kind == "sem_post") {
        std::string sem = str_arg(call, "sem", "semaphore");
        if (kind == "sem_post")
            return "posts " + sem;
        bool tried = str_arg(call, "call") == "sem_trywait";
        if (!ok)
            return "finds " + sem + " at 0";
        return (tried ? "tries and takes " : "takes ") + sem;
    }
    if (kind == "rwlock" || kind == "rwunlock") {
        std::string what = "rwlock " + str_arg(call, "rwlock", "rwlock");
        if (kind == "rwunlock")
            return "unlocks " + what;
        // A missing mode counts as writing; a value other than "write" is told as reading.
        std::string mode = str_arg(call, "mode", "write") == "write" ? "writing" : "reading";
        return (ok ? "takes " + what : "finds " + what + " busy") + " for " + mode;
    }
    if (kind == "cond_signal")
        return (bool_arg(call, "broadcast", false) ? "broadcasts on " : "signals ") +
               str_arg(call, "cond", "condition");
    if (kind == "write" || kind == "read")
        return (kind == "write" ? "writes into pipe " : "reads from pipe ") +
               std::to_string(int_arg(call, "pipe"));
    return kind;
}

namespace {

std::string share(double part, double whole) {
    char buf[16];
    // A stretch of no length would divide by zero, so it gives "0%". Otherwise 0.5 s of a 2 s
    // stretch gives "25%".
    std::snprintf(buf, sizeof buf, "%.0f%%", whole > 0 ? 100 * part / whole : 0.0);
    return buf;
}

} // namespace

std::string rounds_text(const Stretch &s) {
    // contains() must come before the [] here: s is const, and a const json object may not be
    // indexed by a key it lacks. Missing calls become an empty array, so the loop below has
    // nothing to do.
    const nlohmann::json calls = s.args.contains("calls") && s.args["calls"].is_array()
                                     ? s.args["calls"]
                                     : nlohmann::json::array();
    double span = s.to - s.from;
    std::string out =
        "goes round the same " +
        (calls.size() == 1 ? std::string("call") : count_text(calls.size()) + " calls") + " " +
        count_text(long_arg(s.args, "rounds", 0)) + " times in " + span_text(span) + ":";
    std::string sep = " ";
    for (const auto &c : calls) {
        out += sep + round_call_text(c);
        sep = ", ";
    }
    double waited = num_arg(s.args, "waited", 0);
    // Without any waiting the whole clause is dropped, the longest wait included.
    if (waited > 0)
        out += "; waited " + share(waited, span) + " of it, longest wait " +
               span_text(num_arg(s.args, "longest_wait", 0)) + " (for " +
               str_arg(s.args, "longest_wait_on", "a call") + ")";
    // Each lock's share is taken of the whole span, so holds that overlap can add up to more than
    // 100%. A value that is not a number counts as 0.
    if (s.args.contains("held") && s.args["held"].is_object())
        for (const auto &[name, secs] : s.args["held"].items())
            out += "; held " + name + " " + share(secs.is_number() ? secs.get<double>() : 0, span);
    if (s.args.contains("pipes") && s.args["pipes"].is_array())
        for (const auto &p : s.args["pipes"])
            out += "; " + count_text(long_arg(p, "bytes", 0)) + " bytes " +
                   (str_arg(p, "end") == "write" ? "into" : "from") + " pipe " +
                   std::to_string(int_arg(p, "pipe"));
    return out + " (told as one; the rounds before and after them, and each call that stands "
                 "out, are told on their own)";
}

} // namespace trace::words
