// The picture: well-formed, a lane per task, no text over other text even
// in dense bursts, an axis that fits the run, distinct drawings for mutex
// holds and waits.
#include "fixture.h"
#include "outputs.h"
#include "svg_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

TEST(SvgChecker, FindsMalformedXmlAndOverprintedText) {
    const char *bad[] = {"<svg><g></svg>",
                         "<svg a=\"1></svg>",
                         "<svg>&nbsp;</svg>",
                         "<svg></svg><svg></svg>",
                         "<svg><text>a < b</text></svg>",
                         "<svg><text>\xff</text></svg>",
                         "<svg><text>\x01</text></svg>"};
    for (const char *x : bad)
        EXPECT_THROW(svgcheck::parse_xml(x), std::runtime_error) << x;
    auto doc = svgcheck::parse_xml(
        R"x(<svg font-size="10"><text x="0" y="10">hello</text><g transform="translate(20 0)">)x"
        R"x(<text x="0" y="12">x</text></g><text x="0" y="40">apart</text></svg>)x");
    auto boxes = svgcheck::text_boxes(doc);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(svgcheck::overlaps(boxes), (std::vector<std::string>{"\"hello\" over \"x\""}));
}

TEST(SvgPicture, WellFormedOneLanePerTaskNoOverprint) {
    for (const char *name : fixture::all) {
        SCOPED_TRACE(name);
        auto m = fixture::model(name);
        std::string svg = trace::svg(m);
        std::vector<svgcheck::Element> doc;
        ASSERT_NO_THROW(doc = svgcheck::parse_xml(svg));
        std::multiset<std::string> lanes;
        for (const auto &e : doc)
            if (e.name == "g" && e.attrs.count("data-tid"))
                lanes.insert(e.attrs.at("data-tid"));
        std::multiset<std::string> tasks;
        for (const auto &l : m.lanes)
            tasks.insert(std::to_string(l.tid));
        EXPECT_EQ(lanes, tasks);
        auto boxes = svgcheck::text_boxes(doc);
        auto clashes = svgcheck::overlaps(boxes);
        EXPECT_TRUE(clashes.empty()) << fixture::lines(clashes);
        auto off = svgcheck::off_page(doc, boxes);
        EXPECT_TRUE(off.empty()) << fixture::lines(off);
    }
}

std::vector<std::string> axis_labels(const std::string &svg) {
    std::vector<std::string> out;
    for (const auto &e : svgcheck::parse_xml(svg))
        if (e.name == "text" && e.attrs.count("text-anchor") &&
            e.attrs.at("text-anchor") == "middle")
            out.push_back(e.text);
    return out;
}

// A program may print any bytes and run any argument list: the picture
// and the trace file stay well-formed, the bytes shown as best they can.
TEST(SvgPicture, AnyBytesTheRunPrintedKeepThePictureWellFormed) {
    auto events = fixture::inline_events(
        R"({"t":0,"pid":5,"kind":"start","name":"relay"}
{"t":0.1,"pid":5,"kind":"write","fd":1,"len":7,"result":7,"data":"fffe0001413c0a"}
{"t":0.2,"pid":5,"kind":"exec","path":"./x","name":"x"}
{"t":0.3,"pid":5,"kind":"exit","status":0})");
    events[2].args["argv"] = {std::string("./x\xff\xc3"), "&<>\""};
    events[2].args["name"] = std::string("x\xe9");
    auto m = trace::build_model(events);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_EQ(m.lines[0].text, std::string("\xff\xfe\0\x01"
                                           "A<",
                                           6)); // the model keeps them
    std::vector<svgcheck::Element> doc;
    ASSERT_NO_THROW(doc = svgcheck::parse_xml(trace::svg(m)));
    std::string json;
    ASSERT_NO_THROW(json = trace::chrome_trace(m));
    EXPECT_NO_THROW(nlohmann::json::parse(json));
}

TEST(SvgPicture, AnExecsTooltipHoldsItsArgumentList) {
    auto doc = svgcheck::parse_xml(trace::svg(fixture::model("relay")));
    bool found = false;
    for (const auto &e : doc)
        found = found || (e.name == "title" &&
                          e.text.find("exec ./killer [\"./killer\"]") != std::string::npos);
    EXPECT_TRUE(found);
}

TEST(SvgPicture, AxisFitsTheRun) {
    auto hello = axis_labels(trace::svg(fixture::model("forkhello")));
    ASSERT_GE(hello.size(), 4u);
    for (const auto &l : hello)
        EXPECT_NE(l.find(" ms"), std::string::npos) << l;
    EXPECT_EQ(hello.back(), "5 ms");
    auto fan = axis_labels(trace::svg(fixture::model("fanout")));
    ASSERT_GE(fan.size(), 4u);
    for (const auto &l : fan)
        EXPECT_EQ(l.substr(l.size() - 2), " s") << l;
}

