// The picture of a run: one lane per process and thread in tree order, each
// child indented under its parent with a connector, time along the x axis;
// what each task was doing as bars on its lane, the moments as marks, and
// what passed between tasks as arrows. Many alike siblings are one lane,
// their spread in time as a band, and the picture says what it collapsed.
// Labels never cover one another: one that finds no free spot becomes a
// numbered note under the picture.
#include "model/args.h"
#include "model/text.h"
#include "outputs.h"
#include "story/story_words.h"
#include "svg_draw.h"
#include "svg_layout.h"
#include "svg_picture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace trace {

namespace {

using layout::Anchor;
using namespace draw;

constexpr double top = 76, lane_h = 40;

// Fills and patterns: a hold is hatched, a wait for a mutex is a dashed
// outline, a blocking wait is striped, a read dotted, so that they tell
// apart without colour too.
const char *const defs =
    "<defs>\n"
    "<marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
    "markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0 0 L10 5 L0 10 z\" "
    "fill=\"context-stroke\"/></marker>\n"
    "<pattern id=\"stripes\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"4\" height=\"4\" fill=\"#fefcbf\"/><path d=\"M0 0 V4\" stroke=\"#975a16\" "
    "stroke-width=\"1\"/></pattern>\n"
    "<pattern id=\"dots\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"4\" height=\"4\" fill=\"#e6fffa\"/><circle cx=\"2\" cy=\"2\" r=\"0.9\" "
    "fill=\"#285e61\"/></pattern>\n"
    "<pattern id=\"cross\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"6\" height=\"6\" fill=\"#f0fff4\"/><path d=\"M0 0 L6 6 M6 0 L0 6\" "
    "stroke=\"#2f855a\" stroke-width=\"0.8\"/></pattern>\n"
    "</defs>\n";

std::string hatch(int i) {
    return fmt("<pattern id=\"hold%d\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
               "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"white\"/>"
               "<path d=\"M0 0 V5\" stroke=\"%s\" stroke-width=\"2.5\"/></pattern>\n",
               i, mutex_colour(i));
}

// A lane's name in the gutter: "401 forkhello > child".
std::string lane_title(const Lane &l) {
    if (l.names.size() > 1 && !l.thread)
        return std::to_string(l.tid) + " " + l.names.front() + " > " + l.name;
    return std::to_string(l.tid) + " " + l.name + (l.thread ? " (thread)" : "");
}

// "0.024 s  9444  wait: ECHILD", or for a label told many times
// "0.024 s to 9.098 s, 2,987 times  9444  wait: ECHILD".
std::string note_text(const Note &n) {
    std::string when = n.times == 1 ? seconds(n.first)
                                    : seconds(n.first) + " to " + seconds(n.last) + ", " +
                                          collapse::count(n.times) + " times";
    return when + "  " + std::to_string(n.tid) + "  " + n.text;
}

double terminal_lines(Picture &p, double y) {
    const std::size_t most = 60, columns = 180;
    if (p.model.lines.empty())
        return y;
    p.text(10, y + 12, "On the terminal:", "#1a202c", name_size, Anchor::start);
    y += 30;
    std::size_t shown = std::min(most, p.model.lines.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const Line &l = p.model.lines[i];
        std::string who = std::to_string(l.writer) + (l.via.empty() ? "" : " " + l.via);
        std::string head = fmt("%9s  %-14s  ", seconds(l.t).c_str(), who.c_str());
        // Viewers fold runs of spaces in SVG text; no-break spaces keep the
        // columns of a listing where ps put them.
        std::string shown_text;
        for (char c : head + escape_bytes(l.text, columns - head.size()))
            shown_text += c == ' ' ? std::string("\xc2\xa0") : std::string(1, c);
        p.text(10, y, shown_text, "#2d3748", label_size, Anchor::start);
        y += 15;
    }
    if (shown < p.model.lines.size()) {
        p.text(10, y,
               fmt("... and %zu more lines (the story has them all)", p.model.lines.size() - shown),
               "#4a5568", label_size, Anchor::start);
        y += 15;
    }
    return y;
}

} // namespace

