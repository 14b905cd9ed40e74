// Threads stuck on one another, on hand-made runs: a deadlock found at the
// moment its cycle closed with the right members, none where locks are
// taken in one order, the lock orders that could have deadlocked (not by
// trylock), calls that never returned told as such, a thread that ended
// holding a mutex, a robust mutex's EOWNERDEAD.
#include "fixture.h"
#include "outputs.h"
#include "story/story_words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// A run of one process 9 with threads 10 and 11 (named t10 and t11), and
// the lines given after their start.
trace::Events run_of(const std::string &lines) {
    return fixture::inline_events(
        R"({"t":0,"pid":9,"kind":"start","name":"prog"}
{"t":0.001,"pid":9,"kind":"spawn","child":10,"how":"thread"}
{"t":0.001,"pid":9,"tid":10,"kind":"name","name":"t10"}
{"t":0.001,"pid":9,"kind":"spawn","child":11,"how":"thread"}
{"t":0.001,"pid":9,"tid":11,"kind":"name","name":"t11"}
)" + lines);
}

// A blocking lock of `mutex` by tid from `since` to t, and its unlock at u.
std::string locked(int tid, const std::string &mutex, double since, double t, double u) {
    auto at = [&](double v) { return std::to_string(v); };
    return R"({"t":)" + at(t) + R"(,"pid":9,"tid":)" + std::to_string(tid) +
           R"(,"kind":"lock","mutex":")" + mutex + R"(","since":)" + at(since) + R"(,"result":0})" +
           "\n" + R"({"t":)" + at(u) + R"(,"pid":9,"tid":)" + std::to_string(tid) +
           R"(,"kind":"unlock","mutex":")" + mutex + R"("})" + "\n";
}

std::string tried(int tid, const std::string &mutex, double t, double u) {
    auto at = [&](double v) { return std::to_string(v); };
    return R"({"t":)" + at(t) + R"(,"pid":9,"tid":)" + std::to_string(tid) +
           R"(,"kind":"trylock","mutex":")" + mutex + R"(","result":0})" + "\n" + R"({"t":)" +
           at(u) + R"(,"pid":9,"tid":)" + std::to_string(tid) + R"(,"kind":"unlock","mutex":")" +
           mutex + R"("})" + "\n";
}

std::string story_of(const trace::Model &m) {
    return trace::story(m);
}

// Whether some slice of the trace-event file says that its call ended so.
bool slice_ending(const std::string &chrome, const std::string &ending) {
    auto doc = nlohmann::json::parse(chrome);
    for (const auto &e : doc.at("traceEvents"))
        if (e.value("ph", "") == "X" && e.contains("args") &&
            e["args"].value("ending", "") == ending && !e["args"].contains("result"))
            return true;
    return false;
}

bool has_line(const std::string &story, const std::string &line) {
    return story.find(line + "\n") != std::string::npos;
}

TEST(Deadlock, FoundWhenTheCycleClosesWithItsMembers) {
    auto m = fixture::model("deadlock");
    std::string story = story_of(m);
    ASSERT_EQ(m.deadlocks.size(), 1u) << story;
    const auto &d = m.deadlocks[0];
    // one's wait for b, at 0.0034, is the last of the cycle's waits.
    EXPECT_DOUBLE_EQ(d.t, 0.0034) << story;
    EXPECT_EQ(d.closer, 101) << story;
    ASSERT_EQ(d.cycle.size(), 2u) << story;
    EXPECT_EQ(d.cycle[0].tid, 101);
    EXPECT_EQ(d.cycle[0].holds, "a");
    EXPECT_EQ(d.cycle[0].waits_for, "b");
    EXPECT_EQ(d.cycle[0].on, 102);
    EXPECT_EQ(d.cycle[1].tid, 102);
    EXPECT_EQ(d.cycle[1].holds, "b");
    EXPECT_EQ(d.cycle[1].waits_for, "a");
    EXPECT_TRUE(has_line(story, "0.003 s  one 101 closes a deadlock, which none of them can "
                                "leave: one 101 holds a and waits for b; two 102 holds b and "
                                "waits for a"))
        << story;
    EXPECT_TRUE(m.inversions.empty()) << "a run that deadlocked is told its deadlock\n" << story;
    // Each thread of the cycle has its mark, in every output.
    for (int tid : {101, 102}) {
        bool marked = false;
        for (const auto &l : m.lanes)
            for (const auto &k : l.marks)
                marked = marked || (l.tid == tid && k.kind == "deadlock" && k.t == d.t);
        EXPECT_TRUE(marked) << tid;
    }
    std::string json = trace::chrome_trace(m);
    EXPECT_NE(json.find("one 101 holds a and waits for b; two 102 holds b and waits for a"),
              std::string::npos)
        << json;
    std::string svg = trace::svg(m);
    EXPECT_NE(svg.find("is caught in a deadlock: one 101 holds a"), std::string::npos) << svg;
}

