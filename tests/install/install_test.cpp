// An installed suite works from its prefix: the commands in bin, killer
// apart from them, and a relay program run from a folder that links killer.
#include "checks.h"
#include "harness.h"
#include "pass.h"
#include "shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

using install::programs;

// Installs the built suite once into a fresh prefix, then checks that tree and runs programs from
// it. The tests share the prefix and only read it, so they can run in any order; what a test needs
// to write goes into a folder of its own. exists follows links and gives false for whatever reason
// stat fails.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using install::shell;
using install::slurp;

class Installed : public ::testing::Test {
  protected:
    static std::string prefix;

    static void SetUpTestSuite() {
        prefix = harness::fresh_dir();
        // The log gets a folder of its own, so the prefix holds only what the install put there.
        std::string log = harness::fresh_dir() + "/install.log";
        int status = shell(std::string(SUITE_CMAKE) + " --install " + SUITE_BUILD_DIR +
                               " --prefix " + prefix,
                           log);
        ASSERT_EQ(status, 0) << slurp(log);
    }

    static std::string bin(const std::string &name) { return prefix + "/bin/" + name; }
};

// Empty until SetUpTestSuite has run: before that, bin("forkhello") would give "/bin/forkhello",
// outside the installed tree.
std::string Installed::prefix;

TEST_F(Installed, EveryProgramIsACommandAndKillerIsNot) {
    for (const char *p : programs)
        EXPECT_TRUE(exists(bin(p))) << p;
    EXPECT_TRUE(exists(bin("tracetree")));
    // This alone would also pass if killer had not been installed at all, so the next check finds
    // it in libexec.
    EXPECT_FALSE(exists(bin("killer")));
    EXPECT_TRUE(exists(prefix + "/libexec/proc-visible/killer"));
}

TEST_F(Installed, EveryCommandHasItsManualPage) {
    for (const char *p : programs)
        EXPECT_TRUE(exists(prefix + "/share/man/man1/" + p + ".1.gz")) << p;
    EXPECT_TRUE(exists(prefix + "/share/man/man1/tracetree.1.gz"));
    EXPECT_TRUE(exists(prefix + "/share/man/man1/killer.1.gz"));
    EXPECT_TRUE(exists(prefix + "/share/man/man7/proc-visible.7.gz"));
}

TEST_F(Installed, TreeProgramRuns) {
    harness::Run run = harness::start(bin("forktree-args"), {"1", "2"});
    ASSERT_TRUE(harness::RanClean(run));
    std::string id = std::to_string(run.starter);
    EXPECT_EQ(harness::plain(run.out), "PPid: " + id + "\n") << harness::Transcript(run);
}

TEST_F(Installed, RelayProgramRunsBesideALinkToKiller) {
    // The way the README gives: a folder of one's own with a link to killer.
    std::string dir = harness::fresh_dir();
    // The link has to be in place before the run starts, in the folder that becomes the program's
    // working directory.
    ASSERT_EQ(symlink((prefix + "/libexec/proc-visible/killer").c_str(), (dir + "/killer").c_str()),
              0);
    harness::Options o;
    o.program = bin("pidpipe-relay");
    o.cwd = dir;
    // The search for the victim below reads the recorded fork calls.
    o.preload.record = true;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    // The messenger's fork result, the victim, is what killer reports.
    long victim = 0;
    // Process "0.1" is the child of the starter's first fork. Only a positive result is a child's
    // pid: 0 is the child's side and -1 a failed fork.
    for (const auto &c : run.calls_named("fork"))
        if (c.process == "0.1" && c.result > 0)
            victim = c.result;
    // Stops here when no fork matched, since looking for "Child Killed = 0" would prove nothing.
    ASSERT_GT(victim, 0) << harness::Transcript(run);
    EXPECT_GE(run.line_time("Child Killed = " + std::to_string(victim)), 0)
        << harness::Transcript(run);
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
}

TEST_F(Installed, LockPairProgramRuns) {
    harness::Options o;
    o.program = bin("lockpair-backoff");
    o.preload.sleep_scale = 0.05; // twenty seconds in one
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    // Must stop the test when there is no output, because the next line reads element 0.
    ASSERT_FALSE(run.out_lines.empty()) << harness::Transcript(run);
    EXPECT_EQ(run.out_lines[0].text, "true") << harness::Transcript(run);
    std::regex trace("-?[0-9]+:[012]\\.");
    for (size_t i = 1; i < run.out_lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(run.out_lines[i].text, trace)) << harness::Transcript(run);
}

TEST_F(Installed, GreetingRuns) {
    harness::Run run = harness::start(bin("forkhello"));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.out_lines.size(), 3u) << harness::Transcript(run);
}

} // namespace
