// A strict little XML reader and the text-box estimate for picture tests.
#include "svg_boxes.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace svgcheck {

namespace {

// The reader refers to the caller's string, which must outlive it. The offset i is shared state:
// parse_xml moves it directly between calls, and it must never pass the end of s.
struct Reader {
    const std::string &s;
    std::size_t i = 0;

    // The message gives the current offset, so callers fail before moving on. Since this never
    // returns, the code after a failed check can count on the check having held.
    [[noreturn]] void fail(const std::string &why) const {
        throw std::runtime_error("XML at " + std::to_string(i) + ": " + why);
    }
    // Near the end compare sees a shorter piece and reports a difference, so no length check is
    // needed as long as i is at most s.size().
    bool at(const char *p) const { return s.compare(i, std::char_traits<char>::length(p), p) == 0; }
    void skip_space() {
        // The cast matters because isspace is undefined for negative values, which bytes above
        // 0x7f can be where char is signed.
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
    }
    std::string name() {
        std::size_t b = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                                s[i] == '_' || s[i] == ':' || s[i] == '.'))
            ++i;
        if (b == i)
            fail("a name expected");
        return s.substr(b, i - b);
    }
    // Decodes from i up to end and leaves i exactly at end. Callers rely on this to find the
    // closing quote or the next tag there.
    std::string decoded(std::size_t end) {
        std::string out;
        while (i < end) {
            char c = s[i];
            if (c == '<')
                fail("'<' in character data");
            if (c != '&') {
                out += c;
                ++i;
                continue;
            }
            std::size_t semi = s.find(';', i);
            // The search for ';' runs on past end, so one found in later markup must not complete
            // an entity that began in this piece.
            if (semi == std::string::npos || semi > end)
                fail("unterminated entity");
            std::string ent = s.substr(i + 1, semi - i - 1);
            static const std::map<std::string, std::string> named = {
                {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
            if (named.count(ent))
                out += named.at(ent);
            else if (ent.size() > 1 && ent[0] == '#')
                out += '?'; // a character reference: one glyph
            else
                fail("unknown entity &" + ent + ";");
            i = semi + 1;
        }
        return out;
    }
};

// Reads the leading number and ignores what follows, so "12px" is 12. Text that does not start
// with a number gives 0.
double number(const std::string &v) {
    return std::strtod(v.c_str(), nullptr);
}

// The search starts at the element itself and climbs through parent until -1, so the nearest
// setting wins. Only attributes are looked at, not a style list.
std::string inherited(const std::vector<Element> &doc, int e, const std::string &attr,
                      const std::string &fallback) {
    for (; e >= 0; e = doc[static_cast<std::size_t>(e)].parent) {
        auto it = doc[static_cast<std::size_t>(e)].attrs.find(attr);
        if (it != doc[static_cast<std::size_t>(e)].attrs.end())
            return it->second;
    }
    return fallback;
}

std::size_t glyph_count(const std::string &s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "a" followed by a
    // three-byte ellipsis counts as 2 and not 4.
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80)
            ++n;
    return n;
}

} // namespace

// XML text is UTF-8 without control characters other than tab and line
// ends; a browser refuses to show a document that breaks this.
void check_characters(const std::string &xml) {
    const auto *p = reinterpret_cast<const unsigned char *>(xml.data());
    for (std::size_t i = 0; i < xml.size();) {
        unsigned char c = p[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw std::runtime_error("XML at " + std::to_string(i) + ": control character");
        // The leading bits give the length of the sequence: 0xe2 shifted right by 4 is 14, so
        // three bytes. A stray continuation byte matches no form and gets 0.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // The length is checked against the end before any following byte is read. Lead bytes 0xc0
        // and 0xc1 are refused because they could only spell ASCII in two bytes.
        bool ok = len > 0 && i + len <= xml.size() && (len != 2 || c >= 0xc2);
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xc0) == 0x80;
        if (!ok)
            throw std::runtime_error("XML at " + std::to_string(i) + ": not UTF-8");
        // A length of 0 has thrown by now, so the loop always moves forward.
        i += len;
    }
}

