// Every failing call, at every site: a clean run of each program lists the
// calls that can fail, per process of its tree; then the program runs once
// per call with that one call failing. No such run may hang, leave a
// process behind, crash, write a line twice, or lose part of its work in
// silence (a zero status and nothing on standard error) where the program's
// own design does not mean to pass the failure over.
//
// Each program's rows go into sweep/PROGRAM.txt in the build tree, and all
// rows so far into sweep/table.txt.
#include "checks.h"
#include "harness.h"
#include "parallel.h"
#include "pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Program {
    const char *name;
    std::vector<std::string> args;
    bool in_program_folder = false; // starts ./killer
    // Calls whose failure the program passes over without a word by design,
    // even where that costs it part of its output (a tree without a child,
    // a greeting without the child's line, a run without a worker).
    std::set<std::string> silent_by_design;
    // Calls whose failure in the starting process the program must report,
    // naming it, and answer with a status other than 0: what it could not
    // do without them is left to us, and a silent 0 would hide the loss.
    std::set<std::string> must_report = {};
};

// How each call fails in the sweep.
int error_for(const std::string &call) {
    static const std::map<std::string, int> errors = {
        {"fork", EAGAIN}, {"pipe", EMFILE}, {"close", EBADF}, {"dup", EBADF},
        {"read", EIO},    {"write", EPIPE}, {"exec", ENOENT}, {"pthread_create", EAGAIN},
    };
    return errors.at(call);
}

// The class a recorded call counts in, or "" for calls the sweep leaves be.
// A fork is counted on its parent's side only: the child's record is the
// same call seen from the other process.
std::string class_of(const harness::Call &c) {
    if (c.name == "fork")
        return c.result != 0 ? "fork" : "";
    if (c.name == "dup" || c.name == "dup2")
        return "dup";
    for (const char *n : {"pipe", "close", "read", "write", "exec", "pthread_create"})
        if (c.name == n)
            return n;
    return "";
}

struct Site {
    std::string process, call;
    int occurrence;
};

std::vector<Site> sites_of(const harness::Run &run) {
    std::vector<Site> out;
    std::map<std::pair<std::string, std::string>, int> count;
    for (const auto &c : run.calls) {
        std::string k = class_of(c);
        if (k.empty())
            continue;
        int n = ++count[{c.process, k}];
        out.push_back({c.process, k, n});
    }
    return out;
}

// A line's shape: its digits blurred, so that runs with other ids compare.
std::string shape(const std::string &line) {
    return std::regex_replace(line, std::regex("[0-9]+"), "#");
}

std::map<std::string, int> shapes(const harness::Run &run) {
    std::map<std::string, int> out;
    for (const auto &l : run.text_lines())
        ++out[shape(l.text)];
    return out;
}

std::string describe_status(int st) {
    if (WIFEXITED(st))
        return "exit " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return std::string("signal ") + sigabbrev_np(WTERMSIG(st));
    return "?";
}

// How every process of the program ended, as the run saw it: the starter's,
// those its processes collected (recorded waits), those the harness
// collected. The program's processes are the starter and the children of its
// recorded forks; a task that some other code made with a raw clone (the
// leak checker of a sanitized build makes one at every exit, and it can be
// orphaned and die of SIGKILL on a busy machine) is none of its ends.
std::map<pid_t, int> ends_of(const harness::Run &run) {
    std::set<pid_t> ours = {run.starter};
    for (const auto &c : run.calls)
        if (c.name == "fork" && c.result > 0)
            ours.insert(static_cast<pid_t>(c.result));
    std::map<pid_t, int> out;
    if (run.starter > 0 && run.status >= 0)
        out[run.starter] = run.status;
    std::regex status_re("status=0x([0-9a-f]+)");
    for (const auto &c : run.calls) {
        std::smatch m;
        if ((c.name == "wait" || c.name == "waitpid") && c.result > 0 &&
            std::regex_search(c.args, m, status_re))
            out[static_cast<pid_t>(c.result)] = static_cast<int>(std::stoul(m[1], nullptr, 16));
    }
    for (const auto &c : run.collected)
        if (ours.count(c.pid))
            out[c.pid] = c.status;
    return out;
}

struct Verdict {
    bool ok = true;
    std::string outcome, why;
};

