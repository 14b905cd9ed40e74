// tracetree's record of a run must be what the program's behaviour implies:
// who forked whom, who was adopted and collected by whom, who ended when and
// how; and its picture must be well-formed with a lane per process.
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Event {
    double t;
    long pid;
    std::string kind;
    std::string rest;
};

struct Traced {
    harness::Run run;
    std::vector<Event> events;
    std::string svg, summary;

    std::vector<Event> of(long pid, const std::string &kind) const {
        std::vector<Event> out;
        for (const auto &e : events)
            if (e.pid == pid && e.kind == kind)
                out.push_back(e);
        return out;
    }
    // The pids that pid forked (or the threads it cloned), in order.
    std::vector<long> made(long pid, const std::string &kind = "fork") const {
        std::vector<long> out;
        for (const auto &e : of(pid, kind))
            out.push_back(std::stol(e.rest));
        return out;
    }
    std::string dump() const { return "\n-- summary\n" + summary + run.transcript(); }
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Trace : public ::testing::Test {
  protected:
    static Traced trace(const std::string &program, std::vector<std::string> args,
                        double deadline = 30, std::vector<std::string> options = {}) {
        std::string dir = harness::fresh_dir();
        harness::Options o;
        o.program = "tracetree";
        o.args = options;
        o.args.insert(o.args.end(), {"-o", dir + "/run.svg", "-s", dir + "/run.txt",
                                     harness::program_path(program)});
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.cwd = harness::program_path(""); // the relay programs start ./killer from here
        o.deadline = deadline;
        // A sanitized build's leak check cannot work under ptrace.
        const char *asan = std::getenv("ASAN_OPTIONS");
        o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
        Traced t{harness::start(o), {}, slurp(dir + "/run.svg"), slurp(dir + "/run.txt")};
        std::istringstream in(t.summary);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            Event e;
            l >> e.t >> e.pid >> e.kind;
            std::getline(l >> std::ws, e.rest);
            t.events.push_back(e);
        }
        return t;
    }

    // The program's process: the one tracetree started, its only child.
    static long root_of(const Traced &t) { return t.events.empty() ? 0 : t.events.front().pid; }

    static ::testing::AssertionResult EndsWith(const Traced &t, long pid, const std::string &how,
                                               double from, double to) {
        for (const auto &e : t.events)
            if (e.pid == pid && (e.kind == "exit" || e.kind == "killed")) {
                if (e.kind + " " + e.rest == how && e.t >= from && e.t <= to)
                    return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure()
                       << pid << " ended " << e.kind << " " << e.rest << " at " << e.t << t.dump();
            }
        return ::testing::AssertionFailure() << pid << " never ended" << t.dump();
    }

    static ::testing::AssertionResult CollectedBy(const Traced &t, long pid, long by) {
        auto r = t.of(pid, "reaped");
        if (r.size() == 1 && std::stol(r[0].rest) == by)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << pid << " not collected by " << by << t.dump();
    }

    static ::testing::AssertionResult AdoptedBy(const Traced &t, long pid, long by) {
        for (const auto &e : t.of(pid, "adopted"))
            if (std::stol(e.rest) == by)
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << pid << " not adopted by " << by << t.dump();
    }

    // Tags nest and close, quotes pair up: enough to know a viewer can read it.
    static ::testing::AssertionResult WellFormed(const std::string &xml) {
        std::vector<std::string> open;
        size_t i = 0;
        while ((i = xml.find('<', i)) != std::string::npos) {
            size_t end = xml.find('>', i);
            if (end == std::string::npos)
                return ::testing::AssertionFailure() << "unclosed tag at " << i;
            std::string tag = xml.substr(i + 1, end - i - 1);
            i = end + 1;
            if (tag.empty())
                return ::testing::AssertionFailure() << "empty tag";
            if (std::count(tag.begin(), tag.end(), '"') % 2)
                return ::testing::AssertionFailure() << "unpaired quote in <" << tag << ">";
            if (tag[0] == '?' || tag[0] == '!')
                continue;
            if (tag[0] == '/') {
                if (open.empty() || open.back() != tag.substr(1))
                    return ::testing::AssertionFailure()
                           << "</" << tag.substr(1) << "> closes "
                           << (open.empty() ? "nothing" : open.back());
                open.pop_back();
                continue;
            }
            if (tag.back() == '/')
                continue;
            open.push_back(tag.substr(0, tag.find_first_of(" \t\n")));
        }
        if (!open.empty())
            return ::testing::AssertionFailure() << "<" << open.back() << "> never closed";
        return ::testing::AssertionSuccess();
    }

    // One lane per process and thread that the summary names.
    static void ExpectOneLanePerTask(const Traced &t) {
        EXPECT_TRUE(WellFormed(t.svg)) << t.svg;
        size_t lanes = 0, at = 0;
        while ((at = t.svg.find("class=\"lane\"", at)) != std::string::npos) {
            ++lanes;
            ++at;
        }
        size_t tasks = 0;
        for (const auto &e : t.events)
            if (e.kind == "start" || e.kind == "thread-start") {
                ++tasks;
                EXPECT_NE(t.svg.find("data-pid=\"" + std::to_string(e.pid) + "\""),
                          std::string::npos)
                    << t.dump();
            }
        EXPECT_EQ(lanes, tasks) << t.dump();
    }
};

