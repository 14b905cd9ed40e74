// The replay page as a file: the run goes in as data that reads back
// exactly, and no text of the run (output, argv, names) can end the data's
// element or turn into markup, whatever bytes it holds.
#include "outputs.h"

#include <gtest/gtest.h>

#include <fstream>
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

class PageData : public testing::TestWithParam<const char *> {};

TEST_P(PageData, ReadsBackAsTheModelAndTheStory) {
    const auto data = fixture(GetParam());
    const auto model = data.at("model").get<trace::Model>();
    const auto story = data.at("story").get<std::vector<trace::StoryLine>>();
    const auto html = trace::page(model, story);
    const nlohmann::json back = nlohmann::json::parse(data_text(html));
    EXPECT_EQ(back.at("model"), nlohmann::json(model));
    EXPECT_EQ(back.at("story"), nlohmann::json(story));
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
    // Everything of the run is inside the data element...
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text), data);
    // ...and the title is text.
    const auto title_from = html.find("<title>") + 7;
    const auto title = html.substr(title_from, html.find("</title>") - title_from);
    EXPECT_EQ(title.find('<'), std::string::npos) << title;
    EXPECT_NE(title.find("&lt;/script&gt;"), std::string::npos) << title;
    EXPECT_EQ(html.find("<img"), std::string::npos);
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
    const auto text = back.at("model").at("lines").at(0).at("text").get<std::string>();
    EXPECT_EQ(text, std::string("\xef\xbf\xbd\x07\x00\x00 ok \xef\xbf\xbd", 13));
}

} // namespace
