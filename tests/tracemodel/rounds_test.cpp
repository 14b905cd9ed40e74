// A thread's long runs of the same round of calls told as one: which
// rounds are told as one and which stay whole (the first and last few,
// every call that stands out, rounds that do not undo their own locks),
// what the run's totals are, and how each output tells it.
#include "fixture.h"
#include "model/rounds.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using trace::Event;
using trace::Events;

// The bounded buffer's producer, `n` rounds every `step` seconds from t0:
// takes a free slot (waiting `wait`), locks the buffer for `hold`, posts a
// full slot.
void producer(Events &out, int tid, int n, double t0, double step = 1e-4, double wait = 2e-6,
              double hold = 1e-5) {
    for (int i = 0; i < n; ++i) {
        double t = t0 + i * step;
        out.push_back({t + wait,
                       100,
                       tid,
                       trace::Kind::sem_wait,
                       {{"sem", "empty"},
                        {"addr", 0x10},
                        {"call", "sem_wait"},
                        {"since", t},
                        {"result", 0},
                        {"value", i % 3}}});
        double locked = t + wait + 1e-6;
        out.push_back({locked,
                       100,
                       tid,
                       trace::Kind::lock,
                       {{"mutex", "buf"}, {"addr", 0x20}, {"since", locked}, {"result", 0}}});
        out.push_back(
            {locked + hold, 100, tid, trace::Kind::unlock, {{"mutex", "buf"}, {"addr", 0x20}}});
        out.push_back({locked + hold + 1e-6,
                       100,
                       tid,
                       trace::Kind::sem_post,
                       {{"sem", "full"}, {"addr", 0x30}, {"result", 0}, {"value", 1}}});
    }
}

// A thread that signals c under the buffer's lock, `n` times every `step`
// seconds from t0.
void signaller(Events &out, int tid, int n, double t0, double step = 1e-4) {
    for (int i = 0; i < n; ++i) {
        double t = t0 + i * step;
        out.push_back({t,
                       100,
                       tid,
                       trace::Kind::lock,
                       {{"mutex", "buf"}, {"addr", 0x20}, {"since", t}, {"result", 0}}});
        out.push_back(
            {t + 1e-5, 100, tid, trace::Kind::cond_signal, {{"cond", "c"}, {"addr", 0x40}}});
        out.push_back(
            {t + 2e-5, 100, tid, trace::Kind::unlock, {{"mutex", "buf"}, {"addr", 0x20}}});
    }
}

Events buffer_start() {
    return {{0, 100, 100, trace::Kind::start, {{"name", "buffer"}, {"argv", {"./buffer"}}}}};
}

// A list in a letter per call of one thread: W sem_wait, P sem_post, L lock,
// U unlock, "(34)" rounds told as one, other kinds by name.
std::string round_shape(const Events &events, int tid) {
    std::string s;
    for (const auto &e : events) {
        if (e.tid != tid)
            continue;
        if (e.kind == trace::Kind::sem_wait)
            s += "W";
        else if (e.kind == trace::Kind::sem_post)
            s += "P";
        else if (e.kind == trace::Kind::lock)
            s += "L";
        else if (e.kind == trace::Kind::unlock)
            s += "U";
        else if (e.kind == trace::Kind::rounds)
            s += "(" + std::to_string(e.args.value("rounds", 0)) + ")";
        else
            s += " " + std::string(e.kind_text()) + " ";
    }
    return s;
}

