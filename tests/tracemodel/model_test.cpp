// The model built from hand-made runs: tree order, parents, how each task
// ended and who collected it, the pipes' holders and bytes, the mutexes'
// holders, and what reached the terminal, checked as properties of the run.
#include "fixture.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using fixture::lane;
using trace::Model;

int up_of(const trace::Lane &l) {
    return l.thread ? l.pid : l.parent;
}

TEST(ModelTree, EveryChildSitsInsideItsParentsBlock) {
    for (const char *name : fixture::all) {
        SCOPED_TRACE(name);
        Model m = fixture::model(name);
        std::map<int, std::size_t> at;
        for (std::size_t i = 0; i < m.lanes.size(); ++i)
            ASSERT_TRUE(at.emplace(m.lanes[i].tid, i).second) << "two lanes for one task";
        for (std::size_t i = 0; i < m.lanes.size(); ++i) {
            const auto &l = m.lanes[i];
            if (l.depth == 0)
                continue;
            ASSERT_TRUE(at.count(up_of(l))) << l.tid;
            std::size_t p = at[up_of(l)];
            ASSERT_LT(p, i) << l.tid << " drawn above its parent";
            EXPECT_EQ(m.lanes[p].depth + 1, l.depth) << l.tid;
            for (std::size_t k = p + 1; k < i; ++k)
                EXPECT_GT(m.lanes[k].depth, m.lanes[p].depth)
                    << m.lanes[k].tid << " breaks into the block of " << m.lanes[p].tid;
        }
    }
}

TEST(ModelTree, FanOutOrphansAreAdoptedCollectedAndOneIsAZombie) {
    Model m = fixture::model("fanout");
    std::vector<int> order;
    for (const auto &l : m.lanes)
        order.push_back(l.tid);
    EXPECT_EQ(order, (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(m.root, 100);
    EXPECT_EQ(m.adopter, 1);
    EXPECT_EQ(m.adopter_name, "systemd");
    EXPECT_EQ(m.title, "./forktree-fanout 3 2");
    EXPECT_EQ(lane(m, 101).collector, 100);
    for (int c : {102, 103, 104}) {
        SCOPED_TRACE(c);
        const auto &l = lane(m, c);
        EXPECT_EQ(l.parent, 101);
        EXPECT_EQ(l.creator, 101);
        EXPECT_EQ(l.depth, 2);
        EXPECT_EQ(l.adopter, 1); // the later "adopted by 0" is no adoption
        EXPECT_EQ(l.adopter_name, "systemd");
        EXPECT_EQ(l.collector, 1); // nor is a "collected by 0"
        EXPECT_EQ(l.end, "exit 0");
    }
    EXPECT_DOUBLE_EQ(lane(m, 102).reaped, 4.004);
    // Seen writing before the event that made it: alive from then.
    EXPECT_DOUBLE_EQ(lane(m, 104).born, 0.00215);
    const auto &z = lane(m, 104).stretches.back();
    EXPECT_EQ(z.kind, "zombie");
    EXPECT_DOUBLE_EQ(z.from, 4.0026);
    EXPECT_DOUBLE_EQ(z.to, 4.5);
    EXPECT_FALSE(z.open);
}

TEST(ModelTree, WaitsThatFindNoChildAreMarks) {
    Model m = fixture::model("fanout");
    std::vector<std::string> waits;
    for (const auto &k : lane(m, 100).marks)
        if (k.kind == "wait")
            waits.push_back(k.label);
    // The ECHILD wait took 10 us in the kernel: still a moment, not a stretch.
    EXPECT_EQ(waits, (std::vector<std::string>{"WNOHANG 0", "ECHILD"}));
    const auto &s = lane(m, 100).stretches;
    EXPECT_EQ(
        std::count_if(s.begin(), s.end(), [](const trace::Stretch &x) { return x.kind == "wait"; }),
        1);
    ASSERT_TRUE(std::any_of(s.begin(), s.end(), [](const trace::Stretch &x) {
        return x.kind == "wait" && x.label == "101" && x.from == 0.001 && x.to == 0.0031;
    }));
}

TEST(ModelTerminal, LinesAreWholeWithoutCarriageReturnsAndKnowTheirWriter) {
    Model m = fixture::model("fanout");
    std::vector<std::string> texts;
    for (const auto &l : m.lines)
        texts.push_back(l.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"early", "============================== 1 second passed",
                                        "  PID  PPID COMM", "  100     9 forktree-fanout",
                                        "  102     1 forktree-fanout"}));
    EXPECT_EQ(m.lines[1].via, "banner");
    EXPECT_EQ(m.lines[1].writer, 100);
    EXPECT_EQ(m.lines[1].writer_pid, 150);
    EXPECT_EQ(m.lines[2].via, "listing");
    EXPECT_EQ(m.lines[2].writer_name, "ps");
    EXPECT_DOUBLE_EQ(m.lines[2].t, 1.016); // the write that ended the line

    Model hello = fixture::model("forkhello");
    ASSERT_EQ(hello.lines.size(), 2u);
    EXPECT_EQ(hello.lines[0].text, "Parent 400");
    // A last line without its "\n" keeps the moment its writer ended.
    EXPECT_EQ(hello.lines[1].text, "Child 401");
    EXPECT_DOUBLE_EQ(hello.lines[1].t, 0.0045);
}

