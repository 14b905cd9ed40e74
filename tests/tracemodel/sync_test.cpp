// Synchronisation objects in the model and the outputs, on hand-made runs:
// a condition wait frees its mutex and takes it back, signals point at the
// waits they ended, readers of an rwlock overlap and writers never, a
// semaphore's values add up, a barrier releases its rounds together, a
// recursive mutex counts its depth and a refused unlock keeps the hold.
#include "chrome_check.h"
#include "fixture.h"
#include "model/args.h"
#include "outputs.h"
#include "svg_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace {

using fixture::lane;
using trace::Model;
using trace::Stretch;

// Names of recorded runs, given one at a time to fixture::model. A run added here gets the SyncRun
// checks of its outputs, but its holds are checked for overlap only if it is also in holding_runs.
const char *const sync_runs[] = {"sync-cond", "sync-sem", "sync-rwlock", "sync-barrier",
                                 "sync-mutexes"};

// A stretch cut down to its lane and its two ends, in seconds. Kind and label are left out because
// spans() has already selected by them.
struct Span {
    int tid;
    double from, to;
};

// Every stretch of a kind and label, of every lane.
std::vector<Span> spans(const Model &m, const std::string &kind, const std::string &label) {
    std::vector<Span> out;
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            if (s.kind == kind && s.label == label)
                out.push_back({l.tid, s.from, s.to});
    // The lanes are walked one after another, so without this sort the list would be grouped by
    // thread and not by time. Spans that start at the same moment come in no fixed order.
    std::sort(out.begin(), out.end(), [](const Span &a, const Span &b) { return a.from < b.from; });
    return out;
}

// std::to_string writes six decimals, so a hold reads like "703 [0.030000, 0.040000]" in a failure
// message.
std::string span_text(const Span &s) {
    return std::to_string(s.tid) + " [" + std::to_string(s.from) + ", " + std::to_string(s.to) +
           "]";
}

// Both comparisons are strict and leave a nanosecond of slack, so a hold that begins where another
// ends does not overlap it. For [0.011, 0.030] and [0.030, 0.040] the second test asks whether
// 0.030 is below 0.030 - 1e-9, which is false. A span of no length well inside a longer one does
// count.
bool overlap(const Span &x, const Span &y) {
    return x.from < y.to - 1e-9 && y.from < x.to - 1e-9;
}

// "a overlaps b" for each pair of spans of one list that overlap by more
// than a moment.
std::vector<std::string> overlaps_within(const std::vector<Span> &v) {
    std::vector<std::string> out;
    // Starting j after i reports a pair once and never sets a span against itself. Thread ids are
    // not compared, so two overlapping holds of one thread are reported too.
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size(); ++j)
            if (overlap(v[i], v[j]))
                out.push_back(span_text(v[i]) + " overlaps " + span_text(v[j]));
    return out;
}

// Compares across the two lists and never inside one, so readers that overlap each other pass when
// they are set against writers. If either list is empty the result is empty, as for a plain mutex
// that has no read holds.
std::vector<std::string> overlaps_between(const std::vector<Span> &a, const std::vector<Span> &b) {
    std::vector<std::string> out;
    for (const auto &x : a)
        for (const auto &y : b)
            if (overlap(x, y))
                out.push_back(span_text(x) + " overlaps " + span_text(y));
    return out;
}

// The spans of one thread in order of start, as tuples, which can be compared with == against a
// list written out in a test. That comparison is exact for the times as well: a time that had
// picked up a rounding error in the model would fail where stretch_at, with its tolerance, would
// still find it.
std::vector<std::tuple<int, double, double>>
holds_of(const Model &m, int tid, const std::string &label, const std::string &kind = "hold") {
    std::vector<std::tuple<int, double, double>> out;
    for (const auto &s : spans(m, kind, label))
        if (s.tid == tid)
            out.emplace_back(s.tid, s.from, s.to);
    return out;
}

// Finds a stretch by its kind and its start, to within a nanosecond, and gives null if there is
// none, so callers assert on the result before reading it. What comes back is an address and not a
// copy, so callers keep the model in a local variable while they use it.
const Stretch *stretch_at(const Model &m, int tid, const std::string &kind, double from) {
    for (const auto &s : lane(m, tid).stretches)
        if (s.kind == kind && std::abs(s.from - from) < 1e-9)
            return &s;
    return nullptr;
}

