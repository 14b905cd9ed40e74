// Classic synchronisation programs traced, each judged by what it really
// does: one holder of a mutex at a time, condition waiters released only by
// a signal, a broadcast or a time-out, a semaphore's value never below zero,
// readers together and writers alone, barrier rounds released together with
// one serial thread, and the errors of timed, checked, recursive and spin
// locks told as they happened.
#include "model/args.h"
#include "model/model.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace {

using trace::Event;
using trace::Events;
using traced::Traced;

// Runs small threaded programs under the tracer and checks what was recorded: the events, the
// story text and the trace-event file. Each test starts with run and expect_clean, then works on
// the Traced result. holds turns the events into time spans for each object, a Held being one
// thread's span, and overlapping finds spans of different threads that meet. The parameterised
// test applies this to each program listed in the Corpus suite, while the SyncCorpus tests check
// counts and times that belong to one program.
struct Held {
    int tid;
    double from, to;
};

// An event without a result argument is judged as if its result were 0.
bool ok(const Event &e) {
    return trace::is_ok(e.args.contains("result") ? e.args["result"] : nlohmann::json(0));
}

// Who held what when, read from the events alone (not from the model):
// "hold" of a mutex, a spin lock or an rwlock's writer, "read" of an
// rwlock's reader. A condition wait gives its mutex up at its start and
// takes it back at its return.
std::map<std::pair<std::string, std::string>, std::vector<Held>> holds(const Events &events) {
    std::map<std::pair<std::string, std::string>, std::vector<Held>> out;
    // Depth and start time of each hold, kept per thread, kind and object. Only the outermost take
    // sets the start and only the last give closes the span, so a recursive mutex locked at 1 and
    // 2 and unlocked at 3 and 4 yields one span from 1 to 4. A hold that is never given up stays
    // in this map and is missing from the result.
    std::map<std::tuple<int, std::string, std::string>, std::pair<int, double>> open;
    auto take = [&](int tid, const std::string &how, const std::string &what, double t) {
        auto &o = open[{tid, how, what}];
        if (o.first++ == 0)
            o.second = t;
    };
    auto give = [&](int tid, const std::string &how, const std::string &what, double t) {
        auto it = open.find({tid, how, what});
        // A give without an open hold is ignored, which the rwunlock case below relies on.
        if (it == open.end() || it->second.first == 0)
            return;
        if (--it->second.first == 0)
            out[{how, what}].push_back({tid, it->second.second, t});
    };
    for (const auto &e : events) {
        std::string mutex = trace::str_arg(e.args, "mutex");
        std::string rw = trace::str_arg(e.args, "rwlock");
        std::string how = trace::str_arg(e.args, "mode") == "read" ? "read" : "hold";
        // A call that failed or is marked unfinished opens no span, so a refused relock does not
        // deepen the hold.
        if ((e.kind == trace::Kind::lock || e.kind == trace::Kind::trylock) && ok(e) &&
            !e.args.contains("unfinished"))
            take(e.tid, "hold", mutex, e.t);
        else if (e.kind == trace::Kind::unlock && ok(e))
            give(e.tid, "hold", mutex, e.t);
        else if (e.kind == trace::Kind::rwlock && ok(e) && !e.args.contains("unfinished"))
            take(e.tid, how, rw, e.t);
        else if (e.kind == trace::Kind::rwunlock && ok(e)) {
            // Nothing here looks up which way the lock was held: both kinds are given up, and the
            // one this thread does not have open is ignored.
            give(e.tid, "hold", rw, e.t);
            give(e.tid, "read", rw, e.t);
        } else if (e.kind == trace::Kind::cond_wait) {
            std::string r = trace::str_arg(e.args, "result", "0");
            // After these endings the thread has its mutex again, so its hold is split in two: a
            // wait from 2 to 5 inside a hold from 1 to 6 leaves the spans 1 to 2 and 5 to 6. Any
            // other result, such as EPERM, leaves the holds as they were.
            if (ok(e) || r == "ETIMEDOUT" || trace::bool_arg(e.args, "cancelled")) {
                give(e.tid, "hold", mutex, trace::num_arg(e.args, "since", e.t));
                take(e.tid, "hold", mutex, e.t);
            }
        }
    }
    return out;
}

