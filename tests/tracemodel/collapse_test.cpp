// Alike siblings drawn as one lane: which siblings the picture collapses,
// which it keeps whole, how the collapsed lane shows their count and spread,
// and what the picture says it collapsed. On hand-made runs of a shell loop:
// a parent "sh" (10) that starts one child after another (100, 101, ...),
// each a tenth of a second after the one before.
#include "fixture.h"
#include "outputs.h"
#include "picture/svg_collapse.h"
#include "svg_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

// What one child of the loop does besides exec, exit and being collected.
enum class Extra {
    none,
    caught,     // catches a SIGUSR1
    grandchild, // starts a child of its own (1000 + its index), which runs true
    thread,     // makes a thread
    pipe_write, // writes a byte into a pipe that the parent reads
    alive,      // is still running when the trace ends
    uncollected // is never waited for
};

struct Child {
    std::string program = "true"; // "" for none: the child goes on as sh
    int status = 0;
    std::string signal; // ended by this signal rather than an exit
    Extra extra = Extra::none;
};

std::vector<Child> alike(std::size_t n, const Child &c = {}) {
    return std::vector<Child>(n, c);
}

std::string json_num(double t) {
    std::ostringstream s;
    s.precision(17);
    s << t;
    return s.str();
}

// The loop's event list, one event a line as the tracer writes them.
std::string loop_events(const std::vector<Child> &kids) {
    std::string ev;
    auto line = [&](double t, int pid, const std::string &rest, int tid = 0) {
        ev += "{\"t\":" + json_num(t) + ",\"pid\":" + std::to_string(pid) +
              (tid ? ",\"tid\":" + std::to_string(tid) : "") + "," + rest + "}\n";
    };
    line(0, 10, R"("kind":"start","name":"sh","argv":["sh","-c","loop"])");
    line(0.001, 10, R"("kind":"pipe","fds":[3,4],"pipe":1)");
    double t = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const Child &c = kids[i];
        const int pid = 100 + static_cast<int>(i);
        const std::string me = std::to_string(pid);
        t = 0.01 + 0.1 * static_cast<double>(i);
        line(t, 10, R"("kind":"spawn","child":)" + me + R"(,"how":"vfork")");
        if (!c.program.empty())
            line(t + 0.01, pid,
                 R"("kind":"exec","path":"/bin/)" + c.program + R"(","name":")" + c.program +
                     R"(","argv":["/bin/)" + c.program + R"("])");
        switch (c.extra) {
        case Extra::caught:
            line(t + 0.02, pid, R"("kind":"signal","signal":"SIGUSR1","effect":"caught")");
            break;
        case Extra::grandchild: {
            const int g = 1000 + static_cast<int>(i);
            const std::string gs = std::to_string(g);
            line(t + 0.02, pid, R"("kind":"spawn","child":)" + gs + R"(,"how":"fork")");
            line(t + 0.025, g, R"("kind":"exec","path":"/bin/true","name":"true")");
            line(t + 0.03, g, R"("kind":"exit","status":0)");
            line(t + 0.035, pid,
                 R"("kind":"wait","call":"wait","result":)" + gs +
                     ",\"since\":" + json_num(t + 0.021) + R"(,"status":{"status":0})");
            line(t + 0.035, g, R"("kind":"collect","by":)" + me + R"(,"by_name":"sh")");
            break;
        }
        case Extra::thread:
            line(t + 0.02, pid,
                 R"("kind":"spawn","child":)" + std::to_string(5000 + i) +
                     R"(,"how":"thread","name":"work")");
            line(t + 0.03, pid, R"("kind":"exit","status":0)", 5000 + static_cast<int>(i));
            break;
        case Extra::pipe_write:
            line(
                t + 0.02, pid,
                R"("kind":"write","fd":4,"len":1,"result":1,"data":"78","target":{"kind":"pipe","pipe":1,"end":"write"})");
            line(t + 0.03, 10,
                 R"("kind":"read","fd":3,"len":1,"result":1,"data":"78","since":)" +
                     json_num(t + 0.021) + R"(,"target":{"kind":"pipe","pipe":1,"end":"read"})");
            break;
        default:
            break;
        }
        if (c.extra == Extra::alive)
            continue;
        line(t + 0.05, pid,
             c.signal.empty() ? R"("kind":"exit","status":)" + std::to_string(c.status)
                              : R"("kind":"exit","signal":")" + c.signal + "\"");
        if (c.extra == Extra::uncollected)
            continue;
        line(t + 0.06, 10,
             R"("kind":"wait","call":"wait","result":)" + me + ",\"since\":" + json_num(t + 0.001) +
                 R"(,"status":{"status":0})");
        line(t + 0.06, pid, R"("kind":"collect","by":10,"by_name":"sh")");
    }
    line(t + 0.2, 10, R"("kind":"exit","status":0)");
    line(t + 0.21, 10, R"("kind":"end","status":0)");
    return ev;
}

