// Long runs of one thread's lock/unlock pairs told as one: which pairs stay
// whole (the first and last few, every long wait, every lock that tells
// more), what the run's totals are, and that the raw list the tracer
// writes gives every pair back, in time order.
#include "fixture.h"
#include "model/summary.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using trace::Event;
using trace::Events;

// A pair every `step` seconds from `t0`: the lock waits `wait`, the hold
// lasts `hold`.
void pairs(Events &out, int tid, const std::string &mutex, int n, double t0, double step,
           double wait = 1e-6, double hold = 1e-5) {
    // A Pair holds when the lock was asked for, when it was got and when it was released. With t0
    // 0.01, step 1e-4 and the default wait and hold, the second pair is 0.0101, 0.010101 and
    // 0.010111. Wait plus hold must stay below step, or a thread's pairs would overlap. Events are
    // appended without sorting, and every mutex gets the same address, 0x4000.
    for (int i = 0; i < n; ++i) {
        double since = t0 + i * step;
        trace::summary::Pair p{since, since + wait, since + wait + hold};
        out.push_back(trace::summary::lock_event(100, tid, mutex, 0x4000, p));
        out.push_back(trace::summary::unlock_event(100, tid, mutex, 0x4000, p));
    }
}

// This event belongs to thread 100, so it does not show in the shapes of 101 and 102. The
// round-trip test relies on it being the single event ahead of the pairs.
Events start() {
    return {{0, 100, 100, trace::Kind::start, {{"name", "counter"}, {"argv", {"./counter"}}}}};
}

// What a summarised list holds, in a word per event: "L" lock, "U"
// unlock, "R94" a run of 94 pairs, other kinds by name.
std::string shape(const Events &events, int tid) {
    // Runs and other kinds end in a space and single locks and unlocks do not, so 100 pairs told
    // with a run in the middle read "LULULUR94 LULULU". The wanted strings must carry the same
    // spaces.
    std::string s;
    for (const auto &e : events) {
        if (e.tid != tid)
            continue;
        if (e.kind == trace::Kind::lock)
            s += "L";
        else if (e.kind == trace::Kind::unlock)
            s += "U";
        else if (e.kind == trace::Kind::lock_run)
            s += "R" + std::to_string(e.args.value("pairs", 0)) + " ";
        else
            s += std::string(e.kind_text()) + " ";
    }
    return s;
}

// Three whole pairs stay at each end of a run, so a run of n pairs shows n - 6 in its middle.
const std::string LU3 = "LULULU";

