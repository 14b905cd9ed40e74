// The middle-process fan-out programs: the observer forks one middle
// process, which forks the children one after another and exits at once, so
// that the adopting process takes them over while they sleep. One selected
// child sleeps another time than its siblings, and the listings lose it at
// another checkpoint.
#include "tree_run.h"

#include <cerrno>
#include <optional>

namespace {

using harness::Fault;
using harness::Out;

struct Program {
    const char *name;
    int child_status;
    int middle_status;
    unsigned other_sleep;      // every child but the selected one
    bool waits_at_checkpoints; // one more wait between T4 and T5, and N between T7 and T8
};

const Program pidtable{"forktree-pidtable", 0, 0, 4, false};
const Program indexed{"forktree-indexed", 1, 1, 4, true};
const Program fanout{"forktree-fanout", 0, 0, 4, false};
const Program countdown{"forktree-countdown", 0, 0, 5, false};

// The tree a run should have built.
struct Tree {
    const Program *program;
    int n;
    std::vector<int> forked; // the middle process's forks (from 1) that made a child
    int selected;            // the fork whose child sleeps selected_sleep, 0 for none
    unsigned selected_sleep;
    int middle_forks;       // forks the middle process tried
    bool middle = true;     // the observer's fork made the middle process
    int middle_status = -1; // -1: the program's own
    bool timeline = true;   // the observer ran its timeline
};

std::string name_of(const std::string &program, const std::string &n, const std::string &d) {
    std::string s = program.substr(program.find('-') + 1) + "_" + n + "_" + d;
    for (char &ch : s)
        if (ch == '-')
            ch = 'm';
    return s;
}

// Everything the run shows about the tree: who forked whom, every process's
// steps in order, every child's status and collection, the middle process's
// status as the observer's wait collected it, the three listings and the
// three banners.
void expect_fan_out(const harness::Run &run, const Tree &t) {
    const Program &p = *t.program;
    auto who = tree::processes(run);

    ASSERT_EQ(tree::children_of(who, "0").size(), t.middle ? 1u : 0u) << harness::Transcript(run);
    std::vector<std::string> want;
    for (int k : t.forked)
        want.push_back("0.1." + std::to_string(k));
    auto kids = tree::children_of(who, "0.1");
    ASSERT_EQ(kids, want) << harness::Transcript(run);
    ASSERT_EQ(who.size(), 1 + (t.middle ? 1 : 0) + kids.size())
        << "a child forked too" << harness::Transcript(run);

    std::map<pid_t, unsigned> sleep_of;
    for (int k : t.forked) {
        auto path = "0.1." + std::to_string(k);
        pid_t pid = who[path];
        unsigned expected = k == t.selected ? t.selected_sleep : p.other_sleep;
        sleep_of[pid] = expected;
        EXPECT_EQ(tree::steps(run, path),
                  std::vector<std::string>{"sleep " + std::to_string(expected)})
            << "child " << path << harness::Transcript(run);
        EXPECT_TRUE(tree::CollectedWith(run, pid, p.child_status, expected - 0.05, expected + 0.9))
            << "child " << path;
        auto c = run.collected_of(pid);
        if (c && expected > 5) {
            // On the observer's own timing: its end comes after its
            // listings, which take what the machine gives them.
            EXPECT_GT(c->t, run.t_exit - harness::listing_delay(run))
                << "outlives the observer" << harness::Transcript(run);
        }
    }

    // Each role's steps in order: the observer's fork, waits, sleeps and
    // shell commands; the middle process's forks and nothing else.
    std::vector<std::string> observer = {"fork"};
    if (t.timeline) {
        auto second = tree::checkpoint(2), third = tree::checkpoint(3);
        if (p.waits_at_checkpoints) {
            second.insert(second.begin() + 1, "wait");
            third.insert(third.begin() + 1, static_cast<size_t>(std::max(t.n, 0)), "wait");
        }
        observer = tree::then(tree::then({"fork", "wait"}, tree::checkpoint(1)),
                              tree::then(second, third));
    }
    EXPECT_EQ(tree::steps(run, "0"), observer) << harness::Transcript(run);
    if (t.middle) {
        EXPECT_EQ(tree::steps(run, "0.1"), std::vector<std::string>(t.middle_forks, "fork"))
            << harness::Transcript(run);
    }
    if (!t.timeline)
        return;

    auto waits = tree::calls_in(run, "wait", "0");
    ASSERT_GE(waits.size(), 1u) << harness::Transcript(run);
    if (t.middle) {
        pid_t middle = who["0.1"];
        int status = tree::waited_status(waits[0]);
        EXPECT_EQ(waits[0].result, middle) << harness::Transcript(run);
        EXPECT_TRUE(WIFEXITED(status) &&
                    WEXITSTATUS(status) ==
                        (t.middle_status < 0 ? p.middle_status : t.middle_status))
            << "middle process status 0x" << std::hex << status << harness::Transcript(run);
        EXPECT_FALSE(run.collected_of(middle)) << "the observer collects the middle process";
    } else {
        EXPECT_EQ(waits[0].result, -1) << "no child to wait for" << harness::Transcript(run);
    }
    // forktree-indexed's later waits find no child: the orphans are the
    // adopter's now.
    for (size_t i = 1; i < waits.size(); ++i)
        EXPECT_TRUE(waits[i].result == -1 && waits[i].error == ECHILD)
            << "wait " << i << harness::Transcript(run);

    for (int second : {1, 3, 5}) {
        tree::Expect e;
        e.second = second;
        e.parents[run.starter] = {run.shell};
        e.required.insert(run.starter);
        // A child whose sleep ends at about a listing's moment may or may
        // not be in it; one a whole second away from it must or must not.
        // A busy machine can hold a listing back past a child's end, though
        // (the listing may have had its rows from ps only after the child
        // was gone): then the child may be missing.
        double listed_until = tree::listings_end(run, second);
        for (const auto &[pid, s] : sleep_of) {
            if (s + 0.5 < second)
                continue;
            e.parents[pid] = {run.adopter};
            auto gone = run.collected_of(pid);
            if (s > second + 0.5 && !(gone && gone->t < listed_until))
                e.required.insert(pid);
        }
        EXPECT_TRUE(tree::CheckpointShows(run, e));
    }

    EXPECT_EQ(
        tree::text_counts(run),
        (std::map<std::string, int>{{tree::banner1, 1}, {tree::banner2, 1}, {tree::banner3, 1}}))
        << harness::Transcript(run);
    EXPECT_TRUE(tree::BannerArrivedBetween(run, tree::banner1, 0.95, 1.6));
    EXPECT_TRUE(tree::BannerArrivedBetween(run, tree::banner2, 2.95, 3.8));
    EXPECT_TRUE(tree::BannerArrivedBetween(run, tree::banner3, 4.95, 6.0));
}

// A run with every fork succeeding.
struct FanCase {
    const Program *program;
    int n, d;
    int selected; // fork position of the selected child, 0 for none
    unsigned selected_sleep = 2;
    Out out = Out::terminal;
};

class FanOut : public ::testing::TestWithParam<FanCase> {};

TEST_P(FanOut, BuildsTheTreeAndWatchesItEmpty) {
    const auto &c = GetParam();
    auto o = tree::recorded(c.program->name, {std::to_string(c.n), std::to_string(c.d)});
    o.out = c.out;
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.95, 6.0));
    EXPECT_TRUE(run.err.empty()) << harness::Transcript(run);
    Tree t{c.program, c.n, {}, c.selected, c.selected_sleep, std::max(c.n, 0)};
    for (int k = 1; k <= c.n; ++k)
        t.forked.push_back(k);
    expect_fan_out(run, t);
}

