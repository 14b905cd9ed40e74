// What one mark of a lane says in the story: a fork, an exec with its
// arguments and descriptors, a wait and what it collected, a pipe's bytes,
// a signal, a mutex call, a line of output. The story (story.cpp) puts
// these in time order.
#include "model/args.h"
#include "model/text.h"
#include "story_words.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace trace::words {

// "%g" keeps at most six significant digits and drops trailing zeros: 2.0 reads "2", 0.25 reads
// "0.25", and 1234567 reads "1.23457e+06".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Brings its own leading space, so callers append it straight to a phrase; a span under half a
// millisecond adds nothing.
std::string after(double from, double to) {
    return to - from >= 0.0005 ? " after " + seconds(to - from) : "";
}

// The wait is the call's own: from its start to its mark. (Not looked up
// among the lane's stretches: a thread that locks a hundred thousand times
// has as many.)
std::string waited_text(const Mark &m) {
    // A mark without "since", or with one later than the mark itself, gives a wait of 0 and so no
    // words; the min keeps the difference from going negative.
    double wait = m.t - std::min(num_arg(m.args, "since", m.t), m.t);
    return wait >= 0.0005 ? " after waiting " + seconds(wait) : ""; // shorter reads "0.000 s"
}

// As waited_text, with the same clamp on "since", but without the word "waiting", for phrases that
// already say it was a wait.
std::string waited_after_text(const Mark &m) {
    return after(std::min(num_arg(m.args, "since", m.t), m.t), m.t);
}

// Builds the whole list of names for one lookup, walking each mark of the lane. For many lookups
// on one lane, call names_of once and use the overload that takes Names.
std::string name_at(const Lane &l, double t) {
    return name_at(names_of(l), t);
}

// Reduces a lane to its first name and the times at which an exec changed it, the form name_at
// searches. A thread, or a lane with no recorded names, keeps its one name for all times; that
// test also guards names.front(), which is undefined on an empty list.
Names names_of(const Lane &l) {
    Names n;
    if (l.thread || l.names.empty()) {
        n.first = l.name;
        return n;
    }
    n.first = l.names.front();
    // name_at does a binary search over these times, so they must stay in ascending order; the
    // marks are taken as already sorted.
    for (const auto &m : l.marks) // in time order
        if (m.kind == "exec")
            n.execs.emplace_back(m.t, m.label);
    return n;
}

std::string name_at(const Names &n, double t) {
    // Finds the first exec strictly later than t; the one before it is in force. With execs to
    // "ls" at 1.0 and "cat" at 2.0, t = 0.5 gives the first name, t = 1.0 already gives "ls", and
    // t = 5 gives "cat".
    auto after = std::upper_bound(n.execs.begin(), n.execs.end(), t,
                                  [](double at, const auto &e) { return at < e.first; });
    return after == n.execs.begin() ? n.first : std::prev(after)->second;
}

std::string count_text(long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three. For 19994 that is at i =
        // 2, with three left: "19,994". The i > 0 test keeps 123 from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string span_text(double d) {
    char buf[32];
    if (d >= 1)
        std::snprintf(buf, sizeof buf, "%.3f s", d);
    else
        std::snprintf(buf, sizeof buf, "%.3f ms", d * 1000);
    return buf;
}

// A call with no recorded result counts as "ok", as does 0 written as a number or as a string.
// Callers compare the answer with "ok", "EBUSY" and the like, so these words are more than display
// text.
std::string result_text(const nlohmann::json &a) {
    if (!a.contains("result"))
        return "ok";
    const auto &r = a["result"];
    if ((r.is_number_integer() && r.get<long>() == 0) || (r.is_string() && r == "0"))
        return "ok";
    // "errno" comes first, then a result that is itself a string, then "error". The is_string test
    // is needed because the fallback is computed even when "errno" is there, and get<std::string>
    // throws on a number.
    return str_arg(a, "errno", r.is_string() ? r.get<std::string>() : "error");
}

