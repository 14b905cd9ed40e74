// The story of a run in words: one line per thing that happened, in time
// order, each naming the task by the program it was running at that moment
// and its id. A thread's short back-off (a failed trylock, the release of
// what it held, the sleep before trying again) reads as one line.
#include "args.h"
#include "outputs.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace trace {

namespace {

// One story line in the making. Marks and stretches of all lanes become Items in a single list,
// which is sorted by t, thinned by merge_backoffs and only then given the teller's name and id in
// front, so text holds just what happened. The tag is "busy", "unlock" or "sleep", and empty for
// everything that takes no part in a back-off.
struct Item {
    double t = 0;
    int tid = 0;
    std::string text;
    std::string tag; // what the merging of back-offs looks for
};

// %g drops trailing zeros, so a sleep of 1.0 reads "1" and one of 0.25 reads "0.25".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Gives nothing for a span under half a millisecond, which would round to "0.000 s". The leading
// space lets callers append the result directly.
std::string after(double from, double to) {
    return to - from >= 0.0005 ? " after " + seconds(to - from) : "";
}

// The name a process had at time t: the one of its last exec before then.
std::string name_at(const Lane &l, double t) {
    // A thread keeps its lane's name throughout; only a process that has recorded names is looked
    // up by time.
    if (l.thread || l.names.empty())
        return l.name;
    // The first name holds until the first exec. The loop runs on without a break, so the last
    // matching mark wins, which relies on marks being in time order. An exec exactly at t counts:
    // with "sh" first and an exec of "ls" at 1.0, a line at 0.9 is told by sh and the exec's own
    // line by ls.
    std::string name = l.names.front();
    for (const auto &m : l.marks)
        if (m.kind == "exec" && m.t <= t)
            name = m.label;
    return name;
}

std::string fd_text(const nlohmann::json &fd) {
    std::string kind = str_arg(fd, "kind", "");
    if (kind == "pipe")
        return "pipe " + std::to_string(int_arg(fd, "pipe", 0)) + " " + str_arg(fd, "end", "") +
               " end";
    if (kind == "closed")
        return "closed";
    // Anything else is named by its path, or by its kind when no path was recorded.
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
    // Only the three standard descriptors are told, always in the order 0, 1, 2. Those not
    // recorded are skipped, and with none of them the " with " is dropped too. A typical result is
    // " with 0: pipe 3 read end, 1: closed".
    if (m.args.contains("fds") && m.args["fds"].is_object()) {
        std::string fds;
        for (const char *fd : {"0", "1", "2"})
            if (m.args["fds"].contains(fd))
                fds +=
                    std::string(fds.empty() ? "" : ", ") + fd + ": " + fd_text(m.args["fds"][fd]);
        if (!fds.empty())
            out += " with " + fds;
    }
    return out;
}

// Prefers the pipe's number over the descriptor's, because both ends of a pipe share it and a
// reader can match a read with its write.
std::string pipe_or_fd(const nlohmann::json &a) {
    if (a.contains("pipe"))
        return "pipe " + std::to_string(int_arg(a, "pipe", 0));
    return "fd " + std::to_string(int_arg(a, "fd", -1));
}

// Turns a call's outcome into one word. A missing result, 0 and "0" all count as "ok"; otherwise
// the errno name is used, then the result's own string, then "error". Callers compare the answer
// with "ok" and "EBUSY", so these exact words matter.
std::string result_text(const nlohmann::json &a) {
    if (!a.contains("result"))
        return "ok";
    const auto &r = a["result"];
    if ((r.is_number_integer() && r.get<long>() == 0) || (r.is_string() && r == "0"))
        return "ok";
    return str_arg(a, "errno", r.is_string() ? r.get<std::string>() : "error");
}

// Finds the wait that a mark brought to an end, so that the mark's line can say how long it took.
// The times are compared for exact equality, so the mark and the stretch must carry the very same
// value. Zero-length stretches are passed over. The pointer leads into the lane and lasts only as
// long as its stretches stay unchanged.
const Stretch *ending_at(const Lane &l, const std::string &kind, double t) {
    for (const auto &s : l.stretches)
        if (s.kind == kind && !s.open && s.to == t && s.from < s.to)
            return &s;
    return nullptr;
}

std::string who(const Model &model, int tid) {
    for (const auto &l : model.lanes)
        if (l.tid == tid)
            return l.name + " " + std::to_string(tid);
    return std::to_string(tid);
}

// Words one mark by its kind; the first matching test wins, so a special case has to stand before
// the general one of the same kind, as with close and unlock. A kind with no words of its own
// falls through to its bare kind and label.
std::string mark_text(const Model &model, const Lane &l, const Mark &m) {
    const auto &a = m.args;
    if (m.kind == "spawn") {
        int child = int_arg(a, "child", 0);
        std::string how = str_arg(a, "how", "fork");
        if (how == "thread")
            return "creates thread " + who(model, child);
        // The call's name becomes a verb: "fork" with child 120 reads "forks 120".
        return how + "s " + std::to_string(child);
    }
    if (m.kind == "exec")
        return exec_text(m);
    if (m.kind == "exit") {
        // Cancellation is tested first, so it wins over a signal or a status recorded with the
        // same exit.
        if (l.cancelled || m.label == "cancelled")
            return "ends: cancelled";
        if (a.contains("signal"))
            return "ended by " + m.label + (bool_arg(a, "core", false) ? " (core dumped)" : "");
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
        int result = int_arg(a, "result", -1);
        // 0 means that children exist but none has ended, a positive result is the id of the
        // collected child, and a negative or missing one is a failure told by its errno.
        if (result == 0)
            return call + " WNOHANG: no child has ended (0)";
        if (result > 0)
            return call + " collects " + std::to_string(result) + " at once";
        std::string err = str_arg(a, "errno", "error");
        return call + ": " + (err == "ECHILD" ? "no child (ECHILD)" : err);
    }
    if (m.kind == "pipe") {
        std::string fds;
        // Without a list of descriptors the loop runs over an empty array, so no lookup is made on
        // a missing key.
        for (const auto &fd :
             a.contains("fds") && a["fds"].is_array() ? a["fds"] : nlohmann::json::array())
            fds += (fds.empty() ? "" : ", ") + fd.dump();
        return "creates pipe " + std::to_string(int_arg(a, "pipe", 0)) + " (fds " + fds + ")";
    }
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
        if (a.contains("pipe"))
            return out + " (pipe " + std::to_string(int_arg(a, "pipe", 0)) + " " +
                   str_arg(a, "end", "") + " end)";
        return out + ", replacing " + str_arg(a, "replaced", "a pipe end");
    }
    if (m.kind == "write")
        return "writes " + m.label + " into pipe " + std::to_string(int_arg(a, "pipe", 0));
    if (m.kind == "epipe")
        return "write into pipe " + std::to_string(int_arg(a, "pipe", 0)) +
               " fails: EPIPE (no reader left)";
    if (m.kind == "read") {
        // A read that blocked has a stretch ending at this mark, and its length is added. A read
        // without one is told with no time.
        const Stretch *s = ending_at(l, "read", m.t);
        return "reads " + m.label + " from " + pipe_or_fd(a) + (s ? after(s->from, s->to) : "");
    }
    if (m.kind == "eof") {
        const Stretch *s = ending_at(l, "read", m.t);
        return "reads end of file from " + pipe_or_fd(a) + (s ? after(s->from, s->to) : "");
    }
    if (m.kind == "kill") {
        int target = int_arg(a, "target", 0);
        std::string call = str_arg(a, "call", "kill");
        std::string name;
        // An id may have been used by several lanes; with no break the last one gives the name,
        // taken as of the moment of the signal. If no lane has the id, the number stands alone.
        for (const auto &o : model.lanes)
            if (o.tid == target)
                name = " (" + name_at(o, m.t) + ")";
        return (call == "kill" ? "sends " : call + " sends ") + str_arg(a, "signal", "a signal") +
               " to " + std::to_string(target) + name + ": " + result_text(a);
    }
    if (m.kind == "signal") {
        int from = int_arg(a, "from", 0);
        // The sender is named only when it is known and is neither this task nor its own process.
        bool from_other = from > 0 && from != l.tid && from != l.pid;
        return "receives " + str_arg(a, "signal", "a signal") +
               (from_other ? " from " + std::to_string(from) : "") + ": " +
               str_arg(a, "effect", "delivered");
    }
    if (m.kind == "lock") {
        const Stretch *s = ending_at(l, "lock_wait", m.t);
        bool waited = s && s->to - s->from >= 0.0005; // shorter reads "0.000 s"
        // The outcome is added only when it isn't "ok", so a plain lock stays short.
        return "locks " + m.label + (waited ? " after waiting " + seconds(s->to - s->from) : "") +
               (result_text(a) == "ok" ? "" : ": " + result_text(a));
    }
    if (m.kind == "trylock") {
        std::string mutex = str_arg(a, "mutex", m.label);
        std::string r = result_text(a);
        return "trylock " + mutex + ": " + (r == "EBUSY" ? "busy" : r);
    }
    if (m.kind == "unlock" && a.contains("held_by"))
        return "unlocks " + m.label + ", which " + who(model, int_arg(a, "held_by", 0)) + " held";
    // The merging of back-offs cuts the first eight characters, "unlocks ", off this text and the
    // one above. Changing the wording means changing that number too.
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
    if (m.kind == "output") {
        std::string via = str_arg(a, "via", "");
        return (via.empty() ? "" : via + " ") + "prints " + quoted_bytes(m.label, 120);
    }
    return m.kind + " " + m.label;
}

