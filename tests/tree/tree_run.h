// What the tree family's tests need to read a run: who is who, from the
// preload's fork record, and what the listings of one checkpoint showed.
#pragma once

#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tree {

// A run on the terminal with every call recorded, so that fork paths and
// wait, sleep and system calls can be read back.
inline harness::Options recorded(const std::string &program, std::vector<std::string> args) {
    harness::Options o;
    o.program = program;
    o.args = std::move(args);
    o.preload.record = true;
    // No run of these tests needs more than 15 forks: a fork loop gone
    // wrong meets refusals instead of flooding the machine.
    o.preload.fork_limit = 40;
    o.deadline = 25;
    return o;
}

// The run's processes by fork path: "0" the starting process, "0.1" the
// child of its first fork, "0.1.3" that one's third fork's child. Process ids
// are not handed out in order, so the record is the only sure map.
inline std::map<std::string, pid_t> processes(const harness::Run &run) {
    std::map<std::string, pid_t> out;
    out["0"] = run.starter;
    for (const auto &c : run.calls_named("fork")) {
        if (c.result <= 0)
            continue;
        auto at = c.args.find("child=");
        if (at == std::string::npos)
            continue;
        auto from = at + 6;
        out[c.args.substr(from, c.args.find(' ', from) - from)] = static_cast<pid_t>(c.result);
    }
    return out;
}

// Paths of the direct children of path, in the order of its forks.
inline std::vector<std::string> children_of(const std::map<std::string, pid_t> &who,
                                            const std::string &path) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto &[p, pid] : who) {
        if (p.size() <= path.size() + 1 || p.compare(0, path.size() + 1, path + ".") != 0)
            continue;
        auto rest = p.substr(path.size() + 1);
        if (rest.find('.') == std::string::npos)
            found.emplace_back(std::atoi(rest.c_str()), p);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found)
        out.push_back(f.second);
    return out;
}

// The calls of one name made in the process at path, in order.
inline std::vector<harness::Call> calls_in(const harness::Run &run, const std::string &name,
                                           const std::string &path) {
    std::vector<harness::Call> out;
    for (const auto &c : run.calls_named(name))
        if (c.process == path)
            out.push_back(c);
    return out;
}

// The number in "key=value" of a record's arguments, or -1.
inline long long arg_value(const harness::Call &c, const std::string &key, int base = 10) {
    auto at = c.args.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::strtoll(c.args.c_str() + at + key.size() + 1, nullptr, base);
}

// The wait status that a recorded wait collected.
inline int waited_status(const harness::Call &c) {
    return static_cast<int>(arg_value(c, "status", 16));
}

// The steps that the process at path took, in order: "fork", "wait",
// "sleep N" and the command lines it handed to the shell.
inline std::vector<std::string> steps(const harness::Run &run, const std::string &path) {
    std::vector<std::string> out;
    for (const auto &c : run.calls) {
        if (c.process != path)
            continue;
        if (c.name == "fork" && c.result != 0)
            out.push_back("fork");
        else if (c.name == "wait")
            out.push_back("wait");
        else if (c.name == "sleep")
            out.push_back("sleep " + std::to_string(arg_value(c, "seconds")));
        else if (c.name == "system" && c.args.find("cmd=") != std::string::npos)
            out.push_back(c.args.substr(c.args.find("cmd=") + 4));
    }
    return out;
}

inline const std::string forktree_listing = "ps -e -o pid,ppid,pgid,sess,comm | grep forktree";
inline const std::string forkstorm_listing = "ps -e -o pid,ppid,pgid,sess,comm | grep forkstorm";

// Checkpoint k (1, 2 or 3) as steps: its sleep, its banner, the listing.
inline std::vector<std::string> checkpoint(int k, bool short_banners = false,
                                           const std::string &listing = forktree_listing) {
    static const char *standard[] = {"echo ============================== 1 second passed",
                                     "echo ============================== 3 seconds passed",
                                     "echo ============================== 5 seconds passed"};
    static const char *short_set[] = {"echo =========================== 1 second passed",
                                      "echo =========================== 3 second passed",
                                      "echo =========================== 5 second passed"};
    return {k == 1 ? "sleep 1" : "sleep 2", (short_banners ? short_set : standard)[k - 1], listing};
}

