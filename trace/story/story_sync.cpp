// What the story says of synchronisation objects beyond a plain mutex's
// lock and unlock: condition waits and signals, semaphores, read-write
// locks, barriers, spin locks, timed and recursive locks, and the errors of
// each in plain words. story_marks.cpp and story.cpp ask here first.
#include "model/args.h"
#include "model/text.h"
#include "story_words.h"

#include <map>

namespace trace::words {

namespace {

// Chooses the words for marks and stretches by their kind, and leaves it to the caller to put them
// in the story. sync_mark_text passes a mark on to lock_text, sem_text or rwlock_text, or words it
// itself; an empty string means that it is not told here. sync_stretch_lines appends pairs of time
// and words to the caller's vector and returns whether it took the stretch. Errors go through
// failure, which adds a meaning that fits the kind of object.
std::string who_list(const Model &model, const nlohmann::json &tids) {
    std::string out;
    if (!tids.is_array())
        return out;
    for (std::size_t i = 0; i < tids.size(); ++i) {
        if (!tids[i].is_number_integer())
            continue;
        // The last index gets " and ", the ones before it a comma, so three threads read "a 101, b
        // 102 and c 103".
        if (!out.empty())
            out += i + 1 == tids.size() ? " and " : ", ";
        out += who(model, tids[i].get<int>());
    }
    return out;
}

// What went wrong, as its name and then its meaning: "EPERM (it does not
// hold it)". The words depend on the object where the same error means
// different things.
std::string failure(const nlohmann::json &a, const std::string &object) {
    // The tests that depend on the object come before the table, whose "busy" is the fallback for
    // other objects. They compare the object's name exactly, so callers must pass "mutex",
    // "condition", "barrier" or "rwlock" to get the special words.
    std::string e = result_text(a);
    static const std::map<std::string, std::string> meaning = {
        {"EBUSY", "busy"},
        {"ETIMEDOUT", "timed out"},
        {"EDEADLK", "it already holds it"},
        {"EPERM", "it does not hold it"},
        {"EAGAIN", "its value is 0"},
        {"EINTR", "interrupted by a signal"},
    };
    if (e == "EINVAL")
        return e + " (not a usable " + object + ": never set up, or destroyed)";
    if (e == "EBUSY" && object == "mutex")
        return e + " (it is locked)";
    if (e == "EBUSY" && object == "condition")
        return e + " (threads wait on it)";
    if (e == "EBUSY" && object == "barrier")
        return e + " (threads wait at it)";
    if (e == "EBUSY" && object == "rwlock")
        return e + " (it is held)";
    auto it = meaning.find(e);
    // An error that the table lacks is told by its bare name.
    return it == meaning.end() ? e : e + " (" + it->second + ")";
}

std::string times(int n) {
    return std::to_string(n) + (n == 1 ? " time" : " times");
}

// Tells lock and trylock in their own branches and takes what is left as unlock or cleanup, so it
// relies on sync_mark_text sending it only those four kinds. An empty string leaves a plain
// mutex's ordinary lock or unlock to the caller.
std::string lock_text(const Mark &m) {
    const auto &a = m.args;
    bool spin = str_arg(a, "object", "") == "spin";
    // A busy trylock's label says "busy" already: the name is the mutex's.
    std::string what = (spin ? "spin lock " : "") + str_arg(a, "mutex", m.label);
    std::string object = spin ? "spin lock" : "mutex";
    int depth = int_arg(a, "depth", 0);
    bool ok = result_text(a) == "ok";
    if (m.kind == "lock") {
        // Only a plain success is left out: a spin lock, a named call, a depth or an error is
        // enough to have the lock told here.
        if (!spin && !a.contains("call") && depth == 0 && ok)
            return "";
        // A timeout is told before the general wording, which begins with "locks" and would say
        // that the thread got it.
        if (result_text(a) == "ETIMEDOUT")
            return "gives up waiting for " + what + waited_after_text(m) + ": " +
                   failure(a, object);
        // A robust mutex whose holder died is taken all the same: told as a
        // lock, with why (story_deadlock.cpp), not as a failure.
        std::string result = result_text(a) == "EOWNERDEAD" ? lock_result_text("EOWNERDEAD")
                             : ok                           ? ""
                                                            : ": " + failure(a, object);
        // Depth 1 is a first hold and gets no extra words; depth 2 gives "locks m again (held 2
        // times)".
        return "locks " + what + (depth > 1 ? " again (held " + times(depth) + ")" : "") +
               waited_text(m) + result;
    }
    if (m.kind == "trylock") {
        // For a plain mutex a busy trylock is as ordinary as a successful one, so both are left to
        // the caller.
        if (!spin && depth == 0 && (ok || result_text(a) == "EBUSY"))
            return "";
        if (ok)
            return "trylock " + what + ": ok" +
                   (depth > 1 ? ", held " + times(depth) + " now" : "");
        return "trylock " + what + ": " + failure(a, object);
    }
    // unlock or cleanup
    if (!spin && !a.contains("depth") && ok)
        return "";
    std::string by = m.kind == "cleanup" ? "cleanup handler unlocks " : "unlocks ";
    if (!ok)
        return by + what + ": " + failure(a, object) + ", so its hold goes on";
    // Here depth is the number of holds that remain after the unlock: 1 gives "still held, 1
    // time".
    if (a.contains("depth"))
        return by + what + " (still held, " + times(depth) + ")";
    return by + what;
}

std::string sem_text(const Mark &m) {
    const auto &a = m.args;
    // Kept as text so that a missing value (empty) differs from a value of 0, which sem_init must
    // still tell.
    std::string value = a.contains("value") ? std::to_string(long_arg(a, "value", 0)) : "";
    bool ok = result_text(a) == "ok";
    if (m.kind == "sem_init") {
        bool named = bool_arg(a, "named", false);
        std::string out = (named ? "opens semaphore " : "sets up semaphore ") + m.label;
        if (!ok)
            return out + ": " + failure(a, "semaphore");
        // For an opened named semaphore the value is put in brackets, as one found there; for a
        // new one it is what it was set up with.
        return out +
               (value.empty() ? "" : (named ? " (value " + value + ")" : " with value " + value));
    }
    if (m.kind == "sem_post")
        return "posts " + m.label + (ok ? ": value " + value : ": " + failure(a, "semaphore"));
    if (m.kind == "sem_destroy") {
        int waiters = int_arg(a, "waiters", 0);
        std::string out = "destroys semaphore " + m.label;
        // Verb and pronoun follow the count: 1 gives "while 1 thread waits on it: it waits on an
        // object that is gone", 2 gives "threads wait" and "they wait".
        if (waiters > 0)
            out += " while " + std::to_string(waiters) +
                   (waiters == 1 ? " thread waits" : " threads wait") +
                   " on it: " + (waiters == 1 ? "it waits" : "they wait") +
                   " on an object that is gone";
        return out + (ok ? "" : ": " + failure(a, "semaphore"));
    }
    // sem_wait
    std::string call = str_arg(a, "call", "sem_wait");
    // Tested before the result, so that a cancelled wait is not told as taking the semaphore,
    // whatever result it carries.
    if (bool_arg(a, "cancelled", false))
        return "is cancelled in its wait for " + m.label;
    if (ok)
        return "takes " + m.label + waited_text(m) + ": value " + value;
    if (result_text(a) == "ETIMEDOUT")
        return "gives up waiting for " + m.label + waited_after_text(m) + ": " +
               failure(a, "semaphore");
    // The remaining errors name the call itself, as in "sem_trywait s: EAGAIN (its value is 0)".
    return call + " " + m.label + ": " + failure(a, "semaphore");
}

std::string rwlock_text(const Mark &m) {
    const auto &a = m.args;
    bool write = str_arg(a, "mode", "write") == "write";
    std::string what = "rwlock " + m.label;
    bool ok = result_text(a) == "ok";
    if (m.kind == "rwunlock") {
        if (!ok)
            return "unlocks " + what + ": " + failure(a, "rwlock") + ", so its hold goes on";
        if (a.contains("depth"))
            return "unlocks " + what + " (still held, " + times(int_arg(a, "depth", 1)) + ")";
        return "unlocks " + what +
               (bool_arg(a, "not_held", false) ? ", which it did not hold" : "");
    }
    std::string mode = write ? "writing" : "reading";
    // The try calls are known by the "try" in their names, as in pthread_rwlock_tryrdlock; a mark
    // without a call name counts as an ordinary lock.
    bool tried = str_arg(a, "call", "").find("try") != std::string::npos;
    if (ok) {
        int depth = int_arg(a, "depth", 0);
        return (tried ? "tries and takes " : "takes ") + what + " for " + mode +
               (depth > 1 ? " again (held " + times(depth) + ")" : "") + waited_text(m);
    }
    if (result_text(a) == "ETIMEDOUT")
        return "gives up waiting for " + what + " for " + mode + waited_after_text(m) + ": " +
               failure(a, "rwlock");
    return (tried ? "tries to take " : "cannot take ") + what + " for " + mode + ": " +
           failure(a, "rwlock");
}

} // namespace

// The kinds are tested in groups, and each helper tells its own kinds apart again, so a new kind
// has to be added both here and in its helper.
std::string sync_mark_text(const Model &model, const Mark &m) {
    const auto &a = m.args;
    if (m.kind == "lock" || m.kind == "trylock" || m.kind == "unlock" || m.kind == "cleanup")
        return lock_text(m);
    if (m.kind == "sem_init" || m.kind == "sem_post" || m.kind == "sem_destroy" ||
        m.kind == "sem_wait")
        return sem_text(m);
    if (m.kind == "rwlock" || m.kind == "rwunlock")
        return rwlock_text(m);
    if (m.kind == "cond_signal") {
        bool broadcast = bool_arg(a, "broadcast", false);
        std::string out = (broadcast ? "broadcasts on " : "signals ") + m.label;
        // A missing woke list and an empty one differ: without the list nothing is said of
        // wakings, while an empty one says that no thread is waiting.
        if (!a.contains("woke"))
            return out;
        std::string woke = who_list(model, a["woke"]);
        return out + (woke.empty() ? ": no thread is waiting" : ", waking " + woke);
    }
    // A cond_wait mark is worded as a failure whatever its result; the course of a wait that went
    // to sleep is told from its stretch in sync_stretch_lines.
    if (m.kind == "cond_wait")
        return str_arg(a, "call", "pthread_cond_wait") + " on " + m.label + " with " +
               str_arg(a, "mutex", "its mutex") + " fails: " + failure(a, "condition");
    if (m.kind == "barrier") {
        int count = int_arg(a, "count", 0);
        // Without a released list who_list gets a JSON null, which is no array, and returns no
        // names.
        return "gets PTHREAD_BARRIER_SERIAL_THREAD at " + m.label + ": round " +
               std::to_string(int_arg(a, "round", 0)) + " releases all " + std::to_string(count) +
               " (" + who_list(model, a.contains("released") ? a["released"] : nlohmann::json()) +
               ")";
    }
    if (m.kind == "barrier_wait")
        return "waits at barrier " + m.label + ": " + failure(a, "barrier");
    if (m.kind == "destroy") {
        std::string object = str_arg(a, "object", "mutex");
        // The word is used both in the sentence and as the object for failure, which knows
        // "condition" but not "cond".
        std::string word = object == "cond" ? "condition" : object == "spin" ? "spin lock" : object;
        // An object named by its kind and number ("condition 1") is not
        // called a condition twice.
        bool named_by_kind = m.label.rfind(word + " ", 0) == 0;
        // A label "condition 1" stays as it is, while "ready" becomes "condition ready".
        return "destroys " + (named_by_kind ? m.label : word + " " + m.label) +
               (result_text(a) == "ok" ? "" : ": " + failure(a, word));
    }
    return "";
}

// Appends to out without clearing or sorting it. True means that the stretch is dealt with, even
// when no line was added; false leaves it to the caller.
bool sync_stretch_lines(const Stretch &s, std::vector<std::pair<double, std::string>> &out) {
    const auto &a = s.args;
    // A wait that never returned is told as such, in the words every call
    // of the story uses (story_calls.cpp).
    bool cut = !s.open && !returned(s);
    std::string cut_text = ending_text(s);
    const std::string still = ending_text(s);
    // A wait is in one of three states: still open, cut off without returning, or returned. The
    // first two get one line at the start with their ending in it; a returned one gets a second
    // line at s.to.
    if (s.kind == "cond_wait") {
        std::string mutex = str_arg(a, "mutex", "its mutex");
        // Any call other than pthread_cond_wait counts as one with a time limit,
        // pthread_cond_timedwait for example.
        bool timed = str_arg(a, "call", "pthread_cond_wait") != "pthread_cond_wait";
        out.emplace_back(s.from, "waits for " + s.label + ", giving up " + mutex +
                                     (timed ? ", with a time limit" : "") +
                                     (s.open ? still
                                      : cut  ? cut_text
                                             : ""));
        if (s.open || cut)
            return true;
        std::string r = result_text(a);
        if (bool_arg(a, "cancelled", false))
            out.emplace_back(s.to, "is cancelled in its wait for " + s.label + after(s.from, s.to) +
                                       " and takes " + mutex + " back before its cleanup");
        else if (r == "ETIMEDOUT")
            out.emplace_back(s.to, "wait for " + s.label + " times out" + after(s.from, s.to) +
                                       " (ETIMEDOUT) and takes " + mutex + " back");
        else {
            // A woken_by of 0 means that no waker is known, and none is named. Waker 101 named
            // "main" gives " (signalled by main 101)".
            int by = int_arg(a, "woken_by", 0);
            std::string waker;
            std::string name = str_arg(a, "woken_by_name", "");
            if (by > 0)
                waker =
                    " (signalled by " + (name.empty() ? "" : name + " ") + std::to_string(by) + ")";
            out.emplace_back(s.to, "is woken from " + s.label + waker + after(s.from, s.to) +
                                       " and takes " + mutex + " back");
        }
        return true;
    }
    // A wait that returned adds no line here, because the sem_wait mark tells it with its waiting
    // time in sem_text. A cancelled wait gets its start here and its end from the mark. True comes
    // back in each case.
    if (s.kind == "sem_wait") {
        if (s.open || cut)
            out.emplace_back(s.from,
                             "waits for semaphore " + s.label + (s.open ? still : cut_text));
        else if (bool_arg(a, "cancelled", false))
            out.emplace_back(s.from, "waits for semaphore " + s.label);
        return true;
    }
    if (s.kind == "barrier_wait") {
        std::string of;
        // An arrival of 2 with a count of 3 gives " (2 of 3)".
        if (a.contains("arrival"))
            of = " (" + std::to_string(int_arg(a, "arrival", 0)) + " of " +
                 std::to_string(int_arg(a, "count", 0)) + ")";
        out.emplace_back(s.from, "arrives at barrier " + s.label + of +
                                     (s.open ? still
                                      : cut  ? cut_text
                                             : ""));
        if (!s.open && !cut)
            out.emplace_back(s.to, "is released from barrier " + s.label + after(s.from, s.to) +
                                       (a.contains("round")
                                            ? ", round " + std::to_string(int_arg(a, "round", 0))
                                            : ""));
        return true;
    }
    // Claimed without a line, so that the caller does not look for other words for it.
    if (s.kind == "read_hold")
        return true;
    // Only a wait for a read-write lock that never got it is told here. One that ended in a lock
    // has its waiting time in the mark's words (rwlock_text), and a wait for a mutex is left to
    // the caller.
    if (s.kind == "lock_wait" && a.contains("rwlock") && (s.open || cut)) {
        out.emplace_back(s.from,
                         "waits for rwlock " + s.label + " for " +
                             (str_arg(a, "mode", "write") == "write" ? "writing" : "reading") +
                             (s.open ? still : cut_text));
        return true;
    }
    return false;
}

} // namespace trace::words
