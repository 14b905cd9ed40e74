// The self-forking trees: no middle process; the starting process forks and
// the processes that come of it run the timeline, or a piece of it,
// themselves: a detaching chain, a late orphan, a fork storm and a doubling.
#include "tree_run.h"

#include <algorithm>
#include <cerrno>

namespace {

using harness::Fault;
using harness::Out;

std::string parent_path(const std::string &path) {
    return path.substr(0, path.rfind('.'));
}

// Every process but the starting one was collected by the adopter, with
// exit status 0, within the window on its own timing. None of these
// programs waits for its children: a process that ends before its parent
// stays that parent's zombie until the parent ends too, and only then
// reaches the adopter. So the window moves on by what the listings took
// beyond the usual on the way to the end of the process, or of its parent,
// whichever is more (harness::late_at).
void expect_all_collected(const harness::Run &run, double from, double to) {
    for (const auto &[path, pid] : tree::processes(run)) {
        if (path != "0") {
            double late =
                std::max(harness::late_at(run, path), harness::late_at(run, parent_path(path)));
            EXPECT_TRUE(tree::CollectedWith(run, pid, 0, from, to + late))
                << path << ", window's end moved on by " << late << " s";
        }
    }
}

// forktree-daemon: the chain detaches, the survivor watches itself alone.

class Daemon : public ::testing::TestWithParam<Out> {};

TEST_P(Daemon, SurvivorRunsTheTimelineAfterThePrompt) {
    auto o = tree::recorded("forktree-daemon", {"3", "9"});
    o.out = GetParam();
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 0, 0.5));
    auto who = tree::processes(run);
    ASSERT_EQ(who.size(), 4u) << harness::Transcript(run);
    ASSERT_TRUE(who.count("0.1.1.1"))
        << "the chain is one fork from another" << harness::Transcript(run);
    pid_t survivor = who["0.1.1.1"];

    EXPECT_LT(run.t_exit, run.line_time(tree::banner1))
        << "the prompt comes before any banner" << harness::Transcript(run);
    EXPECT_EQ(
        tree::text_counts(run),
        (std::map<std::string, int>{{tree::banner1, 1}, {tree::banner2, 1}, {tree::banner3, 1}}))
        << harness::Transcript(run);
    for (int second : {1, 3, 5}) {
        tree::Expect e;
        e.second = second;
        e.parents[survivor] = {run.adopter};
        e.required = {survivor};
        EXPECT_TRUE(tree::CheckpointShows(run, e));
    }
    // Every member but the survivor only forked.
    for (const char *member : {"0", "0.1", "0.1.1"})
        EXPECT_EQ(tree::steps(run, member), std::vector<std::string>{"fork"})
            << member << harness::Transcript(run);
    EXPECT_EQ(tree::steps(run, "0.1.1.1"), tree::timeline()) << harness::Transcript(run);
    EXPECT_TRUE(tree::CollectedWith(run, who["0.1"], 0, 0, 0.5));
    EXPECT_TRUE(tree::CollectedWith(run, who["0.1.1"], 0, 0, 0.5));
    // The survivor ends after its last listing, which takes what the machine gives.
    double late = harness::late_at(run, "0.1.1.1");
    EXPECT_TRUE(tree::CollectedWith(run, survivor, 0, 4.95, 6.5 + late))
        << "window's end moved on by " << late << " s";
}

INSTANTIATE_TEST_SUITE_P(Tree, Daemon, ::testing::Values(Out::terminal, Out::file),
                         [](const auto &info) {
                             return std::string(info.param == Out::file ? "file" : "terminal");
                         });

class DaemonForeground : public ::testing::TestWithParam<const char *> {};