namespace {

// A descriptor that is neither a pipe nor closed is told by its path, or by its kind when no path
// was recorded.
std::string fd_text(const nlohmann::json &fd) {
    std::string kind = str_arg(fd, "kind", "");
    if (kind == "pipe")
        return "pipe " + std::to_string(int_arg(fd, "pipe", 0)) + " " + str_arg(fd, "end", "") +
               " end";
    if (kind == "closed")
        return "closed";
    return str_arg(fd, "path", kind);
}

std::string exec_text(const Mark &m) {
    std::string out = "execs " + str_arg(m.args, "path", m.label);
    if (m.args.contains("argv") && m.args["argv"].is_array()) {
        std::string list;
        for (const auto &a : m.args["argv"])
            if (a.is_string())
                list += (list.empty() ? "" : ", ") + quoted_bytes(a.get<std::string>(), 60);
        out += " [" + list + "]";
    }
    if (m.args.contains("fds") && m.args["fds"].is_object()) {
        std::string fds;
        // JSON object keys are strings, hence "0" and not 0. The contains test must come first:
        // reading a missing key of a const object is undefined. Descriptors above 2 are not told.
        for (const char *fd : {"0", "1", "2"})
            if (m.args["fds"].contains(fd))
                fds +=
                    std::string(fds.empty() ? "" : ", ") + fd + ": " + fd_text(m.args["fds"][fd]);
        if (!fds.empty())
            out += " with " + fds;
    }
    return out;
}

// The socket test comes first because a socket's direction carries a pipe number too, and would
// otherwise be told as a plain pipe.
std::string pipe_or_fd(const nlohmann::json &a) {
    if (a.contains("pipe") && str_arg(obj_arg(a, "target"), "kind") == "socket")
        return "socket pair fd " + std::to_string(int_arg(a, "fd", -1)) + " (pipe " +
               std::to_string(int_arg(a, "pipe", 0)) + ")";
    if (a.contains("pipe"))
        return "pipe " + std::to_string(int_arg(a, "pipe", 0));
    return "fd " + std::to_string(int_arg(a, "fd", -1));
}

// Matches the end time exactly, with no tolerance, so the mark and its stretch must carry the very
// same time value. Open and zero-length stretches don't count; on nullptr the caller leaves the
// duration out.
const Stretch *ending_at(const Lane &l, const std::string &kind, double t) {
    for (const auto &s : l.stretches)
        if (s.kind == kind && !s.open && s.to == t && s.from < s.to)
            return &s;
    return nullptr;
}

} // namespace

// Uses the lane's own name, not the name at a given moment as name_at does. A task without a lane
// is told by its number alone.
std::string who(const Model &model, int tid) {
    for (const auto &l : model.lanes)
        if (l.tid == tid)
            return l.name + " " + std::to_string(tid);
    return std::to_string(tid);
}

