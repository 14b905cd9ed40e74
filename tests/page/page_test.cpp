// The replay page as a file: the run goes in as data, and no text of the
// run (output, argv, names) can end the data's element or turn into
// markup, whatever bytes it holds. That the page's own reader gives the
// run back exactly is checked by pagedata.mjs (the page.data cases); here,
// that the compact form stays compact.
#include "outputs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

nlohmann::json fixture(const std::string &name) {
    std::ifstream in(std::string(PAGE_FIXTURES) + "/" + name + ".json");
    EXPECT_TRUE(in) << name;
    return nlohmann::json::parse(in);
}

std::string page_of(const nlohmann::json &data) {
    return trace::page(data.at("model").get<trace::Model>(),
                       data.at("story").get<std::vector<trace::StoryLine>>());
}

const std::string data_open = "<script type=\"application/json\" id=\"run-data\">";

// The data element's text, as the browser's parser would cut it: up to the
// first "</script" after its start.
std::string data_text(const std::string &html) {
    const auto from = html.find(data_open);
    EXPECT_NE(from, std::string::npos);
    const auto start = from + data_open.size();
    const auto end = html.find("</script", start);
    EXPECT_NE(end, std::string::npos);
    return html.substr(start, end - start);
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Every string value anywhere in the JSON value.
void strings_of(const nlohmann::json &j, std::set<std::string> &out) {
    if (j.is_string()) {
        out.insert(j.get<std::string>());
    } else if (j.is_structured()) {
        for (const auto &v : j)
            strings_of(v, out);
    }
}

class PageData : public testing::TestWithParam<const char *> {};

TEST_P(PageData, HoldsTheRunAndNothingToLoad) {
    const auto html = page_of(fixture(GetParam()));
    const auto data = nlohmann::json::parse(data_text(html));
    EXPECT_EQ(data.at("page"), 1);
    // The markup, the style and the script around it, and nothing to load.
    EXPECT_EQ(count(html, "</script>"), 2U);
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(html.find("script-src 'sha256-"), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
    EXPECT_EQ(html.find("@DATA@"), std::string::npos);
    EXPECT_EQ(html.find("@SCRIPT@"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PageData,
                         testing::Values("tree", "relay", "lockpair", "hello", "hostile", "empty"));

TEST(PageText, RunTextCannotEndTheDataOrBecomeMarkup) {
    const auto data = fixture("hostile");
    const auto html = page_of(data);
    const auto text = data_text(html);
    // Everything of the run is inside the data element, every text of it
    // as it was...
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    std::set<std::string> run, page;
    strings_of(data, run);
    strings_of(nlohmann::json::parse(text), page);
    for (const auto &s : run)
        EXPECT_TRUE(page.count(s)) << "lost: " << s;
    // ...and the title is text.
    const auto title_from = html.find("<title>") + 7;
    const auto title = html.substr(title_from, html.find("</title>") - title_from);
    EXPECT_EQ(title.find('<'), std::string::npos) << title;
    EXPECT_NE(title.find("&lt;/script&gt;"), std::string::npos) << title;
    EXPECT_EQ(html.find("<img"), std::string::npos);
}

// A shell loop's thousand runs of one program: the same names, labels and
// args in every lane, each written once.
TEST(PageSize, WhatEveryLaneRepeatsIsWrittenOnce) {
    trace::Model model;
    model.title = "sh -c loop";
    model.t_end = 10;
    nlohmann::json exec_args = {{"argv", {"/bin/true"}},
                                {"path", "/bin/true"},
                                {"fds", {{"0", {{"kind", "file"}, {"path", "/dev/null"}}}}}};
    for (int i = 0; i < 1000; ++i) {
        trace::Lane lane;
        lane.tid = lane.pid = 2000 + i;
        lane.name = "true";
        lane.names = {"sh", "true"};
        lane.depth = 1;
        lane.born = 0.01 * i + 0.000000123456789;
        lane.ended = lane.born + 0.001;
        lane.marks.push_back({"exec", "true", lane.born + 0.0005, exec_args});
        lane.marks.push_back({"exit", "exit 0", lane.ended, {{"status", 0}}});
        lane.stretches.push_back({"zombie", "", lane.ended, lane.ended + 0.0002, false, {}});
        model.lanes.push_back(lane);
    }
    const auto html = trace::page(model, {});
    const auto data = nlohmann::json::parse(data_text(html));
    EXPECT_EQ(data.at("args").size(), 3U); // the exec's, the exit's and none
    EXPECT_LE(data.at("strings").size(), 8U);
    // The model's own JSON of the same lanes is several times larger.
    EXPECT_LT(data_text(html).size() * 4, nlohmann::json(model).dump().size());
}

TEST(PageText, OutputThatIsNotUtf8StillMakesAPage) {
    // A relay that answers raw on the terminal writes a binary word.
    trace::Model model;
    model.title = "./pidpipe-stdin";
    model.t_end = 1;
    trace::Line line;
    line.t = 0.5;
    line.text = std::string("\xd2\x07\x00\x00 ok \xff", 9);
    model.lines.push_back(line);
    std::string html;
    ASSERT_NO_THROW(html = trace::page(model, {}));
    const auto back = nlohmann::json::parse(data_text(html));
    // A line is seven values, its text the last.
    const auto text = back.at("model").at("lines").at(6).get<std::string>();
    EXPECT_EQ(text, std::string("\xef\xbf\xbd\x07\x00\x00 ok \xef\xbf\xbd", 13));
}

} // namespace
