// The tree family's frame: forktree-zombie's three checkpoints with their
// zombie child, forktree-args' one line, and how both read their arguments.
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using harness::Options;
using harness::Out;

const std::vector<std::string> standard_banners = {
    "============================== 1 second passed",
    "============================== 3 seconds passed",
    "============================== 5 seconds passed",
};

// Checkpoint windows: a listing lands shortly after its second, later by
// what the commands before it took beyond their usual time (see on_time).
struct Window {
    double from, to;
};
const Window checkpoints[] = {{0.95, 1.8}, {2.95, 3.8}, {4.95, 5.8}};

class TreeFrame : public ::testing::Test {
  protected:
    static harness::Run run_zombie(Out out, std::vector<std::string> args = {"0", "0"}) {
        Options o;
        o.program = "forktree-zombie";
        o.args = std::move(args);
        o.out = out;
        o.deadline = 20;
        // The record holds the listings' lengths, which the windows follow.
        o.preload.record = true;
        return harness::start(o);
    }

    // A checkpoint window on the observer's own timing: its end moves on
    // by what the observer's banners and listings took beyond the usual.
    static Window on_time(const harness::Run &run, const Window &w) {
        return {w.from, harness::on_time_end(run, "0", w.to)};
    }

    // Rows of the run in one checkpoint window, the program's own only.
    static std::vector<harness::Row> listed(const harness::Run &run, const Window &w) {
        std::vector<harness::Row> out;
        for (const auto &r : run.rows_between(w.from, w.to))
            if (r.comm == "forktree-zombie")
                out.push_back(r);
        return out;
    }

    // The zombie: the one listed process whose parent is the observer.
    static pid_t zombie_of(const harness::Run &run) {
        for (const auto &r : run.rows())
            if (r.ppid == run.starter)
                return static_cast<pid_t>(r.pid);
        return 0;
    }

    // Every snapshot of pid taken in the window shows a zombie, and there is one.
    static ::testing::AssertionResult ZombieThroughout(const harness::Run &run, pid_t pid,
                                                       const Window &w) {
        int seen = 0;
        for (const auto &s : run.seen_of(pid)) {
            if (s.t < w.from || s.t > w.to)
                continue;
            ++seen;
            if (s.state != 'Z')
                return ::testing::AssertionFailure()
                       << "pid " << pid << " in state " << s.state << " at " << s.t << " s"
                       << harness::Transcript(run);
        }
        if (seen == 0)
            return ::testing::AssertionFailure()
                   << "pid " << pid << " never seen between " << w.from << " and " << w.to << " s"
                   << harness::Transcript(run);
        return ::testing::AssertionSuccess();
    }
};

class ZombieOutput : public TreeFrame, public ::testing::WithParamInterface<Out> {};

TEST_P(ZombieOutput, ThreeCheckpointsShowObserverAndZombie) {
    harness::Run run = run_zombie(GetParam());
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.9, 6.5));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);

    // Banners byte for byte, once each, each at its second.
    auto text = run.text_lines();
    ASSERT_EQ(text.size(), 3u) << harness::Transcript(run);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(text[i].text, standard_banners[i]) << harness::Transcript(run);
        EXPECT_GE(text[i].t, checkpoints[i].from) << harness::Transcript(run);
        EXPECT_TRUE(harness::OnTimeBy(run, text[i].text, "0", text[i].t, checkpoints[i].to));
    }
    // Nothing but banners and listing rows: no header, no stray text.
    for (const auto &l : run.out_lines)
        EXPECT_EQ(l.text.find("PID"), std::string::npos) << harness::Transcript(run);

    pid_t zombie = zombie_of(run);
    ASSERT_GT(zombie, 0) << harness::Transcript(run);
    for (const auto &checkpoint : checkpoints) {
        auto w = on_time(run, checkpoint);
        auto rows = listed(run, w);
        ASSERT_EQ(rows.size(), 2u) << "window " << w.from << harness::Transcript(run);
        for (const auto &r : rows) {
            if (r.pid == run.starter) {
                EXPECT_EQ(r.ppid, run.shell) << harness::Transcript(run);
            } else {
                EXPECT_EQ(r.pid, zombie) << harness::Transcript(run);
                EXPECT_EQ(r.ppid, run.starter) << harness::Transcript(run);
            }
            EXPECT_EQ(r.pgid, run.starter) << harness::Transcript(run);
            EXPECT_EQ(r.sess, run.shell) << harness::Transcript(run);
        }
        EXPECT_TRUE(ZombieThroughout(run, zombie, w));
    }
    // No listing shows the shell, ps or grep that made it.
    for (const auto &r : run.rows())
        EXPECT_EQ(r.comm, "forktree-zombie") << harness::Transcript(run);

    // Only the observer's end hands the zombie to the adopter, which collects it.
    auto c = run.collected_of(zombie);
    ASSERT_TRUE(c) << harness::Transcript(run);
    EXPECT_GE(c->t, run.t_exit - 0.01) << harness::Transcript(run);
    EXPECT_TRUE(WIFEXITED(c->status) && WEXITSTATUS(c->status) == 0) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ZombieOutput, ::testing::Values(Out::terminal, Out::file),
                         [](const auto &info) {
                             return info.param == Out::terminal ? std::string("Terminal")
                                                                : std::string("File");
                         });