trace::Model loop_model(const std::vector<Child> &kids) {
    return trace::build_model(fixture::inline_events(loop_events(kids)));
}

std::string drawn_lanes(const trace::Model &m, const trace::collapse::Plan &p) {
    std::string s;
    for (const auto &r : p.rows)
        s += r.lane >= 0 ? std::to_string(m.lanes[static_cast<std::size_t>(r.lane)].tid) + " "
                         : "[group " + std::to_string(r.group) + "] ";
    return s;
}

struct PlanCase {
    const char *name;
    std::vector<Child> kids;
    std::vector<std::size_t> groups; // collapsed members of each group, in lane order
    std::set<int> whole;             // the children drawn whole, by index
};

std::vector<Child> one_differs(std::size_t n, int index, const Child &odd) {
    auto kids = alike(n);
    kids[static_cast<std::size_t>(index)] = odd;
    return kids;
}

std::vector<Child> in_turn(std::size_t n) {
    std::vector<Child> kids;
    for (std::size_t i = 0; i < n; ++i)
        kids.push_back({i % 2 ? "false" : "true", i % 2 ? 1 : 0, "", Extra::none});
    return kids;
}

std::vector<Child> each_its_own(std::size_t n) {
    std::vector<Child> kids;
    for (std::size_t i = 0; i < n; ++i)
        kids.push_back({"p" + std::to_string(i), 0, "", Extra::none});
    return kids;
}

std::set<int> all(int n) {
    std::set<int> s;
    for (int i = 0; i < n; ++i)
        s.insert(i);
    return s;
}

std::vector<PlanCase> plan_cases() {
    return {
        {"twenty alike", alike(20), {18}, {0, 19}},
        {"exit 1 among them", one_differs(20, 7, {"true", 1, "", Extra::none}), {17}, {0, 7, 19}},
        {"two programs in turn", in_turn(20), {8, 8}, {0, 1, 18, 19}},
        {"every program its own", each_its_own(20), {}, all(20)},
        {"seven alike, below the threshold", alike(7), {}, all(7)},
        {"eight alike, at the threshold", alike(8), {6}, {0, 7}},
        {"all ended by a signal", alike(20, {"true", 0, "SIGTERM", Extra::none}), {}, all(20)},
        {"all caught a signal", alike(20, {"true", 0, "", Extra::caught}), {}, all(20)},
        {"all made a thread", alike(20, {"true", 0, "", Extra::thread}), {}, all(20)},
        {"all wrote to the parent through a pipe",
         alike(20, {"true", 0, "", Extra::pipe_write}),
         {},
         all(20)},
        {"one with a child of its own",
         one_differs(20, 3, {"", 0, "", Extra::grandchild}),
         {17},
         {0, 3, 19}},
        {"all with a child of its own, alike",
         alike(20, {"", 0, "", Extra::grandchild}),
         {18},
         {0, 19}},
        {"all still running at the end", alike(20, {"true", 0, "", Extra::alive}), {18}, {0, 19}},
        {"all never collected", alike(20, {"true", 0, "", Extra::uncollected}), {18}, {0, 19}},
    };
}

