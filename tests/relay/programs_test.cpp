// The five relay programs in their normal runs: timelines, listings, the
// report line and what ./killer was handed, with a recording stand-in in
// the working directory; then end to end with the suite's own killer from
// the program folder.
#include "relay_run.h"

#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using harness::In;
using harness::Out;
using relay::Killer;

// The report line as the program prints it, without its line end.
std::string report(const std::string &program, int value) {
    std::string v = std::to_string(value);
    if (program == "pidpipe-relay")
        return "Child Killed = " + v;
    if (program == "pidpipe-checked")
        return "Child killed: " + v;
    if (program == "pidpipe-stdin")
        return "A here id res = " + v;
    if (program == "pidpipe-double")
        return "pid * 2: " + v + ".";
    return "pid killed: " + v + ".";
}

// The one stdout line equal to text: its arrival time, or -1.
double line_at(const relay::Relay &r, const std::string &text) {
    return r.run.line_time(text);
}

bool contains(const std::set<long> &pids, std::initializer_list<long> want) {
    for (long p : want)
        if (!pids.count(p))
            return false;
    return true;
}

bool within(const std::set<long> &pids, std::initializer_list<long> allowed) {
    std::set<long> a(allowed);
    for (long p : pids)
        if (!a.count(p))
            return false;
    return true;
}

// The role pids listed in [from, to], over every listing of that window.
std::set<long> listed_between(const relay::Relay &r, double from, double to) {
    std::set<long> roles = {r.run.shell, r.coordinator, r.messenger, r.runner, r.victim};
    std::set<long> out;
    for (const auto &row : r.run.rows_between(from, to))
        if (roles.count(row.pid))
            out.insert(row.pid);
    return out;
}

std::string out_name(const ::testing::TestParamInfo<Out> &info) {
    return info.param == Out::terminal ? "Terminal" : "File";
}

class RelayRun : public ::testing::TestWithParam<Out> {};

TEST_P(RelayRun, FourListingsTheReplyAndTheVictimsId) {
    auto o = relay::options("pidpipe-relay", Killer::record);
    o.out = GetParam();
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    // The stand-in signals nothing: the victim lives its 3 s, the messenger 3 more.
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, 5.8, 7.0));
    ASSERT_TRUE(r.messenger && r.runner && r.victim) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.victim), 0)) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.messenger), 0)) << r.transcript();

    // killer: the runner, at 1 s, with the messenger's fork result on its
    // standard input and exactly the two pipe ends under 0 and 1.
    ASSERT_TRUE(r.log.found && r.log.answer) << r.transcript();
    EXPECT_EQ(r.log.pid, r.runner) << r.transcript();
    EXPECT_EQ(r.log.ppid, r.coordinator) << r.transcript();
    EXPECT_TRUE(r.log.args.empty()) << r.transcript();
    EXPECT_EQ(r.log.input, r.victim) << r.transcript();
    EXPECT_TRUE(relay::HeldOnly(r, "pipe-r", "pipe-w"));
    EXPECT_GE(r.exec_time(), 0.95) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "killer's exec", "0.2", r.exec_time(), 1.6));

    // Four listings, all the coordinator's, of the terminal's processes.
    EXPECT_TRUE(relay::ListedWith(r, "ps -o pid,ppid,comm"));
    EXPECT_EQ(r.calls_of("0", "system").size(), 4u) << r.transcript();
    EXPECT_EQ(r.run.calls_named("system").size(), 4u) << r.transcript();
    auto ls = relay::listings(r.run);
    ASSERT_EQ(ls.size(), 4u) << r.transcript();
    long c = r.coordinator, m = r.messenger, k = r.runner, v = r.victim, s = r.run.shell;
    // The first comes right after the messenger's fork: the victim may not be there yet.
    EXPECT_TRUE(contains(ls[0].pids, {s, c, m}) && within(ls[0].pids, {s, c, m, v}))
        << r.transcript();
    EXPECT_EQ(ls[1].pids, (std::set<long>{s, c, m, v, k})) << r.transcript();
    EXPECT_EQ(ls[2].pids, (std::set<long>{s, c, m, v, k})) << r.transcript();
    EXPECT_EQ(ls[3].pids, (std::set<long>{s, c, m, v})) << r.transcript();

    // The report line, byte for byte, with the number killer sent.
    std::string line = report("pidpipe-relay", *r.log.answer);
    auto text = relay::report_lines(r.run);
    ASSERT_EQ(text.size(), 1u) << r.transcript();
    EXPECT_EQ(text[0].text, line) << r.transcript();
    EXPECT_EQ(harness::plain(r.run.out).back(), '\n') << r.transcript();
    if (GetParam() == Out::terminal) {
        // Line-buffered: out at once, before the fourth listing.
        EXPECT_GE(text[0].t, 0.95) << r.transcript();
        EXPECT_TRUE(harness::OnTimeBy(r.run, "the report line", "0", text[0].t, 2.0));
        // Before it in the output, that is: one read of the terminal can
        // bring both at the same moment.
        size_t at = 0;
        while (at < r.run.out_lines.size() && r.run.out_lines[at].text != line)
            ++at;
        EXPECT_LT(at, ls[3].line) << r.transcript();
        EXPECT_GE(ls[2].t, 0.95) << r.transcript();
    } else {
        // Fully buffered: only at the coordinator's end, after every listing.
        EXPECT_EQ(r.run.out_lines.back().text, line) << r.transcript();
        EXPECT_GE(text[0].t, 5.8) << r.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RelayRun, ::testing::Values(Out::terminal, Out::file), out_name);

