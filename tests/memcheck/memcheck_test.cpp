// One run of each program under valgrind's memcheck, in real time: no
// invalid read or write, no use of an unset value, in any of its processes
// (forked children stay under valgrind; what they exec does not).
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct Program {
    const char *name;
    std::vector<std::string> args;
    bool in_program_folder;
};

const Program programs[] = {
    {"forktree-zombie", {"0", "0"}, false},
    {"forktree-args", {"0", "0"}, false},
    // valgrind cannot start the 32-bit deliverable without the 32-bit C
    // library's debug symbols (libc6-dbg:i386, another architecture): its
    // source runs here as a 64-bit build, the deliverable under ASan.
    {"forktree-pidtable64", {"3", "1"}, false},
    {"forktree-indexed", {"3", "1"}, false},
    {"forktree-fanout", {"3", "2"}, false},
    {"forktree-countdown", {"3", "2"}, false},
    {"forktree-daemon", {"3", "0"}, false},
    {"forktree-late", {"1", "0"}, false},
    {"forkstorm", {"0", "0"}, false},
    {"forktree-doubling", {"0", "0"}, false},
    {"pidpipe-relay", {}, true},
    {"pidpipe-checked", {}, true},
    {"pidpipe-stdin", {}, true},
    {"pidpipe-double", {}, true},
    {"pidpipe-text", {}, true},
    {"lockpair-backoff", {}, false},
    {"lockpair-trace", {}, false},
    {"lockpair-swap", {}, false},
    {"lockpair-ordered", {}, false},
    {"forkhello", {}, false},
    {"killer", {"1"}, true}, // refused: the run ends at once, with a message
};

class Memcheck : public ::testing::TestWithParam<Program> {};

TEST_P(Memcheck, FindsNoError) {
    const auto &p = GetParam();
    harness::Options o;
    o.program = SUITE_VALGRIND;
    // A distinct status for "memcheck found something"; the leak check is
    // left out: programs that end through exit() hold what they hold.
    o.args = {"--quiet", "--error-exitcode=99", "--leak-check=no", "--trace-children=no",
              std::string(p.name) == "forktree-pidtable64" ? harness::support_dir() + "/" + p.name
                                                           : harness::program_path(p.name)};
    o.args.insert(o.args.end(), p.args.begin(), p.args.end());
    o.in = harness::In::null;
    if (p.in_program_folder) {
        std::string k = harness::program_path("killer");
        o.cwd = k.substr(0, k.rfind('/'));
    }
    o.deadline = 90;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    // memcheck's reports start with ==PID==, whichever process they are in.
    std::regex report("^==[0-9]+==|^valgrind:");
    for (const auto &l : run.err_lines)
        EXPECT_FALSE(std::regex_search(l.text, report)) << harness::Transcript(run);
    // ... and the program really ran: every one of them writes something.
    EXPECT_FALSE(run.out.empty()) << harness::Transcript(run);
    EXPECT_NE(run.exit_code(), 99) << harness::Transcript(run);
    EXPECT_EQ(run.term_signal(), 0) << harness::Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, ::testing::ValuesIn(programs), [](const auto &info) {
    std::string n = info.param.name;
    return harness::case_name(n);
});

} // namespace