// A writer that ends in the middle of a line leaves it on the terminal, and
// the next bytes there go on with it, whoever writes them: one line, as the
// terminal showed it (as killer's NUL bytes of answer, then pidpipe-stdin's
// report). Each writer's lane still says only what it wrote itself.
TEST(ModelTerminal, ALineLeftUnfinishedByAnEndedWriterGoesOnWithTheNextWrite) {
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":1,"kind":"start","name":"p"}
{"t":0.1,"pid":1,"kind":"spawn","child":2,"how":"fork"}
{"t":0.2,"pid":2,"kind":"write","fd":1,"len":2,"result":2,"data":"0000"}
{"t":0.3,"pid":2,"kind":"exit","status":0}
{"t":0.4,"pid":1,"kind":"write","fd":1,"len":4,"result":4,"data":"72657300"}
{"t":0.5,"pid":1,"kind":"write","fd":1,"len":3,"result":3,"data":"310a32"}
{"t":0.6,"pid":1,"kind":"exit","status":0})"));
    std::vector<std::string> texts;
    for (const auto &l : m.lines)
        texts.push_back(l.text);
    using namespace std::string_literals; // the bytes hold NULs
    EXPECT_EQ(texts, (std::vector<std::string>{"\0\0res\0"s + "1", "2"}));
    ASSERT_EQ(m.lines.size(), 2u);
    EXPECT_EQ(m.lines[0].writer_pid, 1); // the write that ended the line
    EXPECT_DOUBLE_EQ(m.lines[0].t, 0.5);
    EXPECT_DOUBLE_EQ(m.lines[1].t, 0.6); // the last one, unfinished, as its writer ended
    auto outputs = [&](int tid) {
        std::vector<std::string> out;
        for (const auto &k : lane(m, tid).marks)
            if (k.kind == "output")
                out.push_back(k.label);
        return out;
    };
    EXPECT_EQ(outputs(2), (std::vector<std::string>{"\0\0"s}));
    EXPECT_EQ(outputs(1), (std::vector<std::string>{"res\0"s + "1", "2"}));
}

