// What the relay tests share: a run of a relay program with a chosen
// ./killer in its working directory, its four roles found in the call
// record, its listings, and what a recording stand-in was given.
#pragma once

#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace relay {

// Which ./killer the run finds.
enum class Killer {
    suite,  // the suite's own, the program started from the program folder
    record, // stand-in: records, answers at once
    silent, // stand-in: records, answers nothing
    two,    // stand-in: records, answers two bytes 0x2a 0x01
    late,   // stand-in: records, answers after KILLER_DELAY seconds
    none,   // an empty working directory
};

// The two bytes 0x2a 0x01 over a word of 0, on this little-endian machine.
inline constexpr int two_byte_answer = 0x012a;

inline std::string program_folder() {
    std::string p = harness::program_path("killer");
    return p.substr(0, p.rfind('/'));
}

// A run of program with that killer: on the terminal, every call recorded.
inline harness::Options options(const std::string &program, Killer killer) {
    harness::Options o;
    o.program = program;
    o.preload.record = true;
    o.deadline = 25;
    if (killer == Killer::suite) {
        o.cwd = program_folder();
        return o;
    }
    o.cwd = harness::fresh_dir();
    const char *standin = killer == Killer::record   ? "killer-record"
                          : killer == Killer::silent ? "killer-silent"
                          : killer == Killer::two    ? "killer-short"
                          : killer == Killer::late   ? "killer-late"
                                                     : nullptr;
    if (standin != nullptr) {
        std::string from = harness::support_dir() + "/" + standin;
        if (symlink(from.c_str(), (o.cwd + "/killer").c_str()) != 0)
            ADD_FAILURE() << "cannot link " << from << " into " << o.cwd;
    }
    return o;
}

// The listings and their sleeps are each process's own; the coordinator
// waits for its children, so a relay run's end comes after the latest of
// their timelines. Its end windows hold the commands' usual time only, and
// move on by what the slowest chain of listings took beyond that
// (harness::run_lateness).
using harness::run_lateness;
inline ::testing::AssertionResult ExitsWithin(const harness::Run &run, int code, double from,
                                              double to) {
    return harness::ExitsOnTimeWithin(run, code, from, to, run_lateness(run));
}

// One open descriptor of the stand-in: "fd 0 r pipe:[1234]".
struct Descriptor {
    int fd = -1;
    std::string mode; // r w rw
    std::string target;
    bool pipe() const { return target.rfind("pipe:", 0) == 0; }
};

// What a stand-in wrote into killer.log; found is false without one.
struct KillerLog {
    bool found = false;
    pid_t pid = 0, ppid = 0;
    std::vector<std::string> args;
    int input_bytes = -1; // -1: it read nothing (it had an argument)
    std::optional<int> input;
    long pending0 = -1; // bytes waiting on its standard input, when it could tell
    std::optional<int> answer;
    std::map<int, Descriptor> fds;
};

inline KillerLog read_log(const std::string &dir) {
    KillerLog log;
    std::ifstream in(dir + "/killer.log");
    std::string line;
    while (std::getline(in, line)) {
        log.found = true;
        std::string key = line.substr(0, line.find(' '));
        std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        if (key == "pid")
            log.pid = std::atoi(value.c_str());
        else if (key == "ppid")
            log.ppid = std::atoi(value.c_str());
        else if (key == "arg")
            log.args.push_back(value);
        else if (key == "input_bytes")
            log.input_bytes = std::atoi(value.c_str());
        else if (key == "input")
            log.input = std::atoi(value.c_str());
        else if (key == "pending0")
            log.pending0 = std::atol(value.c_str());
        else if (key == "answer")
            log.answer = std::atoi(value.c_str());
        else if (key == "fd") {
            std::istringstream f(value);
            Descriptor d;
            f >> d.fd >> d.mode >> d.target;
            log.fds[d.fd] = d;
        }
    }
    return log;
}

inline std::string describe(const KillerLog &log) {
    std::ostringstream o;
    o << "\n-- killer.log: pid " << log.pid << " ppid " << log.ppid << " args";
    for (const auto &a : log.args)
        o << " '" << a << "'";
    o << " input_bytes " << log.input_bytes << " pending0 " << log.pending0 << "\n";
    for (const auto &[fd, d] : log.fds)
        o << "   fd " << fd << " " << d.mode << " " << d.target << "\n";
    return o.str();
}

inline bool is_header(const std::string &text) {
    return text.find("PID") != std::string::npos && text.find("COMMAND") != std::string::npos;
}

// Standard output lines that are neither listing rows nor listing headers.
inline std::vector<harness::Line> report_lines(const harness::Run &run) {
    std::vector<harness::Line> out;
    for (const auto &l : run.text_lines())
        if (!is_header(l.text))
            out.push_back(l);
    return out;
}

// A listing as the program's output showed it: the time of its header and
// the pids of its rows (sh and ps, the listing's own makers, left out).
struct Listing {
    double t;
    std::set<long> pids;
    size_t line; // the header's place in Run::out_lines
};

