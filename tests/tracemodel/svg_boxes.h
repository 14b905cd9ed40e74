// Test support for pictures: a small XML reader that rejects what is not
// well-formed, and an estimate of the box each <text> takes on the page
// (monospace glyphs 0.6 em wide, 0.8 em above the baseline, 0.2 below), so
// that a test can say which texts would be printed over each other.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace svgcheck {

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text; // its own character data, entities decoded
    int parent = -1;
};

// Elements in document order. Throws std::runtime_error, naming the
// offset, on anything not well-formed.
std::vector<Element> parse_xml(const std::string &xml);

struct TextBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string text;
};

// The boxes of every non-empty <text>, with font-size, text-anchor and
// translate() of their ancestors applied.
std::vector<TextBox> text_boxes(const std::vector<Element> &doc);

// "a" over "b" for each pair of boxes that overlap; empty when none do.
std::vector<std::string> overlaps(const std::vector<TextBox> &boxes);

// The texts that reach past the page (the root's width and height).
std::vector<std::string> off_page(const std::vector<Element> &doc,
                                  const std::vector<TextBox> &boxes);

} // namespace svgcheck