// SyncHolds fails a run without a single hold or read_hold stretch, so a name belongs here only if
// its run takes a mutex, a spin lock or an rwlock.
const char *const holding_runs[] = {"sync-cond", "sync-rwlock", "sync-mutexes"};

// Two empty fixtures, because a parameterised suite is instantiated by its class: this way the
// output checks and the hold checks can go over different lists of runs.
class SyncRun : public ::testing::TestWithParam<const char *> {};
class SyncHolds : public ::testing::TestWithParam<const char *> {};

TEST_P(SyncHolds, AMutexOrAWritersHoldNeverOverlapsAnother) {
    Model m = fixture::model(GetParam());
    std::set<std::string> objects;
    // Labels are gathered from both kinds of hold, so an rwlock that was only ever read is looked
    // at as well. The label is the sole key: two objects sharing one would be checked as if they
    // were the same.
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            if (s.kind == "hold" || s.kind == "read_hold")
                objects.insert(s.label);
    // Without this, a run whose holds had vanished from the model would pass, as the loop below
    // would have nothing to check.
    ASSERT_FALSE(objects.empty());
    for (const auto &o : objects) {
        SCOPED_TRACE(o);
        auto writers = spans(m, "hold", o);
        // Comparing the joined text with "" rather than testing for emptiness makes a failure
        // print the very pairs that overlap.
        EXPECT_EQ(fixture::lines(overlaps_within(writers)), "");
        EXPECT_EQ(fixture::lines(overlaps_between(writers, spans(m, "read_hold", o))), "");
    }
}