// D = 1 picks the first child where positions count from 1, the second
// where indexes count from 0; D = 0 picks the first child there and none
// elsewhere. forktree-countdown picks the second-to-last child and sleeps
// it D seconds.
INSTANTIATE_TEST_SUITE_P(
    Tree, FanOut,
    ::testing::Values(FanCase{&pidtable, 3, 1, 1}, FanCase{&pidtable, 3, 0, 0},
                      FanCase{&pidtable, 3, 4, 0}, FanCase{&pidtable, 0, 1, 0},
                      FanCase{&pidtable, -2, 1, 0}, FanCase{&pidtable, 3, 2, 2, 2, Out::file},
                      FanCase{&indexed, 3, 1, 2}, FanCase{&indexed, 3, 0, 1},
                      FanCase{&indexed, 3, 3, 0}, FanCase{&indexed, 3, -1, 0},
                      FanCase{&indexed, 0, 0, 0}, FanCase{&indexed, -1, 0, 0},
                      FanCase{&fanout, 3, 1, 1}, FanCase{&fanout, 3, 0, 0},
                      FanCase{&fanout, 3, 3, 3}, FanCase{&fanout, 0, 1, 0},
                      FanCase{&fanout, -3, 1, 0}, FanCase{&fanout, 3, 2, 2, 2, Out::file},
                      FanCase{&countdown, 3, 2, 2, 2}, FanCase{&countdown, 2, 2, 1, 2},
                      FanCase{&countdown, 1, 2, 0}, FanCase{&countdown, 3, 0, 2, 0},
                      FanCase{&countdown, 3, 4, 2, 4}, FanCase{&countdown, 3, -1, 2, 0},
                      FanCase{&countdown, 0, 2, 0}, FanCase{&countdown, -2, 2, 0},
                      FanCase{&countdown, 2, 7, 1, 7}),
    [](const auto &info) {
        const auto &c = info.param;
        return name_of(c.program->name, std::to_string(c.n), std::to_string(c.d)) +
               (c.out == Out::file ? "_file" : "");
    });

