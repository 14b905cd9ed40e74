// The words of a blocking call (a model stretch) in one table: what the
// call was, and how it ended when it never returned. A call still blocked
// when the run ended is told so, and one whose task ended in it (a process
// killed by Ctrl-C while its thread joined) ended with its process: neither
// is told as returned, nor as "ok". The story, the picture's tooltips and
// the trace-event file all take their words from here.
#include "model/args.h"
#include "model/text.h"
#include "story_words.h"

namespace trace::words {

namespace {

struct CallWords {
    const char *kind;
    // What the task does in it, without the label: "waits for" + " m".
    const char *doing;
    // Told when the run ended with the call still blocked, and when its
    // task ended in it.
    const char *still;
    const char *ended;
};

// A sleep keeps its own words ("still at it"): a sleeping task waits for
// nobody.
const CallWords calls[] = {
    {"sleep", "sleeps", "still at it when the trace ends", "cut short by its end"},
    {"wait", "waits for a child in", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"read", "reads from", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"lock_wait", "waits for", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"join", "joins", "still waiting when the run ended", "never returned: ended with the process"},
    {"command", "runs", "still running when the run ended", "ended with the process"},
    {"hold", "holds", "still held when the run ended", "held when its task ended"},
    {"zombie", "is a zombie, not yet collected", "still uncollected when the run ended", ""},
    {"cond_wait", "waits for condition", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"sem_wait", "waits for semaphore", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"barrier_wait", "waits at barrier", "still waiting when the run ended",
     "never returned: ended with the process"},
    {"read_hold", "holds to read", "still held when the run ended", "held when its task ended"},
    {"lock_run", "locks and unlocks", "still at it when the run ended", "cut short by its end"},
    {"rounds", "goes round the same calls", "still at it when the run ended",
     "cut short by its end"},
    {"sigwait", "waits for a signal", "still waiting when the run ended",
     "never returned: ended with the process"},
};

// Any other kind (a new kind of wait) is told as a wait for its label.
const CallWords other = {"", "waits for", "still waiting when the run ended",
                         "never returned: ended with the process"};

const CallWords &words_of(const std::string &kind) {
    for (const auto &c : calls)
        if (kind == c.kind)
            return c;
    return other;
}

} // namespace

std::string call_text(const Stretch &s) {
    const CallWords &w = words_of(s.kind);
    std::string doing = w.doing;
    if (s.kind == "sleep")
        return doing + " " + num(num_arg(s.args, "seconds", 0.0)) + " s";
    if (s.kind == "wait")
        return doing + " " + str_arg(s.args, "call", "wait");
    if (s.kind == "join")
        return doing + " " + s.label + " " + std::to_string(int_arg(s.args, "target", 0));
    if (s.kind == "command")
        return doing + " " + s.label + " " + quoted_bytes(str_arg(s.args, "command", ""), 80);
    if (s.kind == "rounds") // "goes round the same calls 19,994 times (empty_slots, ...)"
        return doing + " " + count_text(long_arg(s.args, "rounds", 0)) + " times (" + s.label + ")";
    return s.label.empty() ? doing : doing + " " + s.label;
}

bool returned(const Stretch &s) {
    return !s.open && !s.args.contains("ending");
}

std::string ending_words(const Stretch &s) {
    const CallWords &w = words_of(s.kind);
    if (s.open || str_arg(s.args, "ending", "") == "run")
        return w.still;
    if (str_arg(s.args, "ending", "") == "process")
        return w.ended;
    return "";
}

std::string ending_text(const Stretch &s) {
    const CallWords &w = words_of(s.kind);
    if (s.open || str_arg(s.args, "ending", "") == "run")
        return std::string(" (") + w.still + ")";
    if (str_arg(s.args, "ending", "") == "process")
        return std::string(" (") + w.ended + " at " + seconds(s.to) + ")";
    return "";
}

std::string stretch_title(const Stretch &s) {
    std::string out = call_text(s) + ", " + seconds(s.from) + " to " + seconds(s.to);
    if (!returned(s))
        out += " (" + ending_words(s) + ")";
    return out;
}

} // namespace trace::words
