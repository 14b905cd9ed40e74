// The picture of a run while it is drawn: which lanes it draws whole and
// which alike siblings as one (svg_collapse.h), where each lane is, the
// labels placed so far, the mutexes' colours, the legend's items that
// occur, the notes under the picture, and the SVG written so far. svg.cpp
// draws the frame, the lanes and the arrows; svg_marks.cpp what is on each
// lane.
#pragma once

#include "model/model.h"
#include "model/text.h"
#include "svg_collapse.h"
#include "svg_draw.h"
#include "svg_layout.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trace::draw {

using layout::Anchor;
using layout::Spot;

// A label told under the picture. The same label of one lane, again and
// again (a shell's WNOHANG poll after each of 3,000 children), is one note
// with its first and last time and its count; each mark keeps its number.
struct Note {
    double first = 0, last = 0;
    int tid = 0;
    std::string text;
    std::size_t times = 1;
};

struct Picture {
    Picture(const Model &m, collapse::Plan pl, layout::Axis a, double right)
        : model(m), plan(std::move(pl)), axis(std::move(a)), placer(right) {}
    const Model &model;
    collapse::Plan plan;
    layout::Axis axis;
    layout::Placer placer;
    std::map<int, double> y;     // lane centre by tid, of the lanes drawn whole
    std::vector<double> group_y; // the centre of each group's lane
    std::set<int> linked;        // the groups whose fork link is drawn
    std::map<std::string, int> mutexes;
    std::set<std::string> used; // legend items that occur
    std::vector<Note> notes;
    std::map<std::pair<int, std::string>, std::size_t> noted; // (tid, text): its note's index
    std::string o;

    double lane_y(int tid) const {
        auto it = y.find(tid);
        return it == y.end() ? -1 : it->second;
    }

    void text(double x, double ty, const std::string &s, const char *fill, double size, Anchor a) {
        o += draw::text(x, ty, s, fill, size, a);
    }

    // A label near a point of a lane: above or below it, right or left of
    // the point; else a numbered note.
    // An arrow's label may also sit at its other end (x2, ly2).
    void label(double x, double ly, const std::string &s, const char *fill, double t, int tid,
               double x2 = -1, double ly2 = -1) {
        std::vector<Spot> spots;
        auto near = [&](double px, double py, std::initializer_list<double> shifts) {
            // Right of the point first: a label reads after its mark.
            for (double dx : shifts)
                for (double dy : {-8.0, 16.0})
                    spots.push_back({px + dx, py + dy, dx >= 0 ? Anchor::start : Anchor::end});
        };
        near(x, ly, {5.0, -5.0});
        if (x2 >= 0) {
            near(x2, ly2, {5.0, -5.0});
            near((x + x2) / 2, (ly + ly2) / 2, {5.0, -5.0});
        }
        near(x, ly, {40.0, -40.0, 80.0, -80.0});
        place_or_note(spots, x, s, fill, t, tid);
    }

    // A bar's label sits over the bar, at its start or its end, so that it
    // is not read as the neighbouring bar's; else it is a note.
    void bar_label(double x0, double x1, double ly, const std::string &s, const char *fill,
                   double t, int tid) {
        std::vector<Spot> spots;
        for (double dy : {-8.0, 16.0})
            spots.push_back({x0, ly + dy, Anchor::start});
        for (double dy : {-8.0, 16.0})
            spots.push_back({x1, ly + dy, Anchor::end});
        place_or_note(spots, x0, s, fill, t, tid);
    }

    // Else a numbered note under the picture, and its number by the point x.
    void place_or_note(std::vector<Spot> spots, double x, const std::string &s, const char *fill,
                       double t, int tid) {
        Spot at;
        if (placer.place(s, label_size, spots, at)) {
            text(at.x, at.y, s, fill, label_size, at.anchor);
            return;
        }
        auto [it, fresh] = noted.try_emplace({tid, s}, notes.size());
        if (fresh) {
            notes.push_back({t, t, tid, s});
        } else {
            Note &n = notes[it->second];
            n.first = std::min(n.first, t);
            n.last = std::max(n.last, t);
            ++n.times;
        }
        std::string ref = fmt("[%zu]", it->second + 1);
        for (auto &sp : spots)
            sp.x = sp.anchor == Anchor::start ? x + 3 : x - 3;
        if (placer.place(ref, label_size - 2, spots, at))
            text(at.x, at.y, ref, fill, label_size - 2, at.anchor);
    }

    void draw_gutter();
    void draw_axis();
    void draw_lane(const Lane &l);
    void draw_group(const collapse::Group &g, double ly);
    void draw_stretch(const Lane &l, const Stretch &s, double ly);
    void draw_mark(const Lane &l, const Mark &m, double ly);
    void draw_sync_mark(const Lane &l, const Mark &m, double ly,
                        const std::function<void(const std::string &)> &glyph);
    void draw_arrows();
};

} // namespace trace::draw
