// tracetree's outputs on real runs of all twenty programs, with and without
// -r: the picture is well-formed, has a lane per task and no text over other
// text; the trace-event file loads as the viewers load it and holds the
// same events as the raw event list it was drawn from. And a shell loop's
// alike runs, drawn as one lane.
#include "chrome_check.h"
#include "harness.h"
#include "model/text.h"
#include "outputs.h"
#include "story/story_words.h"
#include "svg_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace {

struct Case {
    std::string program;
    std::vector<std::string> args;
    bool reaper;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string list(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

struct Traced {
    harness::Run run;
    trace::Events events;
    trace::Model model;
    std::string svg, json, story;
};

Traced trace_run(const Case &c) {
    std::string dir = harness::fresh_dir();
    harness::Options o;
    o.program = "tracetree";
    if (c.reaper)
        o.args.push_back("-r");
    o.args.insert(o.args.end(), {"-e", dir + "/events.jsonl", "-o", dir + "/run.svg", "-s",
                                 dir + "/story.txt", "-j", dir + "/trace.json"});
    o.args.push_back(harness::program_path(c.program));
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.cwd = harness::program_path(""); // the relay programs start ./killer from here
    o.deadline = 40;
    if (c.program == "pidpipe-stdin") {
        o.in = harness::In::bytes;
        o.input = "ABCD";
    }
    const char *asan = std::getenv("ASAN_OPTIONS"); // no leak check under ptrace
    o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    Traced t;
    t.run = harness::start(o);
    std::ifstream in(dir + "/events.jsonl");
    if (in)
        t.events = trace::read_events(in);
    t.model = trace::build_model(t.events);
    t.svg = slurp(dir + "/run.svg");
    t.json = slurp(dir + "/trace.json");
    t.story = slurp(dir + "/story.txt");
    return t;
}

class Live : public testing::TestWithParam<Case> {};

TEST_P(Live, PictureAndTraceFileAreSound) {
    Traced t = trace_run(GetParam());
    ASSERT_TRUE(t.run.clean()) << t.run.transcript();
    ASSERT_FALSE(t.events.empty()) << t.run.transcript();

    std::vector<svgcheck::Element> doc;
    ASSERT_NO_THROW(doc = svgcheck::parse_xml(t.svg)) << t.svg;
    auto boxes = svgcheck::text_boxes(doc);
    auto clashes = svgcheck::overlaps(boxes);
    EXPECT_TRUE(clashes.empty()) << list(clashes);
    auto off = svgcheck::off_page(doc, boxes);
    EXPECT_TRUE(off.empty()) << list(off);
    std::multiset<std::string> lanes, tasks;
    for (const auto &e : doc)
        if (e.name == "g" && e.attrs.count("data-tid"))
            lanes.insert(e.attrs.at("data-tid"));
    for (const auto &l : t.model.lanes)
        tasks.insert(std::to_string(l.tid));
    EXPECT_EQ(lanes, tasks);

    auto problems = chromecheck::problems(t.json);
    ASSERT_TRUE(problems.empty()) << list(problems);

    // tracetree wrote the raw list and built its model as the events came:
    // the list is in time order, and the outputs are those it makes when
    // read back.
    for (std::size_t i = 1; i < t.events.size(); ++i)
        ASSERT_LE(t.events[i - 1].t, t.events[i].t) << "line " << i + 1 << " of the raw list";
    EXPECT_EQ(trace::svg(t.model), t.svg);
    EXPECT_EQ(trace::chrome_trace(t.model), t.json);
    EXPECT_EQ(trace::story_text(trace::story_lines(t.model)) + trace::story_notes(t.model),
              t.story);

    // The same events: a fork flow per creation, an exit instant per end,
    // a signal flow per kill that went out, an output instant per line.
    std::map<std::string, int> flows, instants;
    for (const auto &e : chromecheck::events(t.json)) {
        if (e["ph"] == "s")
            ++flows[e["cat"]];
        if (e["ph"] == "i")
            ++instants[e["name"].get<std::string>().substr(0, 4) == "exit" ? "exit" : e["cat"]];
    }
    int spawns = 0, exits = 0, kills = 0;
    for (const auto &e : t.events) {
        spawns += e.kind == trace::Kind::spawn;
        exits += e.kind == trace::Kind::exit;
        kills += e.kind == trace::Kind::kill && e.args.value("result", -1) == 0;
    }
    EXPECT_EQ(flows["fork"], spawns);
    EXPECT_EQ(instants["exit"], exits);
    EXPECT_EQ(flows["signal"], kills);
    // An output instant is one writer's words (a mark), and a terminal line
    // may hold the words of two writers: one that ended in the middle of a
    // line (killer's raw answer) and the next one on the terminal. So every
    // line has an instant of its own writer at its moment, whose words are
    // a part of it, and there are as many instants as the model has marks.
    std::size_t output_marks = 0;
    for (const auto &l : t.model.lanes)
        for (const auto &m : l.marks)
            output_marks += m.kind == "output";
    EXPECT_EQ(instants["output"], static_cast<int>(output_marks));
    EXPECT_GE(output_marks, t.model.lines.size());
    std::multimap<std::pair<int, double>, std::string> said; // (tid, ts) -> words
    for (const auto &e : chromecheck::events(t.json))
        if (e["ph"] == "i" && e.value("cat", "") == "output") {
            std::string words = e["args"].value("text", "");
            said.emplace(std::make_pair(e["tid"].get<int>(), e["ts"].get<double>()),
                         words.size() >= 2 ? words.substr(1, words.rfind('"') - 1) : words);
        }
    for (const auto &line : t.model.lines) {
        double ts = std::round(std::max(0.0, line.t) * 1e9) / 1e3;
        std::string text = trace::escape_bytes(line.text, 1000);
        auto [from, to] = said.equal_range({line.writer, ts});
        bool found = std::any_of(
            from, to, [&](const auto &w) { return text.find(w.second) != std::string::npos; });
        EXPECT_TRUE(found) << "no output instant of " << line.writer << " at " << ts
                           << " within the line " << text << "\n"
                           << t.run.transcript();
    }
    std::size_t pipe_flows = 0;
    for (const auto &a : t.model.arrows)
        pipe_flows += a.kind == "pipe";
    EXPECT_EQ(flows["pipe"], static_cast<int>(pipe_flows));

    // Each pipe's arrows carry exactly the bytes its reads got, in order.
    std::map<int, std::string> read, carried;
    auto sorted = t.events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const trace::Event &a, const trace::Event &b) { return a.t < b.t; });
    for (const auto &e : sorted)
        if (e.kind == trace::Kind::read && e.args.value("result", 0L) > 0 &&
            e.args.value("target", nlohmann::json::object()).value("kind", "") == "pipe")
            read[e.args["target"].value("pipe", 0)] += trace::bytes_of(e.args.value("data", ""));
    auto arrows = t.model.arrows;
    std::stable_sort(arrows.begin(), arrows.end(),
                     [](const trace::Arrow &a, const trace::Arrow &b) {
                         return a.to_t != b.to_t ? a.to_t < b.to_t : a.from_t < b.from_t;
                     });
    for (const auto &a : arrows)
        if (a.kind == "pipe")
            carried[a.args.value("pipe", 0)] += trace::bytes_of(a.args.value("data", ""));
    EXPECT_EQ(carried, read);