// Pairs of holds of one object by two threads at once.
std::vector<std::string> overlapping(const std::vector<Held> &a, const std::vector<Held> &b,
                                     bool same) {
    // When a and b are one list, same must be true: j then starts after i, and each pair is
    // compared once. The comparisons are strict, so spans 1 to 3 and 3 to 5 do not overlap, while
    // 1 to 3 and 2 to 5 do and are reported at 2, the later start.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = same ? i + 1 : 0; j < b.size(); ++j)
            if (a[i].tid != b[j].tid && a[i].from < b[j].to && b[j].from < a[i].to)
                out.push_back(std::to_string(a[i].tid) + " and " + std::to_string(b[j].tid) +
                              " at " + std::to_string(std::max(a[i].from, b[j].from)));
    return out;
}

// No entries give an empty string, so a test can compare with "" and have a failure print every
// offending entry.
std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

Traced run(const std::string &program) {
    return traced::trace_run(traced::corpus_path(program), {});
}

std::string story_of(const Traced &t) {
    return traced::slurp(t.dir + "/story.txt");
}

// A run that went as the program meant: its own status 0, all its events.
void expect_clean(const Traced &t) {
    // The ASSERT macros return without a value, so this function has to stay void.
    ASSERT_TRUE(t.events_read) << t.dump();
    ASSERT_EQ(t.run.exit_code(), 0) << t.dump();
}

// The trace-event file's tracks of synchronisation objects: no two slices
// of one track at once (a mutex, a writer, each reader track).
std::vector<std::string> track_overlaps(const Traced &t, std::size_t &tracks) {
    nlohmann::json file = nlohmann::json::parse(traced::slurp(t.dir + "/trace.json"));
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> slices;
    // Names are looked up only once the whole file has been read, so a thread_name record may come
    // after the slices of its track.
    std::map<std::pair<int, int>, std::string> names;
    for (const auto &e : file["traceEvents"]) {
        std::pair<int, int> track{e.value("pid", 0), e.value("tid", 0)};
        if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name")
            names[track] = e["args"].value("name", "");
        else if (e.value("ph", "") == "X" && track.second >= 1000000000)
            slices[track].emplace_back(e.value("ts", 0.0),
                                       e.value("ts", 0.0) + e.value("dur", 0.0));
    }
    std::vector<std::string> out;
    for (auto &[track, list] : slices) {
        // Once the slices are sorted by start, comparing neighbours is enough: if some later slice
        // begins before an earlier one ends, the slice right after that earlier one does so too.
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].first < list[i - 1].second)
                out.push_back(names[track] + " at " + std::to_string(list[i].first) + " us");
    }
    // Counts the tracks with at least one slice; a track that is only named does not count.
    tracks = slices.size();
    return out;
}

// Every program, and what its story must tell.
struct Case {
    const char *program;
    // Each fragment must occur somewhere in the story; their order and how often they occur are
    // not checked.
    std::vector<std::string> told;
};

// Has no state of its own; it exists so that TEST_P can reach its Case through GetParam.
class SyncProgram : public ::testing::TestWithParam<Case> {};

TEST_P(SyncProgram, OneHolderAtATimeOnEveryTrackAndTheStoryTellsIt) {
    Traced t = run(GetParam().program);
    expect_clean(t);
    for (const auto &[key, list] : holds(t.events)) {
        SCOPED_TRACE(key.first + " " + key.second);
        // Mutexes, spin locks and rwlock writers share the kind "hold", where no two threads may
        // overlap. Spans of "read" may overlap each other, so they are compared only with the
        // writers of the same lock.
        if (key.first == "hold") {
            EXPECT_EQ(joined(overlapping(list, list, true)), "") << t.dump();
        } else {
            // A lock without writers gives an empty list here, and auto copies the list out of the
            // temporary map before that map is gone.
            auto writers = holds(t.events)[{"hold", key.second}];
            EXPECT_EQ(joined(overlapping(writers, list, false)), "") << t.dump();
        }
    }
    std::size_t tracks = 0;
    EXPECT_EQ(joined(track_overlaps(t, tracks)), "") << t.dump();
    // The two sides must agree both ways: a program in which no span was found must have no object
    // track either.
    EXPECT_EQ(tracks > 0, !holds(t.events).empty()) << "a track for each object held";
    std::string story = story_of(t);
    for (const auto &line : GetParam().told)
        EXPECT_NE(story.find(line), std::string::npos) << line << " in\n" << story;
}

