// The lock pair family: the trace on a terminal in real time; the lock
// protocols read back from the preload library's record of every mutex call
// and sleep; the end of the run under stress (sleeps scaled down, hundreds
// of seeds); the end that cancellation alone cannot bring about (a worker
// cancelled while the other waits for a mutex it holds), reached on purpose
// with the probe library (probe.cpp) and, for lockpair-trace, with tf1
// cancelled in its print; threads that cannot be created; and a
// ThreadSanitizer build.
#include "checks.h"
#include "harness.h"
#include "parallel.h"
#include "pass.h"
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using harness::Call;
using harness::Run;
using harness::Transcript;
using lockpair::describe;
using lockpair::mutex_names;
using lockpair::MutexNames;
using lockpair::Program;
using lockpair::Protocol;
using lockpair::Reading;
using lockpair::seconds_of;

const Program programs[] = {
    {"lockpair-backoff", Protocol::backoff, true, false, false},
    {"lockpair-trace", Protocol::backoff, false, true, false},
    {"lockpair-swap", Protocol::backoff, false, false, true},
    {"lockpair-ordered", Protocol::ordered, false, false, false},
};

std::string program_name(const ::testing::TestParamInfo<Program> &info) {
    std::string s = info.param.name;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

std::string probe_library() {
    return harness::support_dir() + "/liblockpair-probe.so";
}

// "TEST: %d" values, in order.
std::vector<long> test_lines(const Run &run) {
    std::vector<long> v;
    static const std::regex re("TEST: (-?[0-9]+)");
    std::smatch m;
    for (const auto &l : run.out_lines)
        if (std::regex_match(l.text, m, re))
            v.push_back(std::stol(m[1]));
    return v;
}

std::string join(const std::vector<long> &v) {
    std::ostringstream o;
    for (long x : v)
        o << " " << x;
    return o.str();
}

// Every rule of the program's protocol holds in the record of this run.
::testing::AssertionResult ProtocolHolds(const Run &run, const Program &p, double scale,
                                         Reading *out = nullptr) {
    Reading r = lockpair::read_protocol(run, p, scale);
    if (out)
        *out = r;
    if (!r.error.empty())
        return ::testing::AssertionFailure() << r.error << Transcript(run);
    if (p.traced) {
        // One line per try of tf1, with the try's result.
        std::vector<long> tf1_tries;
        for (const auto &w : r.workers)
            if (w.k == 1)
                tf1_tries = w.tries;
        auto lines = test_lines(run);
        if (lines != tf1_tries)
            return ::testing::AssertionFailure()
                   << "TEST lines" << join(lines) << " do not match the tries of tf1"
                   << join(tf1_tries) << Transcript(run);
    } else if (!test_lines(run).empty()) {
        return ::testing::AssertionFailure()
               << "TEST lines from a program that prints none" << Transcript(run);
    }
    return ::testing::AssertionSuccess();
}

// The probe's verdict: at a cancellation request, the target held a mutex
// that the other worker was waiting for.
bool reached_hard_end(const Run &run) {
    static const std::regex re("lockpair-probe: cancel held=([0-9]+) waited=([0-9]+)");
    std::smatch m;
    for (const auto &l : run.err_lines)
        if (std::regex_match(l.text, m, re) && std::stoi(m[2]) > 0)
            return true;
    return false;
}

int probe_reports(const Run &run) {
    int n = 0;
    for (const auto &l : run.err_lines)
        n += l.text.rfind("lockpair-probe: cancel ", 0) == 0;
    return n;
}

// Standard error holds nothing but the probe's own lines.
::testing::AssertionResult QuietApartFromProbe(const Run &run) {
    for (const auto &l : run.err_lines)
        if (l.text.rfind("lockpair-probe: ", 0) != 0)
            return ::testing::AssertionFailure()
                   << "unexpected standard error line \"" << l.text << "\"" << Transcript(run);
    return ::testing::AssertionSuccess();
}

// The last second, read against decr's own sleeps: decr sleeps exactly 20
// times, and `run` is 0 from the start of its last sleep (t0) for one
// second. No worker begins a pass after t0, and a worker whose random sleep
// ends inside that second makes no further call: it leaves at its exit test.
// Sleeps that end within `margin` of either edge are not judged.
::testing::AssertionResult LastSecondIsQuiet(const Run &run, const Reading &r, double scale,
                                             double margin) {
    std::map<pid_t, std::vector<Call>> sleeps;
    std::map<pid_t, bool> locks;
    for (const auto &c : run.calls) {
        if (c.name == "sleep")
            sleeps[c.tid].push_back(c);
        else if (c.name.rfind("pthread_mutex_", 0) == 0)
            locks[c.tid] = true;
    }
    std::vector<Call> decr;
    for (const auto &[tid, v] : sleeps)
        if (tid != run.starter && !locks[tid]) {
            if (!decr.empty())
                return ::testing::AssertionFailure()
                       << "two threads that only sleep" << Transcript(run);
            decr = v;
        }
    if (decr.size() != 20)
        return ::testing::AssertionFailure()
               << "decr slept " << decr.size() << " times, not 20" << Transcript(run);
    for (const auto &c : decr)
        if (seconds_of(c) != 1)
            return ::testing::AssertionFailure() << "decr slept " << describe(c) << Transcript(run);
    const double t0 = decr.back().t;
    for (const auto &w : r.workers)
        for (size_t i = 0; i < w.passes.size(); ++i) {
            const Call &pass = w.passes[i];
            double end = pass.t + seconds_of(pass) * scale;
            bool last = i + 1 == w.passes.size() && w.ends_with_pass;
            if (pass.t > t0 + margin)
                return ::testing::AssertionFailure()
                       << "worker " << w.k << " began a pass at " << pass.t
                       << " s, after `run` reached 0 at " << t0 << " s" << Transcript(run);
            if (end > t0 + margin && end < t0 + scale - margin && !last)
                return ::testing::AssertionFailure()
                       << "worker " << w.k << " went on after its sleep ended at " << end
                       << " s, while `run` was 0" << Transcript(run);
        }
    return ::testing::AssertionSuccess();
}

// A run with scaled sleeps, the record on, and the probe behind the harness.
harness::Options scaled(const Program &p, double scale, long offset, long hold_ms = 0) {
    harness::Options o;
    o.program = p.name;
    o.out = harness::Out::pipe;
    o.deadline = 15;
    o.preload.sleep_scale = scale;
    o.preload.record = true;
    o.preload.time_offset = offset;
    o.env.push_back({"LD_PRELOAD", probe_library()});
    if (hold_ms > 0)
        o.env.push_back({"LOCKPAIR_PROBE_HOLD_MS", std::to_string(hold_ms)});
    return o;
}

// ---------------------------------------------------------------------------

class LockPair : public ::testing::TestWithParam<Program> {};

struct Trace {
    int run, thread;
    double t;
};

// Whether a worker had taken a mutex before the monitor printed its first
// line (its first sleep follows that line at once), from the record. The
// first pause of a worker is a second, which keeps it out of its critical
// section when the first line goes out; in a scaled run that second is some
// 20 ms, and a main thread held up longer on a busy machine prints after a
// worker has taken the pair: the line then shows that worker, truly.
bool worker_locked_before_first_line(const Run &run) {
    double first_sleep = 1e9, first_lock = 1e9;
    for (const auto &c : run.calls) {
        if (c.name == "sleep" && c.tid == c.pid)
            first_sleep = std::min(first_sleep, c.t);
        if ((c.name == "pthread_mutex_lock" || c.name == "pthread_mutex_trylock") &&
            c.result == 0 && c.tid != c.pid)
            first_lock = std::min(first_lock, c.t);
    }
    return first_lock < first_sleep;
}

// The output's lines: "true" first in lockpair-backoff and nowhere else,
// trace lines "run:thread." whose first shows 20 or 19 and 0 (or the worker
// that took a mutex before it, see above), whose values
// of `run` never rise and stay positive, and whose second numbers are 0, 1
// or 2; in lockpair-trace "TEST: 0" and "TEST: 16" lines; nothing else.
::testing::AssertionResult OutputIsSound(const Run &run, const Program &p,
                                         std::vector<Trace> *out = nullptr) {
    static const std::regex trace_re("(-?[0-9]+):(-?[0-9]+)\\."), test_re("TEST: (-?[0-9]+)");
    auto fail = [&](const std::string &why) {
        return ::testing::AssertionFailure() << why << Transcript(run);
    };
    std::vector<Trace> trace;
    for (size_t i = 0; i < run.out_lines.size(); ++i) {
        const auto &l = run.out_lines[i];
        std::smatch m;
        if (std::regex_match(l.text, m, trace_re)) {
            trace.push_back({std::stoi(m[1]), std::stoi(m[2]), l.t});
        } else if (l.text == "true") {
            if (!p.says_true || i != 0)
                return fail("a \"true\" line where none belongs");
        } else if (p.traced && std::regex_match(l.text, m, test_re)) {
            if (m[1] != "0" && m[1] != "16")
                return fail("a try shown as " + l.text);
        } else {
            return fail("unexpected line \"" + l.text + "\"");
        }
    }
    if (p.says_true && (run.out_lines.empty() || run.out_lines[0].text != "true"))
        return fail("no \"true\" before the trace");
    if (trace.empty())
        return fail("no trace line");
    if ((trace[0].run != 20 && trace[0].run != 19) ||
        (trace[0].thread != 0 && !worker_locked_before_first_line(run)))
        return fail("the first trace line is not 20:0. or 19:0., and no worker had taken a mutex "
                    "before it");
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].run < 1)
            return fail("a trace line after `run` reached 0");
        if (i > 0 && trace[i].run > trace[i - 1].run)
            return fail("the countdown rose at trace line " + std::to_string(i));
        if (trace[i].thread < 0 || trace[i].thread > 2)
            return fail("no such worker in trace line " + std::to_string(i));
    }
    if (out)
        *out = trace;
    return ::testing::AssertionSuccess();
}

