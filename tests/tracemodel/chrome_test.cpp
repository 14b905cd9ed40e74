// The trace-event file: loads as the viewers load it, names every track in
// tree order, holds the same events as the model.
#include "chrome_check.h"
#include "fixture.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Each case is a small broken file and passes when its words occur anywhere in the joined
// problems, so a case may raise other problems as well. The closing check is the opposite: a
// well-formed file must give none.
TEST(ChromeChecker, FindsWhatAViewerWouldTripOn) {
    struct Case {
        const char *file;
        const char *problem;
    };
    // Names the one track of the clean file at the end. The broken cases go without it, so they
    // may report missing names too.
    const std::string names = R"({"name":"process_name","ph":"M","pid":1,"tid":1,"args":{}},)"
                              R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{}},)";
    // In the overlap case a runs from 0 to 5 and b from 3 to 8: b starts inside a but ends after
    // it. The flow case has an "s" with no "f" to end it.
    const Case cases[] = {
        {"{", "does not load"},
        {R"({"traceEvents":[{"name":"a","ph":"X","ts":0,"dur":-1,"pid":1,"tid":1}]})", "dur < 0"},
        {R"({"traceEvents":[{"name":"a","ph":"X","ts":0,"dur":5,"pid":1,"tid":1},)"
         R"({"name":"b","ph":"X","ts":3,"dur":5,"pid":1,"tid":1}]})",
         "overlap without nesting"},
        {R"({"traceEvents":[{"name":"f","cat":"c","ph":"s","id":1,"ts":0,"pid":1,"tid":1}]})",
         "0 f"},
        {R"({"traceEvents":[{"name":"a","ph":"B","ts":0,"pid":2,"tid":2}]})", "no process_name"},
    };
    for (const auto &c : cases) {
        std::string file = c.file;
        auto found = fixture::lines(chromecheck::problems(file));
        EXPECT_NE(found.find(c.problem), std::string::npos) << c.file << "\n" << found;
    }
    EXPECT_TRUE(chromecheck::problems(R"({"traceEvents":[)" + names +
                                      R"({"name":"a","ph":"X","ts":0,"dur":5,"pid":1,"tid":1}]})")
                    .empty());
}

TEST(ChromeTrace, EveryFixtureLoadsCleanly) {
    for (const char *name : fixture::all) {
        SCOPED_TRACE(name);
        auto problems = chromecheck::problems(trace::chrome_trace(fixture::model(name)));
        EXPECT_TRUE(problems.empty()) << fixture::lines(problems);
    }
}

// The file is written as its events are made, never held whole: it must
// still be laid out exactly as the whole file's JSON would be, an empty
// run's and one whose title is not UTF-8 included.
TEST(ChromeTrace, WrittenAsItGoesItIsLaidOutAsOneWholeDump) {
    std::vector<std::pair<std::string, trace::Model>> models;
    models.emplace_back("empty", trace::Model{});
    for (const char *name : fixture::all)
        models.emplace_back(name, fixture::model(name));
    trace::Model odd = fixture::model("forkhello");
    // The bytes ff and fe never occur in UTF-8, while c3 below opens a two-byte sequence that is
    // cut short.
    odd.title = "bad \xff\xfe title";
    odd.lanes[0].name = "\xc3";
    models.emplace_back("not UTF-8", odd);
    for (const auto &[name, m] : models) {
        SCOPED_TRACE(name);
        std::string file = trace::chrome_trace(m);
        // The parser throws on ill-formed UTF-8, so this step already fails if the odd model's
        // bytes are written raw.
        nlohmann::json whole = nlohmann::json::parse(file);
        // Compared byte for byte: indent, number form and the last newline all count. The library
        // keeps object keys sorted, so the writer must emit them sorted too.
        EXPECT_EQ(file, whole.dump(1, ' ', false) + "\n");
    }
    // A missing key would read as null here, which is not equal to an empty array.
    EXPECT_EQ(nlohmann::json::parse(trace::chrome_trace(trace::Model{}))["traceEvents"],
              nlohmann::json::array());
}