TEST_P(SyncRun, OutputsAreSoundAndTheStoryUsesWordsNotKinds) {
    Model m = fixture::model(GetParam());
    std::string story = trace::story(m);
    // The kinds are looked for with a space on either side, so that ordinary words containing one
    // are let through: "waking" or "wakes" is fine in the story, a bare " wake " is not.
    for (const char *kind :
         {"cond_wait", "cond_signal", "sem_init", "sem_wait", "sem_post", "sem_destroy", "rwunlock",
          "read_hold", "barrier_wait", "lock_wait", "destroy ", "wake"})
        EXPECT_EQ(story.find(std::string(" ") + kind + " "), std::string::npos) << kind << " in\n"
                                                                                << story;
    EXPECT_EQ(fixture::lines(chromecheck::problems(trace::chrome_trace(m))), "");
    std::string picture = trace::svg(m);
    auto doc = svgcheck::parse_xml(picture);
    EXPECT_FALSE(doc.empty());
    // Here no spaces are put around the kind, so it may not occur anywhere in the SVG text, and
    // that includes attributes, class names and tooltips as well as the labels one can see.
    for (const char *kind : {"cond_wait", "cond_signal", "sem_init", "sem_wait", "sem_post",
                             "sem_destroy", "rwunlock", "read_hold", "barrier_wait"})
        EXPECT_EQ(picture.find(kind), std::string::npos) << kind << " in the picture";
    // The page is built from the model and the story's lines together. Finding its closing tag
    // shows that it was written through to the end; its contents are not examined here.
    std::string page = trace::page(m, trace::story_lines(m));
    EXPECT_NE(page.find("</html>"), std::string::npos);
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterised case, so
// "sync-cond" becomes "sync_cond". The names must also stay distinct within a suite after the
// change.
std::string run_name(const ::testing::TestParamInfo<const char *> &info) {
    std::string n = info.param;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Runs, SyncRun, ::testing::ValuesIn(sync_runs), run_name);
INSTANTIATE_TEST_SUITE_P(Runs, SyncHolds, ::testing::ValuesIn(holding_runs), run_name);

// What the story must say: the run, and a line it holds.
struct Told {
    // The run to load; many cases share one.
    const char *run;
    // Searched for as plain text anywhere in the story. The "\n" that ends the entries pins the
    // end of the line, so words added after the expected ones make the case fail.
    const char *line;
};

class SyncStory : public ::testing::TestWithParam<Told> {};

// The model and the story are made afresh for each case, so one wrong line fails alone. The order
// of the lines in the story is not checked.
TEST_P(SyncStory, TellsIt) {
    std::string story = trace::story(fixture::model(GetParam().run));
    EXPECT_NE(story.find(GetParam().line), std::string::npos) << GetParam().line << " in\n"
                                                              << story;
}

// A wait that returned is told at its return, with the time since its start: woken at 0.050 from a
// wait begun at 0.011 gives "after 0.039 s", and the timed wait from 0.060 to 0.160 gives 0.100. A
// wait that never returned is told at its start, as for stuck 505 at 0.362. No name function is
// passed, so the cases are numbered, and a line put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, SyncStory,
    ::testing::Values(
        Told{"sync-cond", "0.011 s  consumer 501 waits for c, giving up m\n"},
        Told{"sync-cond",
             "0.050 s  consumer 501 is woken from c (signalled by producer 502) after 0.039 s "
             "and takes m back\n"},
        Told{"sync-cond", "0.030 s  producer 502 signals c, waking consumer 501\n"},
        Told{"sync-cond", "0.060 s  consumer 501 waits for c, giving up m, with a time limit\n"},
        Told{"sync-cond", "0.160 s  consumer 501 wait for c times out after 0.100 s (ETIMEDOUT) "
                          "and takes m back\n"},
        Told{"sync-cond",
             "0.210 s  producer 502 broadcasts on c, waking consumer 501 and consumer2 503\n"},
        Told{"sync-cond", "0.351 s  cancelme 504 is cancelled in its wait for c after 0.021 s and "
                          "takes m back before its cleanup\n"},
        Told{"sync-cond", "0.400 s  prodcons 500 signals c: no thread is waiting\n"},
        Told{"sync-cond", "0.362 s  stuck 505 waits for c, giving up m (never returned: ended with "
                          "the process at "
                          "0.380 s)\n"},
        Told{"sync-cond",
             "0.420 s  prodcons 500 waits for c, giving up m (still waiting when the run ended)\n"},
        Told{"sync-sem", "0.001 s  boundedbuf 600 sets up semaphore empty with value 2\n"},
        Told{"sync-sem", "0.020 s  producer 601 posts full: value 1\n"},
        Told{"sync-sem", "0.030 s  consumer 602 takes full after waiting 0.020 s: value 1\n"},
        Told{"sync-sem", "0.041 s  producer 601 sem_trywait empty: EAGAIN (its value is 0)\n"},
        Told{"sync-sem", "0.050 s  producer 601 gives up waiting for empty after 0.005 s: "
                         "ETIMEDOUT (timed out)\n"},
        Told{"sync-sem", "0.080 s  boundedbuf 600 destroys semaphore full while 1 thread waits on "
                         "it: it waits on an object that is gone\n"},
        Told{"sync-sem", "0.081 s  boundedbuf 600 opens semaphore /tickets (value 5)\n"},
        Told{"sync-sem", "0.065 s  consumer 602 waits for semaphore full (still waiting when the "
                         "run ended)\n"},
        Told{"sync-rwlock", "0.012 s  reader 702 takes rwlock rw for reading\n"},
        Told{"sync-rwlock",
             "0.030 s  writer 703 takes rwlock rw for writing after waiting 0.019 s\n"},
        Told{"sync-rwlock", "0.035 s  reader 701 tries to take rwlock rw for reading: EBUSY (it "
                            "is held)\n"},
        Told{"sync-rwlock",
             "0.046 s  reader 701 takes rwlock rw for reading again (held 2 times)\n"},
        Told{"sync-rwlock", "0.050 s  reader 701 unlocks rwlock rw (still held, 1 time)\n"},
        Told{"sync-rwlock", "0.060 s  reader 702 unlocks rwlock rw, which it did not hold\n"},
        Told{"sync-rwlock", "0.090 s  reader 701 gives up waiting for rwlock rw for reading after "
                            "0.015 s: ETIMEDOUT (timed out)\n"},
        Told{"sync-barrier", "0.030 s  worker 803 arrives at barrier b (3 of 3)\n"},
        Told{"sync-barrier",
             "0.030 s  worker 801 is released from barrier b after 0.020 s, round 1\n"},
        Told{"sync-barrier", "0.030 s  worker 803 gets PTHREAD_BARRIER_SERIAL_THREAD at b: round 1 "
                             "releases all 3 (worker 801, worker 802 and worker 803)\n"},
        Told{"sync-barrier", "0.080 s  phases 800 waits at barrier b2: EINVAL (not a usable "
                             "barrier: never set up, or destroyed)\n"},
        Told{"sync-barrier",
             "0.090 s  worker 802 arrives at barrier b (1 of 3) (still waiting when "
             "the run ended)\n"},
        Told{"sync-mutexes", "0.011 s  mutexes 900 locks r again (held 2 times)\n"},
        Told{"sync-mutexes", "0.012 s  mutexes 900 trylock r: ok, held 3 times now\n"},
        Told{"sync-mutexes", "0.013 s  mutexes 900 unlocks r (still held, 2 times)\n"},
        Told{"sync-mutexes", "0.015 s  mutexes 900 unlocks r\n"},
        Told{"sync-mutexes", "0.021 s  mutexes 900 locks e: EDEADLK (it already holds it)\n"},
        Told{"sync-mutexes", "0.030 s  intruder 901 unlocks e: EPERM (it does not hold it), so "
                             "its hold goes on\n"},
        Told{"sync-mutexes", "0.035 s  mutexes 900 destroys mutex e: EBUSY (it is locked)\n"},
        Told{"sync-mutexes", "0.100 s  intruder 901 gives up waiting for g after 0.050 s: "
                             "ETIMEDOUT (timed out)\n"},
        Told{"sync-mutexes", "0.210 s  intruder 901 locks spin lock s\n"},
        Told{"sync-mutexes", "0.215 s  mutexes 900 trylock spin lock s: EBUSY (busy)\n"},
        Told{"sync-mutexes", "0.220 s  intruder 901 unlocks spin lock s\n"}));