// Real time on a terminal: the trace a user sees, and the protocol behind it.
TEST_P(LockPair, TraceOnTerminal) {
    const Program &p = GetParam();
    harness::Options o;
    o.program = p.name;
    o.deadline = 40;
    o.preload.record = true;
    o.env.push_back({"LD_PRELOAD", probe_library()});
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 19.5, 21.5));
    EXPECT_TRUE(QuietApartFromProbe(run));
    // decr's two requests come right after its twentieth one-second sleep.
    ASSERT_EQ(probe_reports(run), 2) << Transcript(run);
    for (const auto &l : run.err_lines)
        EXPECT_TRUE(l.t > 19.8 && l.t < 20.8)
            << "a cancellation request at " << l.t << " s" << Transcript(run);

    std::vector<Trace> trace;
    ASSERT_TRUE(OutputIsSound(run, p, &trace));
    // Normally 19 or 20 lines; the bounds leave room for a loaded machine.
    EXPECT_GE(trace.size(), 18u) << Transcript(run);
    EXPECT_LE(trace.size(), 21u) << Transcript(run);
    EXPECT_LT(trace.front().t, 0.5) << Transcript(run);
    // About one line a second: each gap near a second (with room for a
    // reader that falls behind for a moment), and one second on average.
    for (size_t i = 1; i < trace.size(); ++i) {
        double gap = trace[i].t - trace[i - 1].t;
        EXPECT_TRUE(gap > 0.2 && gap < 1.8) << "line " << i << " came " << gap << " s after "
                                            << "the one before" << Transcript(run);
    }
    double mean = (trace.back().t - trace.front().t) / static_cast<double>(trace.size() - 1);
    EXPECT_TRUE(mean > 0.9 && mean < 1.1) << "a line every " << mean << " s" << Transcript(run);
    // Normally 1; a monitor that falls behind can miss it and stop after 2.
    EXPECT_LE(trace.back().run, 2) << Transcript(run);

    Reading r;
    EXPECT_TRUE(ProtocolHolds(run, p, 1.0, &r));
    EXPECT_TRUE(LastSecondIsQuiet(run, r, 1.0, 0.1));
    // One sleep of main's per trace line.
    EXPECT_EQ(
        std::count_if(run.calls.begin(), run.calls.end(),
                      [&](const Call &c) { return c.tid == run.starter && c.name == "sleep"; }),
        static_cast<long>(trace.size()))
        << Transcript(run);
}