// Thirty children forked a millisecond apart, all ending together with
// labels that cannot all fit: still no overprint, the rest become notes,
// and each fork's link has an x of its own.
TEST(SvgPicture, DenseBurstStaysReadable) {
    std::string ev = R"({"t":0,"pid":10,"kind":"start","name":"forkstorm"})"
                     "\n";
    for (int i = 0; i < 30; ++i) {
        ev += R"({"t":)" + std::to_string(0.001 * i) + R"(,"pid":10,"kind":"spawn","child":)" +
              std::to_string(100 + i) + R"(,"how":"fork"})" + "\n";
        ev += R"({"t":1.0,"pid":)" + std::to_string(100 + i) + R"(,"kind":"exit","status":)" +
              std::to_string(i) + "}\n";
    }
    auto m = trace::build_model(fixture::inline_events(ev));
    std::string svg = trace::svg(m);
    auto doc = svgcheck::parse_xml(svg);
    auto boxes = svgcheck::text_boxes(doc);
    auto clashes = svgcheck::overlaps(boxes);
    EXPECT_TRUE(clashes.empty()) << fixture::lines(clashes);
    auto off = svgcheck::off_page(doc, boxes);
    EXPECT_TRUE(off.empty()) << fixture::lines(off);
    std::set<std::string> xs;
    int links = 0;
    for (const auto &e : doc)
        if (e.name == "line" && e.attrs.count("class") && e.attrs.at("class") == "fork") {
            ++links;
            xs.insert(e.attrs.at("x1"));
        }
    EXPECT_EQ(links, 30);
    EXPECT_EQ(xs.size(), 30u);
    for (int i = 0; i < 30; ++i) // every exit status is told, on the lane or in a note
        EXPECT_NE(svg.find("exit " + std::to_string(i) + "<"), std::string::npos) << i;
}

// A shell polls waitpid(WNOHANG) after each child: forty "wait: ECHILD"
// in a burst on one lane. Those with no room by their mark are one note,
// with its first and last time and its count, each mark keeping its number.
TEST(SvgPicture, OneLanesLabelToldAgainAndAgainIsOneNote) {
    std::string ev = R"({"t":0,"pid":10,"kind":"start","name":"sh"})"
                     "\n";
    for (int i = 0; i < 40; ++i) {
        std::string t = std::to_string(0.001 * (i + 1));
        ev +=
            R"({"t":)" + t +
            R"(,"pid":10,"kind":"wait","call":"waitpid","options":["WNOHANG"],"result":-1,"errno":"ECHILD","since":)" +
            t + "}\n";
    }
    ev += R"({"t":1.0,"pid":10,"kind":"exit","status":0})";
    std::string svg = trace::svg(trace::build_model(fixture::inline_events(ev)));
    auto doc = svgcheck::parse_xml(svg);
    int placed = 0;
    std::vector<std::string> notes, refs;
    for (const auto &e : doc) {
        if (e.name != "text")
            continue;
        placed += e.text == "wait: ECHILD";
        if (e.text.rfind("[", 0) == 0)
            (e.text.find(' ') == std::string::npos ? refs : notes).push_back(e.text);
    }
    ASSERT_EQ(notes.size(), 1u) << fixture::lines(notes) << svg;
    const std::string &note = notes[0];
    auto times_at = note.find(" times  10  wait: ECHILD");
    ASSERT_NE(times_at, std::string::npos) << note;
    auto comma = note.rfind(", ", times_at);
    int times = std::stoi(note.substr(comma + 2));
    EXPECT_GE(times, 2) << note; // else this run shows nothing
    EXPECT_EQ(placed + times, 40) << svg;
    EXPECT_EQ(note.substr(0, 4), "[1] ") << note;
    for (const auto &r : refs)
        EXPECT_EQ(r, "[1]") << svg;
    auto boxes = svgcheck::text_boxes(doc);
    auto clashes = svgcheck::overlaps(boxes);
    EXPECT_TRUE(clashes.empty()) << fixture::lines(clashes);
}

TEST(SvgPicture, TheTerminalsLinesStandBesideThePicture) {
    auto m = fixture::model("fanout");
    std::vector<std::string> texts;
    for (const auto &e : svgcheck::parse_xml(trace::svg(m)))
        if (e.name == "text")
            texts.push_back(e.text);
    for (const auto &line : m.lines) {
        std::string shown; // spaces are drawn as no-break spaces to keep ps's columns
        for (char c : line.text)
            shown += c == ' ' ? std::string("\xc2\xa0") : std::string(1, c);
        auto with_writer = std::find_if(texts.begin(), texts.end(), [&](const std::string &t) {
            return t.find(shown) != std::string::npos &&
                   t.find(std::to_string(line.writer)) != std::string::npos;
        });
        EXPECT_NE(with_writer, texts.end()) << line.text;
    }
}