// The branches are tried in order and the first match returns, so a special case (a close by exec,
// a kill of a group, an unlock of another's mutex) must stay above the general branch of the same
// kind.
std::string mark_text(const Model &model, const Lane &l, const Mark &m) {
    if (std::string text = sync_mark_text(model, m); !text.empty())
        return text;
    const auto &a = m.args;
    if (m.kind == "spawn") {
        int child = int_arg(a, "child", 0);
        std::string how = str_arg(a, "how", "fork");
        if (how == "thread")
            return "creates thread " + who(model, child);
        // The verb is made from the call's name: "fork" and child 102 give "forks 102".
        return how + "s " + std::to_string(child);
    }
    if (m.kind == "exec")
        return exec_text(m);
    if (m.kind == "exec_failed")
        return exec_failed_text(m);
    if (m.kind == "file_write")
        return file_write_text(m);
    if (m.kind == "unread")
        return unread_text(m);
    if (m.kind == "exit") {
        // Cancellation is tested before signal and status, so a cancelled thread is told as
        // cancelled whatever else its mark holds.
        if (l.cancelled || m.label == "cancelled")
            return "ends: cancelled";
        if (a.contains("signal"))
            return "ended by " + m.label + (bool_arg(a, "core", false) ? " (core dumped)" : "");
        // Without this test a missing status would fall to the default 0 below and read as
        // success.
        if (!a.contains("status"))
            return "exits (status not recorded)";
        return "exits with status " + std::to_string(int_arg(a, "status", 0));
    }
    if (m.kind == "adopted") {
        std::string name = str_arg(a, "parent_name", "");
        return "adopted by " + std::to_string(int_arg(a, "parent", 0)) +
               (name.empty() ? "" : " (" + name + ")");
    }
    if (m.kind == "collected") {
        std::string name = str_arg(a, "by_name", "");
        return "collected by " + std::to_string(int_arg(a, "by", 0)) +
               (name.empty() ? "" : " (" + name + ")");
    }
    if (m.kind == "wait") {
        std::string call = str_arg(a, "call", "wait");
        // The default of -1 sends a mark without a result to the error words below, not to "no
        // child has ended".
        int result = int_arg(a, "result", -1);
        if (result == 0)
            return call + " WNOHANG: no child has ended (0)";
        if (result > 0)
            return call + " collects " + std::to_string(result) + " at once";
        std::string err = str_arg(a, "errno", "error");
        return call + ": " + (err == "ECHILD" ? "no child (ECHILD)" : err);
    }
    if (m.kind == "socketpair")
        return socketpair_text(m);
    if (m.kind == "fifo")
        return "makes the named pipe " + str_arg(a, "path") + " (pipe " +
               std::to_string(int_arg(a, "pipe", 0)) + ")";
    if (m.kind == "pipe") {
        std::string fds;
        // With no "fds" array the loop runs over an empty one, and the text reads "(fds )".
        for (const auto &fd :
             a.contains("fds") && a["fds"].is_array() ? a["fds"] : nlohmann::json::array())
            fds += (fds.empty() ? "" : ", ") + fd.dump();
        return "creates pipe " + std::to_string(int_arg(a, "pipe", 0)) + " (fds " + fds + ")";
    }
    if (m.kind == "close" && bool_arg(a, "by_exec", false))
        return "its exec closes fd " + std::to_string(int_arg(a, "fd", -1)) + " (pipe " +
               std::to_string(int_arg(a, "pipe", 0)) + " " + str_arg(a, "end", "") +
               " end, close-on-exec)" +
               (bool_arg(a, "eof_possible", false) ? ": the last write end, end of file possible"
                                                   : "");
    // Says "the last write end" without looking at "end" or "eof_possible", so such a mark must
    // stand only for a close that left the pipe without writers.
    if (m.kind == "close" && bool_arg(a, "by_exit", false))
        return "its exit closes fd " + std::to_string(int_arg(a, "fd", -1)) + " (pipe " +
               std::to_string(int_arg(a, "pipe", 0)) +
               " write end): the last write end, end of file possible";
    if (m.kind == "close")
        return "closes fd " + std::to_string(int_arg(a, "fd", -1)) + " (pipe " +
               std::to_string(int_arg(a, "pipe", 0)) + " " + str_arg(a, "end", "") + " end)" +
               (bool_arg(a, "eof_possible", false) ? ": the last write end, end of file possible"
                                                   : "");
    if (m.kind == "dup") {
        std::string out = str_arg(a, "call", "dup") + " fd " +
                          std::to_string(int_arg(a, "from", -1)) + " onto " +
                          std::to_string(int_arg(a, "result", -1));
        // A copied pipe end is told by its pipe; with no pipe in the mark, what matters is what
        // the copy replaced.
        if (a.contains("pipe"))
            return out + " (pipe " + std::to_string(int_arg(a, "pipe", 0)) + " " +
                   str_arg(a, "end", "") + " end)";
        return out + ", replacing " + str_arg(a, "replaced", "a pipe end");
    }
    if (m.kind == "write" && str_arg(obj_arg(a, "target"), "kind") == "socket")
        return "writes " + m.label + " into " + pipe_or_fd(a);
    if (m.kind == "write")
        return "writes " + m.label + " into pipe " + std::to_string(int_arg(a, "pipe", 0));
    if (m.kind == "epipe")
        return "write into pipe " + std::to_string(int_arg(a, "pipe", 0)) +
               " fails: EPIPE (no reader left)";
    if (m.kind == "read") {
        // The duration comes from the blocked read that ended at this mark; a read that never
        // blocked has no such stretch and gets none.
        const Stretch *s = ending_at(l, "read", m.t);
        return "reads " + m.label + " from " + pipe_or_fd(a) + (s ? after(s->from, s->to) : "");
    }
    if (m.kind == "eof") {
        const Stretch *s = ending_at(l, "read", m.t);
        return "reads end of file from " + pipe_or_fd(a) + (s ? after(s->from, s->to) : "");
    }
    // Must precede the single kill below, which would tell the target as one task's number.
    if (m.kind == "kill" && (a.contains("group") || bool_arg(a, "all", false)))
        return group_kill_text(model, m);
    if (m.kind == "kill") {
        int target = int_arg(a, "target", 0);
        std::string call = str_arg(a, "call", "kill");
        std::string name;
        // Names the target as it was when the signal was sent, since a later exec may have renamed
        // it.
        for (const auto &o : model.lanes)
            if (o.tid == target)
                name = " (" + name_at(o, m.t) + ")";
        return (call == "kill" ? "sends " : call + " sends ") + str_arg(a, "signal", "a signal") +
               " to " + std::to_string(target) + name + ": " + result_text(a);
    }
    if (m.kind == "signal") {
        int from = int_arg(a, "from", 0);
        // The sender is left out when unknown (0) or when the task signalled itself, whether
        // recorded by thread or by process number.
        bool from_other = from > 0 && from != l.tid && from != l.pid;
        return "receives " + str_arg(a, "signal", "a signal") +
               (from_other ? " from " + std::to_string(from) : "") + ": " +
               str_arg(a, "effect", "delivered");
    }
    if (m.kind == "lock") {
        // The result words are empty for "ok" and otherwise bring their own punctuation, so
        // nothing is put between: "locks m: this thread already holds it (EDEADLK)".
        return "locks " + m.label + waited_text(m) + lock_result_text(result_text(a));
    }
    if (m.kind == "trylock") {
        std::string mutex = str_arg(a, "mutex", m.label);
        std::string r = result_text(a);
        return "trylock " + mutex + ": " + (r == "EBUSY" ? "busy" : r);
    }
    if (m.kind == "unlock" && a.contains("held_by"))
        return "unlocks " + m.label + ", which " + who(model, int_arg(a, "held_by", 0)) + " held";
    if (m.kind == "unlock")
        return "unlocks " + m.label;
    if (m.kind == "cleanup")
        return "cleanup handler unlocks " + m.label;
    if (m.kind == "cancel")
        return "cancels " + who(model, int_arg(a, "target", 0)) + ": " + result_text(a);
    if (m.kind == "cancelled") {
        std::string in = str_arg(a, "in", "");
        return "cancellation takes effect" + (in.empty() ? "" : " in " + in);
    }
    if (m.kind == "deadlock")
        return "is caught in a deadlock: " + str_arg(a, "cycle", "");
    if (m.kind == "output") {
        std::string via = str_arg(a, "via", "");
        return (via.empty() ? "" : via + " ") + "prints " + quoted_bytes(m.label, 120);
    }
    // A mark this story has no words for yet: its label, never the kind's
    // name, which is no English.
    return m.label.empty() ? "does something the story cannot tell" : m.label;
}

} // namespace trace::words