std::string times(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::string R = "WLUP"; // one round

TEST(Rounds, KeepTheEndsAndTellTheMiddleAsOne) {
    struct Case {
        const char *name;
        std::function<void(Events &)> make;
        std::string want; // shape of thread 101
    };
    // Thirty rounds, a wait for the free slot that stands out (its facts
    // beside the sem_wait's own), thirty rounds more.
    auto around = [](nlohmann::json differs) {
        return [differs](Events &e) {
            producer(e, 101, 30, 0.01);
            nlohmann::json a = {{"sem", "empty"}, {"addr", 0x10}, {"call", "sem_wait"},
                                {"since", 0.02},  {"result", 0},  {"value", 0}};
            a.update(differs);
            for (const auto &[key, value] : differs.items())
                if (value.is_null())
                    a.erase(key);
            e.push_back({0.02, 100, 101, trace::Kind::sem_wait, a});
            producer(e, 101, 30, 0.03);
        };
    };
    const std::string split =
        times(R, 3) + "(24)" + times(R, 3) + "W" + times(R, 3) + "(24)" + times(R, 3);
    const Case cases[] = {
        {"a long run", [](Events &e) { producer(e, 101, 40, 0.01); },
         times(R, 3) + "(34)" + times(R, 3)},
        {"too few rounds to tell as one", [](Events &e) { producer(e, 101, 25, 0.01); },
         times(R, 25)},
        {"a long wait stands on its own", around({{"since", 0.014}}), split},
        {"an error stands on its own", around({{"result", "EINTR"}}), split},
        {"a cancellation stands on its own",
         around({{"cancelled", true}, {"result", nullptr}, {"value", nullptr}}), split},
        {"the thread's other calls end a run",
         [](Events &e) {
             producer(e, 101, 30, 0.01);
             e.push_back({0.02, 100, 101, trace::Kind::sleep, {{"seconds", 1}, {"since", 0.015}}});
             producer(e, 101, 30, 1.02);
         },
         times(R, 3) + "(24)" + times(R, 3) + " sleep " + times(R, 3) + "(24)" + times(R, 3)},
        {"another thread's calls do not",
         [](Events &e) {
             producer(e, 101, 30, 0.01);
             e.push_back({0.012, 100, 102, trace::Kind::sleep, {{"seconds", 1}, {"since", 0.011}}});
             producer(e, 101, 30, 0.02);
         },
         times(R, 3) + "(54)" + times(R, 3)},
        {"a condition's signal goes round too", [](Events &e) { signaller(e, 101, 40, 0.01); },
         times("L cond_signal U", 3) + "(34)" + times("L cond_signal U", 3)},
        {"a condition's wait is never part of a round",
         [](Events &e) {
             for (int i = 0; i < 40; ++i) {
                 double t = 0.01 + i * 1e-4;
                 e.push_back({t + 2e-5,
                              100,
                              101,
                              trace::Kind::cond_wait,
                              {{"cond", "c"},
                               {"cond_addr", 0x40},
                               {"mutex", "buf"},
                               {"mutex_addr", 0x20},
                               {"call", "pthread_cond_wait"},
                               {"since", t + 1e-5},
                               {"result", 0}}});
                 e.push_back({t + 3e-5,
                              100,
                              101,
                              trace::Kind::cond_signal,
                              {{"cond", "d"}, {"addr", 0x50}}});
             }
         },
         times(" cond_wait  cond_signal ", 40)},
    };
    for (const auto &c : cases) {
        Events raw = buffer_start();
        c.make(raw);
        std::stable_sort(raw.begin(), raw.end(),
                         [](const Event &a, const Event &b) { return a.t < b.t; });
        Events told = trace::rounds::summarise(raw);
        EXPECT_EQ(round_shape(told, 101), c.want) << c.name;
        // Other threads' events are all still there, in their order.
        EXPECT_EQ(round_shape(told, 102), round_shape(raw, 102)) << c.name;
    }
}

// A round starts where it undoes what it takes: a thread that holds the
// buffer from before goes round "unlock, post, lock", and its rounds are
// told from the post on, so that its hold before and after them is the
// same.
TEST(Rounds, LockWhatTheyUnlock) {
    Events raw = buffer_start();
    raw.push_back({0.001,
                   100,
                   101,
                   trace::Kind::lock,
                   {{"mutex", "buf"}, {"addr", 0x20}, {"since", 0.001}, {"result", 0}}});
    raw.push_back({0.005, 100, 101, trace::Kind::sleep, {{"seconds", 0.004}, {"since", 0.001}}});
    for (int i = 0; i < 40; ++i) {
        double t = 0.01 + i * 1e-4;
        raw.push_back({t, 100, 101, trace::Kind::unlock, {{"mutex", "buf"}, {"addr", 0x20}}});
        raw.push_back({t + 1e-6,
                       100,
                       101,
                       trace::Kind::sem_post,
                       {{"sem", "full"}, {"addr", 0x30}, {"result", 0}, {"value", 1}}});
        raw.push_back({t + 2e-6,
                       100,
                       101,
                       trace::Kind::lock,
                       {{"mutex", "buf"}, {"addr", 0x20}, {"since", t + 2e-6}, {"result", 0}}});
    }
    Events told = trace::rounds::summarise(raw);
    const Event *rounds = nullptr;
    for (const auto &e : told)
        if (e.kind == trace::Kind::rounds)
            rounds = &e;
    ASSERT_NE(rounds, nullptr) << round_shape(told, 101);
    EXPECT_EQ(rounds->args["calls"][0]["kind"], "sem_post") << rounds->args.dump();
    EXPECT_EQ(rounds->args["calls"].size(), 3U) << rounds->args.dump();
    // The model holds the buffer from the last lock on to the end, once.
    trace::Model m = trace::build_model(told);
    const auto &stretches = fixture::lane(m, 101).stretches;
    EXPECT_EQ(std::count_if(stretches.begin(), stretches.end(),
                            [](const trace::Stretch &s) { return s.kind == "hold" && s.open; }),
              1);
    EXPECT_EQ(stretches.back().kind, "hold");
    EXPECT_TRUE(stretches.back().open);
}

TEST(Rounds, TotalsAreThoseOfTheRoundsTheyStandFor) {
    Events raw = buffer_start();
    producer(raw, 101, 100, 0.01, 1e-3, 2e-4, 4e-4);
    Events told = trace::rounds::summarise(raw);
    const Event *r = nullptr;
    for (const auto &e : told)
        if (e.kind == trace::Kind::rounds)
            r = &e;
    ASSERT_NE(r, nullptr);
    const auto &a = r->args;
    EXPECT_EQ(a["rounds"], 94);
    EXPECT_EQ(a["objects"], "empty, buf, full");
    ASSERT_EQ(a["calls"].size(), 4U);
    EXPECT_EQ(a["calls"][0],
              (nlohmann::json{
                  {"kind", "sem_wait"}, {"sem", "empty"}, {"call", "sem_wait"}, {"result", 0}}));
    EXPECT_NEAR(a["since"].get<double>(), 0.01 + 3 * 1e-3, 1e-12);
    EXPECT_NEAR(r->t, 0.01 + 96 * 1e-3 + 2e-4 + 1e-6 + 4e-4 + 1e-6, 1e-12);
    EXPECT_NEAR(a["waited"].get<double>(), 94 * 2e-4, 1e-9);
    EXPECT_NEAR(a["longest_wait"].get<double>(), 2e-4, 1e-9);
    EXPECT_EQ(a["longest_wait_on"], "empty");
    EXPECT_NEAR(a["held"]["buf"].get<double>(), 94 * 4e-4, 1e-9);
}

// A signal told inside rounds still ends the wait it ended: the waiter's
// wait is woken by the signaller, with its arrow, as if every signal were
// told; a signal before the wait began wakes nothing.
TEST(Rounds, KeepTheWaitsTheirSignalsEnded) {
    Events raw = buffer_start();
    signaller(raw, 101, 40, 0.01);
    // Ended by the 19th signal, at 0.01 + 18e-4 + 1e-5, inside the rounds told
    // as one.
    raw.push_back({0.0120,
                   100,
                   102,
                   trace::Kind::cond_wait,
                   {{"cond", "c"},
                    {"cond_addr", 0x40},
                    {"mutex", "other"},
                    {"mutex_addr", 0x60},
                    {"call", "pthread_cond_wait"},
                    {"since", 0.0118},
                    {"result", 0}}});
    std::stable_sort(raw.begin(), raw.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    trace::Model m = trace::build_model(raw);
    ASSERT_TRUE(std::any_of(fixture::lane(m, 101).stretches.begin(),
                            fixture::lane(m, 101).stretches.end(),
                            [](const trace::Stretch &s) { return s.kind == "rounds"; }));
    std::vector<const trace::Arrow *> wakes;
    for (const auto &a : m.arrows)
        if (a.kind == "wake")
            wakes.push_back(&a);
    ASSERT_EQ(wakes.size(), 1U);
    EXPECT_EQ(wakes[0]->from, 101);
    EXPECT_EQ(wakes[0]->to, 102);
    EXPECT_NEAR(wakes[0]->from_t, 0.01 + 18e-4 + 1e-5, 1e-12);
    std::string story = trace::story_text(trace::story_lines(m));
    EXPECT_NE(story.find("is woken from c (signalled by buffer 101)"), std::string::npos) << story;
}

// Each output tells the rounds as one, and says that it does.
TEST(Rounds, EveryOutputTellsThemAsOne) {
    Events raw = buffer_start();
    producer(raw, 101, 100, 0.01, 1e-3, 2e-4, 4e-4);
    raw.push_back({0.2, 100, 100, trace::Kind::exit, {{"status", 0}}});
    trace::Model m = trace::build_model(raw);
    std::string story = trace::story_text(trace::story_lines(m));
    EXPECT_NE(story.find("goes round the same 4 calls 94 times in 93.602 ms: takes empty, locks "
                         "buf, unlocks buf, posts full; waited 20% of it, longest wait 0.200 ms "
                         "(for empty); held buf 40% (told as one; the rounds before and after "
                         "them, and each call that stands out, are told on their own)"),
              std::string::npos)
        << story;
    // The start, the thread first seen, 3 + 3 rounds whole (4 lines each),
    // the one line for the rest, the exit.
    EXPECT_EQ(std::count(story.begin(), story.end(), '\n'), 2 + 24 + 1 + 1) << story;
    std::string svg = trace::svg(m);
    EXPECT_NE(svg.find("goes round the same calls over and over (told as one)"), std::string::npos)
        << svg;
    EXPECT_NE(svg.find("goes round the same calls 94 times (empty, buf, full)"), std::string::npos)
        << svg;
    std::string chrome = trace::chrome_trace(m);
    EXPECT_NE(chrome.find("94 rounds of empty, buf, full"), std::string::npos) << chrome;
}

} // namespace

namespace {

// A writer (thread 101) that writes "line N\n" into pipe 1 `writes` times
// and a reader (102) that reads `each` bytes at a time `reads` times, one
// call each every 0.1 ms from 0.01 s.
Events pipe_pair(int writes, int reads, long each) {
    Events raw = buffer_start();
    raw.push_back({0.005, 100, 100, trace::Kind::pipe, {{"pipe", 1}, {"fds", {3, 4}}}});
    std::string all;
    for (int i = 0; i < writes; ++i) {
        std::string line = "line " + std::to_string(i % 10) + "\n";
        all += line;
        raw.push_back({0.01 + i * 1e-4,
                       100,
                       101,
                       trace::Kind::write,
                       {{"fd", 4},
                        {"len", line.size()},
                        {"result", line.size()},
                        {"data", trace::hex_of(line)},
                        {"target", {{"kind", "pipe"}, {"end", "write"}, {"pipe", 1}}}}});
    }
    for (int i = 0; i < reads; ++i) {
        double t = 0.01 + i * 1e-4 + 5e-5;
        std::string got = all.substr(static_cast<size_t>(i * each), static_cast<size_t>(each));
        raw.push_back({t,
                       100,
                       102,
                       trace::Kind::read,
                       {{"fd", 3},
                        {"len", 64},
                        {"result", got.size()},
                        {"data", trace::hex_of(got)},
                        {"since", t - 2e-5},
                        {"target", {{"kind", "pipe"}, {"end", "read"}, {"pipe", 1}}}}});
    }
    std::stable_sort(raw.begin(), raw.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    return raw;
}

// Every byte written into a pipe is still read (its arrows) or told as
// left when both sides' calls are told as one: the rounds keep how many
// bytes went each way.
TEST(Rounds, KeepEveryByteOfAPipe) {
    struct Case {
        const char *name;
        int writes, reads;
        long each;
        bool writer_rounds, reader_rounds;
        long arrows_bytes, unread;
    };
    const Case cases[] = {
        {"every line read", 40, 40, 7, true, true, 280, 0},
        {"read two lines at a time", 40, 20, 14, true, false, 280, 0},
        {"the reader stops early", 40, 10, 7, true, false, 70, 210},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace::Model m = trace::build_model(pipe_pair(c.writes, c.reads, c.each));
        auto has_rounds = [&](int tid) {
            const auto &st = fixture::lane(m, tid).stretches;
            return std::any_of(st.begin(), st.end(),
                               [](const trace::Stretch &s) { return s.kind == "rounds"; });
        };
        EXPECT_EQ(has_rounds(101), c.writer_rounds);
        EXPECT_EQ(has_rounds(102), c.reader_rounds);
        long moved = 0;
        for (const auto &a : m.arrows)
            if (a.kind == "pipe")
                moved += a.args.value("len", 0L);
        EXPECT_EQ(moved, c.arrows_bytes);
        long left = 0;
        for (const auto &mk : fixture::lane(m, 101).marks)
            if (mk.kind == "unread")
                left += mk.args.value("len", 0L);
        EXPECT_EQ(left, c.unread);
    }
}

// The story tells a pipe's rounds with their bytes; a read that waited
// long stands out and is told on its own.
TEST(Rounds, TellAPipesRoundsWithTheirBytes) {
    Events raw = pipe_pair(40, 40, 7);
    for (auto &e : raw)
        if (e.tid == 102 && e.kind == trace::Kind::read && std::abs(e.t - 0.01205) < 1e-9)
            e.args["since"] = e.t - 0.005; // a wait of 5 ms
    trace::Model m = trace::build_model(raw);
    std::string story = trace::story_text(trace::story_lines(m));
    EXPECT_NE(story.find("buffer 101 goes round the same call 34 times in 3.300 ms: writes into "
                         "pipe 1; 238 bytes into pipe 1 (told as one;"),
              std::string::npos)
        << story;
    EXPECT_NE(story.find("reads \"line 0\\n\" from pipe 1 after 0.005 s"), std::string::npos)
        << story;
}

} // namespace
