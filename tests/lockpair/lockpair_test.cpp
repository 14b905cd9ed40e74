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

enum class Protocol { backoff, ordered };

struct Program {
    const char *name;
    Protocol protocol;
    bool says_true; // prints "true" before starting its threads
    bool traced;    // tf1 prints "TEST: %d" for every try
    bool swapped;   // tf2 gives back m2 before m1
};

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

// ---------------------------------------------------------------------------
// Which address is m1: the record names mutexes by address only. The
// program's symbol table gives the link-time addresses of both; in a
// position-independent program the load offset is the same for both, so
// their difference tells the two apart.

struct MutexNames {
    long m1_minus_m2 = 0;
    bool known = false;
};

MutexNames mutex_names(const std::string &program) {
    MutexNames names;
    std::string command = "nm -P '" + harness::program_path(program) + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return names;
    char buf[512];
    long m1 = -1, m2 = -1;
    while (std::fgets(buf, sizeof buf, p)) {
        char sym[256], type[8];
        unsigned long value = 0;
        if (std::sscanf(buf, "%255s %7s %lx", sym, type, &value) != 3)
            continue;
        if (std::string(sym) == "m1")
            m1 = static_cast<long>(value);
        if (std::string(sym) == "m2")
            m2 = static_cast<long>(value);
    }
    pclose(p);
    if (m1 >= 0 && m2 >= 0) {
        names.m1_minus_m2 = m1 - m2;
        names.known = true;
    }
    return names;
}

unsigned long mutex_of(const Call &c) {
    auto at = c.args.find("mutex=");
    return at == std::string::npos ? 0 : std::strtoul(c.args.c_str() + at + 6, nullptr, 16);
}

int seconds_of(const Call &c) {
    auto at = c.args.find("seconds=");
    return at == std::string::npos ? -1 : std::atoi(c.args.c_str() + at + 8);
}

std::string describe(const Call &c) {
    std::ostringstream o;
    o << c.t << " s " << c.name << " -> " << c.result << " " << c.args;
    return o.str();
}

// ---------------------------------------------------------------------------
// The protocols, read back from the record.

struct Section {
    pid_t tid;
    double from; // the first one-second step began (both mutexes are held)
    double to;   // the first give-back began (both are still held)
};

struct Worker {
    pid_t tid = 0;
    int k = 0; // 1 for tf1, 2 for tf2, 0 when not known
    unsigned long first = 0, second = 0;
    std::vector<long> tries;     // trylock results, in order
    std::vector<Call> passes;    // the random sleep that begins each pass
    bool ends_with_pass = false; // its last call is a random sleep
};

struct Reading {
    std::string error; // the first broken rule; empty when all hold
    std::vector<Worker> workers;
    std::vector<Section> sections;
    int backoffs = 0;
    int cut_short = 0;      // holds that ended in a cancellation, seen as the last calls
    int ended_in_print = 0; // tf1 of lockpair-trace cancelled between its try and its section
};

bool is_worker_call(const Call &c) {
    return c.name == "sleep" || c.name == "pthread_mutex_lock" ||
           c.name == "pthread_mutex_trylock" || c.name == "pthread_mutex_unlock";
}

class Reader {
  public:
    Reader(const Run &run, const Program &p, double scale) : run_(run), p_(p), scale_(scale) {}

    Reading read() {
        std::map<pid_t, std::vector<const Call *>> by_thread;
        for (const auto &c : run_.calls)
            if (is_worker_call(c))
                by_thread[c.tid].push_back(&c);
        // The workers are the threads that touch a mutex; main and decr only sleep.
        std::vector<std::vector<const Call *>> seqs;
        for (auto &[tid, seq] : by_thread) {
            bool touches = std::any_of(seq.begin(), seq.end(),
                                       [](const Call *c) { return c->name != "sleep"; });
            if (!touches)
                continue;
            if (tid == run_.starter)
                return fail("the main thread locked a mutex");
            Worker w;
            w.tid = tid;
            r_.workers.push_back(w);
            seqs.push_back(seq);
        }
        if (r_.workers.size() > 2)
            return fail("more than two threads locked mutexes");
        name_mutexes(seqs);
        if (!r_.error.empty())
            return r_;
        for (size_t i = 0; i < seqs.size(); ++i) {
            bool ok = p_.protocol == Protocol::backoff ? backoff(seqs[i], r_.workers[i])
                                                       : ordered(seqs[i], r_.workers[i]);
            if (!ok)
                return r_;
        }
        if (p_.protocol == Protocol::backoff && r_.workers.size() == 2 &&
            r_.workers[0].first != 0 && r_.workers[1].first != 0 &&
            r_.workers[0].first == r_.workers[1].first)
            return fail("both back-off workers lock the same mutex first");
        overlap();
        return r_;
    }