class CheckedRun : public ::testing::TestWithParam<Out> {};

TEST_P(CheckedRun, AnEndedVictimsIdAndAReportWithoutTrailingNewline) {
    auto o = relay::options("pidpipe-checked", Killer::record);
    o.out = GetParam();
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, 7.8, 9.5));
    ASSERT_TRUE(r.messenger && r.runner && r.victim) << r.transcript();
    EXPECT_EQ(r.run.err, "") << r.transcript();

    // killer at 3 s, handed the id of a victim that was already collected.
    ASSERT_TRUE(r.log.found && r.log.answer) << r.transcript();
    EXPECT_EQ(r.log.pid, r.runner) << r.transcript();
    EXPECT_TRUE(r.log.args.empty()) << r.transcript();
    EXPECT_EQ(r.log.input, r.victim) << r.transcript();
    EXPECT_TRUE(relay::HeldOnly(r, "pipe-r", "pipe-w"));
    EXPECT_GE(r.exec_time(), 2.95) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "killer's exec", "0.2", r.exec_time(), 3.8));
    auto waits = r.calls_of("0.1", "wait");
    auto writes = r.calls_of("0.1", "write");
    ASSERT_EQ(waits.size(), 1u) << r.transcript();
    ASSERT_EQ(writes.size(), 1u) << r.transcript();
    EXPECT_EQ(waits[0].result, r.victim) << r.transcript();
    EXPECT_GT(writes[0].t, waits[0].t) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.victim), 0)) << r.transcript();

    // Three listings by the messenger, the last without the victim, and
    // the coordinator's only one at the end.
    EXPECT_TRUE(relay::ListedWith(r, "ps -o pid,ppid,comm"));
    EXPECT_EQ(r.calls_of("0.1", "system").size(), 3u) << r.transcript();
    EXPECT_EQ(r.calls_of("0", "system").size(), 1u) << r.transcript();
    auto ls = relay::listings(r.run);
    ASSERT_EQ(ls.size(), 4u) << r.transcript();
    long c = r.coordinator, m = r.messenger, k = r.runner, v = r.victim, s = r.run.shell;
    EXPECT_EQ(ls[0].pids, (std::set<long>{s, c, m, v})) << r.transcript();
    EXPECT_TRUE(contains(ls[1].pids, {s, c, m}) && within(ls[1].pids, {s, c, m, v, k}))
        << r.transcript();
    EXPECT_TRUE(contains(ls[2].pids, {s, c, m}) && within(ls[2].pids, {s, c, m, k}))
        << r.transcript();
    EXPECT_EQ(ls[3].pids, (std::set<long>{s, c})) << r.transcript();
    EXPECT_GE(ls[3].t, 7.8) << r.transcript();

    // "\nChild killed: N": the output ends without a newline.
    std::string line = report("pidpipe-checked", *r.log.answer);
    std::string out = harness::plain(r.run.out);
    ASSERT_GE(out.size(), line.size() + 1) << r.transcript();
    EXPECT_EQ(out.substr(out.size() - line.size() - 1), "\n" + line) << r.transcript();
    EXPECT_EQ(r.run.out_lines.back().text, line) << r.transcript();
    // The leading newline: an empty line of its own.
    double blank = -1;
    for (const auto &l : r.run.out_lines)
        if (l.text.empty())
            blank = l.t;
    if (GetParam() == Out::terminal) {
        // Out at 4 s on its own; the rest waits for the coordinator's end.
        EXPECT_GE(blank, 3.9) << r.transcript();
        EXPECT_TRUE(harness::OnTimeBy(r.run, "the blank line", "0", blank, 5.0));
    } else {
        EXPECT_GE(blank, ls[3].t) << r.transcript();
    }
    EXPECT_GE(r.run.out_lines.back().t, ls[3].t) << r.transcript();
}

