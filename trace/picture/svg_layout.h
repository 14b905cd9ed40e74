// Geometry for the picture: a time axis that fits the run, and a placer
// that finds each label a spot where it covers no other text (or says there
// is none, and the label becomes a numbered note under the picture).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace trace::layout {

// Seconds to pixels, with ticks at round values. Runs shorter than half a
// second are counted in milliseconds.
//
// Things happen in bursts: a listing's dozen events in 20 ms after a second
// of sleep. So each moment at which something happens is given a few pixels
// of its own on top of the linear scale, and the burst opens up; ticks still
// stand at their real times (their spacing shows where time was widened).
struct Axis {
    double left = 0, width = 0; // pixels of the plot area
    double span = 1;            // seconds shown
    double step = 1;            // seconds between ticks
    bool ms = false;
    bool widened = false;                         // some moments got room of their own
    std::vector<std::pair<double, double>> knots; // (t, x), both increasing
    double x(double t) const;
    std::string tick_label(double t) const;
};
Axis fit_axis(double t_end, double left, double width, std::vector<double> moments = {});

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool overlaps(const Box &o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

enum class Anchor { start, middle, end };
const char *anchor_name(Anchor a);

// The box a monospace text of this size takes, its baseline at y, with a
// little room around it so that neighbours do not touch.
Box text_box(double x, double y, double size, const std::string &text, Anchor anchor);

struct Spot {
    double x = 0, y = 0;
    Anchor anchor = Anchor::start;
};

class Placer {
  public:
    // Labels must lie within [0, right] across.
    explicit Placer(double right = 1e9) : right_(right) {}
    // Reserves the box of a text drawn where it must be (titles, axis).
    void reserve(const Box &b) { taken_.push_back(b); }
    // The first of the spots where the text covers nothing placed so far,
    // reserved; false when every spot is taken.
    bool place(const std::string &text, double size, const std::vector<Spot> &spots, Spot &out);

  private:
    double right_;
    std::vector<Box> taken_;
};

} // namespace trace::layout