    // A mutex has one holder at a time.
    std::vector<std::pair<int, trace::Stretch>> holds;
    for (const auto &l : t.model.lanes)
        for (const auto &h : l.stretches)
            if (h.kind == "hold")
                holds.push_back({l.tid, h});
    for (const auto &[a_tid, a] : holds)
        for (const auto &[b_tid, b] : holds)
            if (a_tid != b_tid && a.label == b.label) {
                EXPECT_TRUE(a.to <= b.from || b.to <= a.from)
                    << a.label << " held by " << a_tid << " and " << b_tid << " at once";
            }
}

// A real shell loop of /bin/true, forty times and three thousand: what the
// shell and the kernel do for each run (vfork or fork, exec, exit, wait,
// the WNOHANG poll) gives alike lanes, which the picture draws as one, with
// the first and the last whole and a line that says so; and no run is lost
// on the way: each true is exec'd once, exits 0 and is collected by the
// shell, and the story tells each exec.
class LiveLoop : public testing::TestWithParam<int> {};

TEST_P(LiveLoop, TheAlikeRunsOfAShellLoopAreOneLaneAndNoneIsLost) {
    const int runs = GetParam();
    std::string dir = harness::fresh_dir();
    harness::Options o;
    o.program = "tracetree";
    o.args = {"-e",
              dir + "/events.jsonl",
              "-o",
              dir + "/run.svg",
              "-s",
              dir + "/story.txt",
              "/bin/sh",
              "-c",
              "for i in $(seq " + std::to_string(runs) + "); do /bin/true; done"};
    o.deadline = 120;
    harness::Run run = harness::start(o);
    ASSERT_TRUE(run.clean()) << run.transcript();
    std::ifstream in(dir + "/events.jsonl");
    trace::Model model = trace::build_model(trace::read_events(in));
    std::string svg = slurp(dir + "/run.svg");
    std::vector<svgcheck::Element> doc;
    ASSERT_NO_THROW(doc = svgcheck::parse_xml(svg)) << svg.substr(0, 4096);

    std::vector<int> trues;
    std::vector<std::string> lost;
    for (const auto &l : model.lanes) {
        if (l.name != "true")
            continue;
        trues.push_back(l.tid);
        long execs = std::count_if(l.marks.begin(), l.marks.end(),
                                   [](const trace::Mark &m) { return m.kind == "exec"; });
        if (execs != 1 || l.exit_status != 0 || l.collector != model.root)
            lost.push_back(std::to_string(l.tid));
    }
    ASSERT_EQ(trues.size(), static_cast<std::size_t>(runs)) << run.transcript();
    EXPECT_TRUE(lost.empty()) << "not exec'd once, exited 0 and collected by the shell: "
                              << list(lost);
    std::string story = slurp(dir + "/story.txt");
    std::size_t told = 0;
    for (std::size_t at = 0; (at = story.find(" execs /bin/true [", at)) != std::string::npos; ++at)
        ++told;
    EXPECT_EQ(told, static_cast<std::size_t>(runs)) << story.substr(0, 4096);

    std::multiset<std::string> whole, expected;
    std::vector<std::string> counts;
    bool said = false;
    for (const auto &e : doc) {
        if (e.name == "g" && e.attrs.count("data-tid"))
            whole.insert(e.attrs.at("data-tid"));
        if (e.name == "g" && e.attrs.count("data-count"))
            counts.push_back(e.attrs.at("data-count"));
        said =
            said || (e.name == "text" &&
                     e.text.rfind("collapsed " + trace::words::count_text(runs - 2) +
                                      " sibling processes that each ran true and exited 0 into one "
                                      "lane: children of " +
                                      std::to_string(model.root),
                                  0) == 0);
    }
    for (const auto &l : model.lanes)
        if (l.name != "true")
            expected.insert(std::to_string(l.tid));
    expected.insert(std::to_string(trues.front()));
    expected.insert(std::to_string(trues.back()));
    EXPECT_EQ(whole, expected) << svg.substr(0, 4096);
    EXPECT_EQ(counts, std::vector<std::string>{std::to_string(runs - 2)}) << svg.substr(0, 4096);
    EXPECT_TRUE(said) << svg.substr(0, 4096);
    auto boxes = svgcheck::text_boxes(doc);
    auto clashes = svgcheck::overlaps(boxes);
    EXPECT_TRUE(clashes.empty()) << list(clashes);
}