// A trace is outside input: fields missing or of the wrong type, waits
// that end before they begin, unlocks of what no one holds. Every output
// is still made, and sound.
TEST(SyncOddEvents, EveryOutputIsStillMadeAndSound) {
    // Good and bad events are mixed on purpose of the checks below: the sem_wait at 0.04 claims to
    // have begun at 0.5, barrier b has a count of -3, and the unlock at 0.14 follows no lock.
    // Barrier c and mutex m are usable and show that the events after the bad ones still count.
    Model m = trace::build_model(fixture::inline_events(R"(
{"t": 0, "pid": 50, "kind": "start", "name": "odd", "argv": ["./odd"]}
{"t": 0.01, "pid": 50, "kind": "cond_wait"}
{"t": 0.02, "pid": 50, "kind": "cond_wait", "cond": 7, "mutex": [1], "since": "soon", "result": {"x": 1}}
{"t": 0.03, "pid": 50, "kind": "cond_signal", "broadcast": "yes"}
{"t": 0.04, "pid": 50, "kind": "sem_wait", "sem": "s", "since": 0.5, "result": 0, "value": "three"}
{"t": 0.05, "pid": 50, "kind": "sem_post", "value": -4}
{"t": 0.06, "pid": 50, "kind": "sem_destroy", "sem": "s", "waiters": "many"}
{"t": 0.07, "pid": 50, "kind": "rwlock", "rwlock": "rw", "mode": "sideways", "result": 0}
{"t": 0.08, "pid": 50, "kind": "rwunlock", "rwlock": "other"}
{"t": 0.09, "pid": 50, "kind": "barrier_init", "barrier": "b", "count": -3, "result": 0}
{"t": 0.10, "pid": 50, "kind": "barrier_wait", "barrier": "b", "since": 0.095, "result": 0, "serial": true}
{"t": 0.11, "pid": 50, "kind": "barrier_init", "barrier": "c", "count": 1, "result": 0}
{"t": 0.12, "pid": 50, "kind": "barrier_wait", "barrier": "c", "since": 0.115, "result": 0, "serial": true}
{"t": 0.13, "pid": 50, "kind": "destroy"}
{"t": 0.14, "pid": 50, "kind": "unlock", "mutex": "never", "result": "EPERM"}
{"t": 0.15, "pid": 50, "kind": "lock", "mutex": "m", "result": 0, "depth": "deep"}
{"t": 0.16, "pid": 50, "kind": "unlock", "mutex": "m"}
{"t": 0.2, "pid": 50, "kind": "end", "status": 0}
)"));
    std::string story = trace::story(m);
    // Barrier c has a count of 1, so its lone waiter completes round 1 by itself and is also the
    // serial thread.
    EXPECT_NE(story.find("gets PTHREAD_BARRIER_SERIAL_THREAD at c: round 1 releases all 1"),
              std::string::npos)
        << story;
    EXPECT_EQ(fixture::lines(chromecheck::problems(trace::chrome_trace(m))), "") << story;
    EXPECT_FALSE(svgcheck::parse_xml(trace::svg(m)).empty());
    EXPECT_NE(trace::page(m, trace::story_lines(m)).find("</html>"), std::string::npos);
    // What it held, it held once and gave back; what it did not, it did not.
    using H = std::tuple<int, double, double>;
    // The lock's depth is the string "deep", which must not cost the hold itself: it still runs
    // from the lock at 0.15 to the unlock at 0.16.
    EXPECT_EQ(holds_of(m, 50, "m"), (std::vector<H>{{50, 0.15, 0.16}}));
    // An unlock with no lock before it must not make the model invent a hold that ends there.
    EXPECT_EQ(holds_of(m, 50, "never"), std::vector<H>{});
}

TEST(SyncCond, AWaitFreesItsMutexFromItsStartAndTakesItBackAtItsReturn) {
    Model m = fixture::model("sync-cond");
    using H = std::tuple<int, double, double>;
    // The gaps are the waits: m is given up at 0.011 and back at 0.050, given up at 0.060 and back
    // at 0.160, given up at 0.181 and back at 0.310. The second of these timed out, and the mutex
    // is taken back all the same. The third was ended by the broadcast at 0.210, but the hold
    // starts at the wait's return and not at the signal.
    EXPECT_EQ(holds_of(m, 501, "m"), (std::vector<H>{{501, 0.010, 0.011},
                                                     {501, 0.050, 0.051},
                                                     {501, 0.055, 0.060},
                                                     {501, 0.160, 0.165},
                                                     {501, 0.180, 0.181},
                                                     {501, 0.310, 0.315}}));
    // Cancelled in its wait: held again from the cancellation to the
    // cleanup handler's unlock.
    EXPECT_EQ(holds_of(m, 504, "m"), (std::vector<H>{{504, 0.320, 0.330}, {504, 0.351, 0.352}}));
    // Ended in its wait by its own end: nothing taken back.
    EXPECT_EQ(holds_of(m, 505, "m"), (std::vector<H>{{505, 0.361, 0.362}}));
    // Still waiting when the trace ends: the mutex stays given up.
    EXPECT_EQ(holds_of(m, 500, "m"), (std::vector<H>{{500, 0.410, 0.420}}));
    // The lack of a later hold would look the same if the wait had been lost, so the stretch
    // itself is looked up and must be marked as open.
    const Stretch *open = stretch_at(m, 500, "cond_wait", 0.420);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->open);
}