TEST(ModelPipes, HoldersFollowForkDupCloseAndExit) {
    Model m = fixture::model("relay");
    ASSERT_EQ(m.pipes.size(), 2u);
    const auto &p1 = m.pipes[0];
    auto held = [&](const trace::Pipe &p, int pid, const std::string &end, int fd) {
        for (const auto &h : p.holdings)
            if (h.pid == pid && h.end == end && h.fd == fd)
                return h;
        ADD_FAILURE() << "pipe " << p.id << ": " << pid << " never held " << end << " on " << fd;
        return trace::Holding{};
    };
    // The victim got a copy of the write end from the messenger and held
    // it till it died: only then could killer see end of file.
    EXPECT_DOUBLE_EQ(held(p1, 203, "write", 4).to, 1.0086);
    EXPECT_DOUBLE_EQ(p1.eof_possible, 1.0086);
    // The runner's read end went onto 0 and stayed there through exec.
    auto on0 = held(p1, 202, "read", 0);
    EXPECT_DOUBLE_EQ(on0.from, 0.0035);
    EXPECT_DOUBLE_EQ(on0.to, 1.0132);
    EXPECT_DOUBLE_EQ(held(p1, 202, "read", 3).to, 0.0037);
    EXPECT_DOUBLE_EQ(held(m.pipes[1], 202, "write", 1).from, 0.0036);
    // Nobody holds an end the trace saw closed.
    for (const auto &p : m.pipes)
        for (const auto &h : p.holdings)
            EXPECT_GE(h.to, h.from) << p.id << " " << h.pid << " fd " << h.fd;
}

TEST(ModelPipes, BytesReadAreTheBytesWrittenInOrder) {
    Model m = fixture::model("relay");
    struct Want {
        int pipe;
        std::vector<std::pair<double, double>> arrows; // write t -> read t
        std::string bytes;
    };
    const Want cases[] = {
        // one write taken by two reads
        {1, {{0.005, 1.007}, {0.005, 1.0075}}, std::string("\xcb\0\0\0", 4)},
        // one read taking two writes
        {2, {{1.010, 1.012}, {1.0105, 1.012}}, std::string("\xcb\0\0\0", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pipe);
        std::vector<std::pair<double, double>> got;
        std::string bytes;
        for (const auto &a : m.arrows)
            if (a.kind == "pipe" && a.args.value("pipe", 0) == c.pipe) {
                got.push_back({a.from_t, a.to_t});
                bytes += trace::bytes_of(a.args.value("data", ""));
            }
        EXPECT_EQ(got, c.arrows);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(ModelPipes, AWriteStampedAfterTheReadThatTookItStillReachesIt) {
    // Calls are stamped when they return; the writer's return can be seen
    // after the reader's.
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":1,"kind":"start","name":"p"}
{"t":0.1,"pid":1,"kind":"pipe","pipe":1,"fds":[3,4]}
{"t":0.2,"pid":1,"kind":"spawn","child":2,"how":"fork"}
{"t":1.000,"pid":1,"kind":"read","fd":3,"len":8,"result":3,"data":"616263","since":0.3}
{"t":1.001,"pid":2,"kind":"write","fd":4,"len":3,"result":3,"data":"616263"})"));
    ASSERT_EQ(m.arrows.size(), 2u); // the fork, and the bytes
    const auto &a = m.arrows.back();
    EXPECT_EQ(a.kind, "pipe");
    EXPECT_EQ(a.from, 2);
    EXPECT_EQ(a.to, 1);
    EXPECT_EQ(a.label, "\"abc\"");
}

// A read of more bytes than the tracer keeps of it (the first 4096) is
// told with its own count, as a write is.
TEST(ModelPipes, AReadIsToldWithTheBytesItGotNotThoseShown) {
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":1,"kind":"start","name":"p"}
{"t":0.1,"pid":1,"kind":"pipe","pipe":1,"fds":[3,4]}
{"t":0.2,"pid":1,"kind":"write","fd":4,"len":10000,"result":10000,"data":"616263"}
{"t":0.3,"pid":1,"kind":"read","fd":3,"len":131072,"result":10000,"data":"616263"})"));
    std::vector<std::string> labels;
    for (const auto &mk : lane(m, 1).marks)
        if (mk.kind == "read" || mk.kind == "write")
            labels.push_back(mk.kind + " " + mk.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"write \"abc…\" (10000 bytes)",
                                                "read \"abc…\" (10000 bytes)"}));
}