TEST_P(DaemonForeground, NoForkAndTheShellWaits) {
    auto run = harness::start(tree::recorded("forktree-daemon", {GetParam(), "1"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.95, 6.5));
    EXPECT_EQ(tree::steps(run, "0"), tree::timeline()) << harness::Transcript(run);
    EXPECT_EQ(
        tree::text_counts(run),
        (std::map<std::string, int>{{tree::banner1, 1}, {tree::banner2, 1}, {tree::banner3, 1}}))
        << harness::Transcript(run);
    for (int second : {1, 3, 5}) {
        tree::Expect e;
        e.second = second;
        e.parents[run.starter] = {run.shell};
        e.required = {run.starter};
        EXPECT_TRUE(tree::CheckpointShows(run, e));
    }
}

INSTANTIATE_TEST_SUITE_P(Tree, DaemonForeground, ::testing::Values("0", "-2", "many"),
                         [](const auto &info) {
                             std::string s = info.param;
                             return s == "-2" ? std::string("negative") : "n_" + s;
                         });

// A member whose fork fails leaves the loop the way a parent does: the chain
// ends there and nobody prints anything.
class DaemonFailedFork : public ::testing::TestWithParam<const char *> {};

TEST_P(DaemonFailedFork, EndsSilently) {
    auto o = tree::recorded("forktree-daemon", {"3", "0"});
    o.preload.faults = {Fault{GetParam(), "fork", 1, EAGAIN}};
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_TRUE(run.out.empty()) << harness::Transcript(run);
    EXPECT_TRUE(run.err.empty()) << harness::Transcript(run);
    auto who = tree::processes(run);
    EXPECT_EQ(who.size(), std::string(GetParam()).size() / 2 + 1) << harness::Transcript(run);
    for (const auto &[path, pid] : who)
        EXPECT_EQ(tree::steps(run, path), std::vector<std::string>{"fork"})
            << path << harness::Transcript(run);
    expect_all_collected(run, 0, 0.5);
    EXPECT_LT(run.t_done, 0.8) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Tree, DaemonFailedFork, ::testing::Values("0", "0.1", "0.1.1"),
                         [](const auto &info) {
                             return "generation_" +
                                    std::to_string(std::string(info.param).size() / 2);
                         });

// forktree-late: one fork at the first checkpoint, one listing each.

class Late : public ::testing::TestWithParam<const char *> {};

TEST_P(Late, ParentAndLateChildListOnceEach) {
    auto run = harness::start(tree::recorded("forktree-late", {GetParam(), "0"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 0.95, 1.6));
    auto who = tree::processes(run);
    ASSERT_EQ(who.size(), 2u) << harness::Transcript(run);
    pid_t late = who["0.1"];
    EXPECT_EQ(tree::text_counts(run), (std::map<std::string, int>{{tree::short1, 1}}))
        << harness::Transcript(run);
    EXPECT_TRUE(tree::BannerArrivedBetween(run, tree::short1, 0.95, 1.6));

    tree::Expect at1;
    at1.second = 1;
    at1.parents = {{run.starter, {run.shell}}, {late, {run.starter}}};
    at1.required = {run.starter, late};
    EXPECT_TRUE(tree::CheckpointShows(run, at1));
    tree::Expect at3;
    at3.second = 3;
    at3.parents = {{late, {run.adopter}}};
    at3.required = {late};
    EXPECT_TRUE(tree::CheckpointShows(run, at3));
    tree::Expect at5; // nobody is left to list
    at5.second = 5;
    EXPECT_TRUE(tree::CheckpointShows(run, at5));

    auto first = tree::checkpoint(1, true);
    EXPECT_EQ(tree::steps(run, "0"),
              (std::vector<std::string>{first[0], first[1], "fork", tree::forktree_listing}))
        << harness::Transcript(run);
    EXPECT_EQ(tree::steps(run, "0.1"),
              (std::vector<std::string>{"sleep 2", tree::forktree_listing}))
        << harness::Transcript(run);
    // The late child's sleep starts at its fork, after the parent's banner.
    double delay = harness::late_at(run, "0.1");
    EXPECT_TRUE(tree::CollectedWith(run, late, 0, 2.95, 3.8 + delay))
        << "window's end moved on by " << delay << " s";
}

INSTANTIATE_TEST_SUITE_P(Tree, Late, ::testing::Values("1", "5"),
                         [](const auto &info) { return "n_" + std::string(info.param); });

TEST(LateTimeline, WithoutAForkRunsItAllWithShortBanners) {
    auto run = harness::start(tree::recorded("forktree-late", {"0", "0"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.95, 6.5));
    EXPECT_EQ(tree::steps(run, "0"), tree::timeline(true)) << harness::Transcript(run);
    EXPECT_EQ(tree::text_counts(run),
              (std::map<std::string, int>{{tree::short1, 1}, {tree::short2, 1}, {tree::short3, 1}}))
        << harness::Transcript(run);
    for (int second : {1, 3, 5}) {
        tree::Expect e;
        e.second = second;
        e.parents[run.starter] = {run.shell};
        e.required = {run.starter};
        EXPECT_TRUE(tree::CheckpointShows(run, e));
    }
}

// A refused fork takes the parent's path: one listing and the end.
TEST(LateTimeline, FailedForkTakesTheParentsPath) {
    auto o = tree::recorded("forktree-late", {"1", "0"});
    o.preload.faults = {Fault{"0", "fork", 1, EAGAIN}};
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 0.95, 1.6));
    EXPECT_TRUE(run.err.empty()) << harness::Transcript(run);
    EXPECT_EQ(tree::text_counts(run), (std::map<std::string, int>{{tree::short1, 1}}))
        << harness::Transcript(run);
    tree::Expect at1;
    at1.parents = {{run.starter, {run.shell}}};
    at1.required = {run.starter};
    EXPECT_TRUE(tree::CheckpointShows(run, at1));
    EXPECT_EQ(run.rows().size(), 1u) << harness::Transcript(run);
    auto first = tree::checkpoint(1, true);
    EXPECT_EQ(tree::steps(run, "0"),
              (std::vector<std::string>{first[0], first[1], "fork", tree::forktree_listing}))
        << harness::Transcript(run);
}

// forkstorm: a fork per command-line entry in every process; 2 to the power
// argc processes run the whole timeline side by side.

struct StormCase {
    std::vector<std::string> args; // never more than four: each one doubles the tree
    Out out;
};

// The pass in which the process at path began: the child of a process's
// m-th fork was made in that process's m-th pass.
int first_pass(const std::string &path) {
    if (path == "0")
        return 0;
    return first_pass(parent_path(path)) + std::atoi(path.substr(path.rfind('.') + 1).c_str());
}

class Storm : public ::testing::TestWithParam<StormCase> {};

TEST_P(Storm, EveryProcessRunsTheTimeline) {
    const auto &c = GetParam();
    auto o = tree::recorded("forkstorm", c.args); // under the fork limit, as every run here
    o.out = c.out;
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    // Up to sixteen processes list at each checkpoint, side by side: on two
    // busy cores those listings can take a second or more, and the end
    // waits for them.
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.95, 7.0));
    int argc = static_cast<int>(c.args.size()) + 1;
    int count = 1 << argc;

    auto who = tree::processes(run);
    ASSERT_EQ(static_cast<int>(who.size()), count) << harness::Transcript(run);
    EXPECT_EQ(static_cast<int>(tree::children_of(who, "0").size()), argc);
    for (const auto &[path, pid] : who) {
        int passes = argc - first_pass(path);
        EXPECT_EQ(static_cast<int>(tree::children_of(who, path).size()), passes)
            << path << harness::Transcript(run);
        EXPECT_EQ(tree::steps(run, path),
                  tree::then(std::vector<std::string>(static_cast<size_t>(passes), "fork"),
                             tree::timeline(false, tree::forkstorm_listing)))
            << path << harness::Transcript(run);
    }

    EXPECT_EQ(tree::text_counts(run),
              (std::map<std::string, int>{
                  {tree::banner1, count}, {tree::banner2, count}, {tree::banner3, count}}))
        << harness::Transcript(run);
    for (int second : {1, 3, 5}) {
        tree::Expect e;
        e.second = second;
        e.listings = count;
        for (const auto &[path, pid] : who) {
            long parent = path == "0" ? run.shell : who[parent_path(path)];
            e.parents[pid] = {parent};
            // At the last checkpoint a process whose parent has ended is
            // the adopter's, and an ended one may be gone.
            if (second == 5)
                e.parents[pid].insert(run.adopter);
            if (second == 5)
                e.present.insert(pid);
            else
                e.required.insert(pid);
        }
        EXPECT_TRUE(tree::CheckpointShows(run, e));
    }
    expect_all_collected(run, 4.95, 7.5);
}