// Adds lines for the stretches that no mark tells. What is told by its outcome, such as a wait or
// a join that returned, stands at its end; sleeps, commands and whatever is still open stand at
// their start. A finished read or lock_wait gets no line here, since the read, eof or lock mark at
// its end gives the duration through ending_at.
void stretch_items(const Lane &l, std::vector<Item> &out) {
    const std::string still = " (still at it when the trace ends)";
    for (const auto &s : l.stretches) {
        // This is tested before the kinds, so an interrupted stretch is told once and in one way.
        // Its empty tag keeps a cut-short sleep out of the back-off merging.
        if (bool_arg(s.args, "interrupted", false)) {
            out.push_back(
                {s.from, l.tid,
                 (s.kind == "sleep" ? "sleeps " + num(num_arg(s.args, "seconds", 0.0)) + " s"
                                    : s.kind + " " + s.label) +
                     " (cut short by its end at " + seconds(s.to) + ")",
                 ""});
            continue;
        }
        if (s.kind == "sleep")
            out.push_back(
                {s.from, l.tid,
                 "sleeps " + num(num_arg(s.args, "seconds", 0.0)) + " s" + (s.open ? still : ""),
                 "sleep"});
        else if (s.kind == "wait" && s.open)
            out.push_back({s.from, l.tid, str_arg(s.args, "call", "wait") + " blocks" + still, ""});
        else if (s.kind == "wait" && int_arg(s.args, "result", -1) > 0)
            out.push_back({s.to, l.tid,
                           str_arg(s.args, "call", "wait") + " returns " +
                               std::to_string(int_arg(s.args, "result", -1)) + after(s.from, s.to),
                           ""});
        else if (s.kind == "join")
            out.push_back(
                {s.open ? s.from : s.to, l.tid,
                 "joins " + s.label + " " + std::to_string(int_arg(s.args, "target", 0)) +
                     (s.open ? still
                             : ": " + result_text(s.args) +
                                   (bool_arg(s.args, "cancelled", false) ? ", cancelled" : "") +
                                   after(s.from, s.to)),
                 ""});
        else if (s.kind == "command") {
            std::string status;
            // The status is an object that itself has a "status" field; dump prints that value as
            // it stands in the JSON.
            if (s.args.contains("status") && s.args["status"].contains("status"))
                status = ", status " + s.args["status"]["status"].dump();
            out.push_back({s.from, l.tid,
                           "runs " + s.label + " " +
                               quoted_bytes(str_arg(s.args, "command", ""), 80) +
                               (s.open ? still : " (" + seconds(s.to - s.from) + status + ")"),
                           ""});
        } else if ((s.kind == "lock_wait" || s.kind == "read") && s.open)
            out.push_back({s.from, l.tid,
                           (s.kind == "read" ? "reads from " : "waits for ") + s.label + still,
                           ""});
    }
}

