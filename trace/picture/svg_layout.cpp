// The picture's geometry: axis fitting and label placement.
#include "svg_layout.h"
#include "model/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace trace::layout {

namespace {
// Monospace glyphs are about 0.6 em wide; ascent and descent about 0.8 and
// 0.25 em. A bit more than that keeps neighbours apart.
constexpr double glyph_em = 0.62, ascent_em = 0.85, descent_em = 0.3, pad = 1.5;
} // namespace

// Finds the two knots around t and interpolates between them; the plain linear scale serves when
// fit_axis was given no usable moment. Times outside the axis land on its ends.
double Axis::x(double t) const {
    t = std::clamp(t, 0.0, span);
    if (knots.size() < 2)
        return left + t / span * width;
    // The -1e300 sorts before every real x, so this finds the first knot whose time is at least t,
    // also where several knots share a time.
    auto it = std::lower_bound(knots.begin(), knots.end(), std::make_pair(t, -1e300));
    if (it == knots.begin())
        return it->second;
    if (it == knots.end())
        return knots.back().second;
    auto prev = it - 1;
    double dt = it->first - prev->first;
    return dt <= 0 ? it->second
                   : prev->second + (t - prev->first) / dt * (it->second - prev->second);
}

// Rounds to a thousandth of the shown unit: 0.0015 s reads "1.5 ms".
std::string Axis::tick_label(double t) const {
    char buf[32];
    if (ms)
        std::snprintf(buf, sizeof buf, "%g ms", std::round(t * 1e6) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%g s", std::round(t * 1e3) / 1e3);
    return buf;
}

Axis fit_axis(double t_end, double left, double width, std::vector<double> moments) {
    Axis a;
    a.left = left;
    a.width = width;
    a.ms = t_end < 0.5;
    // A run of no length still gets a millisecond, so that span, a divisor below, is never 0.
    double end = std::max(t_end, 0.001);
    static const double steps[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                   0.05,   0.1,    0.2,    0.5,   1,     2,     5,    10,
                                   20,     50,     100,    200,   500,   1000};
    // Takes the smallest step that gives at most 12 intervals: 3.2 s is 16 steps of 0.2 but 6.4 of
    // 0.5, so the step is 0.5 and the span 3.5. Past 12,000 s the step stays 1000.
    for (double s : steps) {
        a.step = s;
        if (end / s <= 12)
            break;
    }
    a.span = std::ceil(end / a.step - 1e-9) * a.step;

    // Moments closer than half a linear pixel are one moment.
    const double q = a.span / width / 2;
    std::sort(moments.begin(), moments.end());
    std::vector<double> distinct;
    for (double m : moments)
        if (m >= 0 && m <= a.span && (distinct.empty() || m - distinct.back() > q))
            distinct.push_back(m);
    if (distinct.empty())
        return a;
    // Up to 8 pixels a moment, at most 45% of the width for all of them.
    const double extra = std::min(8.0, 0.45 * width / static_cast<double>(distinct.size()));
    // The linear part gives up just what the moments gain, so the last knot stands at left +
    // width.
    const double scale = (width - extra * static_cast<double>(distinct.size())) / a.span;
    double added = 0;
    a.knots.push_back({0, left});
    for (double m : distinct) {
        // Windows of near neighbours would overlap; starting at the last knot keeps the knots in
        // order, as the search in Axis::x needs.
        double from = std::max(m - q, a.knots.back().first);
        a.knots.push_back({from, left + from * scale + added});
        added += extra;
        double to = std::min(m + q, a.span);
        a.knots.push_back({to, left + to * scale + added});
    }
    a.knots.push_back({a.span, left + a.span * scale + added});
    a.widened = extra > 0;
    return a;
}

const char *anchor_name(Anchor a) {
    switch (a) {
    case Anchor::middle:
        return "middle";
    case Anchor::end:
        return "end";
    default:
        return "start";
    }
}

Box text_box(double x, double y, double size, const std::string &text, Anchor anchor) {
    double w = static_cast<double>(glyphs(text)) * size * glyph_em;
    double x0 = anchor == Anchor::start ? x : anchor == Anchor::middle ? x - w / 2 : x - w;
    return {x0 - pad, y - size * ascent_em - pad, x0 + w + pad, y + size * descent_em + pad};
}

// Earlier labels win, so the order of calls matters. When it returns false, out is left as it was.
bool Placer::place(const std::string &text, double size, const std::vector<Spot> &spots,
                   Spot &out) {
    for (const auto &s : spots) {
        Box b = text_box(s.x, s.y, size, text, s.anchor);
        if (b.x0 < 0 || b.x1 > right_)
            continue;
        if (std::none_of(taken_.begin(), taken_.end(),
                         [&](const Box &t) { return t.overlaps(b); })) {
            taken_.push_back(b);
            out = s;
            return true;
        }
    }
    return false;
}

} // namespace trace::layout
