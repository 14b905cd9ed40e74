// The tracer hands its library to a program that can call what the
// library stands in for, and not to one that cannot (a program that takes
// nothing but the C library's own calls, for whom loading it would only
// cost its start): each program of the run says from its own memory map
// whether it has the library, and the trace still tells each one's exec
// and end.
#include "harness.h"
#include "model/event.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using traced::Traced;

struct Case {
    const char *name;
    const char *program; // in the support folder
    const char *says;
};

const Case cases[] = {
    {"plain", "selfmaps-plain", "library not loaded"},
    {"sleeps", "selfmaps-sleeps", "library loaded"},
};

class Handover : public ::testing::TestWithParam<Case> {};

TEST_P(Handover, GoesToTheProgramsItCanSee) {
    const Case &c = GetParam();
    std::string program = harness::support_dir() + "/" + c.program;
    // Twice from a shell: the second exec of the same file is judged by
    // what was learnt of it at the first.
    Traced t =
        traced::trace_run("/bin/sh", {"-c", program + "; " + program},
                          traced::setup([](traced::RunSetup &s) { s.with_outputs = false; }));
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.transcript();
    std::string out = t.run.out; // from the terminal, with its carriage returns
    std::erase(out, '\r');
    EXPECT_EQ(out, std::string(c.says) + "\n" + c.says + "\n") << t.run.transcript();
    int execs = 0;
    for (const auto &e : t.of("exec"))
        if (e.args.value("path", "") == program) {
            ++execs;
            const trace::Event *end = t.exit_of(e.tid);
            ASSERT_NE(end, nullptr) << t.dump();
        }
    EXPECT_EQ(execs, 2) << t.dump();
}

INSTANTIATE_TEST_SUITE_P(Programs, Handover, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