TEST_F(Trace, FanoutOrphansAreAdoptedAndEndAtTheirSeconds) {
    Traced t = trace("forktree-fanout", {"3", "2"});
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    long root = root_of(t);
    ASSERT_EQ(t.made(root).size(), 1u) << t.dump();
    long middle = t.made(root)[0];
    EXPECT_TRUE(EndsWith(t, middle, "exit 0", 0, 0.5));
    EXPECT_TRUE(CollectedBy(t, middle, root));
    auto children = t.made(middle);
    ASSERT_EQ(children.size(), 3u) << t.dump();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(AdoptedBy(t, children[i], t.run.adopter));
        EXPECT_TRUE(CollectedBy(t, children[i], t.run.adopter));
        double at = i == 1 ? 2 : 4; // the second child is the selected one
        EXPECT_TRUE(EndsWith(t, children[i], "exit 0", at - 0.05, at + 0.6));
    }
    auto banners = t.of(root, "banner"), listings = t.of(root, "listing");
    ASSERT_EQ(banners.size(), 3u) << t.dump();
    ASSERT_EQ(listings.size(), 3u) << t.dump();
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(listings[k].t, 1 + 2 * k, 0.8) << t.dump();
    EXPECT_TRUE(EndsWith(t, root, "exit 0", 4.9, 6.5));
    // The program's own output is untouched.
    EXPECT_EQ(t.run.text_lines().size(), 3u) << t.dump();
    ExpectOneLanePerTask(t);
}

TEST_F(Trace, AsAdopterItCollectsOrphansTheMomentTheyEnd) {
    Traced t = trace("forktree-fanout", {"2", "1"}, 30.0, {"-r"});
    ASSERT_TRUE(harness::RanClean(t.run));
    long middle = t.made(root_of(t)).at(0);
    auto children = t.made(middle);
    ASSERT_EQ(children.size(), 2u) << t.dump();
    for (long c : children) {
        // tracetree is the process the harness started.
        EXPECT_TRUE(AdoptedBy(t, c, t.run.starter));
        EXPECT_TRUE(CollectedBy(t, c, t.run.starter));
        auto end = t.of(c, "exit"), reaped = t.of(c, "reaped");
        ASSERT_EQ(end.size(), 1u) << t.dump();
        ASSERT_EQ(reaped.size(), 1u) << t.dump();
        EXPECT_LT(reaped[0].t - end[0].t, 0.1) << t.dump();
    }
    // Nothing of the run was left to the harness's own adoption.
    EXPECT_TRUE(t.run.collected.empty()) << t.dump();
}

TEST_F(Trace, DaemonChainEndsAtOnceAndTheSurvivorRunsAlone) {
    Traced t = trace("forktree-daemon", {"3", "0"});
    ASSERT_TRUE(harness::RanClean(t.run));
    long member = root_of(t);
    for (int generation = 0; generation < 3; ++generation) {
        auto next = t.made(member);
        ASSERT_EQ(next.size(), 1u) << "generation " << generation << t.dump();
        EXPECT_TRUE(EndsWith(t, member, "exit 0", 0, 0.5));
        EXPECT_TRUE(t.of(member, "listing").empty()) << t.dump();
        member = next[0];
        EXPECT_TRUE(AdoptedBy(t, member, t.run.adopter));
    }
    EXPECT_TRUE(t.made(member).empty()) << t.dump();
    EXPECT_EQ(t.of(member, "listing").size(), 3u) << t.dump();
    EXPECT_TRUE(EndsWith(t, member, "exit 0", 4.9, 6.5));
    EXPECT_TRUE(CollectedBy(t, member, t.run.adopter));
    ExpectOneLanePerTask(t);
}

TEST_F(Trace, RelayRunnerBecomesKillerWhichEndsTheVictim) {
    Traced t = trace("pidpipe-relay", {});
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    long root = root_of(t);
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 2u) << t.dump();
    long messenger = kids[0], runner = kids[1];
    ASSERT_EQ(t.made(messenger).size(), 1u) << t.dump();
    long victim = t.made(messenger)[0];
    auto exec = t.of(runner, "exec");
    ASSERT_EQ(exec.size(), 1u) << t.dump();
    EXPECT_EQ(exec[0].rest, "./killer") << t.dump();
    EXPECT_NEAR(exec[0].t, 1, 0.5) << t.dump();
    EXPECT_TRUE(EndsWith(t, victim, "killed SIGTERM", 0.9, 1.8));
    EXPECT_TRUE(CollectedBy(t, victim, messenger));
    EXPECT_TRUE(EndsWith(t, runner, "exit 0", 0.9, 1.8));
    EXPECT_TRUE(CollectedBy(t, runner, root));
    EXPECT_TRUE(EndsWith(t, messenger, "exit 0", 3.9, 4.8));
    EXPECT_TRUE(CollectedBy(t, messenger, root));
    EXPECT_EQ(t.of(root, "listing").size(), 4u) << t.dump();
    ExpectOneLanePerTask(t);
}

TEST_F(Trace, LockPairHasALanePerThread) {
    Traced t = trace("lockpair-ordered", {}, 40);
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    long root = root_of(t);
    auto threads = t.made(root, "thread");
    ASSERT_EQ(threads.size(), 3u) << t.dump(); // tf1, tf2, decr
    EXPECT_TRUE(t.made(root).empty()) << t.dump();
    for (long th : threads)
        EXPECT_TRUE(EndsWith(t, th, "exit 0", 1, 21.5));
    EXPECT_TRUE(EndsWith(t, root, "exit 0", 19.5, 21.5));
    ExpectOneLanePerTask(t);
}

} // namespace