namespace draw {

void Picture::draw_axis() {
    double bottom = top + lane_h * static_cast<double>(plan.rows.size());
    const long ticks = std::lround(axis.span / axis.step);
    for (long i = 0; i <= ticks; ++i) {
        double t = static_cast<double>(i) * axis.step;
        double x = axis.x(t);
        o += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e2e8f0\"/>\n", x,
                 top - 8, x, bottom);
        std::string s = axis.tick_label(t);
        placer.reserve(layout::text_box(x, top - 14, label_size, s, Anchor::middle));
        text(x, top - 14, s, "#4a5568", label_size, Anchor::middle);
    }
}

void Picture::draw_gutter() {
    auto row = [&](int depth, int up, double ly, const std::string &name) {
        double indent = 10 + depth * 16.0;
        if (depth > 0) {
            double py = lane_y(up);
            double cx = indent - 11;
            if (py >= 0)
                o += fmt("<path d=\"M%.1f %.1f V%.1f H%.1f\" fill=\"none\" stroke=\"#a0aec0\"/>\n",
                         cx, py + 6, ly, indent - 2);
        }
        placer.reserve(layout::text_box(indent, ly + 4, name_size, name, Anchor::start));
        text(indent, ly + 4, name, "#1a202c", name_size, Anchor::start);
    };
    for (const auto &r : plan.rows) {
        if (r.group >= 0) {
            const auto &g = plan.groups[static_cast<std::size_t>(r.group)];
            row(g.depth, g.parent, group_y[static_cast<std::size_t>(r.group)],
                collapse::lane_name(model, g));
            continue;
        }
        const Lane &l = model.lanes[static_cast<std::size_t>(r.lane)];
        row(l.depth, l.thread ? l.pid : l.parent, y[l.tid], lane_title(l));
    }
}

void Picture::draw_lane(const Lane &l) {
    double ly = y[l.tid];
    double end = l.ended >= 0 ? l.ended : model.t_end;
    o += fmt("<g class=\"lane\" data-tid=\"%d\" data-pid=\"%d\">\n", l.tid, l.pid);
    used.insert(l.thread ? "thread" : "process");
    o += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
             "stroke-width=\"%d\"/>\n",
             axis.x(l.born), ly, std::max(axis.x(end), axis.x(l.born) + 1), ly,
             l.thread ? "#2f855a" : "#2b6cb0", l.thread ? 3 : 4);
    for (const auto &s : l.stretches)
        draw_stretch(l, s, ly);
    for (const auto &m : l.marks)
        draw_mark(l, m, ly);
    o += "</g>\n";
}

// A collapsed lane: a band from the first member's birth to the last one's
// end, and over it the union of their lives, merged where they fall within
// a pixel of each other (thousands of them would be as many lines).
void Picture::draw_group(const collapse::Group &g, double ly) {
    used.insert("collapsed");
    o += fmt("<g class=\"lanes\" data-count=\"%zu\" data-parent=\"%d\">\n", g.members.size(),
             g.parent);
    double x0 = axis.x(g.from), x1 = std::max(axis.x(g.to), x0 + 1);
    o += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"14\" fill=\"#ebf8ff\" "
             "stroke=\"#90cdf4\"><title>",
             x0, ly - 7, x1 - x0) +
         xml_escape(collapse::words(model, g)) + "</title></rect>\n";
    std::vector<std::pair<double, double>> lives;
    for (int i : g.members) {
        const Lane &l = model.lanes[static_cast<std::size_t>(i)];
        double a = axis.x(l.born);
        lives.emplace_back(a, std::max(axis.x(l.ended >= 0 ? l.ended : model.t_end), a + 1));
    }
    std::sort(lives.begin(), lives.end());
    std::string d;
    for (std::size_t i = 0; i < lives.size();) {
        double from = lives[i].first, to = lives[i].second;
        for (++i; i < lives.size() && lives[i].first <= to + 1; ++i)
            to = std::max(to, lives[i].second);
        d += fmt("M%.1f %.1f H%.1f", from, ly, to);
    }
    o += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#2b6cb0\" stroke-width=\"4\"/>\n</g>\n";
}