INSTANTIATE_TEST_SUITE_P(Outputs, CheckedRun, ::testing::Values(Out::terminal, Out::file),
                         out_name);

// pidpipe-stdin: what its own standard input gives, over the 333.
struct StdinCase {
    const char *name;
    In in;
    std::string input;
    std::vector<std::pair<double, std::string>> typed;
    int expected;
    double earliest; // the report waits for the input
};

class StdinRun : public ::testing::TestWithParam<StdinCase> {};

TEST_P(StdinRun, ReportsItsOwnInputAndKillerGetsTheMessengersId) {
    const auto &p = GetParam();
    auto o = relay::options("pidpipe-stdin", Killer::record);
    o.in = p.in;
    o.input = p.input;
    o.typed = p.typed;
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, p.earliest + 0.9, p.earliest + 2.0));
    ASSERT_TRUE(r.messenger && r.runner) << r.transcript();
    EXPECT_EQ(r.run.err, "") << r.transcript();

    // killer's answer goes to the same terminal, unframed: the report line
    // may come right behind its bytes.
    std::string line = report("pidpipe-stdin", p.expected);
    double at = -1;
    for (const auto &l : r.run.out_lines)
        if (l.text.size() >= line.size() && l.text.substr(l.text.size() - line.size()) == line)
            at = l.t;
    EXPECT_GE(at, p.earliest) << line << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, line, "0", at, p.earliest + 1.0));

    // The messenger sent its own id, and has ended, uncollected, by the listing.
    ASSERT_TRUE(r.log.found) << r.transcript();
    EXPECT_EQ(r.log.input, r.messenger) << r.transcript();
    EXPECT_TRUE(r.log.args.empty()) << r.transcript();
    EXPECT_EQ(r.log.pid, r.runner) << r.transcript();
    // killer starts right after the coordinator's listing at 1 s has ended.
    auto ls = relay::listings(r.run);
    ASSERT_EQ(ls.size(), 1u) << r.transcript();
    auto listing = r.calls_of("0", "system");
    ASSERT_EQ(listing.size(), 1u) << r.transcript();
    EXPECT_GE(r.exec_time(), r.run.end_of(listing[0])) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "killer's exec", "0.2", r.exec_time(), 1.6));
    EXPECT_GE(ls[0].t, 0.95) << r.transcript();
    EXPECT_EQ(ls[0].pids, (std::set<long>{r.run.shell, r.coordinator, r.messenger}))
        << r.transcript();
    EXPECT_TRUE(relay::ListedWith(r, "ps -o pid,ppid,comm"));
    bool zombie = false;
    for (const auto &s : r.run.seen_of(r.messenger))
        zombie = zombie || (s.state == 'Z' && s.t >= 0.9 && s.t <= 1.5);
    EXPECT_TRUE(zombie) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.messenger), 0)) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.runner), 0)) << r.transcript();

    // killer kept all four ends under their own numbers, the request read
    // end also as standard input, and the program's standard output.
    const auto &fds = r.log.fds;
    ASSERT_EQ(fds.size(), 7u) << r.transcript();
    for (int fd : {0, 3, 4, 5, 6})
        ASSERT_TRUE(fds.count(fd) && fds.at(fd).pipe()) << fd << r.transcript();
    EXPECT_EQ(fds.at(0).target, fds.at(3).target) << r.transcript();
    EXPECT_EQ(fds.at(3).target, fds.at(4).target) << r.transcript();
    EXPECT_EQ(fds.at(5).target, fds.at(6).target) << r.transcript();
    EXPECT_NE(fds.at(3).target, fds.at(5).target) << r.transcript();
    EXPECT_EQ(fds.at(0).mode + fds.at(3).mode + fds.at(4).mode + fds.at(5).mode + fds.at(6).mode,
              "rrwrw")
        << r.transcript();
    ASSERT_TRUE(fds.count(1)) << r.transcript();
    EXPECT_EQ(fds.at(1).target.rfind("/dev/pts/", 0), 0u) << r.transcript();
}

