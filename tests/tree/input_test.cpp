// Bad input: whatever text N and D are given, a tree program reads it as
// atoi does, or stops with a message when a number does not fit an int;
// it never crashes and never forks without end. The other programs take no
// arguments, and giving them some changes nothing.
#include "checks.h"
#include "harness.h"
#include "tree_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The number of forks a tree program makes when N reads as n, all forks
// succeeding and D selecting nothing special.
int forks_for(const std::string &program, int n) {
    int children = n > 0 ? n : 0;
    if (program == "forktree-zombie")
        return 1;
    if (program == "forktree-args")
        return 0;
    if (program == "forkstorm")
        return 7; // three command-line entries: 2^3 processes
    if (program == "forktree-doubling")
        return 3;
    if (program == "forktree-daemon")
        return children;
    if (program == "forktree-late")
        return n > 0 ? 1 : 0;
    return 1 + children; // the middle process and its fan-out
}

const char *const tree_programs[] = {
    "forktree-zombie", "forktree-args",      "forktree-pidtable", "forktree-indexed",
    "forktree-fanout", "forktree-countdown", "forktree-daemon",   "forktree-late",
    "forkstorm",       "forktree-doubling",
};

// A text for N and what atoi makes of it.
struct Text {
    const char *name;
    std::string text;
    int reads_as;
};

const Text texts[] = {
    {"Empty", "", 0},
    {"Blanks", "   ", 0},
    {"Plus", "+2", 2},
    {"MinusZero", "-0", 0},
    {"DigitsThenLetters", "3abc", 3},
    {"Letters", "abc", 0},
    {"LeadingBlanks", " \t2", 2},
    {"Negative", "-2", -2},
    {"Zero", "0", 0},
};

struct Case {
    std::string program;
    Text n;
};

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (const char *p : tree_programs)
        for (const auto &t : texts)
            out.push_back({p, t});
    return out;
}

harness::Options quick(const std::string &program, std::vector<std::string> args) {
    harness::Options o = tree::recorded(program, std::move(args));
    o.preload.sleep_scale = 0.05; // a five-second timeline in a quarter second
    return o;
}