TEST(ChromeTrace, TracksAreNamedAndSortedInTreeOrder) {
    for (const char *name : fixture::all) {
        SCOPED_TRACE(name);
        auto m = fixture::model(name);
        auto events = chromecheck::events(trace::chrome_trace(m));
        std::vector<std::pair<int, std::string>> sorted; // sort index, thread name
        std::map<int, std::string> names;
        std::map<int, int> sort;
        // Tids from 1000000000 up are not lanes of the model; mutex tracks are among them.
        for (const auto &e : events)
            if (e["ph"] == "M" && e["tid"].get<int>() < 1000000000) {
                if (e["name"] == "thread_name")
                    names[e["tid"]] = e["args"]["name"];
                if (e["name"] == "thread_sort_index")
                    sort[e["tid"]] = e["args"]["sort_index"];
            }
        for (std::size_t i = 0; i < m.lanes.size(); ++i) {
            const auto &l = m.lanes[i];
            // A lane without a name event reads as an empty string and so differs from any named
            // lane.
            EXPECT_EQ(names[l.tid], l.name);
            if (i > 0) {
                // Strictly rising: equal indexes fail, as do two neighbours that both lack one,
                // since each then reads as 0.
                EXPECT_LT(sort[m.lanes[i - 1].tid], sort[l.tid]);
            }
        }
    }
}

TEST(ChromeTrace, HoldsTheModelsEvents) {
    auto m = fixture::model("lockpair");
    auto events = chromecheck::events(trace::chrome_trace(m));
    std::map<std::string, int> flows;
    std::multiset<std::string> holders_m1;
    std::set<std::string> slices, instants;
    std::map<int, std::string> mutex_tracks;
    // Collected in a pass of its own, so the lookup by tid below does not depend on where the name
    // events stand.
    for (const auto &e : events)
        if (e["ph"] == "M" && e["name"] == "thread_name" && e["tid"].get<int>() >= 1000000000)
            mutex_tracks[e["tid"]] = e["args"]["name"];
    for (const auto &e : events) {
        // Only the start of a flow is counted, so each arrow counts once.
        if (e["ph"] == "s")
            ++flows[e["cat"]];
        if (e["ph"] == "X") {
            slices.insert(e["name"]);
            if (mutex_tracks[e["tid"].get<int>()] == "mutex m1")
                holders_m1.insert(e["name"]);
        }
        if (e["ph"] == "i")
            instants.insert(e["name"].get<std::string>().substr(0, 5));
    }
    EXPECT_EQ(flows["cancel"], 2);
    EXPECT_EQ(flows["fork"], 3);
    // A multiset, so tf1 holding m1 twice must show as two slices; their order is not checked.
    EXPECT_EQ(holders_m1, (std::multiset<std::string>{"held by tf1 301", "held by tf1 301",
                                                      "held by tf2 302"}));
    for (const char *s : {"lockpair-backoff", "tf1", "sleep 1 s", "wait for m1", "join tf1"})
        EXPECT_TRUE(slices.count(s)) << s;
    // Each entry must be exactly five characters, as the names were cut to that length above.
    for (const char *i : {"spawn", "exit ", "trylo", "cance", "clean", "\"19 2"})
        EXPECT_TRUE(instants.count(i)) << i;

    auto relay = chromecheck::events(trace::chrome_trace(fixture::model("relay")));
    std::vector<std::string> bytes;
    for (const auto &e : relay)
        if (e["ph"] == "X" && e["name"] == "read" && e["cat"] == "pipe")
            bytes.push_back(e["args"]["bytes"]);
    // Raw strings: the quotes and backslash escapes are literal text in the argument. The order of
    // the reads counts here.
    EXPECT_EQ(bytes, (std::vector<std::string>{R"("\xcb\x00")", R"("\x00\x00")", R"("\xcb\x00")",
                                               R"("\x00\x00")"}));
}

} // namespace
