// killer inside a pid namespace of its own. Without a /proc of its own
// there, /proc/N is another process than the N that killer signals; every
// judgement must still be about the process the signal reaches. The
// processes are arranged by a driver that is the namespace's first process
// (nothing outlives it) and reports what killer answered and what became of
// each process.
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

namespace {

struct Case {
    std::string target, answer, exit, fate, err;
};

struct Report {
    std::string proc_self, pid;
    std::map<std::string, Case> cases;
};

Report parse(const harness::Run &run) {
    Report r;
    std::regex proc("proc self=(\\S*) pid=(\\S+)");
    std::regex line("case=(\\S+) target=(\\S+) answer=(\\S+) exit=(\\S+) fate=(\\S+) err=(.*)");
    for (const auto &l : run.out_lines) {
        std::smatch m;
        if (std::regex_match(l.text, m, proc)) {
            r.proc_self = m[1];
            r.pid = m[2];
        } else if (std::regex_match(l.text, m, line)) {
            r.cases[m[1]] = {m[2], m[3], m[4], m[5], m[6]};
        }
    }
    return r;
}

struct Mount {
    const char *name;
    bool own_proc; // --mount-proc: a /proc of the namespace's own
};

class KillerInPidNamespace : public ::testing::TestWithParam<Mount> {};

TEST_P(KillerInPidNamespace, JudgesTheProcessItSignals) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a pid namespace needs root (CAP_SYS_ADMIN)";
    if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare cannot make a pid namespace here, even as root";

    harness::Options o;
    o.program = "/usr/bin/unshare";
    o.args = {"--pid", "--fork"};
    if (GetParam().own_proc)
        o.args.push_back("--mount-proc");
    o.args.push_back(harness::support_dir() + "/namespace-driver");
    o.args.push_back(harness::program_path("killer"));
    o.out = harness::Out::file;
    o.in = harness::In::null;
    o.deadline = 20;
    auto run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);

    Report r = parse(run);
    // The arrangement is what it claims: /proc/self names the worker by its
    // id in this namespace only when /proc is the namespace's own.
    ASSERT_FALSE(r.pid.empty()) << harness::Transcript(run);
    if (GetParam().own_proc)
        EXPECT_EQ(r.proc_self, r.pid) << harness::Transcript(run);
    else
        EXPECT_NE(r.proc_self, r.pid) << harness::Transcript(run);

    struct Expect {
        const char *name;
        bool signalled;
        const char *fate;
        const char *why; // in killer's line on stderr
    };
    const Expect expected[] = {
        {"living", true, "term", ""},
        {"zombie", false, "zombie", "has already ended"},
        {"other-session", false, "alive", "not in killer's session"},
        {"parent", false, "alive", "killer's own parent"},
        {"init", false, "alive", "the system's first process"},
        // Both sessions are led from outside the namespace: their ids read
        // as 0 here and cannot be told apart, so killer does not guess.
        {"unseen-session", false, "alive", "cannot be told apart"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        auto it = r.cases.find(e.name);
        ASSERT_NE(it, r.cases.end()) << harness::Transcript(run);
        const Case &c = it->second;
        EXPECT_EQ(c.exit, "0") << harness::Transcript(run);
        EXPECT_EQ(c.fate, e.fate) << harness::Transcript(run);
        if (e.signalled) {
            EXPECT_EQ(c.answer, c.target) << harness::Transcript(run);
            EXPECT_EQ(c.err, "") << harness::Transcript(run);
        } else {
            EXPECT_EQ(c.answer, "0") << harness::Transcript(run);
            // One line, killer's, saying why.
            EXPECT_EQ(c.err.rfind("killer: ", 0), 0u) << harness::Transcript(run);
            EXPECT_EQ(c.err.find('|'), c.err.size() - 1) << harness::Transcript(run);
            EXPECT_NE(c.err.find(e.why), std::string::npos) << harness::Transcript(run);
        }
    }
}

const Mount mounts[] = {{"ForeignProc", false}, {"OwnProc", true}};

INSTANTIATE_TEST_SUITE_P(Proc, KillerInPidNamespace, ::testing::ValuesIn(mounts),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
