// The relay programs when something fails: no ./killer, a checked close or
// dup that fails (the assertion of that program's own expression ends that
// process alone), and the calls whose failures are reported with perror or
// by this system's own choices. No failure may leave a run hanging.
#include "relay_run.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using harness::Fault;
using harness::In;
using relay::Killer;

std::string name_of(const char *program, const char *what) {
    std::string out;
    bool up = true;
    for (char ch : std::string(program).substr(std::string(program).find('-') + 1)) {
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        up = false;
    }
    return out + what;
}

bool output_has(const relay::Relay &r, const std::string &text) {
    return harness::plain(r.run.out).find(text) != std::string::npos;
}

// Without ./killer: each program's own exec-failure line, and its outcome.
struct Missing {
    const char *program;
    std::vector<std::string> err; // exact lines on standard error
    std::string report;           // what the report line shows
    int runner_exit;
    double from, to; // when the program ends
};

class NoKiller : public ::testing::TestWithParam<Missing> {};

TEST_P(NoKiller, ExecFailureLineAndTheReportGoesOn) {
    const auto &p = GetParam();
    auto o = relay::options(p.program, Killer::none);
    o.in = In::null;
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, p.from, p.to));
    std::vector<std::string> err;
    for (const auto &l : r.run.err_lines)
        err.push_back(l.text);
    EXPECT_EQ(err, p.err) << r.transcript();
    EXPECT_TRUE(output_has(r, p.report)) << p.report << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.runner), p.runner_exit)) << r.transcript();
    auto execs = r.calls_of("0.2", "exec-return");
    ASSERT_EQ(execs.size(), 1u) << r.transcript();
    EXPECT_EQ(execs[0].error, ENOENT) << r.transcript();
}

// clang-format off
const Missing missing[] = {
    {"pidpipe-relay", {"something went wrong"}, "\nChild Killed = 0\n", 0, 5.8, 7.2},
    {"pidpipe-checked", {"cant exec killer: No such file or directory"}, "\nChild killed: 0", 1, 7.8, 9.5},
    {"pidpipe-stdin", {"execlp did not work"}, "\nA here id res = 333\n", 1, 1.9, 3.0},
    {"pidpipe-double", {"execlp did not work"}, "\npid * 2: 0.\n", 1, 0.95, 2.0},
    {"pidpipe-text", {}, "\npid killed: 0.\n", 0, 11.8, 13.5},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Programs, NoKiller, ::testing::ValuesIn(missing),
                         [](const auto &info) { return name_of(info.param.program, ""); });

// A checked close or dup made to fail in one process.
struct Abort {
    const char *name;
    const char *program;
    Fault fault;
    const char *expression; // as the diagnostic quotes it
    const char *report;     // the report's start, when the coordinator lives on; else ""
    double from, to;        // when the run's last process ends
    Killer killer = Killer::record;
};

class CheckedStep : public ::testing::TestWithParam<Abort> {};

TEST_P(CheckedStep, AssertionNamesMainAndEndsThatProcessAlone) {
    const auto &p = GetParam();
    auto o = relay::options(p.program, p.killer);
    o.in = In::null;
    o.preload.faults = {p.fault};
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));

    std::string program = p.program;
    EXPECT_TRUE(relay::ErrLineMatches(r, program + ": .*/" + program +
                                             "\\.cpp:[0-9]+: int main\\(\\): Assertion `" +
                                             p.expression + "' failed\\."));
    int diagnostics = 0;
    for (const auto &l : r.run.err_lines)
        diagnostics += l.text.find("Assertion") != std::string::npos;
    EXPECT_EQ(diagnostics, 1) << r.transcript();

    // That process, and only that one, ended through SIGABRT.
    pid_t failed = p.fault.process == "0" ? r.coordinator : r.child(p.fault.process);
    ASSERT_GT(failed, 0) << r.transcript();
    EXPECT_TRUE(relay::signalled_by(r.status_of(failed), SIGABRT)) << r.transcript();
    for (pid_t other : {r.coordinator, r.messenger, r.runner, r.victim}) {
        if (other != failed && other != 0) {
            EXPECT_FALSE(relay::signalled_by(r.status_of(other), SIGABRT))
                << other << r.transcript();
        }
    }

    // The others went on to their ends, in the program's own timing: the
    // window moves on by what the listings took beyond the usual
    // (relay::run_lateness).
    EXPECT_GE(r.run.t_done, p.from) << r.transcript();
    EXPECT_LE(r.run.t_done - relay::run_lateness(r.run), p.to)
        << "listings were late by " << relay::run_lateness(r.run) << " s" << r.transcript();
    if (*p.report) {
        EXPECT_TRUE(harness::ExitedWith(r.run, 0));
        EXPECT_TRUE(output_has(r, p.report)) << p.report << r.transcript();
    }
}

