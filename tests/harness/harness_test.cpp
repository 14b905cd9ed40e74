// The harness's own promises, shown with a small probe program: how it
// starts a job, what it feeds it, what it records, and what its preload
// library does inside the job.
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using harness::In;
using harness::Options;
using harness::Out;

std::string probe() {
    return harness::support_dir() + "/harness-probe";
}

// Gives the options each test starts from, and the tests then change single fields before
// harness::start. The deadline of 10 bounds a probe that never ends; the test of the deadline
// itself lowers it to 1.
Options probe_run(std::vector<std::string> args) {
    Options o;
    o.program = probe();
    o.args = std::move(args);
    o.deadline = 10;
    return o;
}

// Holds no state, only the helper below. The parameterised suites derive from it as well, so
// Faults can use texts() in the same way as the plain tests.
class Harness : public ::testing::Test {
  protected:
    // The stdout text with terminal line ends, as lines.
    static std::vector<std::string> texts(const harness::Run &run) {
        std::vector<std::string> out;
        for (const auto &l : run.out_lines)
            out.push_back(l.text);
        return out;
    }
};

TEST_F(Harness, StartsTheProgramAsAForegroundJobOfAStandInShell) {
    Options o = probe_run({"job"});
    // Puts stderr on the terminal too, so that "tty 1 1 1" can hold for all three standard
    // streams.
    o.err_on_terminal = true;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(texts(run), (std::vector<std::string>{"tty 1 1 1", "foreground 1", "group-leader 1",
                                                    "session-leader 0", "session-is-parent 1"}))
        << harness::Transcript(run);
    // The terminal writes lines with "\r\n".
    EXPECT_NE(run.out.find("tty 1 1 1\r\n"), std::string::npos) << harness::Transcript(run);
    // Checks from outside what the probe said of itself. The first sighting must show the shell as
    // both parent and session, and the starter's own pid as its process group. The assertion comes
    // first because front() on an empty list is undefined.
    auto seen = run.seen_of(run.starter);
    ASSERT_FALSE(seen.empty()) << harness::Transcript(run);
    EXPECT_EQ(seen.front().ppid, run.shell);
    EXPECT_EQ(seen.front().pgid, run.starter);
    EXPECT_EQ(seen.front().sid, run.shell);
}

// The wanted texts are exact bytes rather than lines, so a "\r" added by the terminal counts as a
// difference.
struct StreamCase {
    const char *name;
    Out out;
    bool err_on_terminal;
    std::string want_out, want_err;
};

class Streams : public Harness, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, KeepsStandardOutputAndErrorApartUnlessBothAreTheTerminal) {
    Options o = probe_run({"streams"});
    o.out = GetParam().out;
    o.err_on_terminal = GetParam().err_on_terminal;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.out, GetParam().want_out) << harness::Transcript(run);
    EXPECT_EQ(run.err, GetParam().want_err) << harness::Transcript(run);
    // Lines need an early time stamp whichever way stdout is captured, so output from a pipe or a
    // file is held to the same limit as output from the terminal.
    for (const auto &l : run.out_lines)
        EXPECT_LT(l.t, 1.0) << harness::Transcript(run);
}

// Only what passes through the terminal gains a "\r": in "Terminal" stderr keeps its bare "\n",
// while in "Merged" both lines gain one and run.err stays empty. The lambda turns each case's name
// into the test name's suffix, so names must be unique within the suite and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Streams,
    ::testing::Values(StreamCase{"Terminal", Out::terminal, false, "to out\r\n", "to err\n"},
                      StreamCase{"Pipe", Out::pipe, false, "to out\n", "to err\n"},
                      StreamCase{"File", Out::file, false, "to out\n", "to err\n"},
                      StreamCase{"Merged", Out::terminal, true, "to out\r\nto err\r\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct InputCase {
    const char *name;
    In in;
    std::string input;
    // Pairs of a time and the keys typed then; "Typed" sends a line at 0.2 and the end-of-input
    // key at 0.4.
    std::vector<std::pair<double, std::string>> typed;
    std::string want;
};

class Input : public Harness, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Input, FeedsStandardInput) {
    Options o = probe_run({"read"});
    o.in = GetParam().in;
    o.input = GetParam().input;
    o.typed = GetParam().typed;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    // Compares only the last line, because a terminal may echo the typed keys ahead of the probe's
    // answer.
    EXPECT_EQ(run.text_lines().back().text, GetParam().want) << harness::Transcript(run);
}