  private:
    const Run &run_;
    const Program &p_;
    double scale_;
    Reading r_;
    unsigned long m1_ = 0, m2_ = 0;

    Reading fail(const std::string &why) {
        if (r_.error.empty())
            r_.error = why;
        return r_;
    }
    bool fail_at(const Worker &w, const std::vector<const Call *> &v, size_t i,
                 const std::string &why) {
        std::ostringstream o;
        o << "worker " << w.k << " (tid " << w.tid << "), call " << i << " of " << v.size() << ": "
          << why;
        if (i < v.size())
            o << "; got " << describe(*v[i]);
        fail(o.str());
        return false;
    }

    // m1 and m2 from the symbol table; tf1 is the worker whose first lock
    // is m1 in the back-off programs.
    void name_mutexes(const std::vector<std::vector<const Call *>> &seqs) {
        std::vector<unsigned long> seen;
        for (const auto &seq : seqs)
            for (const Call *c : seq)
                if (c->name != "sleep" &&
                    std::find(seen.begin(), seen.end(), mutex_of(*c)) == seen.end())
                    seen.push_back(mutex_of(*c));
        if (seen.size() > 2) {
            fail("more than two mutexes were used");
            return;
        }
        if (seen.empty())
            return;
        MutexNames names = mutex_names(p_.name);
        if (!names.known) {
            fail("no m1 and m2 in the symbol table of " + std::string(p_.name));
            return;
        }
        if (seen.size() == 1) {
            // Only one mutex touched (a single worker that always backed off
            // cannot happen, but a run cut short can): name it by the other's absence.
            m1_ = seen[0];
            return;
        }
        long d = static_cast<long>(seen[0] - seen[1]);
        if (d == names.m1_minus_m2) {
            m1_ = seen[0];
            m2_ = seen[1];
        } else if (d == -names.m1_minus_m2) {
            m1_ = seen[1];
            m2_ = seen[0];
        } else {
            fail("the two mutexes used are not m1 and m2");
        }
    }

    // The mutex that worker w gives back first after its critical section.
    unsigned long first_given_back(const Worker &w) const {
        if (p_.protocol == Protocol::backoff && p_.swapped)
            return w.first; // each worker gives back its own first lock first
        return m1_;
    }

    // Expects the random sleep of a pass at v[i].
    bool random_sleep(const std::vector<const Call *> &v, size_t &i, Worker &w) {
        if (v[i]->name != "sleep" || seconds_of(*v[i]) < 1 || seconds_of(*v[i]) > 3)
            return fail_at(w, v, i, "expected the random sleep of 1 to 3 seconds");
        w.passes.push_back(*v[i]);
        w.ends_with_pass = ++i == v.size();
        return true;
    }