// clang-format off
const Abort aborts[] = {
    {"RunnerClose", "pidpipe-relay", {"0.2", "close", 1, EBADF}, "test == 0", "Child Killed = 0", 5.8, 7.2},
    {"RunnerDupOntoOne", "pidpipe-relay", {"0.2", "dup", 1, EMFILE}, "test == 1", "Child Killed = 0", 5.8, 7.2},
    {"RunnerDupOntoZero", "pidpipe-relay", {"0.2", "dup", 2, EMFILE}, "test == 0", "Child Killed = 0", 5.8, 7.2},
    {"MessengerClose", "pidpipe-relay", {"0.1", "close", 1, EBADF}, "test == 0", "Child Killed = ", 0.95, 2.0},
    {"VictimClose", "pidpipe-relay", {"0.1.1", "close", 1, EBADF}, "test == 0", "Child Killed = ", 2.9, 4.0},
    {"CoordinatorClose", "pidpipe-relay", {"0", "close", 1, EBADF}, "test == 0", "", 5.8, 7.2},

    {"CoordinatorClose", "pidpipe-checked", {"0", "close", 1, EBADF}, "test == 0", "", 5.8, 7.2},
    {"RunnerDupOntoZero", "pidpipe-checked", {"0.2", "dup", 1, EMFILE}, "test == 0", "\nChild killed: 0", 7.8, 9.5},
    {"RunnerDupOntoOne", "pidpipe-checked", {"0.2", "dup", 2, EMFILE}, "test == 1", "\nChild killed: 0", 7.8, 9.5},
    // No id is ever sent: the coordinator's close of its request write end
    // lets killer meet end of input instead of waiting for ever.
    {"MessengerClose", "pidpipe-checked", {"0.1", "close", 1, EBADF}, "test == 0", "\nChild killed: ", 5.8, 7.2},

    {"CoordinatorClose", "pidpipe-stdin", {"0", "close", 1, EBADF}, "test==0", "", 0.95, 2.0},
    {"ChildClose", "pidpipe-stdin", {"0.1.1", "close", 1, EBADF}, "test==0", "A here id res = 333", 1.9, 3.0},
    // killer holds a request write end itself: only its own ten seconds end the wait.
    {"MessengerClose", "pidpipe-stdin", {"0.1", "close", 1, EBADF}, "test==0", "A here id res = 333", 10.8, 12.5, Killer::suite},

    {"CoordinatorClose", "pidpipe-double", {"0", "close", 1, EBADF}, "test==0", "", 0.95, 2.0},
    {"MessengerDup", "pidpipe-double", {"0.1", "dup", 1, EMFILE}, "test==1", "pid * 2: ", 0.95, 2.0},
    {"RunnerDup", "pidpipe-double", {"0.2", "dup", 1, EMFILE}, "test==1", "pid * 2: 0.", 0.95, 2.0},
    {"VictimClose", "pidpipe-double", {"0.1.1", "close", 1, EBADF}, "test==0", "pid * 2: ", 0.95, 2.0},

    {"RunnerDupOntoZero", "pidpipe-text", {"0.2", "dup", 1, EMFILE}, "test==0", "pid killed: 0.", 11.8, 13.5},
    {"RunnerDupOntoOne", "pidpipe-text", {"0.2", "dup", 2, EMFILE}, "test==1", "pid killed: 0.", 11.8, 13.5},
    // No text is ever sent: the runner reads end of input instead of waiting for ever.
    {"MessengerClose", "pidpipe-text", {"0.1", "close", 1, EBADF}, "test==0", "pid killed: ", 4.9, 6.5},
    {"CoordinatorClose", "pidpipe-text", {"0", "close", 1, EBADF}, "test==0", "", 11.8, 13.5},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Faults, CheckedStep, ::testing::ValuesIn(aborts), [](const auto &info) {
    return name_of(info.param.program, info.param.name);
});

// Failed calls that are reported, and the program's outcome.
struct Reported {
    const char *name;
    const char *program;
    Fault fault;
    std::vector<std::string> err; // exact lines on standard error
    int exit;
    double from, to;              // when the coordinator ends
    bool messenger_fails = false; // exits 1 and never writes a request
    bool forks_nothing = false;   // stops before any fork
};

class ReportedFailure : public ::testing::TestWithParam<Reported> {};

TEST_P(ReportedFailure, ReportsTheCallAndNeverHangs) {
    const auto &p = GetParam();
    auto o = relay::options(p.program, Killer::record);
    o.in = In::null;
    o.preload.faults = {p.fault};
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, p.exit, p.from, p.to));
    std::vector<std::string> err;
    for (const auto &l : r.run.err_lines)
        err.push_back(l.text);
    EXPECT_EQ(err, p.err) << r.transcript();
    if (p.forks_nothing) {
        for (const auto &c : r.run.calls_named("fork"))
            EXPECT_TRUE(c.injected) << "forked after the failure" << r.transcript();
    }
    if (p.messenger_fails) {
        // The failed fork's -1 is never sent as an id.
        pid_t messenger = r.child("0.1");
        EXPECT_TRUE(relay::exited_with(r.status_of(messenger), 1)) << r.transcript();
        EXPECT_TRUE(r.calls_of("0.1", "write").empty()) << r.transcript();
        EXPECT_NE(r.log.input, -1) << r.transcript();
        for (const auto &a : r.log.args)
            EXPECT_NE(a, "-1") << r.transcript();
    }
}