// Many stressed runs, side by side: every sleep scaled to 1/50, each run
// with a seed of its own; with hold_ms the probe makes every hold last that
// much longer. Each run must end about 20 scaled seconds after its start,
// with the protocol intact.
struct Stress {
    int runs = 0, failed = 0;
    int hard = 0, cut = 0, sections = 0, backoffs = 0;
};

Stress stress(const Program &p, int runs, long seed_step, long hold_ms) {
    const double scale = 0.02;
    auto body = [&](int i) {
        harness::Outcome o;
        harness::Run run = harness::start(scaled(p, scale, seed_step * (i + 1), hold_ms));
        auto holds = [&](const ::testing::AssertionResult &r) {
            if (!r && o.failure.empty())
                o.failure = r.message();
            return static_cast<bool>(r);
        };
        Reading r;
        // 20 scaled seconds are 0.4 s; the rest is room for a loaded machine.
        // With long holds the cancellations cut them short: the run still
        // ends with the countdown.
        bool ok = holds(harness::RanClean(run)) &&
                  holds(harness::ExitsWithin(run, 0, 20 * scale, 3.0)) &&
                  holds(QuietApartFromProbe(run)) && holds(ProtocolHolds(run, p, scale, &r));
        if (ok && hold_ms == 0) {
            if (probe_reports(run) != 2)
                o.failure = "not two cancellation requests" + Transcript(run);
            else
                holds(OutputIsSound(run, p));
        }
        o.counts = {reached_hard_end(run), r.cut_short, static_cast<long>(r.sections.size()),
                    r.backoffs};
        return o;
    };
    Stress s;
    s.runs = runs;
    auto outcomes = harness::in_parallel(runs, harness::test_slots(4), body);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto &o = outcomes[i];
        if (!o.failure.empty()) {
            // The first failure in full; the others counted.
            if (s.failed++ == 0)
                ADD_FAILURE() << "run " << i << ": " << o.failure;
            continue;
        }
        s.hard += static_cast<int>(o.counts[0]);
        s.cut += static_cast<int>(o.counts[1]);
        s.sections += static_cast<int>(o.counts[2]);
        s.backoffs += static_cast<int>(o.counts[3]);
    }
    EXPECT_EQ(s.failed, 0) << "of " << runs << " runs";
    std::cout << p.name << ": " << runs << " runs, " << s.sections << " critical sections, "
              << s.backoffs << " back-offs, " << s.cut << " holds ended by cancellation, " << s.hard
              << " runs met the hard end (a worker cancelled holding a mutex the other waited for)"
              << std::endl;
    ::testing::Test::RecordProperty("hard_end_runs", s.hard);
    return s;
}