void PrintTo(const PlanCase &c, std::ostream *os) {
    *os << c.name;
}

class CollapsePlan : public testing::TestWithParam<PlanCase> {};

// The rows drawn are the parent, the children kept whole (with what is
// under them) and one row per group; every other lane is hidden in a group.
TEST_P(CollapsePlan, CollapsesOnlyAlikeSiblingsAndKeepsTheRestWhole) {
    const PlanCase &c = GetParam();
    auto m = loop_model(c.kids);
    auto p = trace::collapse::plan(m);
    std::vector<std::size_t> sizes;
    for (const auto &g : p.groups)
        sizes.push_back(g.members.size());
    EXPECT_EQ(sizes, c.groups) << drawn_lanes(m, p);

    std::set<int> drawn, expected = {10};
    for (const auto &r : p.rows)
        if (r.lane >= 0)
            drawn.insert(m.lanes[static_cast<std::size_t>(r.lane)].tid);
    for (int i : c.whole) {
        expected.insert(100 + i);
        if (c.kids[static_cast<std::size_t>(i)].extra == Extra::grandchild)
            expected.insert(1000 + i);
        if (c.kids[static_cast<std::size_t>(i)].extra == Extra::thread)
            expected.insert(5000 + i);
    }
    EXPECT_EQ(drawn, expected) << drawn_lanes(m, p);
    EXPECT_EQ(p.rows.size(), drawn.size() + p.groups.size()) << drawn_lanes(m, p);
    // Nothing lost: every lane is drawn or hidden in a group.
    EXPECT_EQ(drawn.size() + p.hidden.size(), m.lanes.size()) << drawn_lanes(m, p);
}

INSTANTIATE_TEST_SUITE_P(Loops, CollapsePlan, testing::ValuesIn(plan_cases()),
                         [](const testing::TestParamInfo<PlanCase> &info) {
                             std::string n;
                             for (const char *ch = info.param.name; *ch; ++ch)
                                 n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
                             return n;
                         });

// A group's members and their spread: the collapsed ones only, by birth,
// and everything under them hidden with them.
TEST(CollapseGroup, HoldsItsMembersTheirSpreadAndWhatIsUnderThem) {
    auto m = loop_model(alike(20, {"", 0, "", Extra::grandchild}));
    auto p = trace::collapse::plan(m);
    ASSERT_EQ(p.groups.size(), 1u) << drawn_lanes(m, p);
    const auto &g = p.groups[0];
    EXPECT_EQ(g.parent, 10);
    EXPECT_EQ(g.alike, 20u);
    EXPECT_EQ(g.under, 1u);
    EXPECT_EQ(g.depth, 1);
    EXPECT_EQ(m.lanes[static_cast<std::size_t>(g.members.front())].tid, 101);
    EXPECT_EQ(m.lanes[static_cast<std::size_t>(g.members.back())].tid, 118);
    EXPECT_DOUBLE_EQ(g.from, 0.11);            // child 101 born
    EXPECT_DOUBLE_EQ(g.to, 0.01 + 1.8 + 0.05); // child 118 ended
    for (int i = 1; i <= 18; ++i) {
        EXPECT_TRUE(p.hidden.count(100 + i)) << i;
        EXPECT_TRUE(p.hidden.count(1000 + i)) << i;
    }
    EXPECT_FALSE(p.hidden.count(1000)); // under a child drawn whole
}

TEST(CollapseWords, CountsHaveThousandsSeparators) {
    const std::pair<std::size_t, const char *> cases[] = {
        {0, "0"}, {8, "8"}, {999, "999"}, {1000, "1,000"}, {2998, "2,998"}, {1234567, "1,234,567"}};
    for (const auto &[n, shown] : cases)
        EXPECT_EQ(trace::collapse::count(n), shown) << n;
}

