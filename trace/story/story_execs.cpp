// What the story says of a failed exec: one attempt with its argument list
// and the error in words, or a PATH search as one step (what was asked, how
// many places were tried, and where the program was found, if it was).
#include "model/args.h"
#include "model/text.h"
#include "story_words.h"

#include <algorithm>
#include <map>
#include <vector>

namespace trace::words {

namespace {

// The kernel's answers to an exec, as a learner reads them.
std::string errno_words(const std::string &err) {
    static const std::map<std::string, std::string> words = {
        {"ENOENT", "no such file"},
        {"EACCES", "permission denied"},
        {"ENOEXEC", "not a program the kernel can run"},
        {"E2BIG", "argument list too long"},
        {"ETXTBSY", "the file is open for writing"},
        {"ENOTDIR", "a part of the path is not a directory"},
        {"EISDIR", "a directory"},
        {"ELOOP", "too many symbolic links"},
        {"ENAMETOOLONG", "name too long"},
        {"EPERM", "not permitted"},
        {"ENOMEM", "out of memory"},
        {"ELIBBAD", "a bad program interpreter"},
    };
    auto it = words.find(err);
    return it == words.end() ? err : err + " (" + it->second + ")";
}

std::string arg_list(const nlohmann::json &a) {
    std::string list;
    if (a.contains("argv") && a["argv"].is_array())
        for (const auto &x : a["argv"])
            if (x.is_string())
                list += (list.empty() ? "" : ", ") + quoted_bytes(x.get<std::string>(), 60);
    return "[" + list + "]";
}

std::string places(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " place" : " places");
}

} // namespace

std::string exec_failed_text(const Mark &m) {
    const auto &a = m.args;
    std::vector<std::string> errs; // each error once, in the order they came
    std::size_t tried = 0;
    if (a.contains("tried") && a["tried"].is_array())
        for (const auto &p : a["tried"]) {
            ++tried;
            std::string e = str_arg(p, "errno", "error");
            if (std::find(errs.begin(), errs.end(), e) == errs.end())
                errs.push_back(e);
        }
    std::string err_list;
    for (const auto &e : errs)
        err_list += (err_list.empty() ? "" : ", ") + e;
    std::string asked = quoted_bytes(str_arg(a, "asked", m.label), 80);
    if (a.contains("found"))
        return "looks up " + asked + " in PATH: found " + str_arg(a, "found") + " after " +
               places(tried) + " failed (" + err_list + ")";
    if (tried > 1)
        return "looks up " + asked + " in PATH: not found in " + places(tried) + " (" + err_list +
               ")";
    return "tries to exec " + str_arg(a, "path") + " " + arg_list(a) + ": " +
           errno_words(str_arg(a, "errno", "error")) + "; it goes on in its own program";
}

// A write to 1 or 2 that did not reach the run's output: into a file (a
// recipe's `> target`), or thrown away (`2>/dev/null`).
std::string file_write_text(const Mark &m) {
    std::string via = str_arg(m.args, "via", "");
    std::string who = via.empty() ? "" : via + " ";
    if (bool_arg(m.args, "discarded", false))
        return who + "discards " + m.label + " (fd " + std::to_string(int_arg(m.args, "fd", -1)) +
               " is /dev/null)";
    return who + "writes " + m.label + " into " + str_arg(m.args, "path", "a file");
}

// Bytes that went into a pipe and never out of it.
std::string unread_text(const Mark &m) {
    std::string out = std::to_string(long_arg(m.args, "len", 0)) + " bytes it wrote into pipe " +
                      std::to_string(int_arg(m.args, "pipe", 0)) + " were never read: ";
    if (m.args.contains("lost"))
        return out + "the pipe's last reader closed it at " + seconds(num_arg(m.args, "lost", 0)) +
               " and they were thrown away";
    return out + "still in the pipe when the trace ends";
}

// A kill of a process group or of every process: the group and its
// members as they were at the call, by name.
std::string group_kill_text(const Model &model, const Mark &m) {
    const auto &a = m.args;
    std::string members;
    if (a.contains("members") && a["members"].is_array())
        for (const auto &pid : a["members"]) {
            if (!pid.is_number_integer())
                continue;
            std::string name;
            for (const auto &l : model.lanes)
                if (l.tid == pid.get<int>())
                    name = name_at(l, m.t) + " ";
            members += (members.empty() ? "" : ", ") + name + std::to_string(pid.get<int>());
        }
    int target = int_arg(a, "target", 0);
    std::string whom = bool_arg(a, "all", false) ? "every process it may signal"
                       : target == 0
                           ? "its own process group " + std::to_string(int_arg(a, "group", 0))
                           : "process group " + std::to_string(int_arg(a, "group", 0));
    return "sends " + str_arg(a, "signal", "a signal") + " to " + whom + " (" +
           (members.empty() ? "no process of the run" : members) + "): " + result_text(a);
}

// What a sleep of the kernel's side adds to "sleeps 2 s": its form, and
// the signal that cut it short.
std::string sleep_suffix(const Stretch &s) {
    std::string out;
    if (bool_arg(s.args, "absolute", false))
        out += " (until a set time on its clock)";
    if (bool_arg(s.args, "woken", false)) {
        out += ", woken" + after(s.from, s.to);
        if (s.args.contains("signal"))
            out += " by " + str_arg(s.args, "signal") +
                   (s.args.contains("from") ? " from " + std::to_string(int_arg(s.args, "from", 0))
                                            : "");
    }
    return out;
}

// A wait for a signal, told at its end: what it waited for, and what ended
// it.
std::string sigwait_text(const Stretch &s, const std::string &still) {
    std::string call = str_arg(s.args, "call", "pause");
    std::string asked;
    if (s.args.contains("signals") && s.args["signals"].is_array())
        for (const auto &sig : s.args["signals"])
            if (sig.is_string())
                asked += (asked.empty() ? "" : ", ") + sig.get<std::string>();
    std::string out =
        "waits for " + (asked.empty() ? std::string("a signal") : asked) + " (" + call +
        (s.args.contains("seconds") ? ", at most " + num(num_arg(s.args, "seconds", 0)) + " s"
                                    : "") +
        ")";
    if (s.open)
        return out + still;
    out += after(s.from, s.to);
    if (str_arg(s.args, "errno") == "EAGAIN")
        return out + ": none came in time (EAGAIN)";
    if (!s.args.contains("signal"))
        return out + ": a signal ended it";
    std::string from =
        s.args.contains("from") ? " from " + std::to_string(int_arg(s.args, "from", 0)) : "";
    return out + ": " + (call == "sigtimedwait" ? "takes " : "woken by ") +
           str_arg(s.args, "signal") + from;
}

// A socket pair and the two pipes its directions are told as.
std::string socketpair_text(const Mark &m) {
    const auto &a = m.args;
    auto at = [&](const char *key, std::size_t i) {
        return a.contains(key) && a[key].is_array() && a[key].size() == 2 &&
                       a[key][i].is_number_integer()
                   ? std::to_string(a[key][i].get<int>())
                   : std::string("?");
    };
    return "creates a socket pair (fds " + at("fds", 0) + ", " + at("fds", 1) + "): what fd " +
           at("fds", 0) + " sends is pipe " + at("pipes", 0) + ", the way back pipe " +
           at("pipes", 1);
}

} // namespace trace::words