Verdict judge(const Program &p, const Site &site, const harness::Run &clean,
              const harness::Run &run) {
    Verdict v;
    auto fail = [&](const std::string &why) {
        v.ok = false;
        v.why += (v.why.empty() ? "" : "; ") + why;
    };
    bool injected = false;
    for (const auto &c : run.calls)
        injected = injected || c.injected;
    if (!injected)
        fail("the call was never reached");
    if (run.timed_out)
        fail("hang: killed at the deadline");
    if (!run.leftovers.empty())
        fail("processes left behind");
    if (!run.problems.empty())
        fail("harness: " + run.problems.front());

    // How every process ended.
    std::map<std::string, int> tally;
    bool all_zero = true;
    for (const auto &[pid, st] : ends_of(run)) {
        ++tally[describe_status(st)];
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
            all_zero = false;
        if (WIFSIGNALED(st)) {
            int sig = WTERMSIG(st);
            bool asserted = run.err.find("Assertion") != std::string::npos;
            if (sig == SIGABRT && !asserted)
                fail("abort without an assertion diagnostic");
            else if (sig != SIGABRT && sig != SIGPIPE && sig != SIGTERM)
                fail(std::string("crash: ") + sigabbrev_np(sig));
        }
    }
    std::ostringstream o;
    o << "starter " << describe_status(run.status) << "; all:";
    for (const auto &[what, n] : tally)
        o << " " << n << "x " << what;
    if (!run.err.empty())
        o << "; stderr " << run.err_lines.size() << " line(s)";

    // Work lost or doubled, judged by the shapes of the output lines. A kind
    // of line that the clean run wrote once (a report, a greeting) must not
    // come twice; a kind it wrote many times (banners of many processes,
    // trace lines) may vary by one with the timing, not by more.
    auto want = shapes(clean), got = shapes(run);
    std::vector<std::string> lost, doubled;
    for (const auto &[s, n] : want) {
        int g = got.count(s) ? got.at(s) : 0;
        if (g == 0 || (n >= 2 && g < n - 1))
            lost.push_back(s);
        if (n == 1 && g > 1)
            doubled.push_back(s);
    }
    if (!doubled.empty())
        fail("line written twice: \"" + doubled.front() + "\"");
    if (!lost.empty())
        o << "; lost " << lost.size() << " kind(s) of line";
    if (site.process == "0" && p.must_report.count(site.call)) {
        std::string reason = std::strerror(error_for(site.call));
        bool named = run.err.find(site.call) != std::string::npos ||
                     run.err.find(reason) != std::string::npos;
        if (!named)
            fail("the failed " + site.call + " is not reported on standard error");
        if (run.exit_code() == 0)
            fail("the failed " + site.call + " ends with status 0");
    }
    bool silent = run.err.empty() && all_zero;
    if (!lost.empty() && silent && !p.silent_by_design.count(site.call))
        fail("work lost in silence: \"" + lost.front() + "\" missing, status 0, no message");
    v.outcome = o.str();
    return v;
}

const std::set<std::string> forks = {"fork"};

const Program programs[] = {
    {"forktree-zombie", {"0", "0"}, false, {}},
    {"forktree-args", {"0", "0"}, false, {}},
    {"forktree-pidtable", {"3", "1"}, false, {}},
    {"forktree-indexed", {"3", "1"}, false, forks},
    {"forktree-fanout", {"3", "2"}, false, forks},
    {"forktree-countdown", {"3", "2"}, false, forks},
    {"forktree-daemon", {"3", "0"}, false, forks},
    {"forktree-late", {"1", "0"}, false, forks},
    {"forkstorm", {"0", "0"}, false, forks},
    {"forktree-doubling", {"0", "0"}, false, forks},
    {"pidpipe-relay", {}, true, {}, {"fork", "pipe"}},
    {"pidpipe-checked", {}, true, {}, {"fork", "pipe"}},
    {"pidpipe-stdin", {}, true, {}, {"fork", "pipe"}},
    {"pidpipe-double", {}, true, {}, {"fork", "pipe"}},
    {"pidpipe-text", {}, true, {}, {"fork", "pipe"}},
    {"lockpair-backoff", {}, false, {"pthread_create"}},
    {"lockpair-trace", {}, false, {"pthread_create"}},
    {"lockpair-swap", {}, false, {"pthread_create"}},
    {"lockpair-ordered", {}, false, {"pthread_create"}},
    {"forkhello", {}, false, forks},
};