void expect_busy(const Program &p, const Stress &s) {
    EXPECT_GT(s.sections, s.runs) << "the runs hardly entered a critical section";
    if (p.protocol == Protocol::backoff) {
        EXPECT_GT(s.backoffs, 0) << "no run ever backed off";
    }
}

// Two hundred seeds.
TEST_P(LockPair, StressEndsEveryRun) {
    const Program &p = GetParam();
    expect_busy(p, stress(p, 200, 7919L, 0));
}

// The hard end built on purpose: the probe makes every hold last a second
// longer, so that at the end one worker nearly always holds what the other
// is blocked on. Every such run must still end, and the protocol hold.
TEST_P(LockPair, HardEndIsReachedAndEnds) {
    const Program &p = GetParam();
    Stress s = stress(p, 12, 104729L, 1000);
    EXPECT_GE(s.hard, s.runs * 3 / 4) << "the slowed holds did not bring about the hard end";
}

// The soak, for whoever changes the lock protocols or the frame (label
// `soak`, outside the default run): a thousand seeds, among which the hard
// end comes up by itself (in about 1 to 5 per cent of runs), and two hundred
// runs driven into it.
class LockPairSoak : public ::testing::TestWithParam<Program> {};

TEST_P(LockPairSoak, ThousandSeedsEndAndMeetTheHardEnd) {
    const Program &p = GetParam();
    Stress s = stress(p, 1000, 7919L, 0);
    expect_busy(p, s);
    EXPECT_GT(s.hard, 0) << "no run met the hard end by itself";
}