TEST(ModelSignals, TheSignalsTargetIsTheOneThatDiesOfIt) {
    Model m = fixture::model("relay");
    int signals = 0;
    for (const auto &a : m.arrows)
        if (a.kind == "signal") {
            ++signals;
            EXPECT_EQ(a.label, "SIGTERM");
            EXPECT_EQ(a.from, 202);
            EXPECT_DOUBLE_EQ(a.from_t, 1.008);
            EXPECT_DOUBLE_EQ(a.to_t, 1.0085);
            EXPECT_EQ(lane(m, a.to).signal, "SIGTERM");
        }
    EXPECT_EQ(signals, 1); // SIGPIPE is raised by the kernel, sent by nobody
    const auto &killer = lane(m, 202);
    EXPECT_EQ(killer.names, (std::vector<std::string>{"pidpipe-relay", "killer"}));
    EXPECT_EQ(killer.end, "SIGPIPE");
    EXPECT_TRUE(std::any_of(killer.marks.begin(), killer.marks.end(),
                            [](const trace::Mark &k) { return k.kind == "epipe"; }));
    EXPECT_TRUE(std::any_of(killer.marks.begin(), killer.marks.end(), [](const trace::Mark &k) {
        return k.kind == "exec" && k.args["fds"]["0"]["pipe"] == 1 &&
               k.args["argv"] == nlohmann::json::array({"./killer"});
    }));
}

std::vector<trace::Stretch> all_of(const Model &m, const std::string &kind) {
    std::vector<trace::Stretch> out;
    for (const auto &l : m.lanes)
        for (auto s : l.stretches)
            if (s.kind == kind) {
                s.args["tid"] = l.tid;
                out.push_back(s);
            }
    return out;
}

TEST(ModelMutexes, NoTwoThreadsHoldOneMutexAtOnce) {
    Model m = fixture::model("lockpair");
    auto holds = all_of(m, "hold");
    ASSERT_GE(holds.size(), 5u);
    for (const auto &a : holds)
        for (const auto &b : holds)
            if (&a != &b && a.label == b.label && a.args["tid"] != b.args["tid"]) {
                EXPECT_TRUE(a.to <= b.from || b.to <= a.from)
                    << a.label << " held by " << a.args["tid"] << " and " << b.args["tid"];
            }
}

TEST(ModelMutexes, HoldsOverlapWithoutNestingAndOneOutlivesItsThread) {
    Model m = fixture::model("lockpair");
    std::map<std::string, trace::Stretch> tf2;
    for (const auto &s : lane(m, 302).stretches)
        if (s.kind == "hold" && s.from >= 2)
            tf2[s.label] = s;
    ASSERT_EQ(tf2.size(), 2u);
    EXPECT_DOUBLE_EQ(tf2["m2"].from, 3.0026);
    EXPECT_DOUBLE_EQ(tf2["m2"].to, 4.003);
    EXPECT_DOUBLE_EQ(tf2["m1"].from, 3.0027);
    EXPECT_DOUBLE_EQ(tf2["m1"].to, 5.0002); // given back by the cleanup handler
    // tf1 was cancelled holding m1: nobody gives it back, it stays locked
    // till the process ends.
    const auto &last = lane(m, 301).stretches;
    auto held = std::find_if(last.begin(), last.end(), [](const trace::Stretch &s) {
        return s.kind == "hold" && s.from == 5.0003;
    });
    ASSERT_NE(held, last.end());
    EXPECT_EQ(held->label, "m1");
    EXPECT_GT(held->to, lane(m, 301).ended);
    EXPECT_DOUBLE_EQ(held->to, lane(m, 300).ended);
    auto waits = all_of(m, "lock_wait");
    ASSERT_EQ(waits.size(), 3u); // m2 for a second, m1 twice
    std::sort(waits.begin(), waits.end(),
              [](const auto &a, const auto &b) { return a.from < b.from; });
    EXPECT_EQ(waits[0].label, "m2");
    EXPECT_DOUBLE_EQ(waits[0].from, 2.0022);
    EXPECT_DOUBLE_EQ(waits[0].to, 3.0026);
}