// The answer shows the input as hex bytes. "Bytes" passes the length 4 explicitly, since a string
// built from the bare literal would stop at its zero byte and lose the last two bytes. In "Typed",
// "ab" and the newline arrive as 61 62 0a; the terminal consumes the \x04 itself, so it is missing
// from the result.
INSTANTIATE_TEST_SUITE_P(
    Sources, Input,
    ::testing::Values(
        InputCase{"Null", In::null, "", {}, "in []"},
        InputCase{"Bytes", In::bytes, std::string("\x01\x02\0\xff", 4), {}, "in [010200ff]"},
        // A line, then the end-of-input key at the start of the next.
        InputCase{"Typed", In::terminal, "", {{0.2, "ab\n"}, {0.4, "\x04"}}, "in [61620a]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Harness, RunsInTheChosenDirectoryWithAddedEnvironment) {
    Options o = probe_run({"cwd"});
    // The probe's answer is compared as text, so another spelling of the same directory would
    // fail.
    o.cwd = harness::fresh_dir();
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(texts(run), std::vector<std::string>{"cwd " + o.cwd}) << harness::Transcript(run);

    // The added variable must reach both the probe and the child it starts, unlike the preload
    // variables in the next test.
    Options e = probe_run({"env", "PROBE_WORD"});
    e.env = {{"PROBE_WORD", "hello"}};
    harness::Run env_run = harness::start(e);
    ASSERT_TRUE(harness::RanClean(env_run));
    EXPECT_EQ(texts(env_run), (std::vector<std::string>{"own hello", "child hello"}))
        << harness::Transcript(env_run);
}

TEST_F(Harness, PreloadStaysOutOfWhatTheProgramStarts) {
    for (const char *name : {"LD_PRELOAD", "HARNESS_RECORD"}) {
        Options o = probe_run({"env", name});
        // Recording leaves evidence that the library was loaded. Without the recorded "system"
        // calls, two unset variables would look the same as a library that never ran.
        o.preload.record = true;
        harness::Run run = harness::start(o);
        ASSERT_TRUE(harness::RanClean(run));
        EXPECT_EQ(texts(run), (std::vector<std::string>{"own (unset)", "child (unset)"}))
            << harness::Transcript(run);
        // ... while it did work inside the program itself.
        EXPECT_FALSE(run.calls_named("system").empty()) << harness::Transcript(run);
    }
}

// The starter ends at once with status 0 and leaves a child that ends about 1 later with status 3.
// That status can only be seen if some process adopts the orphan and waits for it.
TEST_F(Harness, AdoptsAndCollectsOrphansWithTheirStatus) {
    harness::Run run = harness::start(probe_run({"orphan", "1"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 0, 0.5));
    ASSERT_EQ(run.text_lines().size(), 1u) << harness::Transcript(run);
    // Skips the six characters before the pid; stoi throws if no number follows them.
    pid_t child = std::stoi(run.text_lines()[0].text.substr(6));
    auto c = run.collected_of(child);
    ASSERT_TRUE(c) << harness::Transcript(run);
    EXPECT_TRUE(WIFEXITED(c->status) && WEXITSTATUS(c->status) == 3) << harness::Transcript(run);
    // The window sits around the requested delay of 1: a little slack below, more above for a slow
    // machine.
    EXPECT_GE(c->t, 0.95) << harness::Transcript(run);
    EXPECT_LE(c->t, 1.8) << harness::Transcript(run);
    // The run lasts until its last process, not its first, has ended.
    EXPECT_GE(run.t_done, c->t) << harness::Transcript(run);
    auto seen = run.seen_of(child);
    ASSERT_FALSE(seen.empty()) << harness::Transcript(run);
    // Looks at the last sighting, since an early one may still show the original parent.
    EXPECT_EQ(seen.back().ppid, run.adopter) << harness::Transcript(run);
}

TEST_F(Harness, EndsAndReportsARunThatPassesItsDeadline) {
    Options o = probe_run({"hang"});
    o.deadline = 1;
    harness::Run run = harness::start(o);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.leftovers.empty());
    EXPECT_FALSE(harness::RanClean(run));
    // The starter must have died from SIGKILL, which a program cannot catch or ignore, and the
    // next check wants no child of the test process left alive to disturb later tests.
    EXPECT_EQ(run.term_signal(), SIGKILL);
    EXPECT_TRUE(harness::living_children().empty());
    EXPECT_NE(run.transcript().find("TIMED OUT"), std::string::npos);
}

// A sleep of 4 scaled by 0.05 should last 0.2. The lower bound of 0.19 shows that the sleep was
// not skipped, and the upper bound of 1.0 stays far below the unscaled 4.
TEST_F(Harness, ScalesSleeps) {
    Options o = probe_run({"sleep", "4"});
    o.preload.sleep_scale = 0.05;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    ASSERT_EQ(run.text_lines().size(), 1u) << harness::Transcript(run);
    double slept = std::stod(run.text_lines()[0].text.substr(6));
    EXPECT_GE(slept, 0.19) << harness::Transcript(run);
    EXPECT_LT(slept, 1.0) << harness::Transcript(run);
}

struct FaultCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<harness::Fault> faults;
    // Zero means no limit: "SecondFork" passes 0 and its first and third forks still succeed.
    int fork_limit;
    std::vector<std::string> want;
};

class Faults : public Harness, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, FailTheChosenCallInTheChosenProcess) {
    Options o = probe_run(GetParam().args);
    o.preload.faults = GetParam().faults;
    o.preload.fork_limit = GetParam().fork_limit;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(texts(run), GetParam().want) << harness::Transcript(run);
}