int successful_forks(const harness::Run &run) {
    int n = 0;
    for (const auto &c : run.calls_named("fork"))
        if (c.result > 0)
            ++n;
    return n;
}

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, ReadsNAsAtoiDoes) {
    const auto &c = GetParam();
    // D = 9 selects no child of any fan-out of these sizes.
    harness::Run run = harness::start(quick(c.program, {c.n.text, "9"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
    EXPECT_EQ(run.term_signal(), 0) << harness::Transcript(run);
    EXPECT_EQ(successful_forks(run), forks_for(c.program, c.n.reads_as))
        << "N given as \"" << c.n.text << "\"" << harness::Transcript(run);
    for (const auto &f : run.calls_named("fork"))
        EXPECT_FALSE(f.injected) << "the fork limit was reached" << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Texts, BadInput, ::testing::ValuesIn(all_cases()), [](const auto &info) {
    std::string n = info.param.program + "_" + info.param.n.name;
    return harness::case_name(n);
});

// D read as atoi does: which child of forktree-fanout 3 D sleeps 2 s.
struct DText {
    const char *name;
    std::string text;
    int selects; // 1-based position, 0 for none
};

class BadSelection : public ::testing::TestWithParam<DText> {};

TEST_P(BadSelection, ReadsDAsAtoiDoes) {
    harness::Run run = harness::start(quick("forktree-fanout", {"3", GetParam().text}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
    auto who = tree::processes(run);
    auto children = tree::children_of(who, "0.1");
    ASSERT_EQ(children.size(), 3u) << harness::Transcript(run);
    for (size_t i = 0; i < children.size(); ++i) {
        auto sleeps = tree::calls_in(run, "sleep", children[i]);
        ASSERT_EQ(sleeps.size(), 1u) << harness::Transcript(run);
        bool selected = static_cast<int>(i) + 1 == GetParam().selects;
        EXPECT_EQ(sleeps[0].args, selected ? "seconds=2" : "seconds=4")
            << "child " << i + 1 << ", D given as \"" << GetParam().text << "\""
            << harness::Transcript(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, BadSelection,
                         ::testing::Values(DText{"Plus", "+2", 2}, DText{"Letters", "abc", 0},
                                           DText{"DigitsThenLetters", "3x", 3},
                                           DText{"LeadingBlanks", "  1", 1},
                                           DText{"MinusZero", "-0", 0}, DText{"Empty", "", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Numbers past the int range: a message and status 2, before any fork.
struct Overflow {
    const char *name;
    std::string n, d;
    const char *which;
};

class OutOfRange : public ::testing::TestWithParam<std::tuple<const char *, Overflow>> {};

TEST_P(OutOfRange, StopsBeforeAnyFork) {
    auto [program, o] = GetParam();
    harness::Run run = harness::start(quick(program, {o.n, o.d}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 2, 0, 0.5));
    std::string bad = std::string(o.which) == "N" ? o.n : o.d;
    EXPECT_EQ(run.err, std::string(program) + ": " + o.which + " out of range: " + bad + "\n")
        << harness::Transcript(run);
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_TRUE(run.calls_named("fork").empty()) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, OutOfRange,
    ::testing::Combine(::testing::ValuesIn(tree_programs),
                       ::testing::Values(Overflow{"HugeN", "99999999999", "1", "N"},
                                         Overflow{"JustPastMaxN", "2147483648", "1", "N"},
                                         Overflow{"HugeNegativeD", "1", "-99999999999", "D"})),
    [](const auto &info) {
        std::string n = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
        return harness::case_name(n);
    });

// The largest ints still read as numbers (no program is run with them: they
// would fork or sleep as asked, for a very long time).
TEST(InRange, ExtremesAreNumbers) {
    for (const char *text : {"2147483647", "-2147483648"}) {
        harness::Run run = harness::start(quick("forktree-args", {text, text}));
        ASSERT_TRUE(harness::RanClean(run));
        EXPECT_EQ(run.err, "") << harness::Transcript(run);
        EXPECT_GT(run.exit_code(), 7) << harness::Transcript(run);
    }
}

// The programs that take no arguments: some arguments change nothing.
struct Ignoring {
    const char *name;
    bool in_program_folder;
};

std::string shape(const std::string &line) {
    return std::regex_replace(line, std::regex("[0-9]+"), "#");
}

class IgnoredArguments : public ::testing::TestWithParam<Ignoring> {};

TEST_P(IgnoredArguments, ChangeNothing) {
    auto run_with = [&](std::vector<std::string> args) {
        harness::Options o = quick(GetParam().name, std::move(args));
        o.in = harness::In::null;
        if (GetParam().in_program_folder) {
            std::string k = harness::program_path("killer");
            o.cwd = k.substr(0, k.rfind('/'));
            // The relay programs order their processes by whole seconds
            // against commands that take milliseconds: pidpipe-double's
            // messenger writes at 1 s into a request pipe whose last reader,
            // the coordinator, let go of it after its listing at 0 s, and
            // the broken pipe ends the messenger in that write. Scaled to
            // 50 ms, the sleep can end before the listing does; the write
            // then finds a reader and the messenger goes on to its wait.
            // Which of the two happens is the machine's timing, not the
            // arguments', so these runs keep the program's own seconds.
            o.preload.sleep_scale = 1.0;
        }
        return harness::start(o);
    };
    harness::Run bare = run_with({});
    harness::Run given = run_with({"1", "2", "abc", "-5"});
    ASSERT_TRUE(harness::RanClean(bare));
    ASSERT_TRUE(harness::RanClean(given));
    EXPECT_EQ(given.status, bare.status) << harness::Transcript(given);
    EXPECT_EQ(given.err, bare.err) << harness::Transcript(given);
    // The same steps in every process, ids apart.
    auto steps = [](const harness::Run &run) {
        std::map<std::string, std::string> out;
        for (const auto &c : run.calls)
            if (c.name != "write" && c.name != "read") // timing-dependent counts aside
                out[c.process] += c.name + " ";
        return out;
    };
    std::multiset<std::string> a, b;
    for (const auto &l : bare.text_lines())
        a.insert(shape(l.text));
    for (const auto &l : given.text_lines())
        b.insert(shape(l.text));
    if (std::string(GetParam().name).rfind("lockpair", 0) == 0) {
        // Its workers' turns are random: the same start, the same end.
        ASSERT_FALSE(given.out_lines.empty()) << harness::Transcript(given);
        EXPECT_EQ(given.out_lines.front().text, "true") << harness::Transcript(given);
        EXPECT_EQ(given.calls_named("pthread_create").size(), 3u) << harness::Transcript(given);
        return;
    }
    EXPECT_EQ(steps(given), steps(bare)) << harness::Transcript(given);
    // The same kinds of output lines.
    EXPECT_EQ(b, a) << harness::Transcript(given);
}

INSTANTIATE_TEST_SUITE_P(Programs, IgnoredArguments,
                         ::testing::Values(Ignoring{"pidpipe-relay", true},
                                           Ignoring{"pidpipe-double", true},
                                           Ignoring{"lockpair-backoff", false},
                                           Ignoring{"forkhello", false}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             return harness::case_name(n);
                         });

} // namespace
