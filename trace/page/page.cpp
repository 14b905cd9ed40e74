// The replay page: one self-contained HTML file per run. Its static parts
// (markup, style, script) are the page sources embedded at build time; the
// run itself goes in as data, the model and the story in JSON, which the
// page's script reads and draws from.

#include "outputs.h"

#include <cstddef>
#include <string>

namespace trace {

namespace page_assets {
extern const unsigned char page_head[];
extern const std::size_t page_head_size;
extern const unsigned char page_middle[];
extern const std::size_t page_middle_size;
extern const unsigned char page_tail[];
extern const std::size_t page_tail_size;
} // namespace page_assets

namespace {

std::string part(const unsigned char *bytes, std::size_t size) {
    return {reinterpret_cast<const char *>(bytes), size};
}

// Text for the title element: the command line is the user's, so it may
// hold anything.
std::string html_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The data sits in a <script type="application/json"> element, whose text
// ends at the first "</script" whatever the JSON means. In JSON text '<',
// '>' and '&' appear only inside strings, where "\u003c" and the like read
// back as the same characters: with them escaped nothing the program wrote
// can end the element or start markup.
std::string script_safe(const std::string &json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string page(const Model &model, const std::vector<StoryLine> &story) {
    nlohmann::json data = {{"model", model}, {"story", story}};
    // Only a run whose output did not go to a terminal says where it went:
    // the terminal pane then says whose lines it shows.
    if (!model.output_to.empty())
        data["model"]["output_to"] = model.output_to;
    // A program's output need not be UTF-8 (a raw binary reply on the
    // terminal): such bytes become U+FFFD instead of failing the page.
    const std::string json = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = part(page_assets::page_head, page_assets::page_head_size);
    out += html_text(model.title.empty() ? std::string("tracetree") : model.title);
    out += part(page_assets::page_middle, page_assets::page_middle_size);
    out += script_safe(json);
    out += part(page_assets::page_tail, page_assets::page_tail_size);
    return out;
}

} // namespace trace
