// The eight fan-out and self-forking programs without their second
// argument: the usage line and status 2, before any fork or command. One
// case each, since every one of them could forget the check of its own.
#include "tree_run.h"

namespace {

class MissingSecondArgument : public ::testing::TestWithParam<const char *> {};

TEST_P(MissingSecondArgument, StopsWithUsageBeforeAnyFork) {
    auto run = harness::start(tree::recorded(GetParam(), {"3"}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 2, 0, 0.5));
    EXPECT_EQ(run.err, std::string("usage: ") + GetParam() + " N D\n") << harness::Transcript(run);
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_TRUE(tree::steps(run, "0").empty()) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Tree, MissingSecondArgument,
                         ::testing::Values("forktree-pidtable", "forktree-indexed",
                                           "forktree-fanout", "forktree-countdown",
                                           "forktree-daemon", "forktree-late", "forkstorm",
                                           "forktree-doubling"),
                         [](const auto &info) {
                             std::string s = info.param;
                             for (char &ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

} // namespace