// The printed numbers follow from the programs. In prodcons, producer 0 pushes 0 to 19, which adds
// up to 190, and producer 1 pushes 1000 to 1019, which adds up to 20190, together 20380. A change
// to a program's counts or to the names of its locks has to be repeated in its fragments here.
INSTANTIATE_TEST_SUITE_P(
    Corpus, SyncProgram,
    ::testing::Values(
        Case{"sync-prodcons", {", giving up ", " and takes ", " back\n", "prints \"total 20380\""}},
        Case{"sync-boundedbuf",
             {"sets up semaphore empty_slots with value 3", "posts full_slots: value ",
              "takes full_slots", "locks buffer_lock", "destroys semaphore empty_slots"}},
        Case{"sync-readers",
             {"takes rwlock table_lock for reading", "takes rwlock table_lock for writing",
              "unlocks rwlock table_lock", "prints \"value 6\""}},
        Case{"sync-phases",
             {"arrives at barrier phase_end (4 of 4)",
              "gets PTHREAD_BARRIER_SERIAL_THREAD at phase_end: round 3 releases all 4",
              "prints \"serial threads 3\""}},
        Case{"sync-timedlock",
             {"gives up waiting for guard after 0.0", ": ETIMEDOUT (timed out)",
              "waits for never, giving up other, with a time limit",
              "wait for never times out after 0.0"}},
        Case{"sync-errcheck",
             {"locks checked: EDEADLK (it already holds it)", "intruder ",
              "unlocks checked: EPERM (it does not hold it), so its hold goes on",
              "destroys mutex checked: EBUSY (it is locked)"}},
        Case{"sync-recursive",
             {"locks tree_lock again (held 3 times)", "unlocks tree_lock (still held, 1 time)",
              "prints \"sum 3\""}},
        Case{"sync-spincount",
             {"locks spin lock count_spin", "unlocks spin lock count_spin",
              "prints \"counter 400\""}},
        Case{"sync-cxxlocks",
             {"locks nested again (held 2 times)", "gives up waiting for gate after 0.0",
              "takes rwlock table for reading", "takes rwlock table for writing after waiting",
              "locks left", "trylock right: ok",
              "waits for never, giving up quiet, with a time limit",
              "wait for never times out after 0.0"}},
        Case{"sync-cancelwait",
             {"waits for state_changed, giving up state_lock",
              "cancellation takes effect in pthread_cond_wait",
              "and takes state_lock back before its cleanup",
              "cleanup handler unlocks state_lock"}},
        Case{"sync-semwaiter",
             {"opens semaphore /sync-semwaiter-", "takes /sync-semwaiter-",
              "destroys semaphore never_posted while 1 thread waits on it",
              "waits for semaphore never_posted (never returned: ended with the process at"}},
        Case{"sync-misuse",
             {"fails: EPERM (it does not hold it)",
              ": EINVAL (not a usable mutex: never set up, or destroyed)"}}),
    [](const auto &info) {
        // Drops the leading "sync-", so "sync-prodcons" becomes "prodcons". GoogleTest allows no
        // dash in a test name, so what follows the prefix must not contain one.
        std::string n = std::string(info.param.program).substr(5);
        return n;
    });