// "trylock m1: busy" + "unlocks m2" + "sleeps 1 s" -> one line.
void merge_backoffs(std::vector<Item> &items) {
    // The window in seconds, counted from the failed trylock and not from the item before. With
    // the trylock at 2.00, a sleep at 2.03 can join it and one at 2.10 can't.
    const double near = 0.05;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].tag != "busy")
            continue;
        std::vector<std::size_t> merged;
        std::string released, sleep;
        for (std::size_t j = i + 1; j < items.size() && items[j].t - items[i].t <= near; ++j) {
            // Other tasks' lines may lie in between; they are skipped and keep their place.
            if (items[j].tid != items[i].tid)
                continue;
            if (items[j].tag == "unlock" && sleep.empty()) {
                // Drops "unlocks " and keeps the mutex, so two releases read "m2, m3".
                released += (released.empty() ? "" : ", ") + items[j].text.substr(8);
                merged.push_back(j);
            } else if (items[j].tag == "sleep" && sleep.empty()) {
                sleep = items[j].text;
                merged.push_back(j);
            } else {
                // Any other act of the same thread ends the back-off, and so does an unlock or a
                // second sleep after the first sleep.
                break;
            }
        }
        if (merged.empty())
            continue;
        // "trylock m1: busy", "unlocks m2" and "sleeps 1 s" become "trylock m1: busy, releases m2,
        // sleeps 1 s", at the time of the trylock.
        items[i].text += (released.empty() ? "" : ", releases " + released) +
                         (sleep.empty() ? "" : ", " + sleep);
        items[i].tag.clear();
        // Erasing from the back keeps the smaller indexes in merged valid. All of them lie after
        // i, so the outer loop's place isn't disturbed.
        for (auto it = merged.rbegin(); it != merged.rend(); ++it)
            items.erase(items.begin() + static_cast<long>(*it));
    }
}

} // namespace