TEST(ModelMutexes, AnUnlockByAnotherThreadEndsTheHoldersHold) {
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":1,"kind":"start","name":"lp"}
{"t":0.1,"pid":1,"tid":2,"kind":"lock","mutex":"m1","since":0.1,"result":0}
{"t":0.5,"pid":1,"tid":3,"kind":"unlock","mutex":"m1"}
{"t":0.6,"pid":1,"tid":3,"kind":"lock","mutex":"m1","since":0.6,"result":0}
{"t":0.9,"pid":1,"tid":3,"kind":"unlock","mutex":"m1"})"));
    auto holds = all_of(m, "hold");
    ASSERT_EQ(holds.size(), 2u);
    std::sort(holds.begin(), holds.end(),
              [](const auto &a, const auto &b) { return a.from < b.from; });
    EXPECT_EQ(holds[0].args["tid"], 2);
    EXPECT_DOUBLE_EQ(holds[0].to, 0.5);
    EXPECT_FALSE(holds[0].open);
    EXPECT_EQ(holds[1].args["tid"], 3);
    EXPECT_NE(trace::story(m).find("0.500 s  lp 3 unlocks m1, which lp 2 held\n"),
              std::string::npos)
        << trace::story(m);
}

TEST(ModelThreads, NamedCancelledAndJoined) {
    Model m = fixture::model("lockpair");
    std::vector<std::pair<std::string, bool>> threads;
    for (const auto &l : m.lanes)
        if (l.thread)
            threads.push_back({l.name, l.cancelled});
    EXPECT_EQ(threads, (std::vector<std::pair<std::string, bool>>{
                           {"tf1", true}, {"tf2", true}, {"decr", false}}));
    EXPECT_EQ(lane(m, 301).end, "cancelled");
    std::vector<std::pair<int, double>> cancels;
    for (const auto &a : m.arrows)
        if (a.kind == "cancel") {
            EXPECT_EQ(a.from, 303);
            cancels.push_back({a.to, a.to_t});
        }
    EXPECT_EQ(cancels, (std::vector<std::pair<int, double>>{{301, 5.0004}, {302, 5.0001}}));
    std::vector<std::string> joined;
    for (const auto &s : lane(m, 300).stretches)
        if (s.kind == "join")
            joined.push_back(s.label);
    EXPECT_EQ(joined, (std::vector<std::string>{"tf1", "tf2", "decr"}));
    const auto &marks = lane(m, 302).marks;
    EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [](const trace::Mark &k) {
        return k.kind == "trylock" && k.label == "m1 busy";
    }));
    EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [](const trace::Mark &k) {
        return k.kind == "cleanup" && k.label == "m1";
    }));
}