INSTANTIATE_TEST_SUITE_P(Tree, Storm,
                         ::testing::Values(StormCase{{"1", "2"}, Out::terminal},
                                           StormCase{{"1", "2", "3"}, Out::terminal},
                                           StormCase{{"1", "2"}, Out::file}),
                         [](const auto &info) {
                             return "argc_" + std::to_string(info.param.args.size() + 1) +
                                    (info.param.out == Out::file ? "_file" : "");
                         });

// forktree-doubling: a fork in every process after T3 and after T6.

class Doubling : public ::testing::TestWithParam<Out> {};

TEST_P(Doubling, OneThenTwoThenFourProcessesList) {
    auto o = tree::recorded("forktree-doubling", {"0", "0"});
    o.out = GetParam();
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsOnTimeWithin(run, 0, 4.95, 6.5));
    auto who = tree::processes(run);
    ASSERT_EQ(who.size(), 4u) << harness::Transcript(run);
    ASSERT_TRUE(who.count("0.1") && who.count("0.2") && who.count("0.1.1"))
        << harness::Transcript(run);
    pid_t first = who["0.1"], second = who["0.2"], grandchild = who["0.1.1"];

    EXPECT_EQ(
        tree::text_counts(run),
        (std::map<std::string, int>{{tree::banner1, 1}, {tree::banner2, 2}, {tree::banner3, 4}}))
        << harness::Transcript(run);
    // The forks come after the first and after the second listing, in
    // every process that exists then.
    auto fork = std::vector<std::string>{"fork"};
    auto c1 = tree::checkpoint(1), c2 = tree::checkpoint(2), c3 = tree::checkpoint(3);
    EXPECT_EQ(tree::steps(run, "0"),
              tree::then(tree::then(tree::then(c1, fork), tree::then(c2, fork)), c3))
        << harness::Transcript(run);
    EXPECT_EQ(tree::steps(run, "0.1"), tree::then(tree::then(c2, fork), c3))
        << harness::Transcript(run);
    EXPECT_EQ(tree::steps(run, "0.2"), c3) << harness::Transcript(run);
    EXPECT_EQ(tree::steps(run, "0.1.1"), c3) << harness::Transcript(run);

    tree::Expect at1;
    at1.parents = {{run.starter, {run.shell}}};
    at1.required = {run.starter};
    EXPECT_TRUE(tree::CheckpointShows(run, at1));

    // At 3 s both processes list at once, each forking once its own listing
    // is done. One that finishes first can fork while the other's listing
    // still runs, so the new process may be in that other listing: never in
    // its parent's own, so in one row at most.
    tree::Expect at3;
    at3.second = 3;
    at3.listings = 2;
    at3.parents = {{run.starter, {run.shell}},
                   {first, {run.starter}},
                   {second, {run.starter}},
                   {grandchild, {first}}};
    at3.required = {run.starter, first};
    EXPECT_TRUE(tree::CheckpointShows(run, at3));
    auto rows3 = tree::checkpoint_rows(run, at3);
    for (pid_t late : {second, grandchild}) {
        int rows = 0;
        for (const auto &r : rows3.sure)
            rows += r.pid == late;
        EXPECT_LE(rows, 1) << "pid " << late << " at 3 s" << harness::Transcript(run);
    }

    tree::Expect at5;
    at5.second = 5;
    at5.listings = 4;
    at5.parents = {{run.starter, {run.shell}},
                   {first, {run.starter, run.adopter}},
                   {second, {run.starter, run.adopter}},
                   {grandchild, {first, run.adopter}}};
    at5.present = {run.starter, first, second, grandchild};
    EXPECT_TRUE(tree::CheckpointShows(run, at5));

    expect_all_collected(run, 4.95, 7.0);
}

INSTANTIATE_TEST_SUITE_P(Tree, Doubling, ::testing::Values(Out::terminal, Out::file),
                         [](const auto &info) {
                             return std::string(info.param == Out::file ? "file" : "terminal");
                         });

} // namespace