struct WordsCase {
    const char *name;
    std::vector<Child> kids;
    std::string said;
};

// What the line under the legend says each collapsed sibling did.
TEST(CollapseWords, SayWhatEachCollapsedSiblingDid) {
    const std::string tail = " into one lane: children of 10 sh, born 0.110 s to 1.810 s; the "
                             "first and the last of the 20 alike are drawn whole";
    const WordsCase cases[] = {
        {"ran and exited", alike(20),
         "collapsed 18 sibling processes that each ran true and exited 0" + tail},
        {"exited 1", alike(20, {"false", 1, "", Extra::none}),
         "collapsed 18 sibling processes that each ran false and exited 1" + tail},
        {"no exec, a child of its own", alike(20, {"", 0, "", Extra::grandchild}),
         "collapsed 18 sibling processes that each went on as sh without an exec, had 1 "
         "process of its own and exited 0" +
             tail},
        {"alive", alike(20, {"true", 0, "", Extra::alive}),
         "collapsed 18 sibling processes that each ran true and was still running when the "
         "trace ended" +
             tail},
        {"never collected", alike(20, {"true", 0, "", Extra::uncollected}),
         "collapsed 18 sibling processes that each ran true, exited 0 and was never collected" +
             tail},
    };
    for (const auto &c : cases) {
        auto m = loop_model(c.kids);
        auto p = trace::collapse::plan(m);
        ASSERT_EQ(p.groups.size(), 1u) << c.name << ": " << drawn_lanes(m, p);
        EXPECT_EQ(trace::collapse::words(m, p.groups[0]), c.said) << c.name;
        EXPECT_EQ(trace::collapse::lane_name(m, p.groups[0]),
                  "18 \xc3\x97 " + (c.kids[0].program.empty() ? "sh" : c.kids[0].program))
            << c.name;
    }
}

// The picture of a loop, parsed, and what a test looks for in it.
class CollapsedPicture : public testing::Test {
  protected:
    void draw(const std::vector<Child> &kids) {
        model = loop_model(kids);
        svg = trace::svg(model);
        ASSERT_NO_THROW(doc = svgcheck::parse_xml(svg)) << svg;
    }
    std::vector<const svgcheck::Element *> with_class(const std::string &name,
                                                      const std::string &cls) const {
        std::vector<const svgcheck::Element *> out;
        for (const auto &e : doc)
            if (e.name == name && e.attrs.count("class") && e.attrs.at("class") == cls)
                out.push_back(&e);
        return out;
    }
    bool has_text(const std::string &s) const {
        return std::any_of(doc.begin(), doc.end(), [&](const svgcheck::Element &e) {
            return e.name == "text" && e.text == s;
        });
    }
    // The elements whose parent is the element at index i.
    std::vector<const svgcheck::Element *> inside(const svgcheck::Element *of) const {
        std::vector<const svgcheck::Element *> out;
        int i = static_cast<int>(of - doc.data());
        for (const auto &e : doc)
            if (e.parent == i)
                out.push_back(&e);
        return out;
    }
    std::multiset<std::string> whole_lanes() const {
        std::multiset<std::string> tids;
        for (const auto &e : doc)
            if (e.name == "g" && e.attrs.count("data-tid"))
                tids.insert(e.attrs.at("data-tid"));
        return tids;
    }
    void expect_readable() const {
        auto boxes = svgcheck::text_boxes(doc);
        auto clashes = svgcheck::overlaps(boxes);
        EXPECT_TRUE(clashes.empty()) << fixture::lines(clashes) << svg;
        auto off = svgcheck::off_page(doc, boxes);
        EXPECT_TRUE(off.empty()) << fixture::lines(off) << svg;
    }
    trace::Model model;
    std::string svg;
    std::vector<svgcheck::Element> doc;
};