void Picture::draw_arrows() {
    // Links of forks that fall a few pixels apart are moved apart, so that
    // each one visibly starts on its own parent's lane.
    struct Link {
        double x, y0, y1;
    };
    std::vector<Link> links;
    for (const auto &a : model.arrows) {
        double y0 = lane_y(a.from), y1 = lane_y(a.to);
        // The forks of a collapsed lane's members are one link, at the first.
        auto group = a.kind == "fork" && y1 < 0 ? plan.group_of.find(a.to) : plan.group_of.end();
        std::string title =
            fmt("%s %d to %d at %s", a.label.c_str(), a.from, a.to, seconds(a.from_t).c_str());
        if (group != plan.group_of.end() && linked.insert(group->second).second) {
            const auto &g = plan.groups[static_cast<std::size_t>(group->second)];
            y1 = group_y[static_cast<std::size_t>(group->second)];
            title = a.label + " " + std::to_string(a.from) + " to " +
                    collapse::lane_name(model, g) + ", " + collapse::count(g.members.size()) +
                    " times from " + seconds(a.from_t) + " to " +
                    seconds(model.lanes[static_cast<std::size_t>(g.members.back())].born);
        }
        if (y0 < 0 || y1 < 0)
            continue;
        double x0 = axis.x(a.from_t), x1 = axis.x(a.to_t);
        if (a.kind == "fork") {
            used.insert(a.label == "thread" ? "create" : "fork");
            double lo = std::min(y0, y1), hi = std::max(y0, y1);
            for (int tries = 0; tries < 40; ++tries) {
                bool clash = std::any_of(links.begin(), links.end(), [&](const Link &k) {
                    return std::abs(k.x - x0) < 4 && k.y0 < hi && lo < k.y1;
                });
                if (!clash)
                    break;
                x0 += 4;
            }
            links.push_back({x0, lo, hi});
            const char *c = a.label == "thread" ? "#2f855a" : "#2b6cb0";
            o += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"/>\n", x0, y0, c);
            o += fmt("<line class=\"fork\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                     "stroke=\"%s\" stroke-width=\"1.2\" marker-end=\"url(#head)\"><title>",
                     x0, y0, x0, y1 + (y1 > y0 ? -4 : 4), c) +
                 xml_escape(title) + "</title></line>\n";
            continue;
        }
        const char *c = a.kind == "pipe"     ? "#319795"
                        : a.kind == "signal" ? "#c53030"
                        : a.kind == "wake"   ? "#b7791f"
                                             : "#dd6b20";
        used.insert("arrow " + a.kind);
        o += fmt("<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                 "stroke=\"%s\" stroke-width=\"1.5\"%s marker-end=\"url(#head)\"><title>",
                 a.kind.c_str(), x0, y0, x1, y1, c,
                 a.kind == "cancel" ? " stroke-dasharray=\"5 3\"" : "") +
             xml_escape(a.kind + " " + a.label + " " + std::to_string(a.from) + " to " +
                        std::to_string(a.to)) +
             "</title></line>\n";
        std::string s = a.kind == "cancel" ? "cancel" : a.label;
        label(x0, y0, s, c, a.from_t, a.from, x1, y1);
    }
}

// What reached the terminal, beside the picture: each line with its time
// and writer, so that the output can be read against the lanes. A long run
// of listings is cut; the story has every line.
} // namespace draw