// The listings in output order. Listings taken at the same moment mix
// their lines, so those are only to be judged together, by time window.
inline std::vector<Listing> listings(const harness::Run &run) {
    std::vector<Listing> out;
    for (size_t i = 0; i < run.out_lines.size(); ++i) {
        const auto &l = run.out_lines[i];
        if (is_header(l.text)) {
            out.push_back({l.t, {}, i});
            continue;
        }
        auto r = harness::parse_row(l.text);
        if (r && !out.empty() && r->comm != "sh" && r->comm != "ps")
            out.back().pids.insert(r->pid);
    }
    return out;
}

// The run and its roles: the coordinator is the starting process, the
// others come from the fork record by their fork paths.
struct Relay {
    harness::Run run;
    KillerLog log;
    pid_t coordinator = 0, messenger = 0, runner = 0, victim = 0;

    // The pid that the fork made for the process at this fork path, or 0.
    pid_t child(const std::string &path) const {
        for (const auto &c : run.calls)
            if (c.name == "fork" && c.result > 0 && c.args == "child=" + path)
                return static_cast<pid_t>(c.result);
        return 0;
    }

    // The wait status of pid, from whoever collected it.
    std::optional<int> status_of(pid_t pid) const {
        if (pid == 0)
            return std::nullopt;
        if (pid == run.starter)
            return run.status;
        for (const auto &c : run.calls) {
            if (c.name == "wait" && c.result == pid) {
                auto at = c.args.find("status=0x");
                if (at != std::string::npos)
                    return static_cast<int>(std::strtol(c.args.c_str() + at + 9, nullptr, 16));
            }
        }
        if (auto c = run.collected_of(pid))
            return c->status;
        return std::nullopt;
    }

    // The calls of one process, by fork path.
    std::vector<harness::Call> calls_of(const std::string &path, const std::string &name) const {
        std::vector<harness::Call> out;
        for (const auto &c : run.calls)
            if (c.process == path && c.name == name)
                out.push_back(c);
        return out;
    }

    // When the runner's exec of ./killer was made, or -1.
    double exec_time() const {
        for (const auto &c : calls_of("0.2", "exec"))
            if (c.args.rfind("path=./killer argv=./killer", 0) == 0)
                return c.t;
        return -1;
    }

    std::string transcript() const { return harness::Transcript(run) + describe(log); }
};

inline Relay run(const harness::Options &o) {
    Relay r;
    r.run = harness::start(o);
    r.log = read_log(o.cwd);
    r.coordinator = r.run.starter;
    r.messenger = r.child("0.1");
    r.runner = r.child("0.2");
    r.victim = r.child("0.1.1");
    return r;
}

inline bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

inline bool signalled_by(std::optional<int> status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

// Every listing the program's processes asked for was this command line.
inline ::testing::AssertionResult ListedWith(const Relay &r, const std::string &command) {
    auto calls = r.run.calls_named("system");
    if (calls.empty())
        return ::testing::AssertionFailure() << "no listing was taken" << r.transcript();
    for (const auto &c : calls)
        if (c.args.substr(c.args.find("cmd=") + 4) != command)
            return ::testing::AssertionFailure()
                   << "listing by " << c.process << ": " << c.args << r.transcript();
    return ::testing::AssertionSuccess();
}

// The stand-in held exactly: its standard input and output as given
// ("pipe-r", "pipe-w" or "other"), standard error as the program's, and
// no descriptor beyond 2 (all with distinct pipes).
inline ::testing::AssertionResult HeldOnly(const Relay &r, const std::string &in,
                                           const std::string &out) {
    const auto &fds = r.log.fds;
    auto kind = [&](int fd) -> std::string {
        auto it = fds.find(fd);
        if (it == fds.end())
            return "closed";
        if (!it->second.pipe())
            return "other";
        return "pipe-" + it->second.mode;
    };
    if (!r.log.found)
        return ::testing::AssertionFailure() << "the stand-in left no log" << r.transcript();
    if (kind(0) != in || kind(1) != out)
        return ::testing::AssertionFailure()
               << "standard input " << kind(0) << ", output " << kind(1) << r.transcript();
    if (fds.size() != 3 || !fds.count(2))
        return ::testing::AssertionFailure() << "descriptors other than 0, 1, 2" << r.transcript();
    if (in == "pipe-r" && out == "pipe-w" && fds.at(0).target == fds.at(1).target)
        return ::testing::AssertionFailure() << "one pipe for input and output" << r.transcript();
    return ::testing::AssertionSuccess();
}

// One line of standard error matches the regular expression.
inline ::testing::AssertionResult ErrLineMatches(const Relay &r, const std::string &pattern) {
    std::regex re(pattern);
    for (const auto &l : r.run.err_lines)
        if (std::regex_match(l.text, re))
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no stderr line matches " << pattern << r.transcript();
}

} // namespace relay
