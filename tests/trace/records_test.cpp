// The interposing library's records reach the trace whole, however many
// there are and however the program ends: in numbers that fill a thread's
// buffer many times over, across many short threads, in a fork's child
// (which must not hand over its parent's records as its own), and in a
// process killed by SIGKILL or ended by abort() before it could stop
// for the tracer. Judged on the raw events: every pair counted, and the
// mutex held by one thread at a time in the order the records' own times
// give.
#include "checks.h"
#include "harness.h"
#include "model/event.h"
#include "pass.h"
#include "probe/probe.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using traced::Traced;

// Locks and unlocks per thread, and whether each thread's calls alternate.
struct Pairs {
    std::map<int, int> locks, unlocks;
    std::map<int, int> pid_of;
};

Pairs pairs_of(const Traced &t) {
    Pairs p;
    for (const auto &e : t.events) {
        if (e.kind == trace::Kind::lock)
            ++p.locks[e.tid];
        else if (e.kind == trace::Kind::unlock)
            ++p.unlocks[e.tid];
        else
            continue;
        p.pid_of[e.tid] = e.pid;
    }
    return p;
}

::testing::AssertionResult OneHolderAtATime(const Traced &t) {
    int holder = 0;
    for (const auto &e : t.events) {
        if (e.kind == trace::Kind::lock) {
            if (holder != 0)
                return ::testing::AssertionFailure()
                       << e.tid << " locks at " << e.t << " while " << holder << " holds";
            holder = e.tid;
        } else if (e.kind == trace::Kind::unlock) {
            if (holder != e.tid)
                return ::testing::AssertionFailure()
                       << e.tid << " unlocks at " << e.t << " while " << holder << " holds";
            holder = 0;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // What the pairs per thread must be; the root's pid is given.
    std::function<::testing::AssertionResult(const Pairs &, int root)> expect;
};

std::string counts(const Pairs &p) {
    std::string s;
    for (const auto &[tid, n] : p.locks)
        s += " " + std::to_string(tid) + "(" + std::to_string(p.pid_of.at(tid)) +
             "):" + std::to_string(n) + "/" +
             std::to_string(p.unlocks.count(tid) ? p.unlocks.at(tid) : 0);
    return s;
}

// n threads besides the root's own, each with `each` pairs.
auto threads_with(size_t n, int each) {
    return [=](const Pairs &p, int root) -> ::testing::AssertionResult {
        size_t workers = 0;
        for (const auto &[tid, locks] : p.locks) {
            if (tid == root)
                continue;
            ++workers;
            if (locks != each || p.unlocks.count(tid) == 0 || p.unlocks.at(tid) != each)
                return ::testing::AssertionFailure() << "pairs per thread:" << counts(p);
        }
        if (workers != n)
            return ::testing::AssertionFailure() << workers << " threads:" << counts(p);
        return ::testing::AssertionSuccess();
    };
}

// Pairs enough for each thread's buffer (two records a pair) to fill and
// be read three times over.
constexpr int filling = static_cast<int>(probe::buffer_capacity) * 3 / 2;

const Case cases[] = {
    {"count", {"count", std::to_string(filling)}, 0, threads_with(4, filling)},
    {"threads", {"threads", "200"}, 0, threads_with(200, 10)},
    {"fork",
     {"fork", "500"},
     0,
     [](const Pairs &p, int root) -> ::testing::AssertionResult {
         if (p.locks.size() != 2 || p.locks.count(root) == 0 || p.locks.at(root) != 1000 ||
             p.unlocks.at(root) != 1000)
             return ::testing::AssertionFailure() << "parent and child:" << counts(p);
         for (const auto &[tid, n] : p.locks)
             if (tid != root && (n != 500 || p.pid_of.at(tid) != tid))
                 return ::testing::AssertionFailure() << "the child's own:" << counts(p);
         return ::testing::AssertionSuccess();
     }},
    // Runs on one mutex, then another, then the first again: no pair told
    // twice or lost where one run gives way to the next (short runs, told
    // whole, and long ones, told as one).
    {"switch short",
     {"switch", "4"},
     0,
     [](const Pairs &p, int root) -> ::testing::AssertionResult {
         if (p.locks.size() != 1 || p.locks.at(root) != 12 || p.unlocks.at(root) != 12)
             return ::testing::AssertionFailure() << "12 pairs in all:" << counts(p);
         return ::testing::AssertionSuccess();
     }},
    {"switch long",
     {"switch", "500"},
     0,
     [](const Pairs &p, int root) -> ::testing::AssertionResult {
         if (p.locks.size() != 1 || p.locks.at(root) != 1500 || p.unlocks.at(root) != 1500)
             return ::testing::AssertionFailure() << "1500 pairs in all:" << counts(p);
         return ::testing::AssertionSuccess();
     }},
    // The main thread's polling locks come on top; the worker's are exact.
    {"kill",
     {"kill", "2000"},
     128 + 9,
     [](const Pairs &p, int root) -> ::testing::AssertionResult {
         for (const auto &[tid, n] : p.locks)
             if (tid != root && n == 2000 && p.unlocks.at(tid) == 2000)
                 return ::testing::AssertionSuccess();
         return ::testing::AssertionFailure() << "no worker with its 2000 pairs:" << counts(p);
     }},
    {"abort",
     {"abort", "2000"},
     128 + 6,
     [](const Pairs &p, int root) -> ::testing::AssertionResult {
         if (p.locks.size() != 1 || p.locks.count(root) == 0 || p.locks.at(root) != 2000 ||
             p.unlocks.at(root) != 2000)
             return ::testing::AssertionFailure() << "the root's 2000 pairs:" << counts(p);
         return ::testing::AssertionSuccess();
     }},
};

class Records : public ::testing::TestWithParam<Case> {};

TEST_P(Records, EveryPairReachesTheTraceInOrder) {
    const Case &c = GetParam();
    Traced t =
        traced::trace_run(harness::support_dir() + "/recorder", c.args,
                          traced::setup([](traced::RunSetup &s) { s.with_outputs = false; }));
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    EXPECT_EQ(t.run.exit_code(), c.status) << t.run.transcript();
    EXPECT_TRUE(t.run.clean()) << t.run.transcript();
    EXPECT_TRUE(c.expect(pairs_of(t), t.root()));
    EXPECT_TRUE(OneHolderAtATime(t));
}

INSTANTIATE_TEST_SUITE_P(Runs, Records, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

} // namespace

namespace {

// The story tells the counter's long runs as one line each, and together
// with the pairs it tells whole they are every pair each thread made.
TEST(RecordsStory, TellsLongRunsAsOneAndLosesNoPair) {
    Traced t = traced::trace_run(harness::support_dir() + "/recorder", {"count", "3000"});
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    std::string story = traced::slurp(t.dir + "/story.txt");
    std::map<int, long> told; // pairs per thread, as the story tells them
    int runs = 0;
    // "0.003 s  NAME TID locks m" and "0.003 s  NAME TID 2,994 lock/unlock pairs of m, ..."
    // (a thread's name may hold spaces: "(anonymous namespace)::worker").
    const std::regex whole(R"(^\S+ s  .* (\d+) locks )");
    const std::regex run(R"(^\S+ s  .* (\d+) ([\d,]+) lock/unlock pairs of )");
    std::istringstream lines(story);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, run)) {
            std::string count = m[2];
            count.erase(std::remove(count.begin(), count.end(), ','), count.end());
            told[std::stoi(m[1])] += std::stol(count);
            ++runs;
        } else if (std::regex_search(line, m, whole)) {
            ++told[std::stoi(m[1])];
        }
    }
    EXPECT_GE(runs, 4) << story;
    for (const auto &[tid, n] : pairs_of(t).locks) {
        if (tid != t.root()) {
            EXPECT_EQ(told[tid], n) << "thread " << tid << "\n" << story;
        }
    }
    EXPECT_LT(std::count(story.begin(), story.end(), '\n'), 400) << story;
}

} // namespace