TEST(SyncCorpus, ConditionWaitersAreReleasedOnlyBySignalOrTimeout) {
    Traced t = run("sync-prodcons");
    expect_clean(t);
    int waits = 0;
    for (const auto &w : t.of("cond_wait")) {
        // A wait that did not return has no release to explain, so it is left out of the count as
        // well.
        if (trace::bool_arg(w.args, "unfinished"))
            continue;
        ++waits;
        // A time-out needs no signal, but it still counts as a wait.
        if (trace::str_arg(w.args, "result") == "ETIMEDOUT")
            continue;
        ASSERT_TRUE(ok(w)) << t.dump();
        double since = trace::num_arg(w.args, "since", w.t);
        // A signal explains the wait if it names the same condition and falls between the wait's
        // start and its return, both ends included.
        bool signalled = false;
        for (const auto &s : t.of("cond_signal"))
            signalled =
                signalled || (trace::str_arg(s.args, "cond") == trace::str_arg(w.args, "cond") &&
                              s.t >= since && s.t <= w.t);
        EXPECT_TRUE(signalled) << "wait of " << w.tid << " from " << since << " to " << w.t << "\n"
                               << t.dump();
    }
    // The consumers start before anything is made: they wait, in
    // libstdc++'s std::condition_variable::wait.
    EXPECT_GT(waits, 0) << t.dump();
}

TEST(SyncCorpus, ASemaphoresValueNeverGoesBelowZeroAndAddsUp) {
    Traced t = run("sync-boundedbuf");
    expect_clean(t);
    std::map<std::string, long> count;
    std::map<std::string, long> initial;
    for (const auto &e : t.events) {
        std::string sem = trace::str_arg(e.args, "sem");
        if (e.kind == trace::Kind::sem_init) {
            // A missing value becomes -1, which the comparison with the expected starting values
            // below turns into a failure.
            count[sem] = initial[sem] = trace::long_arg(e.args, "value", -1);
        } else if (e.kind == trace::Kind::sem_post || e.kind == trace::Kind::sem_wait) {
            ASSERT_TRUE(ok(e)) << t.dump();
            count[sem] += e.kind == trace::Kind::sem_post ? 1 : -1;
            // A post is timed before it acts and a take after: counted in
            // time order, the value can only run ahead of the real one.
            EXPECT_GE(count[sem], 0) << sem << " at " << e.t << "\n" << t.dump();
            // This is the value the event itself carries, checked apart from the running count.
            // Its upper bound of 3 is the number of slots in the buffer, and the default of -1
            // makes an event without a value fail.
            long seen = trace::long_arg(e.args, "value", -1);
            EXPECT_GE(seen, 0) << t.dump();
            EXPECT_LE(seen, 3) << t.dump();
        }
    }
    // Whole maps are compared, so a further semaphore being set up would fail here too.
    EXPECT_EQ(initial, (std::map<std::string, long>{{"empty_slots", 3}, {"full_slots", 0}}));
    EXPECT_EQ(count, initial) << "12 posts and 12 takes of each";
    // Each of the 12 items is one post of full_slots by the producer and one of empty_slots by the
    // consumer.
    EXPECT_EQ(t.of("sem_post").size(), 24U) << t.dump();
}

// Twenty thousand items through the buffer: every call is in the raw list,
// and the story tells the threads' long runs of the same round as one, so
// that it is read in minutes, not hours, and loses no call: each thread's
// takes told one by one and those inside its rounds add up to its items.
TEST(SyncCorpus, ATwentyThousandItemBufferIsToldInRoundsAndLosesNoCall) {
    Traced t = run("sync-boundedbuf-many");
    expect_clean(t);
    // Two semaphores, each posted and taken once for each of the 20000 items.
    EXPECT_EQ(t.of("sem_post").size(), 40000U);
    EXPECT_EQ(t.of("sem_wait").size(), 40000U);
    std::string story = story_of(t);
    auto lines = std::count(story.begin(), story.end(), '\n');
    EXPECT_NE(story.find(" goes round the same 4 calls "), std::string::npos) << story;
    // An item costs each of the two threads a wait, a lock, an unlock and a post, so 20000 items
    // make 160000 calls, a quarter of which is 40000.
    EXPECT_LT(lines, 40000) << "a quarter of the calls' lines at most:\n" << story;
    trace::Model m = trace::build_model(t.events);
    for (const auto &l : m.lanes) {
        if (!l.thread)
            continue;
        // Takes are gathered from two places: marks count one each, while a "rounds" stretch lists
        // the calls of a single round, so each sem_wait in that list counts as many times as there
        // were rounds. A stretch of 500 rounds with one sem_wait adds 500.
        long takes = 0;
        for (const auto &mk : l.marks)
            takes += mk.kind == "sem_wait" ? 1 : 0;
        for (const auto &s : l.stretches) {
            if (s.kind == "rounds")
                for (const auto &c : s.args["calls"])
                    takes += c.value("kind", "") == "sem_wait"
                                 ? trace::long_arg(s.args, "rounds", 0)
                                 : 0;
        }
        EXPECT_EQ(takes, 20000) << l.name << "\n" << story;
    }
}