TEST_P(LockPairSoak, HardEndIsReachedAndEndsEveryTime) {
    const Program &p = GetParam();
    Stress s = stress(p, 200, 104729L, 1000);
    EXPECT_GE(s.hard, s.runs * 3 / 4) << "the slowed holds did not bring about the hard end";
}

INSTANTIATE_TEST_SUITE_P(Programs, LockPairSoak, ::testing::ValuesIn(programs), program_name);

// ThreadSanitizer sees the shared words, the shared generator and the
// mutexes of a whole run, its end with the cancellations included: once as
// the run falls, once forced through the hard end by the probe's long holds.
//
// Mutex misuse reports are off: this ThreadSanitizer (g++ 12) does not see
// an unlock made by a cleanup handler of a thread cancelled inside sleep(),
// since the cancellation leaves the thread inside the sleep's interceptor,
// where it ignores every further call. It then reports a "double lock" when
// the other worker takes the mutex it was waiting for; a three-line program
// (lock, push an unlocking handler, sleep; cancel; lock from another thread)
// gets the same report. Its report code then meets a cancellation point in
// that cancelled thread and aborts the process. Races, lock order inversions
// and thread leaks are still reported.
TEST_P(LockPair, ThreadSanitizerFindsNothing) {
    const Program &p = GetParam();
    for (long hold_ms : {0L, 1000L}) {
        harness::Options o = scaled(p, 0.05, 0, hold_ms);
        o.program = std::string(LOCKPAIR_TSAN_DIR) + "/" + p.name;
        o.preload.record = false;
        o.deadline = 60;
        // verbosity=1 makes the runtime announce itself: proof that the build
        // under test really is instrumented. A report would also turn the
        // exit status into 66.
        o.env.push_back({"TSAN_OPTIONS", "verbosity=1 report_mutex_bugs=0"});
        harness::Run run = harness::start(o);
        ASSERT_TRUE(harness::RanClean(run)) << "hold " << hold_ms << " ms";
        EXPECT_TRUE(harness::ExitedWith(run, 0)) << "hold " << hold_ms << " ms";
        EXPECT_NE(run.err.find("Running under ThreadSanitizer"), std::string::npos)
            << Transcript(run);
        EXPECT_EQ(run.err.find("WARNING: ThreadSanitizer"), std::string::npos) << Transcript(run);
        if (hold_ms > 0) {
            EXPECT_TRUE(reached_hard_end(run)) << Transcript(run);
        }
        // It really ran: a whole trace came out.
        int lines = 0;
        for (const auto &l : run.out_lines)
            lines += std::regex_match(l.text, std::regex("-?[0-9]+:[0-9]\\."));
        EXPECT_GE(lines, 15) << Transcript(run);
    }
}