// clang-format off
const StdinCase stdin_cases[] = {
    {"EndOfInput", In::null, "", {}, 333, 0.95},
    {"FourBytes", In::bytes, std::string("\x01\x02\x03\x04", 4), {}, 0x04030201, 0.95},
    {"EightBytesTakesFour", In::bytes, std::string("\x05\x00\x00\x00\x09\x09\x09\x09", 8), {}, 5, 0.95},
    // From the terminal the report waits for the user.
    {"TypedNewline", In::terminal, "", {{2.5, "\n"}}, 266, 2.45},
    {"TypedLine", In::terminal, "", {{2.5, "7\n"}}, 0x0a37, 2.45},
    {"TypedEndOfInput", In::terminal, "", {{2.5, "\x04"}}, 333, 2.45},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Inputs, StdinRun, ::testing::ValuesIn(stdin_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class DoubleRun : public ::testing::TestWithParam<bool> {};

TEST_P(DoubleRun, KillerAskedAboutItselfAndAMessengerWithoutReader) {
    bool ignored = GetParam();
    auto o = relay::options("pidpipe-double", Killer::record);
    o.ignore_sigpipe = ignored;
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, 0.95, 2.0));
    ASSERT_TRUE(r.messenger && r.runner && r.victim) << r.transcript();
    EXPECT_EQ(r.run.err, "") << r.transcript();

    // killer's argument is its own id; it holds the program's standard
    // input and the reply write end, nothing else.
    ASSERT_TRUE(r.log.found && r.log.answer) << r.transcript();
    EXPECT_EQ(r.log.pid, r.runner) << r.transcript();
    EXPECT_EQ(r.log.args, (std::vector<std::string>{std::to_string(r.runner)})) << r.transcript();
    EXPECT_TRUE(relay::HeldOnly(r, "other", "pipe-w"));
    EXPECT_EQ(r.log.fds[0].target.rfind("/dev/pts/", 0), 0u) << r.transcript();
    EXPECT_GE(r.exec_time(), 0.95) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "killer's exec", "0.2", r.exec_time(), 1.6));

    std::string line = report("pidpipe-double", *r.log.answer);
    auto text = relay::report_lines(r.run);
    ASSERT_EQ(text.size(), 1u) << r.transcript();
    EXPECT_EQ(text[0].text, line) << r.transcript();

    // One listing, at once, with all five columns, of the program's processes.
    EXPECT_TRUE(relay::ListedWith(r, "ps -o pid,ppid,pgid,sess,comm"));
    auto ls = relay::listings(r.run);
    ASSERT_EQ(ls.size(), 1u) << r.transcript();
    long c = r.coordinator, m = r.messenger, k = r.runner, v = r.victim, s = r.run.shell;
    EXPECT_TRUE(contains(ls[0].pids, {s, c, m, k}) && within(ls[0].pids, {s, c, m, k, v}))
        << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "the listing", "0", ls[0].t, 0.8));
    for (const auto &row : r.run.rows()) {
        EXPECT_EQ(row.sess, r.run.shell) << r.transcript();
        if (row.pid != s) {
            EXPECT_EQ(row.pgid, r.run.starter) << r.transcript();
        }
    }

    // The messenger's write meets no reader: the signal ends it there, or,
    // ignored, the write fails and the messenger collects its victim.
    auto writes = r.calls_of("0.1", "write");
    if (ignored) {
        ASSERT_EQ(writes.size(), 1u) << r.transcript();
        EXPECT_EQ(writes[0].result, -1) << r.transcript();
        EXPECT_EQ(writes[0].error, EPIPE) << r.transcript();
        EXPECT_TRUE(relay::exited_with(r.status_of(r.messenger), 0)) << r.transcript();
        auto waits = r.calls_of("0.1", "wait");
        ASSERT_EQ(waits.size(), 1u) << r.transcript();
        EXPECT_EQ(waits[0].result, r.victim) << r.transcript();
    } else {
        // The write never returned: the record has no line for it.
        EXPECT_TRUE(writes.empty()) << r.transcript();
        EXPECT_TRUE(relay::signalled_by(r.status_of(r.messenger), SIGPIPE)) << r.transcript();
        EXPECT_TRUE(r.calls_of("0.1", "wait").empty()) << r.transcript();
        EXPECT_TRUE(r.run.collected_of(r.victim)) << r.transcript();
    }
    EXPECT_TRUE(relay::exited_with(r.status_of(r.victim), 0)) << r.transcript();
    // Both children collected by the coordinator.
    std::set<long> collected;
    for (const auto &w : r.calls_of("0", "wait"))
        collected.insert(w.result);
    EXPECT_EQ(collected, (std::set<long>{m, k})) << r.transcript();
    EXPECT_TRUE(relay::exited_with(r.status_of(r.runner), 0)) << r.transcript();
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, DoubleRun, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Ignored" : "Default"; });