std::vector<Element> parse_xml(const std::string &xml) {
    check_characters(xml);
    Reader r{xml};
    std::vector<Element> doc;
    // The stack of open elements holds indices, since adding to doc can move its elements and
    // would leave pointers dangling.
    std::vector<int> open;
    bool had_root = false;
    while (r.i < xml.size()) {
        // The longer openings are tested before the plain "<", which would match them all. A
        // DOCTYPE or CDATA section falls through to that branch and fails there, as '!' cannot
        // start a name.
        if (r.at("<?")) {
            std::size_t e = xml.find("?>", r.i);
            if (e == std::string::npos)
                r.fail("unterminated declaration");
            r.i = e + 2;
        } else if (r.at("<!--")) {
            std::size_t e = xml.find("-->", r.i);
            if (e == std::string::npos)
                r.fail("unterminated comment");
            r.i = e + 3;
        } else if (r.at("</")) {
            r.i += 2;
            std::string n = r.name();
            r.skip_space();
            // Only the innermost open element may be closed, so <a><b></a> fails at </a>.
            if (open.empty() || doc[static_cast<std::size_t>(open.back())].name != n)
                r.fail("</" + n + "> closes nothing open");
            if (!r.at(">"))
                r.fail("'>' expected");
            ++r.i;
            open.pop_back();
        } else if (r.at("<")) {
            ++r.i;
            if (open.empty() && had_root)
                r.fail("a second root element");
            had_root = true;
            Element el;
            el.name = r.name();
            el.parent = open.empty() ? -1 : open.back();
            for (;;) {
                r.skip_space();
                if (r.at("/>") || r.at(">"))
                    break;
                std::string a = r.name();
                r.skip_space();
                if (!r.at("="))
                    r.fail("'=' expected after " + a);
                ++r.i;
                r.skip_space();
                if (r.i >= xml.size() || (xml[r.i] != '"' && xml[r.i] != '\''))
                    r.fail("quoted value expected");
                // The value ends at the same kind of quote that opened it, so the other kind may
                // appear inside.
                char q = xml[r.i++];
                std::size_t e = xml.find(q, r.i);
                if (e == std::string::npos)
                    r.fail("unterminated value");
                // This has to come before the assignment, which would silently replace the first
                // value.
                if (el.attrs.count(a))
                    r.fail("attribute " + a + " twice");
                el.attrs[a] = r.decoded(e);
                ++r.i;
            }
            // Adding the element before its children are read keeps document order and gives a
            // parent a lower index than its children. The root is therefore at index 0.
            doc.push_back(el);
            if (r.at("/>")) {
                r.i += 2;
            } else {
                ++r.i;
                open.push_back(static_cast<int>(doc.size()) - 1);
            }
        } else {
            std::size_t e = xml.find('<', r.i);
            if (e == std::string::npos)
                e = xml.size();
            std::string t = r.decoded(e);
            if (open.empty()) {
                if (t.find_first_not_of(" \t\r\n") != std::string::npos)
                    r.fail("text outside the root element");
            } else {
                // Children split character data into pieces, so <text>a<tspan>b</tspan>c</text>
                // leaves "ac" with text and "b" with tspan.
                doc[static_cast<std::size_t>(open.back())].text += t;
            }
        }
    }
    if (!open.empty())
        r.fail("<" + doc[static_cast<std::size_t>(open.back())].name + "> never closed");
    if (!had_root)
        r.fail("no root element");
    return doc;
}

std::vector<TextBox> text_boxes(const std::vector<Element> &doc) {
    std::vector<TextBox> out;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const Element &e = doc[i];
        if (e.name != "text" || e.text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        int self = static_cast<int>(i);
        double size = number(inherited(doc, self, "font-size", "16"));
        std::string anchor = inherited(doc, self, "text-anchor", "start");
        double x = number(e.attrs.count("x") ? e.attrs.at("x") : "0");
        double y = number(e.attrs.count("y") ? e.attrs.at("y") : "0");
        // Shifts add up from the parent to the root; a transform on the text element itself is not
        // read. With a single number, as in translate(10), dy keeps its 0 and only x moves.
        for (int a = e.parent; a >= 0; a = doc[static_cast<std::size_t>(a)].parent) {
            auto t = doc[static_cast<std::size_t>(a)].attrs.find("transform");
            double dx = 0, dy = 0;
            if (t != doc[static_cast<std::size_t>(a)].attrs.end() &&
                std::sscanf(t->second.c_str(), "translate(%lf %lf)", &dx, &dy) >= 1) {
                x += dx;
                y += dy;
            }
        }
        // Ten glyphs at size 16 are 96 wide. With x at 100 the box runs from 100 to 196 for start,
        // from 52 to 148 for middle and from 4 to 100 for end.
        double w = static_cast<double>(glyph_count(e.text)) * size * 0.6;
        double x0 = anchor == "middle" ? x - w / 2 : anchor == "end" ? x - w : x;
        out.push_back({x0, y - size * 0.8, x0 + w, y + size * 0.2, e.text});
    }
    return out;
}

std::vector<std::string> overlaps(const std::vector<TextBox> &boxes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const auto &a = boxes[i], &b = boxes[j];
            // The comparisons are strict, so boxes that merely share an edge, such as 0 to 10 and
            // 10 to 20, do not count as overlapping.
            if (a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
                out.push_back("\"" + a.text + "\" over \"" + b.text + "\"");
        }
    return out;
}

std::vector<std::string> off_page(const std::vector<Element> &doc,
                                  const std::vector<TextBox> &boxes) {
    std::vector<std::string> out;
    if (doc.empty())
        return out;
    const auto &root = doc.front().attrs;
    // A missing width or height counts as 0, so every box that reaches right of or below the
    // origin is then reported.
    double w = number(root.count("width") ? root.at("width") : "0");
    double h = number(root.count("height") ? root.at("height") : "0");
    for (const auto &b : boxes)
        if (b.x0 < 0 || b.y0 < 0 || b.x1 > w || b.y1 > h)
            out.push_back("\"" + b.text + "\"");
    return out;
}

} // namespace svgcheck