const std::string again = "Resource temporarily unavailable";
const std::string emfile = "Too many open files";

// clang-format off
const Reported reported[] = {
    {"RequestPipe", "pidpipe-checked", {"0", "pipe", 1, EMFILE}, {"cant create pipe: " + emfile}, 1, 0, 0.5, false, true},
    {"ReplyPipe", "pidpipe-checked", {"0", "pipe", 2, EMFILE}, {"cant create pipe: " + emfile}, 1, 0, 0.5, false, true},
    {"MessengerFork", "pidpipe-checked", {"0", "fork", 1, EAGAIN}, {"cant create fork(): " + again}, 1, 0, 0.5, false, true},
    // The coordinator goes on; its first wait lets killer see end of input.
    {"VictimFork", "pidpipe-checked", {"0.1", "fork", 1, EAGAIN}, {"cant create fork(): " + again}, 0, 5.8, 7.2, true},
    // The messenger goes on alone to its end at about 6 s.
    {"RunnerFork", "pidpipe-checked", {"0", "fork", 2, EAGAIN}, {"cant create fork!: " + again}, 1, 2.9, 3.8},
    {"Write", "pidpipe-checked", {"0.1", "write", 1, EIO}, {"cant write: Input/output error"}, 0, 7.8, 9.5},
    {"Exec", "pidpipe-checked", {"0.2", "exec", 1, EACCES}, {"cant exec killer: Permission denied"}, 0, 7.8, 9.5},

    {"RequestPipe", "pidpipe-stdin", {"0", "pipe", 1, EMFILE}, {"pipe failed!!", ": " + emfile}, 1, 0, 0.5, false, true},
    {"ReplyPipe", "pidpipe-stdin", {"0", "pipe", 2, EMFILE}, {"pipe failed!!", ": " + emfile}, 1, 0, 0.5, false, true},
    {"MessengerFork", "pidpipe-stdin", {"0", "fork", 1, EAGAIN}, {"fork: " + again}, 1, 0, 0.5, false, true},
    // Taken for the messenger's side: it still sends its id.
    {"ChildFork", "pidpipe-stdin", {"0.1", "fork", 1, EAGAIN}, {}, 0, 1.9, 3.0},
    // Its one dup is not checked: no assertion, killer starts all the same.
    {"RunnerDup", "pidpipe-stdin", {"0.2", "dup", 1, EMFILE}, {}, 0, 1.9, 3.0},

    {"ReplyPipe", "pidpipe-relay", {"0", "pipe", 2, EMFILE}, {"pipe: " + emfile}, 1, 0, 0.5, false, true},
    {"VictimFork", "pidpipe-relay", {"0.1", "fork", 1, EAGAIN}, {"fork: " + again}, 0, 0.95, 2.0, true},
    {"RequestPipe", "pidpipe-double", {"0", "pipe", 1, EMFILE}, {"pipe: " + emfile}, 1, 0, 0.5, false, true},
    {"VictimFork", "pidpipe-double", {"0.1", "fork", 1, EAGAIN}, {"fork: " + again}, 0, 0.95, 2.0, true},
    {"ReplyPipe", "pidpipe-text", {"0", "pipe", 2, EMFILE}, {"pipe: " + emfile}, 1, 0, 0.5, false, true},
    {"VictimFork", "pidpipe-text", {"0.1", "fork", 1, EAGAIN}, {"fork: " + again}, 0, 4.9, 6.5, true},

    // The coordinator's failed forks are taken for its own side, and the run still ends,
    // but says what failed and ends with status 1.
    {"RunnerFork", "pidpipe-relay", {"0", "fork", 2, EAGAIN}, {"fork: " + again}, 1, 5.8, 7.2},
    {"MessengerFork", "pidpipe-relay", {"0", "fork", 1, EAGAIN}, {"fork: " + again}, 1, 0.95, 2.0},
    {"RunnerFork", "pidpipe-stdin", {"0", "fork", 2, EAGAIN}, {"fork: " + again}, 1, 1.9, 3.0},
    {"MessengerFork", "pidpipe-double", {"0", "fork", 1, EAGAIN}, {"fork: " + again}, 1, 0.95, 2.0},
    {"RunnerFork", "pidpipe-double", {"0", "fork", 2, EAGAIN}, {"fork: " + again}, 1, 0.95, 2.0},
    // The runner meets end of input instead of the text that never comes.
    {"MessengerFork", "pidpipe-text", {"0", "fork", 1, EAGAIN}, {"fork: " + again}, 1, 4.9, 6.5},
    // The coordinator still waits for the messenger, to its end at about 12 s.
    {"RunnerFork", "pidpipe-text", {"0", "fork", 2, EAGAIN}, {"fork: " + again}, 1, 11.8, 13.5},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Calls, ReportedFailure, ::testing::ValuesIn(reported),
                         [](const auto &info) {
                             return name_of(info.param.program, info.param.name);
                         });

} // namespace
