// tracetree's outputs on real runs of all twenty programs, with and without
// -r: the picture is well-formed, has a lane per task and no text over other
// text; the trace-event file loads as the viewers load it and holds the
// same events as the raw event list it was drawn from.
#include "chrome_check.h"
#include "harness.h"
#include "outputs.h"
#include "svg_boxes.h"
#include "text.h"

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