    // The one-second steps of a critical section, entered at `enter`; then
    // both mutexes given back, in the program's order or, as the worker's
    // very last calls, in the reverse order of taking (its cleanup handlers
    // after a cancellation).
    bool section(const std::vector<const Call *> &v, size_t &i, Worker &w, double enter,
                 double earliest) {
        if (enter < earliest * scale_)
            return fail_at(w, v, i, "a critical section began too early");
        size_t first_step = i;
        int steps = 0;
        while (i < v.size() && v[i]->name == "sleep") {
            if (seconds_of(*v[i]) != 1)
                return fail_at(w, v, i, "a step of the critical section is not one second");
            ++steps;
            ++i;
        }
        if (steps > 3)
            return fail_at(w, v, i, "more than three steps in a critical section");
        if (i + 2 > v.size())
            return fail_at(w, v, i, "the worker ended holding both mutexes");
        const Call &u1 = *v[i], &u2 = *v[i + 1];
        if (u1.name != "pthread_mutex_unlock" || u2.name != "pthread_mutex_unlock")
            return fail_at(w, v, i, "expected both mutexes given back after the section");
        unsigned long a = mutex_of(u1), b = mutex_of(u2);
        if (!((a == w.first && b == w.second) || (a == w.second && b == w.first)))
            return fail_at(w, v, i, "the mutexes given back are not the two it took");
        bool last = i + 2 == v.size();
        bool in_order = a == first_given_back(w);
        bool by_cleanup = last && a == w.second;
        if (!in_order && !by_cleanup)
            return fail_at(w, v, i, "wrong release order");
        if (steps == 0 && !(last && p_.traced && w.k == 1))
            return fail_at(w, v, i, "a critical section without a step");
        if (steps == 0)
            ++r_.ended_in_print; // the print is its only cancellation point there
        if (last &&
            (!in_order || steps == 0 || v[i - 1]->name != "sleep" || u1.t - v[i - 1]->t < scale_))
            ++r_.cut_short;
        if (steps > 0)
            r_.sections.push_back({w.tid, v[first_step]->t, u1.t});
        i += 2;
        return true;
    }

    bool backoff(const std::vector<const Call *> &v, Worker &w) {
        size_t i = 0;
        while (i < v.size()) {
            if (!random_sleep(v, i, w))
                return false;
            if (i == v.size())
                break; // left at the exit test, or cancelled in its sleep
            const Call &lock = *v[i];
            if (lock.name != "pthread_mutex_lock" || lock.result != 0)
                return fail_at(w, v, i, "expected a blocking lock of the first mutex");
            if (w.first == 0) {
                w.first = mutex_of(lock);
                w.k = w.first == m1_ ? 1 : 2;
            } else if (mutex_of(lock) != w.first) {
                return fail_at(w, v, i, "the first lock is not the same mutex in every pass");
            }
            if (++i == v.size())
                return fail_at(w, v, i, "the worker ended holding its first lock");
            const Call &try2 = *v[i];
            if (try2.name != "pthread_mutex_trylock" || mutex_of(try2) == w.first)
                return fail_at(w, v, i, "expected a try of the second mutex");
            if (w.second == 0)
                w.second = mutex_of(try2);
            w.tries.push_back(try2.result);
            ++i;
            if (try2.result == EBUSY) {
                // Back off: the first lock goes back, and nothing else; the
                // next call must begin a new pass.
                if (i == v.size() || v[i]->name != "pthread_mutex_unlock" ||
                    mutex_of(*v[i]) != w.first)
                    return fail_at(w, v, i, "a busy try must give back the first lock");
                ++i;
                ++r_.backoffs;
                continue;
            }
            if (try2.result != 0)
                return fail_at(w, v, i - 1, "a try that neither took the mutex nor found it busy");
            if (!section(v, i, w, try2.t, 1))
                return false;
        }
        return true;
    }

    bool ordered(const std::vector<const Call *> &v, Worker &w) {
        w.first = m1_;
        w.second = m2_;
        size_t i = 0;
        while (i < v.size()) {
            if (!random_sleep(v, i, w))
                return false;
            if (i == v.size())
                break;
            if (v[i]->name != "pthread_mutex_lock" || mutex_of(*v[i]) != m1_ || v[i]->result != 0)
                return fail_at(w, v, i, "expected a blocking lock of m1");
            ++i;
            if (i == v.size() || v[i]->name != "sleep" || seconds_of(*v[i]) != 1)
                return fail_at(w, v, i, "expected the one-second pause holding m1");
            ++i;
            if (i + 1 == v.size() && v[i]->name == "pthread_mutex_unlock" &&
                mutex_of(*v[i]) == m1_) {
                ++r_.cut_short; // cancelled in the pause: its handler gave back m1
                ++i;
                break;
            }
            if (i == v.size() || v[i]->name != "pthread_mutex_lock" || mutex_of(*v[i]) != m2_ ||
                v[i]->result != 0)
                return fail_at(w, v, i, "expected a blocking lock of m2 after the pause");
            double enter = v[i]->t;
            ++i;
            if (!section(v, i, w, enter, 2))
                return false;
        }
        return true;
    }

