// Real tools and small launchers traced as a user runs them, on the run's
// pseudo-terminal, and judged by what really happened: every failed exec
// is told with its error, on the process that tried, which keeps its name.
#include "harness.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

std::vector<std::string> path_dirs() {
    std::vector<std::string> out;
    const char *p = std::getenv("PATH");
    std::stringstream s(p ? p : "");
    std::string dir;
    while (std::getline(s, dir, ':'))
        out.push_back(dir.empty() ? "." : dir);
    return out;
}

// How many places a PATH search for name fails in before it finds it.
std::size_t misses_before(const std::string &name) {
    std::size_t n = 0;
    for (const auto &d : path_dirs()) {
        if (access((d + "/" + name).c_str(), X_OK) == 0)
            return n;
        ++n;
    }
    return n;
}

std::string story_of(const traced::Traced &t) {
    return traced::slurp(t.dir + "/story.txt");
}

// Every failed exec of the run has a story line on its own task that names
// its error.
void expect_every_failure_told(const traced::Traced &t, const std::string &story) {
    for (const auto &e : t.of("exec_failed")) {
        std::string err = e.args.value("errno", "");
        EXPECT_FALSE(err.empty()) << t.dump();
        std::string who = " " + std::to_string(e.tid) + " ";
        bool told = false;
        std::istringstream lines(story);
        for (std::string line; std::getline(lines, line);)
            told |= line.find(who) != std::string::npos && line.find(err) != std::string::npos;
        EXPECT_TRUE(told) << "failure of " << e.args.value("path", "") << " (" << err
                          << ") not told\n"
                          << story << t.dump();
    }
    EXPECT_EQ(story.find("exec_failed"), std::string::npos) << story;
}

TEST(FailedExecs, LauncherTellsEverySearchAndErrorOnTheChild) {
    std::string dir = harness::fresh_dir();
    auto t = traced::trace_run(traced::corpus_path("spawnfail"), {dir});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    ASSERT_TRUE(t.events_read) << t.dump();
    std::string story = story_of(t);
    // What the program saw.
    EXPECT_NE(t.run.out.find("posix_spawnp no-such-program: ENOENT"), std::string::npos)
        << t.dump();
    EXPECT_NE(t.run.out.find("execv " + dir + "/plain.txt: status 126"), std::string::npos)
        << t.dump();

    std::size_t places = path_dirs().size();
    std::string not_found = "looks up \"no-such-program\" in PATH: not found in " +
                            std::to_string(places) + " places (ENOENT)";
    std::size_t searches = 0;
    for (std::size_t at = story.find(not_found); at != std::string::npos;
         at = story.find(not_found, at + 1))
        ++searches;
    EXPECT_EQ(searches, 2u) << "posix_spawnp and execlp\n" << story;
    EXPECT_NE(story.find("tries to exec " + dir + "/plain.txt [\"" + dir +
                         "/plain.txt\"]: EACCES (permission denied)"),
              std::string::npos)
        << story;
    EXPECT_NE(story.find("tries to exec " + dir + "/words.sh [\"" + dir + "/words.sh\"]: ENOEXEC"),
              std::string::npos)
        << story;
    std::size_t misses = misses_before("true");
    if (misses > 0) {
        EXPECT_NE(story.find("looks up \"true\" in PATH: found "), std::string::npos) << story;
        EXPECT_NE(story.find("after " + std::to_string(misses) +
                             (misses == 1 ? " place failed" : " places failed")),
                  std::string::npos)
            << story;
    }
    // Each failure is the child's (posix_spawn's vfork child too), and the
    // child keeps the launcher's name until an exec succeeds.
    int root = t.root();
    std::size_t failures = 0;
    for (const auto &e : t.of("exec_failed")) {
        EXPECT_NE(e.pid, root) << t.dump();
        ++failures;
    }
    EXPECT_EQ(failures, 2 * places + 2 + misses) << t.dump();
    EXPECT_EQ(story.find("no-such-program "), std::string::npos)
        << "a process named after a program that never ran\n"
        << story;
    expect_every_failure_told(t, story);
}

} // namespace
