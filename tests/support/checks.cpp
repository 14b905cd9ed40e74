/*
 * Turns the record of a finished Run into GoogleTest results and works out how far slow shell
 * commands pushed a program's timeline. The lateness figures build on each other: listing_delay
 * measures one process, late_at adds its ancestors, and on_time_end, run_lateness and OnTimeBy
 * work from late_at. All of them read run.calls, which is filled only when the run's preload
 * recording is on; with no calls every lateness is 0 and the windows stay as given.
 */
#include "checks.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace harness {

std::string Transcript(const Run &run) {
    return "\n" + run.transcript();
}

std::string case_name(std::string name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 0x7f can be.
    for (auto &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

std::string plain(const std::string &bytes) {
    std::string out;
    // Only a '\r' directly before '\n' is dropped, so "a\r\r\nb" becomes "a\r\nb" and a lone or
    // final '\r' stays.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        out += bytes[i];
    }
    return out;
}

::testing::AssertionResult RanClean(const Run &run) {
    // Read from /proc at the moment of the check, not from the run, so an ended child that nobody
    // has waited for counts too.
    auto children = living_children();
    if (run.clean() && children.empty())
        return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    if (run.timed_out)
        r << "the run passed its deadline of " << run.options.deadline << " s; ";
    if (!run.leftovers.empty())
        r << run.leftovers.size() << " process(es) of the run were left behind; ";
    for (const auto &p : run.problems)
        r << "harness: " << p << "; ";
    if (!children.empty())
        r << children.size() << " child process(es) of the test process still alive; ";
    return r << Transcript(run);
}

::testing::AssertionResult ExitedWith(const Run &run, int code) {
    // exit_code() is -1 after a death by signal, so such a run cannot match a real exit status.
    if (run.exit_code() == code)
        return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "expected exit status " << code << ", got ";
    if (run.term_signal())
        r << "death by signal " << run.term_signal();
    else
        r << run.exit_code();
    return r << Transcript(run);
}

::testing::AssertionResult ExitsWithin(const Run &run, int code, double from, double to) {
    auto r = ExitedWith(run, code);
    if (!r)
        return r;
    if (run.t_exit >= from && run.t_exit <= to)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the starting process ended at " << run.t_exit << " s, expected between " << from
           << " and " << to << " s" << Transcript(run);
}

double listing_delay(const Run &run, const std::string &process, double before) {
    long commands = 0;
    for (const auto &c : run.calls_named("system"))
        commands += c.process == process && c.t < before;
    // The 0.02 s allowance is pooled: commands of 0.02, 0.02 and 0.52 s give 0.56 - 0.06 = 0.5 s
    // late. The count uses the same c.t < before bound as command_seconds; otherwise allowance and
    // time would cover different commands.
    double late = run.command_seconds(process, before) - 0.02 * static_cast<double>(commands);
    return late > 0 ? late : 0;
}

// Climbs the fork path by cutting the last dot part, "0.1.2" to "0.1" to "0", and returns once no
// dot is left.
double late_at(const Run &run, const std::string &path, double at) {
    double late = 0;
    std::string process = path;
    for (;;) {
        late += listing_delay(run, process, at);
        auto dot = process.rfind('.');
        if (dot == std::string::npos)
            return late;
        std::string parent = process.substr(0, dot);
        for (const auto &c : run.calls_named("fork"))
            if (c.process == parent && c.args == "child=" + process) {
                // From here up only what the parent began before this fork counts. The min keeps a
                // fork recorded after the moment asked about from widening the limit.
                at = std::min(at, c.t);
                break;
            }
        process = parent;
    }
}

// With to = 4, a command begun at 3.9 that takes 0.52 s moves the end to 4.5. That lets in one
// begun at 4.43 taking 0.32 s, so the end becomes 4.8, where it settles if no other began before
// then.
double on_time_end(const Run &run, const std::string &path, double to) {
    double end = to;
    // Each round takes in at least one more command, or ends.
    for (;;) {
        double next = to + late_at(run, path, end);
        if (next <= end)
            return end;
        end = next;
    }
}

double run_lateness(const Run &run) {
    double late = late_at(run, "0");
    for (const auto &c : run.calls_named("fork"))
        if (c.result > 0 && c.args.rfind("child=", 0) == 0)
            late = std::max(late, late_at(run, c.args.substr(6)));
    return late;
}

::testing::AssertionResult OnTimeBy(const Run &run, const std::string &what,
                                    const std::string &path, double t, double to) {
    double late = t < 0 ? 0 : late_at(run, path, t);
    if (t >= 0 && t <= to + late)
        return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << what;
    if (t < 0)
        r << " never came";
    else
        r << " came at " << t << " s, expected by " << to << " s";
    if (late > 0)
        r << " moved on by " << late << " s that the listings of " << path
          << " and its ancestors took beyond the usual";
    return r << Transcript(run);
}

::testing::AssertionResult ExitsOnTimeWithin(const Run &run, int code, double from, double to) {
    return ExitsOnTimeWithin(run, code, from, to, listing_delay(run));
}

::testing::AssertionResult ExitsOnTimeWithin(const Run &run, int code, double from, double to,
                                             double late) {
    // Only the upper end moves; an exit before from still fails, however slow the listings were.
    auto r = ExitsWithin(run, code, from, to + late);
    if (!r && late > 0)
        r << "\n(the window's end moved on by " << late
          << " s that the listings took beyond the usual)";
    return r;
}

::testing::AssertionResult ArrivedBetween(const Run &run, const std::string &text, double from,
                                          double to) {
    // One matching line inside the window is enough, even if the same text also arrived outside
    // it.
    for (const auto &l : run.out_lines)
        if (l.text == text && l.t >= from && l.t <= to)
            return ::testing::AssertionSuccess();
    double t = run.line_time(text);
    auto r = ::testing::AssertionFailure() << "line \"" << text << "\" ";
    if (t < 0)
        r << "never arrived";
    else
        r << "first arrived at " << t << " s";
    return r << ", expected between " << from << " and " << to << " s" << Transcript(run);
}

::testing::AssertionResult ListingShows(const Run &run, double from, double to,
                                        const std::set<long> &pids) {
    // A set, so repeated listings collapse, while a missing or an extra pid fails the check. An
    // empty pids demands that no row arrived in the window.
    std::set<long> got;
    for (const auto &row : run.rows_between(from, to))
        got.insert(row.pid);
    if (got == pids)
        return ::testing::AssertionSuccess();
    std::ostringstream want, have;
    for (long p : pids)
        want << " " << p;
    for (long p : got)
        have << " " << p;
    return ::testing::AssertionFailure()
           << "listings between " << from << " and " << to << " s show pids {" << have.str()
           << " }, expected {" << want.str() << " }" << Transcript(run);
}

} // namespace harness