TEST(Deadlock, CallsThatNeverReturnedAreNotToldAsReturned) {
    auto m = fixture::model("deadlock");
    std::string story = story_of(m);
    // main's join was cut by Ctrl-C: no "ok", no result.
    EXPECT_TRUE(has_line(story, "0.002 s  deadlock 100 joins one 101 (never returned: ended with "
                                "the process at 0.999 s)"))
        << story;
    EXPECT_TRUE(has_line(story, "0.003 s  one 101 waits for b (never returned: ended with the "
                                "process at 0.999 s)"))
        << story;
    EXPECT_EQ(story.find(": ok"), std::string::npos) << story;
    EXPECT_EQ(story.find("lock_wait"), std::string::npos) << story;
    std::string svg = trace::svg(m);
    EXPECT_NE(svg.find("joins one 101, 0.002 s to 0.999 s (never returned: ended with the "
                       "process)"),
              std::string::npos)
        << svg;
    EXPECT_EQ(svg.find("lock_wait"), std::string::npos) << svg;
    std::string json = trace::chrome_trace(m);
    EXPECT_TRUE(slice_ending(json, "never returned: ended with the process")) << json;
}

TEST(Deadlock, CallsOpenWhenTheRunEndedAreStillWaiting) {
    // The trace stopped (tracetree itself was stopped) with every call
    // blocked and every task alive.
    auto m = trace::build_model(run_of(
        R"({"t":0.002,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.002,"result":0}
{"t":2,"pid":9,"tid":11,"kind":"lock","mutex":"m","since":0.003,"unfinished":true}
{"t":2,"pid":9,"kind":"join","target":11,"since":0.004,"unfinished":true}
{"t":2,"pid":9,"kind":"end","status":0})"));
    std::string story = story_of(m);
    EXPECT_TRUE(has_line(story, "0.003 s  t11 11 waits for m (still waiting when the run ended)"))
        << story;
    EXPECT_TRUE(has_line(story, "0.004 s  prog 9 joins t11 11 (still waiting when the run ended)"))
        << story;
    EXPECT_EQ(story.find(": ok"), std::string::npos) << story;
    EXPECT_TRUE(m.deadlocks.empty()) << "t10 holds m and waits for nothing\n" << story;
    std::string json = trace::chrome_trace(m);
    EXPECT_TRUE(slice_ending(json, "still waiting when the run ended")) << json;
}

TEST(Deadlock, AKindOfWaitNotKnownHereIsStillToldAsAWaitThatNeverReturned) {
    // A kind of wait added later (one this file has no words for) reaches the
    // story and the picture in words, never by its kind's name.
    trace::Model m = trace::build_model(run_of(""));
    for (auto &l : m.lanes)
        if (l.tid == 10) {
            trace::Stretch open;
            open.kind = "futex_wait";
            open.label = "ready";
            open.from = 0.5;
            open.to = 2;
            open.open = true;
            l.stretches.push_back(open);
            trace::Stretch cut = open;
            cut.open = false;
            cut.from = 0.2;
            cut.to = 0.4;
            cut.args["ending"] = "process";
            l.stretches.push_back(cut);
        }
    std::string story = story_of(m);
    EXPECT_TRUE(
        has_line(story, "0.500 s  t10 10 waits for ready (still waiting when the run ended)"))
        << story;
    EXPECT_TRUE(has_line(story, "0.200 s  t10 10 waits for ready (never returned: ended with the "
                                "process at 0.400 s)"))
        << story;
    EXPECT_EQ(story.find("cond_wait"), std::string::npos) << story;
    std::string svg = trace::svg(m);
    EXPECT_EQ(svg.find("cond_wait"), std::string::npos) << svg;
}

TEST(Deadlock, NoKindNameReachesTheStoryOrThePicture) {
    std::vector<std::string> runs(std::begin(fixture::all), std::end(fixture::all));
    runs.push_back("deadlock");
    for (const auto &name : runs) {
        auto m = fixture::model(name);
        std::string story = story_of(m), svg = trace::svg(m);
        for (const char *kind : {"lock_wait", "thread_start", "deadlock deadlock"}) {
            EXPECT_EQ(story.find(kind), std::string::npos) << name << ": " << kind << "\n" << story;
            EXPECT_EQ(svg.find(kind), std::string::npos) << name << ": " << kind;
        }
    }
}

TEST(Deadlock, ThreadsJoiningEachOtherAreACycle) {
    auto m = trace::build_model(run_of(
        R"({"t":2,"pid":9,"tid":10,"kind":"join","target":11,"since":0.01,"unfinished":true}
{"t":2,"pid":9,"tid":11,"kind":"join","target":10,"since":0.02,"unfinished":true})"));
    std::string story = story_of(m);
    ASSERT_EQ(m.deadlocks.size(), 1u) << story;
    EXPECT_DOUBLE_EQ(m.deadlocks[0].t, 0.02);
    EXPECT_TRUE(has_line(story, "0.020 s  t11 11 closes a deadlock, which none of them can leave: "
                                "t10 10 waits for t11 11 to end (join); t11 11 waits for t10 10 "
                                "to end (join)"))
        << story;
}

TEST(Deadlock, AThreadLockingWhatItHoldsWaitsForItself) {
    // A default mutex locked twice by one thread waits forever; a recursive
    // one's second lock returns at once and is no deadlock.
    auto m = trace::build_model(run_of(
        R"({"t":0.002,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.0019,"result":0}
{"t":0.003,"pid":9,"tid":11,"kind":"lock","mutex":"r","since":0.0029,"result":0}
{"t":0.0031,"pid":9,"tid":11,"kind":"lock","mutex":"r","since":0.00305,"result":0}
{"t":2,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.004,"unfinished":true})"));
    std::string story = story_of(m);
    ASSERT_EQ(m.deadlocks.size(), 1u) << story;
    EXPECT_DOUBLE_EQ(m.deadlocks[0].t, 0.004);
    EXPECT_TRUE(has_line(story, "0.004 s  t10 10 closes a deadlock, which it can never leave: t10 "
                                "10 holds m and waits for m"))
        << story;
}

TEST(Deadlock, AHoldOfNoLengthIsNoHoldLater) {
    // t10 locks and unlocks m at one moment. Later t11, holding n, waits a
    // little for m (nobody holds it), and t10 waits for n until t11 is done:
    // a wait on a wait, never a cycle.
    auto m = trace::build_model(run_of(
        R"({"t":0.1,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.1,"result":0}
{"t":0.1,"pid":9,"tid":10,"kind":"unlock","mutex":"m"}
{"t":0.2,"pid":9,"tid":11,"kind":"lock","mutex":"n","since":0.2,"result":0}
{"t":0.4,"pid":9,"tid":11,"kind":"lock","mutex":"m","since":0.3,"result":0}
{"t":0.45,"pid":9,"tid":11,"kind":"unlock","mutex":"m"}
{"t":0.5,"pid":9,"tid":11,"kind":"unlock","mutex":"n"}
{"t":0.6,"pid":9,"tid":10,"kind":"lock","mutex":"n","since":0.35,"result":0}
{"t":0.7,"pid":9,"tid":10,"kind":"unlock","mutex":"n"})"));
    EXPECT_TRUE(m.deadlocks.empty()) << story_of(m);
}

struct OrderCase {
    const char *name;
    std::string lines;
    bool inversion;
};

class LockOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LockOrder, OppositeBlockingOrdersAreAPossibleDeadlock) {
    const auto &c = GetParam();
    auto m = trace::build_model(run_of(c.lines));
    std::string story = story_of(m);
    EXPECT_TRUE(m.deadlocks.empty()) << story;
    EXPECT_EQ(!m.inversions.empty(), c.inversion) << story;
    EXPECT_EQ(story.find("Possible deadlock") != std::string::npos, c.inversion) << story;
    if (c.inversion) {
        const auto &v = m.inversions.at(0);
        EXPECT_EQ(v.first + v.second, "ab");
        EXPECT_NE(story.find("t10 10 locked b while holding a (at 0.200 s)"), std::string::npos)
            << story;
        EXPECT_NE(story.find("t11 11 locked a while holding b"), std::string::npos) << story;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LockOrder,
    ::testing::Values(
        // t10 takes a then b, later t11 b then a: never at once, but it could be.
        OrderCase{"inverted",
                  locked(10, "a", 0.1, 0.1, 0.4) + locked(10, "b", 0.2, 0.2, 0.3) +
                      locked(11, "b", 1.1, 1.1, 1.4) + locked(11, "a", 1.2, 1.2, 1.3),
                  true},
        // Both take a before b (lockpair-ordered).
        OrderCase{"ordered",
                  locked(10, "a", 0.1, 0.1, 0.4) + locked(10, "b", 0.2, 0.2, 0.3) +
                      locked(11, "a", 0.15, 0.4, 1.4) + locked(11, "b", 1.2, 1.2, 1.3),
                  false},
        // The second one by trylock, backing off when busy (lockpair-backoff).
        OrderCase{"trylock",
                  locked(10, "a", 0.1, 0.1, 0.4) + tried(10, "b", 0.2, 0.3) +
                      locked(11, "b", 1.1, 1.1, 1.4) + tried(11, "a", 1.2, 1.3),
                  false},
        // One thread in both orders: no other thread to wait for.
        OrderCase{"one thread",
                  locked(10, "a", 0.1, 0.1, 0.4) + locked(10, "b", 0.2, 0.2, 0.3) +
                      locked(10, "b", 1.1, 1.1, 1.4) + locked(10, "a", 1.2, 1.2, 1.3),
                  false}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (auto &ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST(LockOrder, TheSuitesBackOffRunIsNoPossibleDeadlock) {
    // lockpair-backoff: tf1 locks m1 and tries m2, tf2 locks m2 and tries
    // m1; a cancelled worker's cleanup gives its mutex back.
    auto m = fixture::model("lockpair");
    EXPECT_TRUE(m.deadlocks.empty()) << story_of(m);
    EXPECT_TRUE(m.inversions.empty()) << story_of(m);
}

TEST(BadUse, AThreadThatEndsHoldingAMutexIsToldSo) {
    auto m = trace::build_model(run_of(
        R"({"t":0.002,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.002,"result":0}
{"t":0.003,"pid":9,"tid":10,"kind":"exit","status":0}
{"t":0.004,"pid":9,"tid":11,"kind":"lock","mutex":"n","since":0.004,"result":0}
{"t":0.005,"pid":9,"tid":11,"kind":"cancelled","in":"sleep"}
{"t":0.005,"pid":9,"tid":11,"kind":"exit","status":0,"cancelled":true}
{"t":0.006,"pid":9,"kind":"lock","mutex":"m","since":0.006,"unfinished":true}
{"t":1,"pid":9,"kind":"exit","signal":"SIGINT","signo":2})"));
    std::string story = story_of(m);
    ASSERT_EQ(m.left_held.size(), 2u) << story;
    EXPECT_TRUE(has_line(story, "0.003 s  t10 10 " + trace::words::left_held_text(m.left_held[0])))
        << story;
    EXPECT_NE(story.find("t10 10 ends holding m"), std::string::npos) << story;
    EXPECT_NE(story.find("t11 11 ends holding n"), std::string::npos) << story;
    // A process killed around its threads: they end holding nothing of their own doing.
    auto killed = fixture::model("deadlock");
    EXPECT_TRUE(killed.left_held.empty()) << story_of(killed);
}

TEST(BadUse, ARobustMutexsDeadOwnerIsToldInWordsAndTheLockHolds) {
    auto m = trace::build_model(run_of(
        R"({"t":0.002,"pid":9,"tid":10,"kind":"lock","mutex":"m","since":0.002,"result":"EOWNERDEAD"}
{"t":0.003,"pid":9,"tid":10,"kind":"unlock","mutex":"m"})"));
    std::string story = story_of(m);
    EXPECT_NE(story.find("0.002 s  t10 10 locks m, but its last holder ended without unlocking "
                         "it (EOWNERDEAD)"),
              std::string::npos)
        << story;
    bool held = false;
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            held = held || (l.tid == 10 && s.kind == "hold" && s.label == "m");
    EXPECT_TRUE(held) << "EOWNERDEAD gives the lock to the caller\n" << story;
}

} // namespace