std::string svg(const Model &model) {
    collapse::Plan plan = collapse::plan(model);
    double gutter = 120;
    auto fit_name = [&](int depth, const std::string &name) {
        gutter = std::max(gutter, 10 + depth * 16.0 +
                                      static_cast<double>(glyphs(name)) * name_size * 0.62 + 16);
    };
    // Every moment at which the picture shows something gets room; a
    // collapsed lane shows its first birth and its last end.
    std::vector<double> moments;
    for (const auto &r : plan.rows) {
        if (r.group >= 0) {
            const auto &g = plan.groups[static_cast<std::size_t>(r.group)];
            fit_name(g.depth, collapse::lane_name(model, g));
            moments.push_back(g.from);
            moments.push_back(g.to);
            continue;
        }
        const Lane &l = model.lanes[static_cast<std::size_t>(r.lane)];
        fit_name(l.depth, lane_title(l));
        moments.push_back(l.born);
        for (const auto &m : l.marks)
            moments.push_back(m.t);
        for (const auto &s : l.stretches)
            if (s.kind != "zombie") {
                moments.push_back(s.from);
                moments.push_back(s.to);
            }
    }
    Picture p(model, std::move(plan),
              layout::fit_axis(model.t_end, gutter, width - gutter - 170, moments), width - 4);
    p.group_y.assign(p.plan.groups.size(), -1);
    for (std::size_t i = 0; i < p.plan.rows.size(); ++i) {
        const auto &r = p.plan.rows[i];
        double ly = top + lane_h * (static_cast<double>(i) + 0.5);
        if (r.group >= 0)
            p.group_y[static_cast<std::size_t>(r.group)] = ly;
        else
            p.y[model.lanes[static_cast<std::size_t>(r.lane)].tid] = ly;
    }
    for (const auto &l : model.lanes)
        for (const auto &s : l.stretches)
            if ((s.kind == "hold" || s.kind == "lock_wait" || s.kind == "read_hold" ||
                 s.kind == "lock_run") &&
                !p.mutexes.count(s.label))
                p.mutexes.emplace(s.label, static_cast<int>(p.mutexes.size()));

    std::string subtitle = "time in " + std::string(p.axis.ms ? "milliseconds" : "seconds");
    if (p.axis.widened)
        subtitle += ", each moment with events widened (ticks at real times)";
    bool orphans = std::any_of(model.lanes.begin(), model.lanes.end(),
                               [](const Lane &l) { return l.adopter > 0; });
    if (orphans && model.adopter > 0)
        subtitle += "; orphans are adopted by " + std::to_string(model.adopter) +
                    (model.adopter_name.empty() ? "" : " (" + model.adopter_name + ")");
    if (!p.plan.groups.empty())
        subtitle += "; alike sibling processes drawn as one lane (what each did: under the legend)";
    p.placer.reserve(layout::text_box(10, 24, 15, model.title, Anchor::start));
    p.placer.reserve(layout::text_box(10, 44, label_size, subtitle, Anchor::start));
    p.text(10, 24, model.title, "#1a202c", 15, Anchor::start);
    p.text(10, 44, subtitle, "#4a5568", label_size, Anchor::start);
    p.draw_axis();
    p.draw_gutter();
    for (const auto &r : p.plan.rows) {
        if (r.group >= 0)
            p.draw_group(p.plan.groups[static_cast<std::size_t>(r.group)],
                         p.group_y[static_cast<std::size_t>(r.group)]);
        else
            p.draw_lane(model.lanes[static_cast<std::size_t>(r.lane)]);
    }
    p.draw_arrows();
    double bottom = top + lane_h * static_cast<double>(p.plan.rows.size());
    std::string lanes_part = std::move(p.o);
    p.o.clear();
    double legend_h = draw::legend(p.o, p.used, p.mutexes, bottom + 28);
    std::string legend = std::move(p.o);
    p.o.clear();
    double notes_y = bottom + 28 + legend_h + 14;
    // What was collapsed, said in words right under the legend.
    for (const auto &g : p.plan.groups) {
        p.text(10, notes_y, collapse::words(model, g), "#2d3748", label_size, Anchor::start);
        notes_y += 16;
    }
    for (std::size_t i = 0; i < p.notes.size(); ++i)
        p.text(10, notes_y + static_cast<double>(i) * 16,
               fmt("[%zu] ", i + 1) + note_text(p.notes[i]), "#2d3748", label_size, Anchor::start);
    double term_y = notes_y + static_cast<double>(p.notes.size()) * 16 + 10;
    term_y = terminal_lines(p, term_y);
    double height = term_y + 10;

    std::string out = fmt("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
                          "xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                          "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\">\n",
                          width, height, width, height);
    out += defs;
    out += "<defs>\n";
    for (const auto &[name, k] : p.mutexes)
        out += hatch(k);
    out += "</defs>\n";
    out += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
    out += lanes_part + legend + p.o + "</svg>\n";
    return out;
}

} // namespace trace