harness::Options options_for(const Program &p) {
    harness::Options o;
    o.program = p.name;
    o.args = p.args;
    o.in = harness::In::null; // pidpipe-stdin's input: end of input at once
    if (p.in_program_folder) {
        std::string k = harness::program_path("killer");
        o.cwd = k.substr(0, k.rfind('/'));
    }
    o.preload.record = true;
    o.preload.sleep_scale = 0.1;
    o.preload.fork_limit = 64;
    o.deadline = 40;
    return o;
}

void write_table(const Program &p, const std::vector<std::string> &rows) {
    std::string dir = SWEEP_DIR;
    // The programs' cases run side by side: each writes its rows and the
    // whole table under one lock, so that the last to take it sees every
    // program's rows, and no table is ever two writers' text.
    int lock = open((dir + "/table.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    std::ofstream(dir + "/" + p.name + ".txt") << [&] {
        std::string s;
        for (const auto &r : rows)
            s += r + "\n";
        return s;
    }();
    // The whole table, from every program's rows written so far.
    std::string all = "program\tprocess\tcall\toccurrence\tverdict\toutcome\n";
    for (const auto &q : programs) {
        std::ifstream in(dir + "/" + q.name + ".txt");
        std::string line;
        while (std::getline(in, line))
            all += line + "\n";
    }
    std::ofstream(dir + "/table.txt") << all;
    if (lock >= 0)
        ::close(lock); // and with it the lock
}

// Every site of the program's clean run, `rounds` times over; the runs go
// side by side in as many workers as the case holds slots. Returns the
// table rows of the first round, in the clean run's order of sites.
std::vector<std::string> sweep(const Program &p, int rounds) {
    harness::Run clean = harness::start(options_for(p));
    EXPECT_TRUE(harness::RanClean(clean));
    if (!harness::RanClean(clean))
        return {};
    // forktree-args makes none of the calls in question: its one line goes
    // through the standard output stream.
    const auto sites = sites_of(clean);
    const int n = static_cast<int>(sites.size());
    auto body = [&](int i) {
        const Site &site = sites[static_cast<size_t>(i % n)];
        harness::Options o = options_for(p);
        o.preload.faults = {{site.process, site.call, site.occurrence, error_for(site.call)}};
        harness::Run run = harness::start(o);
        Verdict v = judge(p, site, clean, run);
        harness::Outcome out;
        out.row = std::string(p.name) + "\t" + site.process + "\t" + site.call + "\t" +
                  std::to_string(site.occurrence) + "\t" + (v.ok ? "pass" : "FAIL") + "\t" +
                  v.outcome + (v.ok ? "" : " -- " + v.why);
        if (!v.ok)
            out.failure = std::string(p.name) + ": " + site.call + " #" +
                          std::to_string(site.occurrence) + " in process " + site.process +
                          " failing: " + v.why + harness::Transcript(run);
        else if (!harness::living_children().empty())
            out.failure = "a child of the test process outlived the run" + harness::Transcript(run);
        return out;
    };
    auto outcomes = harness::in_parallel(n * rounds, harness::test_slots(4), body);
    std::vector<std::string> rows;
    int failures = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (i < static_cast<size_t>(n))
            rows.push_back(outcomes[i].row);
        if (!outcomes[i].failure.empty()) {
            ++failures;
            ADD_FAILURE() << "round " << i / static_cast<size_t>(n) + 1 << ": "
                          << outcomes[i].failure;
        }
    }
    std::printf("%s: %d failing calls tried %d time(s), %d run(s) broke a rule\n", p.name, n,
                rounds, failures);
    return rows;
}

class Sweep : public ::testing::TestWithParam<Program> {};

TEST_P(Sweep, EveryFailingCallEndsCleanly) {
    const Program &p = GetParam();
    auto rows = sweep(p, 1);
    write_table(p, rows);
    std::printf("%s: table in %s/%s.txt\n", p.name, SWEEP_DIR, p.name);
}

// The soak (label `soak`, outside the default run): the whole sweep five
// times over, for whoever changes the frame of a family. Timing that a
// single pass happens to meet the same way every time meets other moments.
class SweepSoak : public ::testing::TestWithParam<Program> {};

TEST_P(SweepSoak, EveryFailingCallEndsCleanlyFiveTimes) {
    sweep(GetParam(), 5);
}

INSTANTIATE_TEST_SUITE_P(Programs, SweepSoak, ::testing::ValuesIn(programs),
                         [](const auto &info) { return harness::case_name(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Programs, Sweep, ::testing::ValuesIn(programs),
                         [](const auto &info) { return harness::case_name(info.param.name); });

} // namespace