TEST(Summary, KeepsTheEndsAndTellsTheMiddleAsOne) {
    struct Case {
        const char *name;
        std::function<void(Events &)> make;
        std::string want; // shape of thread 101
    };
    const Case cases[] = {
        {"a long run", [](Events &e) { pairs(e, 101, "m", 100, 0.01, 1e-4); }, LU3 + "R94 " + LU3},
        {"too short to tell as one", [](Events &e) { pairs(e, 101, "m", 25, 0.01, 1e-4); },
         [] {
             std::string s;
             for (int i = 0; i < 25; ++i)
                 s += "LU";
             return s;
         }()},
        {"a long wait stands on its own",
         [](Events &e) {
             // The middle pair waits 5 ms where its neighbours wait 1 microsecond. It cuts the 101
             // pairs into two runs of 50, and each of those keeps three pairs at both ends, which
             // leaves 44.
             pairs(e, 101, "m", 50, 0.01, 1e-4);
             pairs(e, 101, "m", 1, 0.02, 1e-4, 0.005);
             pairs(e, 101, "m", 50, 0.03, 1e-4);
         },
         LU3 + "R44 " + LU3 + "LU" + LU3 + "R44 " + LU3},
        {"the thread's other calls end a run",
         [](Events &e) {
             pairs(e, 101, "m", 40, 0.01, 1e-4);
             e.push_back({0.02, 100, 101, trace::Kind::sleep, {{"seconds", 1}, {"since", 0.015}}});
             pairs(e, 101, "m", 40, 1.02, 1e-4);
         },
         LU3 + "R34 " + LU3 + "sleep " + LU3 + "R34 " + LU3},
        {"another thread's calls do not",
         [](Events &e) {
             // The sleep belongs to thread 102, so the two batches of 101 count as one run of 80
             // pairs, 3 + 74 + 3, in spite of the gap between them.
             pairs(e, 101, "m", 40, 0.01, 1e-4);
             e.push_back({0.012, 100, 102, trace::Kind::sleep, {{"seconds", 1}, {"since", 0.011}}});
             pairs(e, 101, "m", 40, 0.02, 1e-4);
         },
         LU3 + "R74 " + LU3},
        {"another mutex starts a run of its own",
         [](Events &e) {
             // Both batches carry the same address, so it is the change of name from m to n that
             // has to split them here.
             pairs(e, 101, "m", 40, 0.01, 1e-4);
             pairs(e, 101, "n", 40, 0.02, 1e-4);
         },
         LU3 + "R34 " + LU3 + LU3 + "R34 " + LU3},
        {"nested locks are told whole",
         [](Events &e) {
             for (int i = 0; i < 40; ++i) {
                 double t = 0.01 + i * 1e-4;
                 // The inner pair lies wholly within the outer one, so the four events pushed
                 // below are in time order: a locked, b locked, b unlocked, a unlocked. Forty
                 // plain pairs would be enough for a run, so it is the nesting that keeps these
                 // whole.
                 trace::summary::Pair outer{t, t + 1e-6, t + 5e-5},
                     inner{t + 1e-5, t + 2e-5, t + 3e-5};
                 e.push_back(trace::summary::lock_event(100, 101, "a", 1, outer));
                 e.push_back(trace::summary::lock_event(100, 101, "b", 2, inner));
                 e.push_back(trace::summary::unlock_event(100, 101, "b", 2, inner));
                 e.push_back(trace::summary::unlock_event(100, 101, "a", 1, outer));
             }
         },
         [] {
             std::string s;
             for (int i = 0; i < 40; ++i)
                 s += "LLUU";
             return s;
         }()},
        {"a lock that failed is told whole",
         [](Events &e) {
             pairs(e, 101, "m", 40, 0.01, 1e-4);
             // A failed lock takes nothing and has no unlock, hence the lone "L" between the two
             // runs.
             e.push_back(
                 {0.02,
                  100,
                  101,
                  trace::Kind::lock,
                  {{"mutex", "m"}, {"addr", 0x4000}, {"since", 0.02}, {"result", "EDEADLK"}}});
             pairs(e, 101, "m", 40, 0.03, 1e-4);
         },
         LU3 + "R34 " + LU3 + "L" + LU3 + "R34 " + LU3},
    };
    for (const auto &c : cases) {
        Events raw = start();
        c.make(raw);
        Events told = trace::summary::summarise(raw);
        EXPECT_EQ(shape(told, 101), c.want) << c.name;
        // Other threads' events are all still there, in their order.
        EXPECT_EQ(shape(told, 102), shape(raw, 102)) << c.name;
    }
}

TEST(Summary, TotalsAreThoseOfThePairsItStandsFor) {
    Events raw = start();
    pairs(raw, 101, "m", 100, 0.01, 1e-3, 2e-5, 4e-4);
    Events told = trace::summary::summarise(raw);
    // The pointer refers into told, which must stay unchanged while run is in use.
    const Event *run = nullptr;
    for (const auto &e : told)
        if (e.kind == trace::Kind::lock_run)
            run = &e;
    // The lines below read through run, so the test has to stop here if no run was made.
    ASSERT_NE(run, nullptr);
    // Pairs 3 to 96: from the fourth call to the 97th unlock.
    EXPECT_EQ(run->args["pairs"], 94);
    // A run starts when its first pair asked for the lock, not when it got it: pair 3 asks at 0.01
    // + 3 * 1e-3 = 0.013.
    EXPECT_NEAR(run->args["since"].get<double>(), 0.01 + 3e-3, 1e-9);
    // The event's own time is the last unlock: pair 96 asks at 0.106, waits 0.00002 and holds for
    // 0.0004, which gives 0.10642.
    EXPECT_NEAR(run->t, 0.01 + 96e-3 + 4.2e-4, 1e-9);
    // Held and waited are sums over the 94 pairs, 0.0376 s and 0.00188 s, while the two longest
    // values are those of a single pair.
    EXPECT_NEAR(run->args["held"].get<double>(), 94 * 4e-4, 1e-9);
    EXPECT_NEAR(run->args["waited"].get<double>(), 94 * 2e-5, 1e-9);
    EXPECT_NEAR(run->args["longest_wait"].get<double>(), 2e-5, 1e-9);
    EXPECT_NEAR(run->args["longest_hold"].get<double>(), 4e-4, 1e-9);
}