// A run with one fork made to fail.
struct FaultCase {
    const char *label;
    const Program *program;
    int n, d;
    Fault fault;
    std::vector<int> forked; // the middle process's forks that made a child
    int selected;
    std::string err; // standard error, whole
    int exit;
    bool timeline = true;   // the observer runs its timeline
    int middle_status = -1; // -1: the program's own
};

class FanOutFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FanOutFault, MeetsTheFailedFork) {
    const auto &c = GetParam();
    auto o = tree::recorded(c.program->name, {std::to_string(c.n), std::to_string(c.d)});
    o.preload.faults = {c.fault};
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.err, c.err) << harness::Transcript(run);
    bool middle = c.fault.process != "0";
    // forktree-pidtable's middle process stops at the failed fork; the
    // others pass over it.
    int middle_forks = c.program == &pidtable && middle ? c.fault.occurrence : std::max(c.n, 0);
    Tree t{c.program,    c.n,    c.forked,        c.selected, 2,
           middle_forks, middle, c.middle_status, c.timeline};
    if (!c.timeline) {
        EXPECT_TRUE(harness::ExitsWithin(run, c.exit, 0, 0.8));
        EXPECT_TRUE(run.out.empty()) << harness::Transcript(run);
        expect_fan_out(run, t);
        return;
    }
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, c.exit, 4.95, 6.0));
    if (!c.err.empty()) {
        ASSERT_FALSE(run.err_lines.empty());
        EXPECT_LT(run.err_lines[0].t, run.line_time(tree::banner1))
            << "the report comes before the first banner" << harness::Transcript(run);
    }
    expect_fan_out(run, t);
}

INSTANTIATE_TEST_SUITE_P(
    Tree, FanOutFault,
    ::testing::Values(
        FaultCase{"pidtable_first",
                  &pidtable,
                  3,
                  1,
                  Fault{"0", "fork", 1, EAGAIN},
                  {},
                  0,
                  "Fork failed.\n",
                  1,
                  false},
        FaultCase{"pidtable_child1",
                  &pidtable,
                  3,
                  1,
                  Fault{"0.1", "fork", 1, EAGAIN},
                  {},
                  0,
                  "Fork failed.\n",
                  0,
                  true,
                  1},
        FaultCase{"pidtable_child2",
                  &pidtable,
                  3,
                  1,
                  Fault{"0.1", "fork", 2, EAGAIN},
                  {1},
                  1,
                  "Fork failed.\n",
                  0,
                  true,
                  1},
        FaultCase{"pidtable_child3",
                  &pidtable,
                  3,
                  1,
                  Fault{"0.1", "fork", 3, EAGAIN},
                  {1, 2},
                  1,
                  "Fork failed.\n",
                  0,
                  true,
                  1},
        FaultCase{"indexed_first", &indexed, 3, 1, Fault{"0", "fork", 1, EAGAIN}, {}, 0, "", 0},
        FaultCase{"fanout_first", &fanout, 3, 1, Fault{"0", "fork", 1, EAGAIN}, {}, 0, "", 0},
        FaultCase{"countdown_first", &countdown, 3, 2, Fault{"0", "fork", 1, EAGAIN}, {}, 0, "", 0},
        // The failed place stays empty and the others keep their own
        // numbers: index 2 is still the selected child.
        FaultCase{
            "indexed_child2", &indexed, 3, 2, Fault{"0.1", "fork", 2, EAGAIN}, {1, 3}, 3, "", 0},
        // The selected place is the one that failed: nobody sleeps 2 s.
        FaultCase{
            "fanout_child2", &fanout, 3, 2, Fault{"0.1", "fork", 2, EAGAIN}, {1, 3}, 0, "", 0},
        FaultCase{"countdown_child1",
                  &countdown,
                  3,
                  2,
                  Fault{"0.1", "fork", 1, EAGAIN},
                  {2, 3},
                  2,
                  "",
                  0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(PidTable, IsA32BitProgramAndTheOthersAreNot) {
    EXPECT_TRUE(harness::is_elf32(harness::program_path("forktree-pidtable")));
    for (const char *p : {"forktree-indexed", "forktree-fanout", "forktree-countdown"})
        EXPECT_FALSE(harness::is_elf32(harness::program_path(p))) << p;
}

// A table that cannot be had for the asking ends the program before any
// fork, rather than writing through a null pointer in every process.
TEST(PidTable, TooLargeATableEndsBeforeAnyFork) {
    auto run = harness::start(tree::recorded("forktree-pidtable", {"2147483647", "1"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 1, 0, 0.8));
    EXPECT_EQ(run.err, "Can't allocate the pid table.\n") << harness::Transcript(run);
    EXPECT_TRUE(run.out.empty()) << harness::Transcript(run);
    EXPECT_TRUE(run.calls_named("fork").empty()) << harness::Transcript(run);
}

} // namespace