// Copied into strings because a later strerror call may overwrite the buffer it returns.
const std::string again = std::strerror(EAGAIN);
const std::string nomem = std::strerror(ENOMEM);

// A fault names a process by its path in the tree, a call, which occurrence of that call fails,
// and the errno. "0" is the starter and "0.1" its first child. A fault hits once: with occurrence
// 2, fork 2 fails and fork 3 works again. A fork limit keeps failing instead: with a limit of 2,
// forks 3 and 4 both give EAGAIN. "OtherProcessUntouched" aims at "0.2", so the fork made in "0.1"
// goes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(FaultCase{"SecondFork",
                                {"forks", "3"},
                                {{"0", "fork", 2, EAGAIN}},
                                0,
                                {"fork 1 ok", "fork 2 " + again, "fork 3 ok"}},
                      FaultCase{"ForkOfFirstChild",
                                {"grandchild"},
                                {{"0.1", "fork", 1, ENOMEM}},
                                0,
                                {"grandchild fork " + nomem}},
                      FaultCase{"OtherProcessUntouched",
                                {"grandchild"},
                                {{"0.2", "fork", 1, ENOMEM}},
                                0,
                                {"grandchild fork ok"}},
                      FaultCase{"Exec",
                                {"exec", "/bin/true"},
                                {{"0", "exec", 1, ENOENT}},
                                0,
                                {std::string("exec ") + std::strerror(ENOENT)}},
                      FaultCase{"ForkLimit",
                                {"forks", "4"},
                                {},
                                2,
                                {"fork 1 ok", "fork 2 ok", "fork 3 " + again, "fork 4 " + again}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Harness, RecordsTheCallsOfEveryProcessOfTheTree) {
    Options o = probe_run({"forks", "2"});
    o.preload.record = true;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    std::vector<pid_t> children;
    std::vector<std::string> child_paths;
    // A successful fork is recorded twice, once in the parent with the child's pid and once in the
    // child with 0. The else branch also checks for exactly 0, so a failed fork with -1 would be
    // noticed.
    for (const auto &c : run.calls_named("fork")) {
        if (c.result > 0) {
            EXPECT_EQ(c.pid, run.starter) << harness::Transcript(run);
            EXPECT_EQ(c.process, "0") << harness::Transcript(run);
            children.push_back(static_cast<pid_t>(c.result));
        } else {
            EXPECT_EQ(c.result, 0) << harness::Transcript(run);
            child_paths.push_back(c.process);
        }
    }
    EXPECT_EQ(children.size(), 2u) << harness::Transcript(run);
    EXPECT_EQ(child_paths, (std::vector<std::string>{"0.1", "0.2"})) << harness::Transcript(run);
    // The set includes the starter itself as well as the two children.
    EXPECT_EQ(run.forked(), (std::set<pid_t>{run.starter, children[0], children[1]}));
    // The probe's own waits, with what they collected.
    auto waits = run.calls_named("wait");
    // Two children but three waits: the last one fails with ECHILD because no child is left to
    // collect.
    ASSERT_EQ(waits.size(), 3u) << harness::Transcript(run);
    EXPECT_EQ(waits[2].result, -1) << harness::Transcript(run);
    EXPECT_EQ(waits[2].error, ECHILD) << harness::Transcript(run);
}