    // The sections of the two workers never overlap: each section's inner
    // interval (first step to first give-back) lies within the time its
    // worker held both mutexes.
    void overlap() {
        auto s = r_.sections;
        std::sort(s.begin(), s.end(),
                  [](const Section &a, const Section &b) { return a.from < b.from; });
        for (size_t i = 1; i < s.size(); ++i)
            if (s[i].from < s[i - 1].to) {
                std::ostringstream o;
                o << "critical sections overlap: tid " << s[i - 1].tid << " from " << s[i - 1].from
                  << " to " << s[i - 1].to << " s, tid " << s[i].tid << " from " << s[i].from
                  << " s";
                fail(o.str());
                return;
            }
    }
};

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
    Reading r = Reader(run, p, scale).read();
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

// The output's lines: "true" first in lockpair-backoff and nowhere else,
// trace lines "run:thread." whose first shows 20 or 19 and 0, whose values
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
    if ((trace[0].run != 20 && trace[0].run != 19) || trace[0].thread != 0)
        return fail("the first trace line is not 20:0. or 19:0.");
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

// Hundreds of seeds with every sleep scaled to 1/50: every run must end,
// about 20 scaled seconds after its start, with the protocol intact.
TEST_P(LockPair, StressEndsEveryRun) {
    const Program &p = GetParam();
    const double scale = 0.02;
    const int runs = 200;
    int hard = 0, cut = 0, sections = 0, backoffs = 0;
    for (int i = 0; i < runs; ++i) {
        harness::Run run = harness::start(scaled(p, scale, 7919L * (i + 1)));
        ASSERT_TRUE(harness::RanClean(run)) << "run " << i;
        // 20 scaled seconds are 0.4 s; the rest is room for a loaded machine.
        ASSERT_TRUE(harness::ExitsWithin(run, 0, 20 * scale, 3.0)) << "run " << i;
        ASSERT_EQ(probe_reports(run), 2) << "run " << i << Transcript(run);
        ASSERT_TRUE(QuietApartFromProbe(run)) << "run " << i;
        ASSERT_TRUE(OutputIsSound(run, p)) << "run " << i;
        Reading r;
        ASSERT_TRUE(ProtocolHolds(run, p, scale, &r)) << "run " << i;
        hard += reached_hard_end(run);
        cut += r.cut_short;
        sections += static_cast<int>(r.sections.size());
        backoffs += r.backoffs;
    }
    std::cout << p.name << ": " << runs << " runs, " << sections << " critical sections, "
              << backoffs << " back-offs, " << cut << " holds ended by cancellation, " << hard
              << " runs met the hard end (a worker cancelled holding a mutex the other waited for)"
              << std::endl;
    RecordProperty("hard_end_runs", hard);
    EXPECT_GT(sections, runs) << "the runs hardly entered a critical section";
    if (p.protocol == Protocol::backoff) {
        EXPECT_GT(backoffs, 0) << "no run ever backed off";
    }
}

// The hard end built on purpose: the probe makes every hold last a second
// longer, so that at the end one worker nearly always holds what the other
// is blocked on. Every such run must still end, and the protocol hold.
TEST_P(LockPair, HardEndIsReachedAndEnds) {
    const Program &p = GetParam();
    const double scale = 0.02;
    const int runs = 12;
    int hard = 0;
    for (int i = 0; i < runs; ++i) {
        harness::Run run = harness::start(scaled(p, scale, 104729L * (i + 1), 1000));
        ASSERT_TRUE(harness::RanClean(run)) << "run " << i;
        // The cancellations cut the long holds short: the run ends with the countdown.
        ASSERT_TRUE(harness::ExitsWithin(run, 0, 20 * scale, 3.0)) << "run " << i;
        ASSERT_TRUE(QuietApartFromProbe(run)) << "run " << i;
        ASSERT_TRUE(ProtocolHolds(run, p, scale)) << "run " << i;
        hard += reached_hard_end(run);
    }
    std::cout << p.name << ": " << hard << " of " << runs
              << " slowed runs met the hard end and ended" << std::endl;
    RecordProperty("hard_end_runs", hard);
    EXPECT_GE(hard, runs * 3 / 4) << "the slowed holds did not bring about the hard end";
}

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

    Reading r = Reader(run, p, 0.02).read();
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