TEST(SyncCond, EachSignalPointsAtTheWaitsItEndedAndATimeoutAtNone) {
    Model m = fixture::model("sync-cond");
    // Signalling thread and time, then woken thread and the time its wait returned. Arrows of
    // other kinds are skipped.
    std::vector<std::tuple<int, double, int, double>> wakes;
    for (const auto &a : m.arrows)
        if (a.kind == "wake")
            wakes.emplace_back(a.from, a.from_t, a.to, a.to_t);
    // Tuples sort by their first field, then the next, so the expected list goes by signaller,
    // signal time and woken thread. That puts 501 before 503 for the broadcast at 0.210, although
    // 503 returned first, at 0.300 against 0.310.
    std::sort(wakes.begin(), wakes.end());
    using W = std::tuple<int, double, int, double>;
    // The list is complete: the broadcast gives two arrows from one moment, and the signal at
    // 0.400, which found no one waiting, gives none.
    EXPECT_EQ(wakes,
              (std::vector<W>{
                  {502, 0.030, 501, 0.050}, {502, 0.210, 501, 0.310}, {502, 0.210, 503, 0.300}}));
    const Stretch *timed = stretch_at(m, 501, "cond_wait", 0.060);
    ASSERT_NE(timed, nullptr);
    EXPECT_FALSE(timed->args.contains("woken_by"));
    const Stretch *cancelled = stretch_at(m, 504, "cond_wait", 0.330);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_FALSE(cancelled->args.contains("woken_by"));
}