TEST_F(CollapsedPicture, TwentyAlikeAreOneLaneWithTheirCountAndSpread) {
    draw(alike(20));
    EXPECT_EQ(whole_lanes(), (std::multiset<std::string>{"10", "100", "119"})) << svg;
    auto groups = with_class("g", "lanes");
    ASSERT_EQ(groups.size(), 1u) << svg;
    EXPECT_EQ(groups[0]->attrs.at("data-count"), "18");
    EXPECT_TRUE(has_text("18 \xc3\x97 true")) << svg;

    // The band runs from the first collapsed birth (where the group's one
    // fork link stands) to the last collapsed end, where the union of the
    // members' lives ends too; each life is a stretch of its own, since a
    // tenth of a second apart they are many pixels apart.
    auto in = inside(groups[0]);
    auto band = std::find_if(in.begin(), in.end(), [](auto *e) { return e->name == "rect"; });
    auto lives = std::find_if(in.begin(), in.end(), [](auto *e) { return e->name == "path"; });
    ASSERT_NE(band, in.end()) << svg;
    ASSERT_NE(lives, in.end()) << svg;
    const std::string d = (*lives)->attrs.at("d");
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 18) << d;
    double x0 = std::stod((*band)->attrs.at("x")), x1 = x0 + std::stod((*band)->attrs.at("width"));
    EXPECT_NEAR(std::stod(d.substr(1)), x0, 0.11) << d;
    EXPECT_NEAR(std::stod(d.substr(d.rfind('H') + 1)), x1, 0.11) << d;

    auto links = with_class("line", "fork");
    ASSERT_EQ(links.size(), 3u) << svg; // to the first, to the group, to the last
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [&](auto *l) {
        return std::abs(std::stod(l->attrs.at("x1")) - x0) < 0.11;
    })) << svg;
    expect_readable();
}

TEST_F(CollapsedPicture, SaysWhatItCollapsed) {
    draw(alike(20));
    EXPECT_TRUE(has_text("collapsed 18 sibling processes that each ran true and exited 0 into one "
                         "lane: children of 10 sh, born 0.110 s to 1.810 s; the first and the last "
                         "of the 20 alike are drawn whole"))
        << svg;
    EXPECT_NE(svg.find("; alike sibling processes drawn as one lane"), std::string::npos) << svg;
    EXPECT_NE(svg.find("N \xc3\x97 NAME: alike sibling processes as one lane"), std::string::npos)
        << svg;
    expect_readable();
}

// A sibling that did something else is drawn whole among the group, with
// its own marks: an exit 1 stays in sight.
TEST_F(CollapsedPicture, AnOutlierKeepsItsLaneAndItsMarks) {
    draw(one_differs(20, 7, {"true", 1, "", Extra::none}));
    EXPECT_EQ(whole_lanes(), (std::multiset<std::string>{"10", "100", "107", "119"})) << svg;
    // Its exit is told by its lane, or in a note when there is no room.
    EXPECT_TRUE(std::any_of(doc.begin(), doc.end(), [](const svgcheck::Element &e) {
        return e.name == "text" &&
               (e.text == "exit 1" || e.text.find("  107  exit 1") != std::string::npos);
    })) << svg;
    EXPECT_TRUE(has_text("17 \xc3\x97 true")) << svg;
    expect_readable();
}

// Below the threshold the picture is what it always was: a lane per task,
// and not a word of collapsing.
TEST_F(CollapsedPicture, BelowTheThresholdEveryTaskHasItsLane) {
    draw(alike(trace::collapse::least - 1));
    std::multiset<std::string> tasks;
    for (const auto &l : model.lanes)
        tasks.insert(std::to_string(l.tid));
    EXPECT_EQ(whole_lanes(), tasks) << svg;
    EXPECT_TRUE(with_class("g", "lanes").empty()) << svg;
    EXPECT_EQ(svg.find("collapsed"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("alike"), std::string::npos) << svg;
    EXPECT_EQ(with_class("line", "fork").size(), trace::collapse::least - 1) << svg;
}

} // namespace