// A read or a write returns its count of bytes and a dup its descriptor:
// only a negative result is a refused call, drawn as the red cross and
// named by its errno. Successful ones are no error.
TEST(SvgPicture, OnlyFailedCallsAreDrawnRefused) {
    struct Case {
        const char *name;
        std::string event;
        std::string refused; // the cross's label, "" for no cross
    };
    const Case cases[] = {
        {"a pipe's write and read",
         R"({"t":0.1,"pid":5,"kind":"write","fd":4,"len":2,"result":2,"data":"6869","target":{"kind":"pipe","pipe":1,"end":"write"}}
{"t":0.2,"pid":5,"kind":"read","fd":3,"len":2,"result":2,"data":"6869","target":{"kind":"pipe","pipe":1,"end":"read"}})",
         ""},
        {"a write into a file",
         R"({"t":0.1,"pid":5,"kind":"write","fd":1,"len":3,"result":3,"data":"616263","target":{"kind":"file","path":"/tmp/log"}})",
         ""},
        {"a dup onto fd 5",
         R"({"t":0.1,"pid":5,"kind":"dup","call":"dup2","from":3,"to":5,"result":5})", ""},
        {"a failed write",
         R"({"t":0.1,"pid":5,"kind":"write","fd":4,"len":2,"result":-1,"errno":"EBADF","data":"6869","target":{"kind":"pipe","pipe":1,"end":"write"}})",
         "\"hi\": EBADF"},
        {"a failed read",
         R"({"t":0.1,"pid":5,"kind":"read","fd":3,"len":2,"result":-1,"errno":"EBADF","target":{"kind":"pipe","pipe":1,"end":"read"}})",
         "EBADF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m =
            trace::build_model(fixture::inline_events(
                R"({"t":0,"pid":5,"kind":"start","name":"relay"}
{"t":0.01,"pid":5,"kind":"pipe","fds":[3,4],"pipe":1}
)" + c.event + R"(
{"t":0.3,"pid":5,"kind":"exit","status":0})"));
        std::string svg = trace::svg(m);
        int crosses = 0;
        bool labelled = false, said_zero = false;
        auto doc = svgcheck::parse_xml(svg);
        for (const auto &e : doc) {
            // On the lane, not the legend's sample of it.
            crosses += e.name == "path" && e.parent >= 0 &&
                       doc[static_cast<std::size_t>(e.parent)].attrs.count("data-tid") &&
                       e.attrs.at("d").find("l8 8 m0 -8 l-8 8") != std::string::npos;
            labelled = labelled || (e.name == "text" && !c.refused.empty() && e.text == c.refused);
            said_zero = said_zero || (e.name == "text" && e.text.size() >= 3 &&
                                      e.text.compare(e.text.size() - 3, 3, ": 0") == 0);
        }
        EXPECT_EQ(crosses, c.refused.empty() ? 0 : 1) << svg;
        EXPECT_EQ(svg.find("call refused") != std::string::npos, !c.refused.empty()) << svg;
        EXPECT_EQ(labelled, !c.refused.empty()) << svg;
        EXPECT_FALSE(said_zero) << svg;
    }
}

TEST(SvgPicture, HoldsAndWaitsOfMutexesAreDrawnApart) {
    std::string svg = trace::svg(fixture::model("lockpair"));
    auto doc = svgcheck::parse_xml(svg);
    std::set<std::string> hold_fills, wait_dashes;
    for (const auto &e : doc)
        if (e.name == "rect" && e.attrs.count("fill")) {
            if (e.attrs.at("fill").rfind("url(#hold", 0) == 0)
                hold_fills.insert(e.attrs.at("fill"));
            if (e.attrs.count("stroke-dasharray") && e.attrs.at("fill") == "none")
                wait_dashes.insert(e.attrs.at("stroke"));
        }
    EXPECT_EQ(hold_fills.size(), 2u);  // a hatch per mutex
    EXPECT_EQ(wait_dashes.size(), 2u); // tf2 waited for m2, tf1 for m1
    for (const char *legend : {"holds m1", "holds m2", "waits for m1", "waits for m2",
                               "trylock failed: busy", "pthread_cancel: to where it took effect"})
        EXPECT_NE(svg.find(legend), std::string::npos) << legend;
}

} // namespace