// Replays the raw events, not the model, keeping a count per semaphore and holding it against the
// value each event reports. The replay goes strictly in list order, so the events must stand in
// the order in which the semaphores changed.
TEST(SyncSem, EachValueSeenIsTheInitialValuePlusPostsMinusTakes) {
    trace::Events events = fixture::events("sync-sem");
    std::map<std::string, long> value;
    int checked = 0;
    for (const auto &e : events) {
        std::string sem = e.args.value("sem", "");
        // An event without a result is read as having the result 0.
        bool ok = trace::is_ok(e.args.value("result", nlohmann::json(0)));
        // Setting up or opening starts the count from the value in the event, or from 0 if it
        // gives none. A successful post adds one and a successful, finished take removes one.
        // Takes refused with EAGAIN or ETIMEDOUT, and a take still waiting at the end, fall
        // through to the continue and change nothing.
        if (e.kind == trace::Kind::sem_init || e.kind == trace::Kind::sem_open)
            value[sem] = e.args.value("value", 0L);
        else if (e.kind == trace::Kind::sem_post && ok)
            ++value[sem];
        else if (e.kind == trace::Kind::sem_wait && ok && !e.args.contains("unfinished"))
            --value[sem];
        else
            continue;
        ASSERT_GE(value[sem], 0) << sem << " at " << e.t;
        // The set-up events are left out because the count was just copied from them: comparing
        // would prove nothing and would swell the number of checks.
        if (e.args.contains("value") && e.kind != trace::Kind::sem_init &&
            e.kind != trace::Kind::sem_open) {
            EXPECT_EQ(value[sem], e.args.value("value", -1L)) << sem << " at " << e.t;
            ++checked;
        }
    }
    // Guards against passing with nothing compared: if the recorded values went missing, the loop
    // would skip every comparison and still succeed.
    EXPECT_EQ(checked, 9);
    // The model keeps each value on its mark, for the outputs.
    Model m = fixture::model("sync-sem");
    // Thread 601's posts in the order of its marks. A mark that had lost its value would show up
    // as -1 in the list.
    std::vector<long> posts;
    for (const auto &k : lane(m, 601).marks)
        if (k.kind == "sem_post")
            posts.push_back(k.args.value("value", -1L));
    EXPECT_EQ(posts, (std::vector<long>{1, 2}));
    EXPECT_EQ(spans(m, "sem_wait", "full").size(), 2U); // the takes that waited, and the open one
}

TEST(SyncRwlock, ReadersHoldTogetherAndAWriterWaitsForThemAll) {
    Model m = fixture::model("sync-rwlock");
    auto readers = spans(m, "read_hold", "rw");
    // The reverse of the check in SyncHolds: here an overlap must be found, or the model has put
    // shared read holds one after another.
    EXPECT_FALSE(overlaps_within(readers).empty()) << "readers 701 and 702 read together";
    using H = std::tuple<int, double, double>;
    // Reader 701 lets go at 0.020, yet the writer's hold starts only at 0.030, the moment its wait
    // ends.
    EXPECT_EQ(holds_of(m, 703, "rw"), (std::vector<H>{{703, 0.030, 0.040}, {703, 0.070, 0.095}}));
    // The second hold is a nested one: locked at 0.045, again at 0.046, unlocked once at 0.050 and
    // still held, so it ends at 0.055. The refused try at 0.035 leaves no hold.
    EXPECT_EQ(holds_of(m, 701, "rw", "read_hold"),
              (std::vector<H>{{701, 0.010, 0.020}, {701, 0.045, 0.055}}));
    const Stretch *twice = stretch_at(m, 701, "read_hold", 0.045);
    ASSERT_NE(twice, nullptr);
    // The depth is the deepest the hold reached, so it stays 2 although the count fell to 1 before
    // the end.
    EXPECT_EQ(twice->args.value("depth", 0), 2);
    const Stretch *wait = stretch_at(m, 703, "lock_wait", 0.011);
    ASSERT_NE(wait, nullptr);
    EXPECT_DOUBLE_EQ(wait->to, 0.030);
    EXPECT_EQ(wait->args.value("mode", ""), "write");
}