// Steps joined in order.
inline std::vector<std::string> then(std::vector<std::string> a,
                                     const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three checkpoints one after another.
inline std::vector<std::string> timeline(bool short_banners = false,
                                         const std::string &listing = forktree_listing) {
    return then(then(checkpoint(1, short_banners, listing), checkpoint(2, short_banners, listing)),
                checkpoint(3, short_banners, listing));
}

// What the listings of one checkpoint must show.
struct Expect {
    int second = 1;                         // the checkpoint: 1, 3 or 5
    int listings = 1;                       // listings taken at it
    std::map<long, std::set<long>> parents; // every pid it may show, with the parents allowed
    std::set<long> required;                // pids in every one of its listings
    std::set<long> present;                 // pids in at least one of them
};

// Listings start at the checkpoint's second and, with many processes listing
// at once, can take most of a second; the next checkpoint is two seconds on.
inline double window_from(int second) {
    return second - 0.1;
}
inline double window_to(int second) {
    return second + 1.5;
}

// When the rows of one checkpoint can arrive. Rows are written only while a
// listing runs, and a checkpoint's listing comes right after the banner that
// names its second, in the process that printed it. A listing with no
// banner of its own process before it (forktree-late's child, which lists
// after a sleep) belongs to the checkpoint whose second it started after.
//
// With the record of the commands handed to the shell, each listing's run
// is known, from its start to its end, and a row that arrived while the
// listings of one checkpoint only were running (or within `lag` after one
// ended, the time the harness may take to read the terminal) is surely
// that checkpoint's, however long a busy machine made the listings take.
// Each checkpoint comes two seconds after the process's previous listing
// has ended, so lateness adds up, and on a machine busy enough one process
// can still be listing for one checkpoint while another lists for the
// next: a row that arrived then may be either's, and is judged only as
// that. A row that arrived while no listing ran belongs to the checkpoint
// whose window holds it: from its first listing's start to the first start
// of a later one. Without a record: the fixed windows above.
struct Window {
    double from, to;
};
// The second that a banner command names ("... 3 seconds passed"), or -1.
inline int banner_second(const std::string &cmd) {
    auto at = cmd.find(" second");
    if (cmd.compare(0, 5, "echo ") != 0 || at == std::string::npos)
        return -1;
    auto from = cmd.find_last_not_of("0123456789", at - 1);
    return from == at - 1 ? -1 : std::atoi(cmd.c_str() + from + 1);
}
// One listing of the record: its run and the checkpoint it belongs to.
struct ListingRun {
    double from, to;
    int second;
};
inline std::vector<ListingRun> listing_runs(const harness::Run &run) {
    std::vector<ListingRun> out;
    std::map<std::string, int> banner; // the last banner's second, by process
    for (const auto &c : run.calls_named("system")) {
        auto at = c.args.find("cmd=");
        if (at == std::string::npos)
            continue;
        const std::string cmd = c.args.substr(at + 4);
        if (int second = banner_second(cmd); second > 0)
            banner[c.process] = second;
        if (cmd.compare(0, 3, "ps ") != 0)
            continue;
        int second = 1;
        if (banner.count(c.process))
            second = banner[c.process];
        else
            while (c.t >= window_from(second + 2))
                second += 2;
        out.push_back({c.t, run.end_of(c), second});
    }
    return out;
}
inline Window checkpoint_window(const std::vector<ListingRun> &runs, int second) {
    double first = -1, next = -1;
    for (const auto &l : runs) {
        if (l.second == second && (first < 0 || l.from < first))
            first = l.from;
        if (l.second > second && (next < 0 || l.from < next))
            next = l.from;
    }
    if (first < 0)
        return {window_from(second), window_to(second)};
    // Nothing lists after the last checkpoint: its rows run to the end.
    return {first, next < 0 ? std::numeric_limits<double>::infinity() : next};
}
// When the last listing of a checkpoint ended, from the record, or -1.
inline double listings_end(const harness::Run &run, int second) {
    double end = -1;
    for (const auto &l : listing_runs(run))
        if (l.second == second)
            end = std::max(end, l.to);
    return end;
}
// The rows of one checkpoint: those surely its own, and those that may be
// its own or another's, from listings of both running at once.
struct CheckpointRows {
    Window window;
    std::vector<harness::Row> sure, maybe;
};
inline CheckpointRows checkpoint_rows(const harness::Run &run, const Expect &e, double lag = 0.25) {
    auto runs = listing_runs(run);
    CheckpointRows out{checkpoint_window(runs, e.second), {}, {}};
    for (const auto &r : run.rows()) {
        std::set<int> seconds;
        for (const auto &l : runs)
            if (r.t >= l.from && r.t <= (l.to < 0 ? l.from : l.to) + lag)
                seconds.insert(l.second);
        if (seconds.empty()) {
            if (r.t >= out.window.from && r.t <= out.window.to)
                out.sure.push_back(r);
        } else if (seconds.count(e.second)) {
            (seconds.size() == 1 ? out.sure : out.maybe).push_back(r);
        }
    }
    return out;
}

// The listing rows of the checkpoint: each known pid with an allowed parent,
// the run's group and session, required pids once per listing, the others
// at most that often, and nothing else. A row of a pid that never was one of
// the program's processes, whose parent is, is a child that system() had
// spawned in another process and caught before it became sh: not counted.
// Rows that may be another checkpoint's (checkpoint_rows) are judged for
// group and session only, and make up a required pid's count at most.
inline ::testing::AssertionResult CheckpointShows(const harness::Run &run, const Expect &e) {
    auto who = processes(run);
    std::set<long> members;
    for (const auto &[p, pid] : who)
        members.insert(pid);
    std::map<long, int> count, maybe;
    std::ostringstream bad;
    auto rows = checkpoint_rows(run, e);
    auto judge_group = [&](const harness::Row &r) {
        if (r.pgid != run.starter || r.sess != run.shell)
            bad << "pid " << r.pid << " shows group " << r.pgid << " session " << r.sess
                << " (expected " << run.starter << ", " << run.shell << "); ";
    };
    for (const auto &r : rows.sure) {
        auto known = e.parents.find(r.pid);
        if (known == e.parents.end()) {
            if (!members.count(r.pid) && members.count(r.ppid))
                continue;
            bad << "unexpected row of pid " << r.pid << " (parent " << r.ppid << "); ";
            continue;
        }
        ++count[r.pid];
        if (!known->second.count(r.ppid))
            bad << "pid " << r.pid << " shows parent " << r.ppid << "; ";
        judge_group(r);
    }
    // A row that may be another checkpoint's can show that one's parents.
    for (const auto &r : rows.maybe) {
        if (members.count(r.pid))
            judge_group(r);
        if (e.parents.count(r.pid))
            ++maybe[r.pid];
    }
    for (long pid : e.required)
        if (count[pid] > e.listings || count[pid] + maybe[pid] < e.listings)
            bad << "pid " << pid << " is in " << count[pid] << " rows (and " << maybe[pid]
                << " that may be another checkpoint's), expected " << e.listings << "; ";
    for (long pid : e.present)
        if (count[pid] + maybe[pid] == 0)
            bad << "pid " << pid << " is in no listing; ";
    for (const auto &[pid, n] : count)
        if (n > e.listings)
            bad << "pid " << pid << " is in " << n << " rows, at most " << e.listings
                << " expected; ";
    if (bad.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "checkpoint at " << e.second << " s, rows between " << rows.window.from << " and "
           << rows.window.to << " s, and of its listings' runs: " << bad.str()
           << harness::Transcript(run);
}

// The adopting process collected pid, which had exited with status, between
// from and to seconds.
inline ::testing::AssertionResult CollectedWith(const harness::Run &run, pid_t pid, int status,
                                                double from, double to) {
    auto c = run.collected_of(pid);
    if (!c)
        return ::testing::AssertionFailure()
               << "pid " << pid << " was never collected by the adopter"
               << harness::Transcript(run);
    if (!WIFEXITED(c->status) || WEXITSTATUS(c->status) != status || c->t < from || c->t > to)
        return ::testing::AssertionFailure()
               << "pid " << pid << " collected at " << c->t << " s with wait status 0x" << std::hex
               << c->status << std::dec << ", expected exit " << status << " between " << from
               << " and " << to << " s" << harness::Transcript(run);
    return ::testing::AssertionSuccess();
}

// The fork path of the process whose command echoed this banner first, or
// "0" when the record has none.
inline std::string banner_path(const harness::Run &run, const std::string &text) {
    const std::string cmd = "cmd=echo " + text;
    for (const auto &c : run.calls_named("system"))
        if (c.args.size() >= cmd.size() &&
            c.args.compare(c.args.size() - cmd.size(), cmd.size(), cmd) == 0)
            return c.process;
    return "0";
}

// The banner arrived between from and to seconds on the program's own
// timing: the window's end moves on by what the commands before it took
// beyond the usual (harness::late_at), since each banner comes a sleep after
// the previous listing has ended.
inline ::testing::AssertionResult
BannerArrivedBetween(const harness::Run &run, const std::string &text, double from, double to) {
    double t = run.line_time(text);
    double late = t < 0 ? 0 : harness::late_at(run, banner_path(run, text), t);
    auto r = harness::ArrivedBetween(run, text, from, to + late);
    if (!r && late > 0)
        r << "\n(the window's end moved on by " << late
          << " s that the listings took beyond the usual)";
    return r;
}

// Standard output's lines that are not listing rows, by text.
inline std::map<std::string, int> text_counts(const harness::Run &run) {
    std::map<std::string, int> out;
    for (const auto &l : run.text_lines())
        ++out[l.text];
    return out;
}

inline const std::string banner1 = "============================== 1 second passed";
inline const std::string banner2 = "============================== 3 seconds passed";
inline const std::string banner3 = "============================== 5 seconds passed";
inline const std::string short1 = "=========================== 1 second passed";
inline const std::string short2 = "=========================== 3 second passed";
inline const std::string short3 = "=========================== 5 second passed";

} // namespace tree