TEST_F(Harness, ShiftsTime) {
    Options o = probe_run({"time"});
    o.preload.time_offset = 1000000;
    // Read before the start, so the probe's clock cannot be behind it. The 5 extra seconds allowed
    // below cover starting and running the probe.
    long before = static_cast<long>(::time(nullptr));
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    long seen = std::stol(run.text_lines()[0].text.substr(5));
    EXPECT_GE(seen, before + 1000000) << harness::Transcript(run);
    EXPECT_LE(seen, before + 1000000 + 5) << harness::Transcript(run);
}

struct RowCase {
    const char *name;
    std::string line;
    std::optional<harness::Row> want;
};

class Rows : public Harness, public ::testing::WithParamInterface<RowCase> {};

TEST_P(Rows, ParseBothListingFormats) {
    auto got = harness::parse_row(GetParam().line);
    // Both sides must agree on whether there is a row before either is dereferenced; a wanted row
    // that was not parsed stops here.
    ASSERT_EQ(got.has_value(), GetParam().want.has_value());
    if (got) {
        EXPECT_EQ(*got, *GetParam().want);
    }
}

// A short row has no group or session, so both become -1. In "Exiting", 4294967295 is -1 seen as
// an unsigned 32-bit number, and it must come through unchanged, not folded to -1. The rejected
// lines show that numbers within a line do not make it a row.
INSTANTIATE_TEST_SUITE_P(
    Lines, Rows,
    ::testing::Values(
        RowCase{"Tree", "  9411  9410  9411  9410 forktree-zombie",
                harness::Row{9411, 9410, 9411, 9410, "forktree-zombie", 0}},
        RowCase{"Short", "   812     655 pidpipe-relay",
                harness::Row{812, 655, -1, -1, "pidpipe-relay", 0}},
        // A process caught in the middle of its exit.
        RowCase{"Exiting", "  1234     0 4294967295    -1 forktree-late",
                harness::Row{1234, 0, 4294967295L, -1, "forktree-late", 0}},
        RowCase{"TreeHeader", "    PID    PPID    PGID    SESS COMMAND", std::nullopt},
        RowCase{"ShortHeader", "    PID    PPID COMMAND", std::nullopt},
        RowCase{"Banner", "============================== 1 second passed", std::nullopt},
        RowCase{"Report", "Child Killed = 1234", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// The word PID at the start is not enough, as "PID 1234 killed" shows, and the width of the column
// gaps does not matter.
TEST_F(Harness, TellsListingHeadersFromText) {
    EXPECT_TRUE(harness::is_listing_header("    PID    PPID COMMAND"));
    EXPECT_TRUE(harness::is_listing_header("  PID  PPID  PGID  SESS COMMAND"));
    EXPECT_FALSE(harness::is_listing_header("PID 1234 killed"));
    EXPECT_FALSE(harness::is_listing_header("Child Killed = 0"));
}

TEST_F(Harness, TellsThirtyTwoBitProgramsApart) {
    EXPECT_TRUE(harness::is_elf32(harness::support_dir() + "/libharness-preload32.so"));
    EXPECT_FALSE(harness::is_elf32(harness::support_dir() + "/libharness-preload64.so"));
    // Requires the probe itself not to be a 32-bit program.
    EXPECT_FALSE(harness::is_elf32(probe()));
}

} // namespace
