// What the picture's files share: its page width and text sizes, the
// colours of the mutexes, and small SVG writers.
#pragma once

#include "svg_layout.h"

#include <map>
#include <set>
#include <string>

namespace trace::draw {

constexpr double width = 1400, label_size = 11, name_size = 12;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// The n-th mutex of the run (in order of first hold or wait).
const char *mutex_colour(int n);

// A <text> element, its text escaped.
std::string text(double x, double y, const std::string &s, const char *fill, double size,
                 layout::Anchor anchor);

// The legend for the marks that occur (`used` keys) at y; returns its height.
double legend(std::string &out, const std::set<std::string> &used,
              const std::map<std::string, int> &mutexes, double y);

} // namespace trace::draw