std::vector<StoryLine> story_lines(const Model &model) {
    std::vector<Item> items;
    for (const auto &l : model.lanes) {
        // Only a lane marked "start" or one without a known origin gets an opening line here.
        if (l.how == "start")
            items.push_back({l.born, l.tid, "starts: " + model.title, ""});
        else if (l.how.empty())
            items.push_back({l.born, l.tid, "first seen (its creation is not in the trace)", ""});
        for (const auto &m : l.marks) {
            std::string tag;
            // Uses the same result_text as the line's wording, so the tag and the word "busy"
            // agree.
            if (m.kind == "trylock" && result_text(m.args) == "EBUSY")
                tag = "busy";
            else if (m.kind == "unlock")
                tag = "unlock";
            items.push_back({m.t, l.tid, mark_text(model, l, m), tag});
        }
        stretch_items(l, items);
    }
    // The sort must be stable: at equal times a lane's marks stay ahead of its stretches, so an
    // unlock still comes before a sleep that begins at the same instant, as the merging needs.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.t < b.t; });
    // Needs the list in time order, and must run before names are put in front, because it cuts
    // the unlock texts by position.
    merge_backoffs(items);
    // Each item's teller: the last lane of its tid (an id used again is a
    // later lane), found once per tid, not once per line.
    std::map<int, const Lane *> lane_of;
    for (const auto &l : model.lanes)
        lane_of[l.tid] = &l;
    std::vector<StoryLine> out;
    out.reserve(items.size());
    for (const auto &i : items) {
        std::string name;
        // The name is looked up for the item's own time, so one process can appear under different
        // names along the story.
        if (auto it = lane_of.find(i.tid); it != lane_of.end())
            name = name_at(*it->second, i.t) + ' ';
        name += std::to_string(i.tid);
        name += ' ';
        name += i.text;
        out.push_back({i.t, i.tid, name});
    }
    return out;
}

std::string story_text(const std::vector<StoryLine> &lines) {
    std::string out;
    for (const auto &l : lines)
        out += seconds(l.t) + "  " + l.text + "\n";
    return out;
}

std::string story(const Model &model) {
    return story_text(story_lines(model));
}

} // namespace trace