// lockpair-trace's tf1 cancelled in its print, holding what it took: the
// terminal's output is stopped (Ctrl-S) shortly before the end of the run,
// so that a print blocks, and started again (Ctrl-Q) well after it. Every
// writer to the terminal waits meanwhile, main's trace lines too; the run
// ends once output flows again, with every try still shown exactly once.
TEST(LockPairTrace, EndsWhenCancelledWhilePrinting) {
    const Program &p = programs[1];
    const double scale = 0.02;
    int found = 0, runs = 0;
    for (; runs < 12 && found == 0; ++runs) {
        auto o = scaled(p, scale, 1009L * (runs + 1));
        o.out = harness::Out::terminal;
        o.typed = {{0.25, "\x13"}, {1.0, "\x11"}};
        harness::Run run = harness::start(o);
        ASSERT_TRUE(harness::RanClean(run));
        ASSERT_TRUE(harness::ExitsWithin(run, 0, 1.0, 3.0));
        Reading r;
        ASSERT_TRUE(ProtocolHolds(run, p, scale, &r));
        found += r.ended_in_print;
    }
    std::cout << "tf1 ended in its print in " << found << " of " << runs << " runs" << std::endl;
    EXPECT_GT(found, 0) << "tf1 was never cancelled while printing";
}

INSTANTIATE_TEST_SUITE_P(Programs, LockPair, ::testing::ValuesIn(programs), program_name);

// ---------------------------------------------------------------------------
// The rules have teeth: a record of one program, judged by the rules of
// another that differs in one point, breaks them, while it keeps its own.

struct Misjudged {
    const char *name;
    int actual, judged_as; // indexes into programs
};

const Misjudged misjudged[] = {
    {"swap_as_backoff", 2, 0},    // tf2's release order
    {"backoff_as_swap", 0, 2},    // the same, the other way round
    {"trace_as_backoff", 1, 0},   // TEST lines where none belong
    {"backoff_as_trace", 0, 1},   // no TEST line for the tries of tf1
    {"ordered_as_backoff", 3, 0}, // a pause where a try belongs
    {"backoff_as_ordered", 0, 3}, // a try where a pause belongs
};

class LockPairRules : public ::testing::TestWithParam<Misjudged> {};

TEST_P(LockPairRules, OtherProgramsRulesBreak) {
    const Misjudged &m = GetParam();
    const Program &actual = programs[m.actual], &judged = programs[m.judged_as];
    const double scale = 0.02;
    // Most runs show the difference; a few seeds may not (tf2 never got
    // both mutexes, say), so try a handful.
    bool broke = false;
    for (int i = 0; i < 5 && !broke; ++i) {
        harness::Run run = harness::start(scaled(actual, scale, 3571L * (i + 1)));
        ASSERT_TRUE(harness::RanClean(run));
        ASSERT_TRUE(ProtocolHolds(run, actual, scale));
        broke = !ProtocolHolds(run, judged, scale);
    }
    EXPECT_TRUE(broke) << actual.name << " passed as " << judged.name;
}

INSTANTIATE_TEST_SUITE_P(Pairs, LockPairRules, ::testing::ValuesIn(misjudged),
                         [](const auto &info) { return std::string(info.param.name); });

// The two rules no real run of these programs can break, shown on made-up
// records of lockpair-backoff: sections that overlap, and a section that
// begins before the first random sleep can have ended.

struct MadeUp {
    const char *name;
    double tf2_from; // when tf2 takes its first lock; < 0: tf2 does nothing
    double tf1_from; // when tf1 takes its first lock
    const char *complaint;
};

const MadeUp made_up[] = {
    {"sections_overlap", 0.045, 0.04, "critical sections overlap"},
    {"section_too_early", -1, 0.01, "a critical section began too early"},
    {"sound_record", 0.07, 0.04, ""},
};

class LockPairReader : public ::testing::TestWithParam<MadeUp> {};