TEST(Summary, TheStoryTellsTheRunInOneLine) {
    Events raw = start();
    raw.push_back({0.005, 100, 100, trace::Kind::spawn, {{"child", 101}, {"how", "thread"}}});
    raw.push_back({0.005, 100, 101, trace::Kind::name, {{"name", "work"}}});
    pairs(raw, 101, "m", 100, 0.01, 1e-3, 2e-5, 5e-4);
    raw.push_back({1, 100, 100, trace::Kind::end, {{"status", 0}}});
    // The raw events go in without a call to summarise, so the run must be formed on the way from
    // build_model to story.
    std::string story = trace::story(trace::build_model(raw));
    // The line is told at the run's start, 0.013 s. The last unlock is at 0.10652 s, which makes
    // 93.520 ms, and 94 holds of 0.5 ms are 47 ms, or 50% of that.
    EXPECT_NE(story.find("0.013 s  work 101 94 lock/unlock pairs of m, held 50% of 93.520 ms, "
                         "longest wait 0.020 ms, longest hold 0.500 ms (told as one"),
              std::string::npos)
        << story;
    // Its start, the thread's creation, six whole pairs and the run.
    EXPECT_EQ(std::count(story.begin(), story.end(), '\n'), 1 + 1 + 12 + 1) << story;
}

TEST(Summary, TheRawListGivesEveryPairBackInTimeOrder) {
    // Two threads whose runs overlap in time, as the tracer keeps them.
    Events raw = start();
    // The threads are 5e-5 s apart and a pair lasts 1.1e-5 s, so after sorting each lock is
    // followed directly by its own unlock. The loop that steps by two depends on this.
    pairs(raw, 101, "m", 60, 0.010, 1e-4);
    pairs(raw, 102, "m", 60, 0.01005, 1e-4);
    std::stable_sort(raw.begin(), raw.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    Events kept = {raw.front()};
    std::vector<std::vector<trace::summary::Pair>> stored;
    for (int tid : {101, 102}) {
        trace::summary::Run run(100, tid, "m", 0x4000, true);
        for (std::size_t i = 1; i < raw.size(); i += 2)
            if (raw[i].tid == tid)
                run.add({raw[i].args["since"], raw[i].t, raw[i + 1].t});
        std::vector<trace::summary::Pair> pairs_of_run;
        // The number passed is the index this run's pair list will have in stored, 0 for thread
        // 101 and 1 for 102, so the list may be appended only after the flush.
        run.flush([&](Event e) { kept.push_back(std::move(e)); }, &pairs_of_run,
                  static_cast<long>(stored.size()));
        stored.push_back(std::move(pairs_of_run));
    }
    // All of thread 101's events were added before those of 102, so they have to be merged by time
    // again before writing.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    // With three whole pairs at each end, a thread leaves 12 events and one run, so 27 are
    // expected with the start event, against 241 raw ones. Without this check, a list that was
    // never shortened would pass the comparison too.
    ASSERT_LT(kept.size(), 40u);
    std::ostringstream out;
    trace::summary::write_with_pairs(out, kept, stored);
    std::istringstream in(out.str());
    Events back = trace::read_events(in);
    ASSERT_EQ(back.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(back[i].kind, raw[i].kind) << i;
        EXPECT_EQ(back[i].tid, raw[i].tid) << i;
        EXPECT_DOUBLE_EQ(back[i].t, raw[i].t) << i;
        // The arguments are compared exactly, "since" included, so the written text must keep the
        // full precision of a double.
        EXPECT_EQ(back[i].args, raw[i].args) << i;
    }
}

} // namespace