TEST(ModelCutShort, OpenCallsRunToTheEndAndNothingIsMadeUp) {
    Model m = fixture::model("cut");
    EXPECT_DOUBLE_EQ(m.t_end, 2.5);
    std::map<std::string, trace::Stretch> open;
    for (const auto &l : m.lanes)
        for (const auto &s : l.stretches)
            if (s.open)
                open[s.kind] = s;
    for (const char *kind : {"sleep", "read", "lock_wait"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(open.count(kind));
        EXPECT_DOUBLE_EQ(open[kind].to, 2.5);
        EXPECT_LT(open[kind].from, 2.5);
    }
    // A sleep that its task's death cut short ends with the task, not with
    // the trace.
    const auto &victim = lane(m, 503).stretches.front();
    EXPECT_EQ(victim.kind, "sleep");
    EXPECT_FALSE(victim.open);
    EXPECT_DOUBLE_EQ(victim.to, 0.9);
    // A thread whose creation the trace missed still sits under its process.
    EXPECT_EQ(lane(m, 502).depth, lane(m, 501).depth + 1);
    EXPECT_EQ(lane(m, 502).how, "");
    // An exit without its status says no status.
    EXPECT_EQ(lane(m, 500).end, "exit");
    EXPECT_EQ(lane(m, 500).exit_status, -1);
    EXPECT_EQ(lane(m, 501).ended, -1);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_EQ(m.lines[0].text, "half");
}

// A broken tracer (or a hand-edited file) may give a field of the wrong
// type: that field is as good as missing, and every output is still made.
TEST(ModelBadInput, FieldsOfTheWrongTypeCostNothingButThemselves) {
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":7,"kind":"start","name":3,"argv":"x","adopter":"one"}
{"t":0.1,"pid":7,"kind":"pipe","pipe":1,"fds":"3,4"}
{"t":0.2,"pid":7,"kind":"spawn","child":8,"how":5}
{"t":0.3,"pid":8,"kind":"exec","path":"./k","argv":[1,"a"],"fds":{"0":"tty","1":7}}
{"t":0.4,"pid":7,"kind":"wait","result":"nonsense","since":"then","options":{}}
{"t":0.5,"pid":7,"kind":"read","fd":0,"result":"x","unfinished":"no","target":[]}
{"t":0.6,"pid":7,"kind":"write","fd":1,"result":"4","data":12}
{"t":0.7,"pid":7,"kind":"kill","target":"8","signal":9,"result":[]}
{"t":0.8,"pid":8,"kind":"signal","signal":"SIGTERM","effect":1,"from":"7"}
{"t":0.9,"pid":8,"kind":"exit","signal":15,"cancelled":"yes"}
{"t":1.0,"pid":7,"tid":9,"kind":"lock","mutex":1,"result":"0","since":0.9}
{"t":1.1,"pid":7,"tid":9,"kind":"unlock","mutex":1,"cleanup":"yes"}
{"t":1.2,"pid":7,"kind":"command","label":2,"status":"ok","since":1.1}
{"t":1.3,"pid":7,"kind":"end","status":"0"})"));
    ASSERT_EQ(m.lanes.size(), 3u);
    EXPECT_EQ(fixture::lane(m, 8).parent, 7);
    std::string all;
    ASSERT_NO_THROW(all = trace::story(m) + trace::svg(m) + trace::chrome_trace(m));
    EXPECT_NO_THROW(nlohmann::json(m).dump());
}

// tracetree builds its model from a list that it lets go of as it goes:
// the model must be the one that the same list gives when kept.
TEST(ModelBuild, AListUsedUpAsItGoesGivesTheSameModel) {
    for (const char *name : {"fanout", "relay", "lockpair", "sync-cond", "sync-rwlock"}) {
        SCOPED_TRACE(name);
        trace::Events events = fixture::events(name);
        std::string kept = nlohmann::json(trace::build_model(events)).dump();
        EXPECT_EQ(nlohmann::json(trace::build_model(std::move(events))).dump(), kept);
        EXPECT_TRUE(events.empty()); // NOLINT(bugprone-use-after-move): it is let go of
    }
}

TEST(ModelBadInput, EventsOfTaskZeroAndUnknownKindsLeaveNoTrace) {
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":7,"kind":"start","name":"p"}
{"t":0.1,"pid":0,"kind":"exit","status":0}
{"t":0.2,"pid":7,"kind":"collect","by":0}
{"t":0.3,"pid":7,"kind":"teleport","to":"mars"}
{"t":0.4,"pid":7,"kind":"spawn","how":"fork"}
{"t":0.5,"pid":7,"kind":"wait","result":"nonsense"})"));
    ASSERT_EQ(m.lanes.size(), 1u);
    EXPECT_EQ(m.lanes[0].collector, 0);
    EXPECT_EQ(m.lanes[0].reaped, -1);
    EXPECT_TRUE(m.arrows.empty());
}

} // namespace