struct ForkFailure {
    const char *name;
    int error;
};

class ZombieForkFails : public TreeFrame, public ::testing::WithParamInterface<ForkFailure> {};

TEST_P(ZombieForkFails, ReportsOnlyTheReasonAndExitsWithOne) {
    Options o;
    o.program = "forktree-zombie";
    o.args = {"0", "0"};
    o.preload.faults = {{"0", "fork", 1, GetParam().error}};
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 1, 0, 0.5));
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_EQ(run.err, std::string("Can't fork: ") + std::strerror(GetParam().error) + "\n")
        << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Errors, ZombieForkFails,
                         ::testing::Values(ForkFailure{"EAGAIN", EAGAIN},
                                           ForkFailure{"ENOMEM", ENOMEM}),
                         [](const auto &info) { return std::string(info.param.name); });

// forktree-args: its own id, and the length of the line as its status.
struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
};

class ArgsReading : public TreeFrame, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsReading, PrintsOwnIdAndReturnsLineLength) {
    for (Out out : {Out::terminal, Out::pipe}) {
        Options o;
        o.program = "forktree-args";
        o.args = GetParam().args;
        o.out = out;
        o.preload.record = true; // to see that it never forks
        harness::Run run = harness::start(o);
        ASSERT_TRUE(harness::RanClean(run));
        std::string id = std::to_string(run.starter);
        EXPECT_EQ(harness::plain(run.out), "PPid: " + id + "\n") << harness::Transcript(run);
        EXPECT_TRUE(harness::ExitedWith(run, static_cast<int>(7 + id.size())));
        EXPECT_EQ(run.err, "") << harness::Transcript(run);
        EXPECT_TRUE(run.calls_named("fork").empty()) << harness::Transcript(run);
    }
}

// Whatever the text, both programs take it without a word.
const ArgsCase accepted[] = {
    {"Digits", {"3", "2"}},
    {"DigitsThenLetters", {"12abc", "7x"}},
    {"NoDigits", {"abc", "x"}},
    {"Negative", {"-4", "-1"}},
    {"LeadingBlanks", {"  5", "\t2"}},
    {"Empty", {"", ""}},
    {"ExtraArguments", {"1", "2", "3", "4"}},
};

INSTANTIATE_TEST_SUITE_P(Accepted, ArgsReading, ::testing::ValuesIn(accepted),
                         [](const auto &info) { return std::string(info.param.name); });

class ZombieArguments : public TreeFrame, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ZombieArguments, RunsTheWholeTimelineWithoutComplaint) {
    harness::Run run = run_zombie(Out::terminal, GetParam().args);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.9, 6.5));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
    EXPECT_EQ(run.text_lines().size(), 3u) << harness::Transcript(run);
    for (const auto &w : checkpoints)
        EXPECT_EQ(listed(run, on_time(run, w)).size(), 2u) << harness::Transcript(run);
}

const ArgsCase zombie_accepted[] = {
    {"DigitsThenLetters", {"12abc", "7x"}},
    {"NoDigits", {"abc", "x"}},
    {"Negative", {"-4", "-1"}},
    {"LeadingBlanks", {"  5", "\t2"}},
};

INSTANTIATE_TEST_SUITE_P(Accepted, ZombieArguments, ::testing::ValuesIn(zombie_accepted),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing argument: the usage line, status 2, and not a single fork.
struct Missing {
    const char *name;
    const char *program;
    std::vector<std::string> args;
};

class MissingArgument : public TreeFrame, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingArgument, StopsWithUsageBeforeAnyFork) {
    Options o;
    o.program = GetParam().program;
    o.args = GetParam().args;
    o.preload.record = true;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 2, 0, 0.5));
    EXPECT_EQ(run.err, std::string("usage: ") + GetParam().program + " N D\n")
        << harness::Transcript(run);
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_TRUE(run.calls_named("fork").empty()) << harness::Transcript(run);
    EXPECT_TRUE(run.calls_named("system").empty()) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Usage, MissingArgument,
                         ::testing::Values(Missing{"ZombieNone", "forktree-zombie", {}},
                                           Missing{"ZombieOne", "forktree-zombie", {"3"}},
                                           Missing{"ArgsNone", "forktree-args", {}},
                                           Missing{"ArgsOne", "forktree-args", {"3"}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