TEST(TextRun, TheVictimsIdAsTextReachesKillerASecondAfterItsEnd) {
    auto r = relay::run(relay::options("pidpipe-text", Killer::record));
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, 11.8, 13.5));
    ASSERT_TRUE(r.messenger && r.runner && r.victim) << r.transcript();
    EXPECT_EQ(r.run.err, "") << r.transcript();

    // The whole decimal id as the argument, the text read to its end.
    ASSERT_TRUE(r.log.found && r.log.answer) << r.transcript();
    EXPECT_EQ(r.log.pid, r.runner) << r.transcript();
    EXPECT_EQ(r.log.args, (std::vector<std::string>{std::to_string(r.victim)})) << r.transcript();
    EXPECT_EQ(r.log.pending0, 0) << r.transcript();
    EXPECT_TRUE(relay::HeldOnly(r, "pipe-r", "pipe-w"));

    // The victim was collected at 4 s, before the messenger's listing;
    // killer starts a second later.
    EXPECT_TRUE(relay::exited_with(r.status_of(r.victim), 0)) << r.transcript();
    auto messenger_listing = r.calls_of("0.1", "system");
    ASSERT_EQ(messenger_listing.size(), 1u) << r.transcript();
    EXPECT_GE(messenger_listing[0].t, 3.95) << r.transcript();
    double exec = r.exec_time();
    EXPECT_GE(exec, 4.95) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "killer's exec", "0.2", exec, 5.8));
    // A second on the program's own timing: the victim's 4 s began after
    // its own listing, the runner's second after its two (harness::late_at).
    double on_time_exec = exec - harness::late_at(r.run, "0.2", exec);
    double on_time_listing = messenger_listing[0].t - harness::late_at(r.run, "0.1.1");
    EXPECT_GE(on_time_exec - on_time_listing, 0.8) << r.transcript();

    std::string line = report("pidpipe-text", *r.log.answer);
    auto text = relay::report_lines(r.run);
    ASSERT_EQ(text.size(), 1u) << r.transcript();
    EXPECT_EQ(text[0].text, line) << r.transcript();
    EXPECT_GE(text[0].t, exec) << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, "the report line", "0", text[0].t, 6.5));

    // Five listings, every one on standard output: the victim's, the
    // runner's two, the messenger's, the coordinator's.
    EXPECT_TRUE(relay::ListedWith(r, "ps -o pid,ppid,comm"));
    EXPECT_EQ(r.calls_of("0.1.1", "system").size(), 1u) << r.transcript();
    EXPECT_EQ(r.calls_of("0.2", "system").size(), 2u) << r.transcript();
    EXPECT_EQ(r.calls_of("0", "system").size(), 1u) << r.transcript();
    ASSERT_EQ(relay::listings(r.run).size(), 5u) << r.transcript();
    long c = r.coordinator, m = r.messenger, k = r.runner, v = r.victim, s = r.run.shell;
    // Each window ends on the lister's own timing (harness::late_at).
    auto until = [&](double to, std::initializer_list<const char *> listers) {
        double late = 0;
        for (const char *path : listers)
            late = std::max(late, harness::late_at(r.run, path, to));
        return to + late;
    };
    EXPECT_EQ(listed_between(r, 0, until(0.8, {"0.1.1"})), (std::set<long>{s, c, m, v}))
        << r.transcript();
    EXPECT_EQ(listed_between(r, 1.95, until(2.8, {"0.2"})), (std::set<long>{s, c, m, v, k}))
        << r.transcript();
    auto at4 = listed_between(r, 3.95, until(4.8, {"0.1", "0.2"}));
    EXPECT_TRUE(contains(at4, {s, c, m, k}) && within(at4, {s, c, m, k, v})) << r.transcript();
    EXPECT_EQ(listed_between(r, text[0].t, until(7.0, {"0"})), (std::set<long>{s, c, m}))
        << r.transcript();
}