TEST(SyncCorpus, ReadersHoldTogetherAndTheTraceFileGivesThemTracks) {
    Traced t = run("sync-readers");
    expect_clean(t);
    auto h = holds(t.events);
    auto readers = h[{"read", "table_lock"}];
    // Three readers with three rounds each.
    EXPECT_EQ(readers.size(), 9U) << t.dump();
    // Here an overlap is required: readers that only ever held the lock one after another would
    // fail the test.
    EXPECT_FALSE(overlapping(readers, readers, true).empty()) << t.dump();
    auto writers = h[{"hold", "table_lock"}];
    EXPECT_EQ(writers.size(), 7U) << t.dump(); // 6 writes and main's trywrlock
    std::string file = traced::slurp(t.dir + "/trace.json");
    // A second reader track is expected because overlapping slices may not share one.
    EXPECT_NE(file.find("rwlock table_lock (reader 2)"), std::string::npos);
    EXPECT_NE(file.find("rwlock table_lock (writer)"), std::string::npos);
}

TEST(SyncCorpus, EachBarrierRoundIsReleasedAfterItsLastArrivalWithOneSerialThread) {
    Traced t = run("sync-phases");
    expect_clean(t);
    auto waits = t.of("barrier_wait");
    ASSERT_EQ(waits.size(), 12U) << t.dump();
    // Sorting by arrival puts round r at indexes 4r to 4r + 3: a thread reaches the next round
    // only after its release from this one, which comes after all four arrivals.
    std::sort(waits.begin(), waits.end(), [](const Event &a, const Event &b) {
        return trace::num_arg(a.args, "since") < trace::num_arg(b.args, "since");
    });
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r + 1);
        // Both start values lie beyond the expected times, so that the first wait looked at
        // replaces them.
        double last_arrival = 0, first_release = 1e9;
        int serial = 0;
        std::set<int> threads;
        for (std::size_t i = r * 4; i < r * 4 + 4; ++i) {
            last_arrival = std::max(last_arrival, trace::num_arg(waits[i].args, "since"));
            first_release = std::min(first_release, waits[i].t);
            serial += trace::bool_arg(waits[i].args, "serial") ? 1 : 0;
            threads.insert(waits[i].tid);
        }
        // Four different threads show that no worker was counted twice in a round.
        EXPECT_EQ(threads.size(), 4U) << t.dump();
        EXPECT_EQ(serial, 1) << t.dump();
        // The earliest return may not come before the latest arrival, or a thread would have
        // passed the barrier early.
        EXPECT_GE(first_release, last_arrival) << t.dump();
    }
}

TEST(SyncCorpus, ATimedLockThatTimesOutHoldsNothing) {
    Traced t = run("sync-timedlock");
    expect_clean(t);
    int timed_out = 0;
    for (const auto &e : t.of("lock"))
        if (trace::str_arg(e.args, "call") == "pthread_mutex_timedlock") {
            EXPECT_EQ(trace::str_arg(e.args, "result"), "ETIMEDOUT") << t.dump();
            // The call must really have waited, not just reported a time-out: its return has to
            // come at least 0.045 after its start.
            EXPECT_GE(e.t - trace::num_arg(e.args, "since"), 0.045) << t.dump();
            ++timed_out;
        }
    // Keeps the checks in the loop from passing merely because no timed lock was recorded.
    EXPECT_EQ(timed_out, 1) << t.dump();
    // holds skips the failed call, so one span is left, and it must belong to a thread other than
    // the root.
    auto h = holds(t.events)[{"hold", "guard"}];
    ASSERT_EQ(h.size(), 1U) << t.dump(); // the holder's only
    EXPECT_NE(h[0].tid, t.root());
}

} // namespace