INSTANTIATE_TEST_SUITE_P(Runs, LiveLoop, testing::Values(40, 3000));

std::vector<Case> cases() {
    const std::vector<Case> runs = {
        {"forktree-zombie", {"0", "0"}, false},
        {"forktree-args", {"0", "0"}, false},
        {"forktree-pidtable", {"3", "1"}, false},
        {"forktree-indexed", {"3", "2"}, false},
        {"forktree-fanout", {"3", "2"}, false},
        {"forktree-countdown", {"3", "7"}, false},
        {"forktree-daemon", {"3", "0"}, false},
        {"forktree-late", {"1", "0"}, false},
        {"forktree-doubling", {"0", "0"}, false},
        {"forkstorm", {"0", "0"}, false},
        {"pidpipe-relay", {}, false},
        {"pidpipe-checked", {}, false},
        {"pidpipe-double", {}, false},
        {"pidpipe-text", {}, false},
        {"pidpipe-stdin", {}, false},
        {"lockpair-backoff", {}, false},
        {"lockpair-trace", {}, false},
        {"lockpair-swap", {}, false},
        {"lockpair-ordered", {}, false},
        {"forkhello", {}, false},
    };
    std::vector<Case> out;
    for (bool reaper : {false, true})
        for (auto c : runs) {
            c.reaper = reaper;
            out.push_back(c);
        }
    return out;
}

std::string name_of(const testing::TestParamInfo<Case> &info) {
    std::string n = info.param.program + (info.param.reaper ? "_r" : "");
    for (char &c : n)
        if (c == '-')
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, Live, testing::ValuesIn(cases()), name_of);

} // namespace