// With the suite's killer, from the program folder, as a user runs them.
struct EndToEnd {
    const char *program;
    std::function<int(const relay::Relay &)> reported;
    double from, to; // when the program ends
};

class SuiteKiller : public ::testing::TestWithParam<EndToEnd> {};

TEST_P(SuiteKiller, RunsFromTheProgramFolder) {
    const auto &p = GetParam();
    auto o = relay::options(p.program, Killer::suite);
    o.in = In::null;
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, p.from, p.to));
    std::string line = report(p.program, p.reported(r));
    bool found = false;
    for (const auto &l : r.run.out_lines)
        found = found || (l.text.size() >= line.size() &&
                          l.text.substr(l.text.size() - line.size()) == line);
    EXPECT_TRUE(found) << line << r.transcript();
    // killer ended by itself, with a status of success.
    EXPECT_TRUE(relay::exited_with(r.status_of(r.runner), 0)) << r.transcript();
    for (const auto &l : r.run.err_lines)
        EXPECT_EQ(l.text.rfind("killer: ", 0), 0u) << r.transcript();

    std::string program = p.program;
    if (program == "pidpipe-relay") {
        // The living victim is ended at 1 s; its messenger follows 3 s later.
        EXPECT_TRUE(relay::signalled_by(r.status_of(r.victim), SIGTERM)) << r.transcript();
        EXPECT_EQ(r.run.err, "") << r.transcript();
    } else if (program == "pidpipe-stdin") {
        // The messenger is a zombie by then: not signalled, it ended by itself.
        EXPECT_TRUE(relay::exited_with(r.status_of(r.messenger), 0)) << r.transcript();
        EXPECT_TRUE(relay::ErrLineMatches(r, "killer: process [0-9]+ has already ended.*"));
    } else if (program == "pidpipe-double") {
        EXPECT_EQ(r.run.err, "") << r.transcript();
    } else {
        // A victim already collected: nothing to signal.
        EXPECT_TRUE(relay::exited_with(r.status_of(r.victim), 0)) << r.transcript();
        EXPECT_EQ(r.run.err_lines.size(), 1u) << r.transcript();
    }
}