namespace {

// Two threads that wait for each other's mutex until Ctrl-C: each one's
// lock is told as never taken, and each thread's end is there, however the
// kernel reported the threads' deaths.
TEST(RecordsEnd, LocksNeverTakenAreToldAsWaitedForToTheEnd) {
    for (int round = 0; round < 5; ++round) {
        Traced t = traced::trace_run(harness::support_dir() + "/recorder", {"deadlock", "0"},
                                     traced::setup([](traced::RunSetup &s) {
                                         s.with_outputs = false;
                                         s.typed = {{0.3, "\x03"}};
                                     }));
        ASSERT_TRUE(t.events_read) << t.run.transcript();
        std::map<int, std::string> waiting; // thread -> the mutex it never got
        for (const auto &e : t.of("lock"))
            if (e.args.value("unfinished", false))
                waiting[e.tid] = e.args.value("mutex", "");
        ASSERT_EQ(waiting.size(), 2u) << "round " << round << t.dump();
        EXPECT_NE(waiting.begin()->second, waiting.rbegin()->second) << t.dump();
        for (const auto &[tid, mutex] : waiting)
            EXPECT_NE(t.exit_of(tid), nullptr) << "no end of " << tid << t.dump();
    }
}

} // namespace

namespace {

// The library loaded with no tracer to read its buffers (by hand, or after
// its tracer has gone): the program runs as it would without it, whatever
// number of records it makes.
TEST(RecordsUntraced, TheProgramRunsOnWithNoTracerToReadThem) {
    harness::Options o;
    o.program = harness::support_dir() + "/recorder";
    o.args = {"count", "20000"};
    o.env = {{"LD_PRELOAD", PROBE_LIBRARY}};
    harness::Run run = harness::start(o);
    EXPECT_TRUE(harness::ExitedWith(run, 0)) << run.transcript();
    EXPECT_TRUE(run.clean()) << run.transcript();
}

} // namespace