TEST(SyncRwlock, TheTraceFileGivesEachReaderATrackWhereReadsDoNotOverlap) {
    nlohmann::json events = chromecheck::events(trace::chrome_trace(fixture::model("sync-rwlock")));
    // Names and slices are gathered in one pass and joined afterwards, so a track's name may come
    // after its slices in the file.
    std::map<int, std::string> names;
    std::map<int, std::vector<std::pair<double, double>>> slices;
    for (const auto &e : events) {
        if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name")
            names[e.value("tid", 0)] = e["args"].value("name", "");
        // A complete event carries a start and a duration, so the end is worked out here to give a
        // pair of start and end.
        if (e.value("ph", "") == "X" && e.value("cat", "") == "sync")
            slices[e.value("tid", 0)].emplace_back(e.value("ts", 0.0),
                                                   e.value("ts", 0.0) + e.value("dur", 0.0));
    }
    std::set<std::string> tracks;
    for (const auto &[tid, list] : slices) {
        // A track without a name event would enter the set as an empty string and fail the
        // comparison below.
        tracks.insert(names[tid]);
        auto sorted = list;
        std::sort(sorted.begin(), sorted.end());
        // Once sorted by start, comparing neighbours is enough: if each slice ends no later than
        // the next begins, no two on the track overlap. Touching ends are allowed.
        for (std::size_t i = 1; i < sorted.size(); ++i)
            EXPECT_LE(sorted[i - 1].second, sorted[i].first) << names[tid];
    }
    EXPECT_EQ(tracks, (std::set<std::string>{"rwlock rw (reader 1)", "rwlock rw (reader 2)"}));
    bool writer_track = false;
    // The set above holds exactly the two reader tracks, so the writer's track has none of the
    // slices gathered here and has to be looked for by its name.
    for (const auto &[tid, name] : names)
        writer_track = writer_track || name == "rwlock rw (writer)";
    EXPECT_TRUE(writer_track);
}

TEST(SyncBarrier, EachRoundIsReleasedTogetherWithOneSerialThread) {
    Model m = fixture::model("sync-barrier");
    // Waits are grouped by the round number the model gave them. The pointers lead into m, which
    // lives until the end of the test. A wait that is still open, such as 802's from 0.090,
    // belongs to no finished round and is left out.
    std::map<int, std::vector<const Stretch *>> rounds;
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            if (s.kind == "barrier_wait" && s.label == "b" && !s.open)
                rounds[s.args.value("round", 0)].push_back(&s);
    ASSERT_EQ(rounds.size(), 2U);
    for (const auto &[round, list] : rounds) {
        SCOPED_TRACE(round);
        ASSERT_EQ(list.size(), 3U);
        int serial = 0;
        // Starting values beyond any time in the run, so the first wait replaces both; the
        // difference is then the spread of the three returns, which must stay under a millisecond.
        double first = 1e9, last = 0;
        for (const auto *s : list) {
            serial += s->args.value("serial", false) ? 1 : 0;
            first = std::min(first, s->to);
            last = std::max(last, s->to);
        }
        EXPECT_EQ(serial, 1);
        EXPECT_LT(last - first, 0.001);
    }
    std::vector<std::pair<int, int>> releases; // tid, round
    for (const auto &l : m.lanes)
        for (const auto &k : l.marks)
            if (k.kind == "barrier") {
                // The mark of a release sits on the lane of the round's serial thread, so its lane
                // tells who that was: 803 for round 1 and 801 for round 2.
                releases.emplace_back(l.tid, k.args.value("round", 0));
                EXPECT_EQ(k.args["released"].size(), 3U);
            }
    // Sorting by thread puts round 2 first in the expected list, since 801 comes before 803.
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases, (std::vector<std::pair<int, int>>{{801, 2}, {803, 1}}));
}

TEST(SyncMutexes, ARecursiveHoldCountsItsDepthAndARefusedUnlockKeepsTheHold) {
    Model m = fixture::model("sync-mutexes");
    using H = std::tuple<int, double, double>;
    // Three takes at 0.010, 0.011 and 0.012 make one stretch, not three. The unlock at 0.013 only
    // brings the count from 3 to 2, and the stretch ends at 0.015, when the last one is given
    // back.
    EXPECT_EQ(holds_of(m, 900, "r"), (std::vector<H>{{900, 0.010, 0.015}}));
    const Stretch *r = stretch_at(m, 900, "hold", 0.010);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->args.value("depth", 0), 3);
    // EDEADLK took nothing, EPERM ended nothing: one hold, to the real unlock.
    EXPECT_EQ(holds_of(m, 900, "e"), (std::vector<H>{{900, 0.020, 0.040}}));
    EXPECT_EQ(holds_of(m, 901, "e"), std::vector<H>{});
    // A timed lock that timed out waited and holds nothing.
    EXPECT_EQ(holds_of(m, 901, "g"), std::vector<H>{});
    // The wait must still be there from 0.050, so that the missing hold on g means a lock given up
    // and not an event dropped.
    EXPECT_NE(stretch_at(m, 901, "lock_wait", 0.050), nullptr);
    // A spin lock makes the same kind of hold as a mutex, and 900's busy trylock at 0.215 does not
    // split it.
    EXPECT_EQ(holds_of(m, 901, "s"), (std::vector<H>{{901, 0.210, 0.220}}));
}

} // namespace