const EndToEnd end_to_end[] = {
    {"pidpipe-relay", [](const relay::Relay &r) { return r.victim; }, 3.8, 5.0},
    {"pidpipe-checked", [](const relay::Relay &) { return 0; }, 7.8, 9.5},
    {"pidpipe-stdin", [](const relay::Relay &) { return 333; }, 1.9, 3.0},
    {"pidpipe-double", [](const relay::Relay &r) { return 2 * r.runner; }, 0.95, 2.0},
    {"pidpipe-text", [](const relay::Relay &) { return 0; }, 11.8, 13.5},
};

std::string program_name(const std::string &program) {
    std::string out;
    bool up = true;
    for (char ch : program.substr(program.find('-') + 1)) {
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        up = false;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, SuiteKiller, ::testing::ValuesIn(end_to_end),
                         [](const auto &info) { return program_name(info.param.program); });

// Answers that are missing or short: the reply word starts at 0.
struct AnswerCase {
    const char *program;
    Killer killer;
    int expected;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, ReportShowsWhatArrivedOverZero) {
    const auto &p = GetParam();
    auto r = relay::run(relay::options(p.program, p.killer));
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(harness::ExitedWith(r.run, 0));
    ASSERT_TRUE(r.log.found) << r.transcript();
    std::string line = report(p.program, p.expected);
    EXPECT_GE(line_at(r, line), 0) << line << r.transcript();
}

const AnswerCase answer_cases[] = {
    {"pidpipe-relay", Killer::silent, 0},
    {"pidpipe-relay", Killer::two, relay::two_byte_answer},
    {"pidpipe-checked", Killer::silent, 0},
    {"pidpipe-checked", Killer::two, relay::two_byte_answer},
    {"pidpipe-double", Killer::silent, 0},
    {"pidpipe-double", Killer::two, relay::two_byte_answer},
    {"pidpipe-text", Killer::silent, 0},
    {"pidpipe-text", Killer::two, relay::two_byte_answer},
};

INSTANTIATE_TEST_SUITE_P(Kinds, Answers, ::testing::ValuesIn(answer_cases), [](const auto &info) {
    return program_name(info.param.program) +
           (info.param.killer == Killer::silent ? "Silent" : "TwoBytes");
});

TEST(RelayLateKiller, FirstWaitCollectsTheMessengerAndTheReportWaitsForKiller) {
    auto o = relay::options("pidpipe-relay", Killer::late);
    o.env = {{"KILLER_DELAY", "6"}};
    auto r = relay::run(o);
    ASSERT_TRUE(harness::RanClean(r.run));
    EXPECT_TRUE(relay::ExitsWithin(r.run, 0, 6.9, 8.5));
    ASSERT_TRUE(r.log.answer) << r.transcript();
    auto waits = r.calls_of("0", "wait");
    ASSERT_EQ(waits.size(), 2u) << r.transcript();
    EXPECT_EQ(waits[0].result, r.messenger) << r.transcript();
    EXPECT_EQ(waits[1].result, r.runner) << r.transcript();
    std::string line = report("pidpipe-relay", *r.log.answer);
    EXPECT_GE(line_at(r, line), 6.9) << line << r.transcript();
    EXPECT_TRUE(harness::OnTimeBy(r.run, line, "0", line_at(r, line), 8.0));
}

} // namespace
