// forkhello: the three greeting lines on a terminal and into a file, with
// and without arguments, and the two parent lines alone when the fork fails.
#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

namespace {

using harness::Run;
using harness::Transcript;

// Runs forkhello once per entry in the case table and checks its greeting against what the harness
// recorded. The harness starts the program with the case's output, arguments and optional fork
// fault, then read_greeting sorts the printed lines into a Greeting. The test first makes sure the
// parent's lines are there, then compares their ids with the starter's pid and with the child the
// harness collected.
struct Case {
    const char *name;
    harness::Out out;
    std::vector<std::string> args;
    bool fork_fails;
};

const Case cases[] = {
    {"terminal", harness::Out::terminal, {}, false},
    {"file", harness::Out::file, {}, false},
    {"terminal_with_args", harness::Out::terminal, {"1", "two words", "-x"}, false},
    {"file_with_args", harness::Out::file, {"1", "two words", "-x"}, false},
    {"terminal_fork_fails", harness::Out::terminal, {}, true},
    {"file_fork_fails", harness::Out::file, {}, true},
};

// An id means something only when its index is 0 or more. The count in lines includes strays.
struct Greeting {
    int hello = -1, my_pid = -1, child = -1; // line indexes, -1 when absent
    long hello_id = 0, my_pid_id = 0, child_id = 0;
    int lines = 0;
    std::vector<std::string> strays;
};

Greeting read_greeting(const Run &run) {
    static const std::regex hello("Hello (-?[0-9]+)"), my_pid("My pid is (-?[0-9]+)"),
        child("MY child has (-?[0-9]+)");
    Greeting g;
    for (const auto &l : run.out_lines) {
        std::smatch m;
        int at = g.lines++;
        auto take = [&](int &index, long &id) {
            // A repeated line still overwrites the index and id, so the last one wins; the stray
            // entry is what makes the test fail.
            if (index >= 0)
                g.strays.push_back(l.text + " (twice)");
            index = at;
            id = std::stol(m[1]);
        };
        if (std::regex_match(l.text, m, hello))
            take(g.hello, g.hello_id);
        else if (std::regex_match(l.text, m, my_pid))
            take(g.my_pid, g.my_pid_id);
        else if (std::regex_match(l.text, m, child))
            take(g.child, g.child_id);
        else
            g.strays.push_back(l.text);
    }
    return g;
}

class ForkHello : public ::testing::TestWithParam<Case> {};

TEST_P(ForkHello, GreetsFromBothProcesses) {
    const Case &c = GetParam();
    harness::Options o;
    o.program = "forkhello";
    o.args = c.args;
    o.out = c.out;
    o.deadline = 10;
    if (c.fork_fails)
        o.preload.faults.push_back({"0", "fork", 1, EAGAIN});
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_TRUE(run.err.empty()) << Transcript(run);

    Greeting g = read_greeting(run);
    // The message is built only on failure, so front() is never called on an empty vector.
    EXPECT_TRUE(g.strays.empty()) << "unexpected line: " << g.strays.front() << Transcript(run);
    ASSERT_GE(g.my_pid, 0) << Transcript(run);
    ASSERT_GE(g.child, 0) << Transcript(run);
    EXPECT_EQ(g.my_pid_id, run.starter) << Transcript(run);
    if (c.out == harness::Out::terminal) {
        // The child's line may fall between the parent's two here, so only their order is checked.
        EXPECT_LT(g.my_pid, g.child) << "the parent's lines are out of order" << Transcript(run);
    } else {
        // A fully buffered stream goes out whole: the two lines stay together.
        EXPECT_EQ(g.child, g.my_pid + 1)
            << "the parent's lines are not adjacent and in order" << Transcript(run);
    }

    if (c.fork_fails) {
        EXPECT_EQ(g.lines, 2) << Transcript(run);
        // The parent prints fork's own result, which is why the patterns accept a minus sign.
        EXPECT_EQ(g.child_id, -1) << Transcript(run);
        EXPECT_LT(g.hello, 0) << "a child line without a child" << Transcript(run);
        EXPECT_TRUE(run.collected.empty()) << Transcript(run);
        return;
    }
    EXPECT_EQ(g.lines, 3) << Transcript(run);
    ASSERT_GE(g.hello, 0) << Transcript(run);
    EXPECT_EQ(g.hello_id, g.child_id) << Transcript(run);
    EXPECT_NE(g.hello_id, g.my_pid_id) << Transcript(run);
    // Nobody waits for the child: the harness, its adopter, collects it.
    auto collected = run.collected_of(static_cast<pid_t>(g.child_id));
    // The optional must hold a value before its status is read below.
    ASSERT_TRUE(collected.has_value()) << Transcript(run);
    EXPECT_TRUE(WIFEXITED(collected->status) && WEXITSTATUS(collected->status) == 0)
        << Transcript(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkHello, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