TEST_P(LockPairReader, FindsTheBrokenRule) {
    const MadeUp &m = GetParam();
    const Program &p = programs[0];
    MutexNames names = mutex_names(p.name);
    ASSERT_TRUE(names.known);
    const unsigned long m2 = 0x555555558000UL, m1 = m2 + names.m1_minus_m2;
    harness::Run run;
    run.starter = 10;
    auto add = [&](double t, pid_t tid, const char *name, long result, std::string args) {
        run.calls.push_back({t, 10, tid, "0", name, result, 0, args, false});
    };
    auto mutex = [](unsigned long a) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "mutex=0x%lx", a);
        return std::string(buf);
    };
    // One pass with a one-step section: sleep, lock, try, step, give back.
    auto pass = [&](pid_t tid, double at, unsigned long first, unsigned long second) {
        add(at - 0.02, tid, "sleep", 0, "seconds=1");
        add(at, tid, "pthread_mutex_lock", 0, mutex(first));
        add(at, tid, "pthread_mutex_trylock", 0, mutex(second));
        add(at + 0.001, tid, "sleep", 0, "seconds=1");
        add(at + 0.021, tid, "pthread_mutex_unlock", 0, mutex(m1));
        add(at + 0.021, tid, "pthread_mutex_unlock", 0, mutex(m2));
    };
    pass(11, m.tf1_from, m1, m2);
    if (m.tf2_from >= 0)
        pass(12, m.tf2_from, m2, m1);
    std::stable_sort(run.calls.begin(), run.calls.end(),
                     [](const Call &a, const Call &b) { return a.t < b.t; });

    Reading r = lockpair::read_protocol(run, p, 0.02);
    if (*m.complaint == 0) {
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.sections.size(), 2u);
    } else {
        EXPECT_NE(r.error.find(m.complaint), std::string::npos) << r.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, LockPairReader, ::testing::ValuesIn(made_up),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Threads that cannot be created: no one cancels or joins them, and the
// run still ends with status 0.

struct CreationFault {
    const char *what;
    int occurrence; // 1 tf1, 2 tf2, 3 decr
};

const CreationFault creation_faults[] = {{"tf1", 1}, {"tf2", 2}, {"decr", 3}};

class LockPairCreation : public ::testing::TestWithParam<std::tuple<Program, CreationFault>> {};

TEST_P(LockPairCreation, RunEndsWithoutTheThread) {
    const auto &[p, f] = GetParam();
    const double scale = 0.02;
    auto o = scaled(p, scale, 0);
    o.preload.faults.push_back({"0", "pthread_create", f.occurrence, EAGAIN});
    harness::Run run = harness::start(o);
    ASSERT_TRUE(harness::RanClean(run));
    ASSERT_TRUE(harness::ExitsWithin(run, 0, 0, 3.0));
    auto creates = run.calls_named("pthread_create");
    ASSERT_EQ(creates.size(), 3u) << Transcript(run);
    EXPECT_TRUE(creates[f.occurrence - 1].injected) << Transcript(run);

    Reading r;
    ASSERT_TRUE(ProtocolHolds(run, p, scale, &r));
    int traces = 0;
    for (const auto &l : run.out_lines)
        traces += std::regex_match(l.text, std::regex("-?[0-9]+:[0-9]\\."));
    if (f.occurrence == 3) {
        // No countdown: the run is over before the monitor's first test,
        // and the workers are cancelled in their first sleep.
        EXPECT_EQ(traces, 0) << Transcript(run);
        EXPECT_TRUE(r.workers.empty()) << Transcript(run);
        EXPECT_LT(run.t_exit, 15 * scale) << Transcript(run);
    } else {
        // One worker alone, cancelled once; the missing one never.
        EXPECT_GE(traces, 18) << Transcript(run);
        EXPECT_LE(r.workers.size(), 1u) << Transcript(run);
        EXPECT_EQ(probe_reports(run), 1) << Transcript(run);
        EXPECT_GE(run.t_exit, 20 * scale) << Transcript(run);
    }
}

std::string fault_name(const ::testing::TestParamInfo<std::tuple<Program, CreationFault>> &info) {
    std::string s = std::get<0>(info.param).name;
    std::replace(s.begin(), s.end(), '-', '_');
    return s + "_no_" + std::get<1>(info.param).what;
}

INSTANTIATE_TEST_SUITE_P(Faults, LockPairCreation,
                         ::testing::Combine(::testing::ValuesIn(programs),
                                            ::testing::ValuesIn(creation_faults)),
                         fault_name);

} // namespace
