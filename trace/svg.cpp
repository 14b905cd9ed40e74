// The picture of a run: one lane per process and thread in tree order, each
// child indented under its parent with a connector, time along the x axis;
// what each task was doing as bars on its lane, the moments as marks, and
// what passed between tasks as arrows. Labels never cover one another: one
// that finds no free spot becomes a numbered note under the picture.
#include "args.h"
#include "outputs.h"
#include "story_words.h"
#include "svg_draw.h"
#include "svg_layout.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace trace {

namespace {

using layout::Anchor;
using layout::Spot;
using namespace draw;

// Turns a Model into one SVG string. svg() measures the gutter, fits the time axis, gives each tid
// a height and each lock a number, then draws axis, names, lanes and arrows through Picture, and
// adds legend, notes and terminal lines below. The draw methods share Picture's state: they append
// markup to o, claim room for text in placer and record in used what the legend must explain. So
// heights and lock numbers must be set before any lane is drawn, and legend and notes come after
// the last arrow.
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

// The id "hold" plus the number is what draw_stretch refers to in its fills, so each lock index
// that is drawn needs its pattern in the output.
std::string hatch(int i) {
    return fmt("<pattern id=\"hold%d\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
               "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"white\"/>"
               "<path d=\"M0 0 V5\" stroke=\"%s\" stroke-width=\"2.5\"/></pattern>\n",
               i, mutex_colour(i));
}

// The state of one drawing, made and filled by svg(). The draw methods only work once y and
// mutexes are filled.
struct Picture {
    Picture(const Model &m, layout::Axis a, double right)
        : model(m), axis(std::move(a)), placer(right) {}
    // A reference, not a copy: the Model must outlive the Picture.
    const Model &model;
    layout::Axis axis;
    layout::Placer placer;
    // Has to hold each lane before draw_gutter and draw_lane run, since they index it with [],
    // which would add a missing tid at height 0.
    std::map<int, double> y; // lane centre by tid
    // Lock label to index, numbered from 0 in order of first appearance. The index settles a
    // lock's colour, its hatch and the side of the lane its bars lie on.
    std::map<std::string, int> mutexes;
    std::set<std::string> used; // legend items that occur
    // A note's number is its place in this list, counted from 1, so entries must not be removed or
    // reordered.
    std::vector<std::string> notes;
    // The markup written so far. svg() moves it out between the parts of the picture to join them
    // in its own order.
    std::string o;

    // The -1 for a tid without a lane cannot be mistaken for a height, since the first lane's
    // centre is at 76 + 40 * 0.5 = 96.
    double lane_y(int tid) const {
        auto it = y.find(tid);
        return it == y.end() ? -1 : it->second;
    }

    // Only writes the text and claims no room for it; where labels could collide, the caller first
    // reserves the box or asks placer for a spot.
    void text(double x, double ty, const std::string &s, const char *fill, double size, Anchor a) {
        o += draw::text(x, ty, s, fill, size, a);
    }

    // A label near a point of a lane: above or below it, right or left of
    // the point; else a numbered note.
    // An arrow's label may also sit at its other end (x2, ly2).
    void label(double x, double ly, const std::string &s, const char *fill, double t, int tid,
               double x2 = -1, double ly2 = -1) {
        // Candidates are listed by preference: close to the point, then for an arrow its other end
        // and its middle, and last the places further out. That makes 12 spots for a mark and 20
        // for an arrow.
        std::vector<Spot> spots;
        // A shift to the right anchors the text at its start and a shift to the left at its end,
        // so it grows away from the point: with px 100, text starts at 105 or ends at 95.
        auto near = [&](double px, double py, std::initializer_list<double> shifts) {
            // Right of the point first: a label reads after its mark.
            for (double dx : shifts)
                for (double dy : {-8.0, 16.0})
                    spots.push_back({px + dx, py + dy, dx >= 0 ? Anchor::start : Anchor::end});
        };
        near(x, ly, {5.0, -5.0});
        // The default of -1 means that there is no other end.
        if (x2 >= 0) {
            near(x2, ly2, {5.0, -5.0});
            near((x + x2) / 2, (ly + ly2) / 2, {5.0, -5.0});
        }
        // Shifts of 40 and 80 pixels come last, as they loosen the tie between label and mark.
        near(x, ly, {40.0, -40.0, 80.0, -80.0});
        place_or_note(spots, x, s, fill, t, tid);
    }

    // A bar's label sits over the bar, at its start or its end, so that it
    // is not read as the neighbouring bar's; else it is a note.
    void bar_label(double x0, double x1, double ly, const std::string &s, const char *fill,
                   double t, int tid) {
        // Four spots: above and below at the bar's start, then the same at its end, where the text
        // runs back over the bar.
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
        // spots is taken by value because it is rewritten below for the note's number.
        Spot at;
        if (placer.place(s, label_size, spots, at)) {
            text(at.x, at.y, s, fill, label_size, at.anchor);
            return;
        }
        // The time and the tid go into the note, so that it can be matched to its lane without the
        // label's position. The number is the size after the push, so the first note is [1], as
        // svg() prints it.
        notes.push_back(seconds(t) + "  " + std::to_string(tid) + "  " + s);
        std::string ref = fmt("[%zu]", notes.size());
        // The number tries the same heights and sides as the label did, but 3 pixels from the
        // point.
        for (auto &sp : spots)
            sp.x = sp.anchor == Anchor::start ? x + 3 : x - 3;
        // When even the number finds no room, the note still stands under the picture, just
        // without a reference beside the lane.
        if (placer.place(ref, label_size - 2, spots, at))
            text(at.x, at.y, ref, fill, label_size - 2, at.anchor);
    }

    void draw_gutter();
    void draw_axis();
    void draw_lane(const Lane &l);
    void draw_stretch(const Lane &l, const Stretch &s, double ly);
    void draw_mark(const Lane &l, const Mark &m, double ly);
    // glyph is handed over from draw_mark, so that these marks get the same tooltip as the others.
    void draw_sync_mark(const Lane &l, const Mark &m, double ly,
                        const std::function<void(const std::string &)> &glyph);
    void draw_arrows();
};

void Picture::draw_axis() {
    double bottom = top + lane_h * static_cast<double>(model.lanes.size());
    // Rounded, not cut off, because the division can fall just short: 0.3 / 0.1 is slightly below
    // 3 in a double, and cutting would lose the last tick.
    const long ticks = std::lround(axis.span / axis.step);
    for (long i = 0; i <= ticks; ++i) {
        double t = static_cast<double>(i) * axis.step;
        double x = axis.x(t);
        o += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e2e8f0\"/>\n", x,
                 top - 8, x, bottom);
        std::string s = axis.tick_label(t);
        // Reserved before any lane is drawn, so that later labels keep clear of the tick texts.
        placer.reserve(layout::text_box(x, top - 14, label_size, s, Anchor::middle));
        text(x, top - 14, s, "#4a5568", label_size, Anchor::middle);
    }
}

void Picture::draw_gutter() {
    for (const auto &l : model.lanes) {
        // svg() has filled y for each lane by now, so this only reads.
        double ly = y[l.tid];
        // Each level of depth moves a name 16 pixels right: depth 2 starts at 42, with its
        // connector at 31.
        double indent = 10 + l.depth * 16.0;
        if (l.depth > 0) {
            // A thread hangs under its process's lane, whose tid is the pid, and not under the
            // thread that created it.
            int up = l.thread ? l.pid : l.parent;
            double py = lane_y(up);
            double cx = indent - 11;
            // A parent without a lane gives -1: the name keeps its indent but gets no connector.
            if (py >= 0)
                o += fmt("<path d=\"M%.1f %.1f V%.1f H%.1f\" fill=\"none\" stroke=\"#a0aec0\"/>\n",
                         cx, py + 6, ly, indent - 2);
        }
        std::string name = std::to_string(l.tid) + " " + l.name + (l.thread ? " (thread)" : "");
        // A process that changed its name by exec shows the first and the latest, as in "101 sh >
        // ls". svg() builds the same text to measure the gutter, so a change here has to be made
        // there too.
        if (l.names.size() > 1 && !l.thread)
            name = std::to_string(l.tid) + " " + l.names.front() + " > " + l.name;
        placer.reserve(layout::text_box(indent, ly + 4, name_size, name, Anchor::start));
        text(indent, ly + 4, name, "#1a202c", name_size, Anchor::start);
    }
}

void Picture::draw_stretch(const Lane &l, const Stretch &s, double ly) {
    // At least 1.5 pixels wide, so that a very short stretch can still be seen.
    double x0 = axis.x(s.from), x1 = std::max(axis.x(s.to), x0 + 1.5);
    std::string tip = xml_escape(words::stretch_title(s));
    // Captures x1 by reference, so a branch may widen the bar by changing x1 before the call.
    auto bar = [&](double by, double h, const std::string &style) {
        o += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" %s><title>", x0, by,
                 x1 - x0, h, style.c_str()) +
             tip + "</title></rect>\n";
    };
    // Each branch records a key in used and draws its bar; a kind without a branch draws nothing.
    // Blocking calls lie on the lane's centre, 4 pixels up and down, while lock bars lie above or
    // below it, so that a thread that sleeps while it holds a lock shows both.
    if (s.kind == "zombie") {
        used.insert("zombie");
        o += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#a0aec0\" "
                 "stroke-width=\"4\" stroke-dasharray=\"4 3\"><title>",
                 x0, ly, x1, ly) +
             tip + "</title></line>\n";
    } else if (s.kind == "sleep") {
        used.insert("sleep");
        bar(ly - 4, 8, "fill=\"none\" stroke=\"#718096\"");
    } else if (s.kind == "sigwait") {
        used.insert("sigwait");
        bar(ly - 4, 8, "fill=\"none\" stroke=\"#c53030\" stroke-dasharray=\"2 2\"");
    } else if (s.kind == "wait") {
        used.insert("wait");
        bar(ly - 4, 8, "fill=\"url(#stripes)\" stroke=\"#975a16\"");
    } else if (s.kind == "read") {
        used.insert("read");
        bar(ly - 4, 8, "fill=\"url(#dots)\" stroke=\"#285e61\"");
    } else if (s.kind == "join") {
        used.insert("join");
        bar(ly - 4, 8, "fill=\"url(#cross)\" stroke=\"#2f855a\"");
    } else if (s.kind == "lock_run") {
        // Many short holds told as one: the mutex's hatch, faded, since the
        // thread does not hold it all along.
        int k = mutexes.count(s.label) ? mutexes[s.label] : 0;
        // The key carries the lock's label, so that runs, holds and waits of different locks are
        // kept apart for the legend.
        used.insert("run " + s.label);
        bar(k % 2 == 0 ? ly - 13 : ly + 6, 7,
            fmt("fill=\"url(#hold%d)\" fill-opacity=\"0.45\" stroke=\"%s\" "
                "stroke-dasharray=\"1 2\"",
                k, mutex_colour(k)));
    } else if (s.kind == "hold" || s.kind == "lock_wait") {
        // count comes first because [] would add an unknown label to the map and so to the legend
        // and the hatches; such a label is drawn as index 0.
        int k = mutexes.count(s.label) ? mutexes[s.label] : 0;
        // Even indexes lie above the lane (ly - 13 to ly - 6), odd ones below (ly + 6 to ly + 13).
        // Locks 0 and 1 held together are thus apart, while 0 and 2 share a side.
        double by = k % 2 == 0 ? ly - 13 : ly + 6;
        const char *c = mutex_colour(k);
        if (s.kind == "hold") {
            used.insert("hold " + s.label);
            bar(by, 7, fmt("fill=\"url(#hold%d)\" stroke=\"%s\"", k, c));
        } else {
            used.insert("wait " + s.label);
            bar(by, 7,
                fmt("fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" "
                    "stroke-dasharray=\"3 2\"",
                    c));
        }
    } else if (s.kind == "read_hold") {
        int k = mutexes.count(s.label) ? mutexes[s.label] : 0;
        used.insert("read " + s.label);
        // The lock's own hatch, fainter and with a dotted edge, tells a shared hold from an
        // exclusive one in the same colour.
        bar(k % 2 == 0 ? ly - 13 : ly + 6, 7,
            fmt("fill=\"url(#hold%d)\" fill-opacity=\"0.4\" stroke=\"%s\" "
                "stroke-dasharray=\"1 1\"",
                k, mutex_colour(k)));
    } else if (s.kind == "cond_wait") {
        used.insert("cond_wait");
        bar(ly - 4, 8, "fill=\"#fff5f5\" stroke=\"#c53030\" stroke-dasharray=\"2 2\"");
    } else if (s.kind == "sem_wait") {
        used.insert("sem_wait");
        bar(ly - 4, 8, "fill=\"#fbb6ce\" stroke=\"#97266d\"");
    } else if (s.kind == "barrier_wait") {
        used.insert("barrier_wait");
        bar(ly - 4, 8, "fill=\"#b2f5ea\" stroke=\"#234e52\"");
    } else if (s.kind == "command") {
        used.insert(s.label);
        const char *fill = s.label == "banner"    ? "#d69e2e"
                           : s.label == "listing" ? "#3182ce"
                                                  : "#a0aec0";
        // Must come before bar, which reads x1 when called; a command is given at least 4 pixels.
        x1 = std::max(x1, x0 + 4);
        bar(ly - 12, 6, fmt("fill=\"%s\"", fill));
        bar_label(x0, x1, ly, s.label, "#2d3748", s.from, l.tid);
    }
}

// Shared first steps build the tooltip and the glyph helper, then the branches are tried in order.
// Where a kind appears twice, the branch with the extra condition must stay first.
void Picture::draw_mark(const Lane &l, const Mark &m, double ly) {
    double x = axis.x(m.t);
    std::string detail = m.label;
    if (m.kind == "exec" && m.args.contains("argv") && m.args["argv"].is_array()) {
        // The text ends in "[" before the first argument, which is how the loop knows to leave out
        // the comma there.
        detail = str_arg(m.args, "path", m.label) + " [";
        for (const auto &a : m.args["argv"])
            if (a.is_string())
                detail +=
                    (detail.back() == '[' ? "" : ", ") + quoted_bytes(a.get<std::string>(), 80);
        detail += "]";
    }
    // A failed exec's tooltip says what was tried and what the kernel said.
    if (m.kind == "exec_failed") {
        detail = m.label + ", tried";
        // Each place tried is listed with its own error, in the order of the args.
        if (m.args.contains("tried") && m.args["tried"].is_array())
            for (const auto &p : m.args["tried"])
                detail += " " + str_arg(p, "path") + " (" + str_arg(p, "errno") + ")";
        if (m.args.contains("found"))
            detail += ", then " + str_arg(m.args, "found");
    }
    // The story's words for the mark; an exec keeps its full argument list,
    // a failed one every place it tried.
    std::string tip = xml_escape(seconds(m.t) + " " +
                                 (m.kind == "exec"          ? "exec " + detail
                                  : m.kind == "exec_failed" ? "exec " + detail
                                                            : words::mark_text(model, l, m)));
    // Expects one self-closing shape: it cuts the last two characters, opens the element to put
    // the tooltip inside and closes it again. The closing name comes from the start of the string,
    // and anything but a path or a rect is closed as a circle, so a new kind of shape needs its
    // own case.
    auto glyph = [&](const std::string &shape) {
        o += shape.substr(0, shape.size() - 2) + "><title>" + tip + "</title>" +
             (shape.rfind("<path", 0) == 0   ? "</path>\n"
              : shape.rfind("<rect", 0) == 0 ? "</rect>\n"
                                             : "</circle>\n");
    };
    const std::string &k = m.kind;
    if (k == "deadlock") {
        used.insert("deadlock");
        glyph(fmt("<path d=\"M%.1f %.1f l4 4 l4 -4 l2 2 l-4 4 l4 4 l-2 2 l-4 -4 l-4 4 l-2 -2 l4 "
                  "-4 l-4 -4 z\" fill=\"#c53030\" stroke=\"#742a2a\"/>",
                  x - 4, ly - 8));
        label(x, ly, "deadlock", "#c53030", m.t, l.tid);
    } else if (k == "exec") {
        used.insert("exec");
        glyph(fmt("<path d=\"M%.1f %.1f l5 5 l-5 5 l-5 -5 z\" fill=\"#805ad5\"/>", x, ly - 5));
        label(x, ly, "exec " + m.label, "#553c9a", m.t, l.tid);
    } else if (k == "exec_failed") {
        // The exec's diamond, hollow: the program stayed what it was.
        used.insert("exec failed");
        glyph(fmt("<path d=\"M%.1f %.1f l5 5 l-5 5 l-5 -5 z\" fill=\"white\" stroke=\"#c53030\" "
                  "stroke-width=\"1.5\"/>",
                  x, ly - 5));
        label(x, ly, "exec " + m.label, "#c53030", m.t, l.tid);
    } else if (k == "exit") {
        // Cancellation is tested before the signal, here and in the next line, so that colour and
        // legend key agree.
        const char *c = l.cancelled ? "#dd6b20" : m.args.contains("signal") ? "#c53030" : "#2d3748";
        used.insert(l.cancelled ? "cancelled" : m.args.contains("signal") ? "killed" : "exit");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"9\" height=\"9\" fill=\"%s\"/>", x - 4.5,
                  ly - 4.5, c));
        label(x, ly, m.label, c, m.t, l.tid);
    } else if (k == "adopted") {
        used.insert("adopted");
        glyph(fmt("<path d=\"M%.1f %.1f l5 9 l-10 0 z\" fill=\"#dd6b20\"/>", x, ly - 5));
        std::string name = str_arg(m.args, "parent_name", "");
        label(x, ly, m.label + (name.empty() ? "" : " (" + name + ")"), "#c05621", m.t, l.tid);
    } else if (k == "collected") {
        used.insert("collected");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"2\" height=\"16\" fill=\"#4a5568\"/>", x - 1,
                  ly - 8));
        label(x, ly, m.label, "#4a5568", m.t, l.tid);
    } else if (k == "wait" && int_arg(m.args, "result", -1) > 0) {
        // waitpid returns the child's pid when it collects one, so a result above 0 is a child and
        // gets a dot. A 0, a -1 or a missing result goes to the next branch.
        used.insert("wait collects at once");
        glyph(fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#975a16\"/>", x, ly));
        label(x, ly, "wait: " + m.label, "#975a16", m.t, l.tid);
    } else if (k == "wait") {
        used.insert("wait at once");
        // A bold cross: the call came back with nothing.
        glyph(fmt("<path d=\"M%.1f %.1f l10 10 m0 -10 l-10 10\" fill=\"none\" stroke=\"#975a16\" "
                  "stroke-width=\"2.5\"/>",
                  x - 5, ly - 5));
        label(x, ly, "wait: " + m.label, "#975a16", m.t, l.tid);
    } else if (k == "eof" || k == "epipe") {
        // The kind itself is the legend key here.
        used.insert(k);
        const char *c = k == "eof" ? "#285e61" : "#c53030";
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"3\" height=\"12\" fill=\"%s\"/>", x - 1.5,
                  ly - 6, c));
        label(x, ly, m.label, c, m.t, l.tid);
    } else if (k == "trylock" && m.label.find("busy") != std::string::npos) {
        // Busy is recognised by the label's text. Another trylock goes on to draw_sync_mark, which
        // marks it only if it failed.
        used.insert("busy");
        glyph(fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"white\" stroke=\"#c53030\" "
                  "stroke-width=\"1.5\"/>",
                  x, ly));
        label(x, ly, m.label, "#c53030", m.t, l.tid);
    } else if (k == "cleanup") {
        used.insert("cleanup");
        glyph(fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"#dd6b20\"/>", x, ly));
        label(x, ly, "cleanup " + m.label, "#c05621", m.t, l.tid);
    } else if (k == "pipe") {
        used.insert("pipe");
        glyph(
            fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"6\" rx=\"2\" fill=\"#319795\"/>",
                x - 4, ly - 3));
        label(x, ly, m.label, "#285e61", m.t, l.tid);
    } else if (k == "dup" && int_arg(m.args, "result", -1) >= 0 &&
               int_arg(m.args, "result", -1) <= 2 && m.args.contains("pipe")) {
        // Only a pipe end put on descriptor 0, 1 or 2 is drawn here, for example "fd 1 = pipe 3
        // write". The default of -1 keeps a mark without a result out.
        used.insert("dup");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"2\" height=\"10\" fill=\"#319795\"/>", x - 1,
                  ly - 5));
        label(x, ly,
              fmt("fd %d = pipe %d %s", int_arg(m.args, "result", -1), int_arg(m.args, "pipe", 0),
                  str_arg(m.args, "end", "").c_str()),
              "#285e61", m.t, l.tid);
    } else if (k == "close" && bool_arg(m.args, "eof_possible", false)) {
        // Has a label but no glyph, and shares the legend entry of the pipe redirections.
        used.insert("dup");
        label(x, ly, fmt("pipe %d: no writer left", int_arg(m.args, "pipe", 0)), "#285e61", m.t,
              l.tid);
    } else if (k == "signal" && str_arg(m.args, "effect", "") != "ended") {
        used.insert("signal");
        label(x, ly, m.label, "#c53030", m.t, l.tid);
    } else if (k == "output") {
        // No label, as output would crowd the lane; terminal_lines prints the text under the
        // picture.
        used.insert("output");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"1.5\" height=\"5\" fill=\"#718096\"/>",
                  x - 0.75, ly + 4));
    } else {
        draw_sync_mark(l, m, ly, glyph);
    }
}

// Synchronisation marks: signals, semaphore values, barrier releases, and
// a red cross wherever a call was refused or an object misused.
void Picture::draw_sync_mark(const Lane &l, const Mark &m, double ly,
                             const std::function<void(const std::string &)> &glyph) {
    // Failures are dealt with first, then the kinds that have a glyph of their own. A mark that
    // did not fail and has no branch, such as an ordinary lock or unlock, draws nothing, since the
    // hold bars show it.
    double x = axis.x(m.t);
    const std::string &k = m.kind;
    std::string r = str_arg(m.args, "result", "0");
    // EBUSY is not counted as a failure, because a trylock that finds a lock taken is an ordinary
    // answer. contains() guards the [] on the const args.
    bool failed = m.args.contains("result") && !is_ok(m.args["result"]) && r != "EBUSY";
    std::string value = std::to_string(long_arg(m.args, "value", 0));
    if (failed || k == "destroy" || k == "cond_wait" || k == "barrier_wait" ||
        (k == "sem_destroy" && m.args.contains("waiters"))) {
        if (k == "destroy" && !failed)
            return;
        used.insert("refused");
        glyph(fmt("<path d=\"M%.1f %.1f l8 8 m0 -8 l-8 8\" fill=\"none\" stroke=\"#c53030\" "
                  "stroke-width=\"2\"/>",
                  x - 4, ly - 4));
        // A sem_destroy that succeeded while threads wait has no error to name, so its label reads
        // "s: in use".
        label(x, ly, m.label + ": " + (failed ? r : std::string("in use")), "#c53030", m.t, l.tid);
    } else if (k == "cond_signal") {
        used.insert("cond_signal");
        glyph(fmt("<path d=\"M%.1f %.1f l4 -7 l4 7 z\" fill=\"#b7791f\"/>", x - 4, ly - 2));
        label(x, ly, (bool_arg(m.args, "broadcast") ? "broadcast " : "signal ") + m.label,
              "#975a16", m.t, l.tid);
    } else if (k == "sem_post" || k == "sem_wait") {
        used.insert(k == "sem_post" ? "sem_post" : "sem_take");
        // A post points up and a take points down, after the way the semaphore's value moves.
        glyph(k == "sem_post"
                  ? fmt("<path d=\"M%.1f %.1f l4 -7 l4 7 z\" fill=\"#97266d\"/>", x - 4, ly + 3)
                  : fmt("<path d=\"M%.1f %.1f l4 7 l4 -7 z\" fill=\"#97266d\"/>", x - 4, ly - 3));
        label(x, ly, m.label + " = " + value, "#702459", m.t, l.tid);
    } else if (k == "sem_init") {
        // No glyph, only the starting value as a label.
        label(x, ly, m.label + " = " + value, "#702459", m.t, l.tid);
    } else if (k == "barrier") {
        used.insert("barrier");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"3\" height=\"16\" fill=\"#234e52\"/>",
                  x - 1.5, ly - 8));
        label(x, ly, m.label + " round " + std::to_string(int_arg(m.args, "round", 0)), "#234e52",
              m.t, l.tid);
    }
}

void Picture::draw_lane(const Lane &l) {
    double ly = y[l.tid];
    // A negative ended means that no end was seen, and the lane runs on to the end of the run.
    double end = l.ended >= 0 ? l.ended : model.t_end;
    o += fmt("<g class=\"lane\" data-tid=\"%d\" data-pid=\"%d\">\n", l.tid, l.pid);
    used.insert(l.thread ? "thread" : "process");
    // At least one pixel long, so that a task that ended at once still has a lane.
    o += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
             "stroke-width=\"%d\"/>\n",
             axis.x(l.born), ly, std::max(axis.x(end), axis.x(l.born) + 1), ly,
             l.thread ? "#2f855a" : "#2b6cb0", l.thread ? 3 : 4);
    // SVG paints in document order, so bars go first and the marks lie on top of them.
    for (const auto &s : l.stretches)
        draw_stretch(l, s, ly);
    for (const auto &m : l.marks)
        draw_mark(l, m, ly);
    o += "</g>\n";
}

void Picture::draw_arrows() {
    // Links of forks that fall a few pixels apart are moved apart, so that
    // each one visibly starts on its own parent's lane.
    struct Link {
        double x, y0, y1;
    };
    // The fork links drawn so far, with the x they were moved to, which later links are tested
    // against.
    std::vector<Link> links;
    for (const auto &a : model.arrows) {
        double y0 = lane_y(a.from), y1 = lane_y(a.to);
        // An arrow needs both lanes; if either tid has none, it is left out.
        if (y0 < 0 || y1 < 0)
            continue;
        double x0 = axis.x(a.from_t), x1 = axis.x(a.to_t);
        if (a.kind == "fork") {
            used.insert(a.label == "thread" ? "create" : "fork");
            double lo = std::min(y0, y1), hi = std::max(y0, y1);
            // Two links clash when they are less than 4 pixels apart and their heights overlap.
            // Two forks at x 200 over the same lanes end up at 200 and 204. Links that only touch,
            // 96 to 136 and 136 to 176, may share an x. After 40 steps the link is drawn where it
            // is, so the loop ends however crowded the spot.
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
            // The line is vertical at the moved x and stops 4 pixels short of the child's lane
            // centre, on the side it comes from; the tooltip keeps the real time.
            o += fmt("<line class=\"fork\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                     "stroke=\"%s\" stroke-width=\"1.2\" marker-end=\"url(#head)\"><title>%s %d "
                     "to %d at %s</title></line>\n",
                     x0, y0, x0, y1 + (y1 > y0 ? -4 : 4), c, a.label.c_str(), a.from, a.to,
                     seconds(a.from_t).c_str());
            continue;
        }
        // The last colour serves cancel and any kind not named here.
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
        // Both ends are passed, so the label may settle at the sender, the receiver or halfway.
        label(x0, y0, s, c, a.from_t, a.from, x1, y1);
    }
}

// What reached the terminal, beside the picture: each line with its time
// and writer, so that the output can be read against the lanes. A long run
// of listings is cut; the story has every line.
double terminal_lines(Picture &p, double y) {
    const std::size_t most = 60, columns = 180;
    // Without output there is no heading either, and y comes back unchanged.
    if (p.model.lines.empty())
        return y;
    p.text(10, y + 12, "On the terminal:", "#1a202c", name_size, Anchor::start);
    y += 30;
    std::size_t shown = std::min(most, p.model.lines.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const Line &l = p.model.lines[i];
        std::string who = std::to_string(l.writer) + (l.via.empty() ? "" : " " + l.via);
        // The head fills at least 9 + 2 + 14 + 2 = 27 columns, which leaves 153 of the 180 for the
        // text. A longer writer name takes its room from the text.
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
    // The height below the last row, from which svg() works out how tall the picture is.
    return y;
}

} // namespace

std::string svg(const Model &model) {
    double gutter = 120;
    for (const auto &l : model.lanes) {
        std::string name = std::to_string(l.tid) + " " + l.name + (l.thread ? " (thread)" : "");
        if (l.names.size() > 1 && !l.thread)
            name = std::to_string(l.tid) + " " + l.names.front() + " > " + l.name;
        // Takes the widest name: indent, glyph count times 0.62 of the font size as an estimate of
        // the width, and 16 pixels of space. It never falls below the 120 set above.
        gutter = std::max(gutter, 10 + l.depth * 16.0 +
                                      static_cast<double>(glyphs(name)) * name_size * 0.62 + 16);
    }
    // Every moment at which the picture shows something gets room.
    std::vector<double> moments;
    for (const auto &l : model.lanes) {
        moments.push_back(l.born);
        for (const auto &m : l.marks)
            moments.push_back(m.t);
        for (const auto &s : l.stretches)
            if (s.kind != "zombie") {
                // A zombie's bounds ask for no room of their own, so a long unreaped child does
                // not widen the axis by itself.
                moments.push_back(s.from);
                moments.push_back(s.to);
            }
    }
    // The axis gets what the gutter leaves of the width, less 170 pixels kept free on the right.
    // It has to be fitted here, after the moments are gathered, because every x depends on it.
    Picture p(model, layout::fit_axis(model.t_end, gutter, width - gutter - 170, moments),
              width - 4);
    // Lane centres are 40 pixels apart: 96, 136, 176 and so on.
    for (std::size_t i = 0; i < model.lanes.size(); ++i)
        p.y[model.lanes[i].tid] = top + lane_h * (static_cast<double>(i) + 0.5);
    // Only these four kinds give a lock its number. The size is read before the entry is added, so
    // the first lock gets 0.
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
    // Told only when some lane was adopted and the adopter is known.
    if (orphans && model.adopter > 0)
        subtitle += "; orphans are adopted by " + std::to_string(model.adopter) +
                    (model.adopter_name.empty() ? "" : " (" + model.adopter_name + ")");
    // The title lines claim their room before any label asks for a spot.
    p.placer.reserve(layout::text_box(10, 24, 15, model.title, Anchor::start));
    p.placer.reserve(layout::text_box(10, 44, label_size, subtitle, Anchor::start));
    p.text(10, 24, model.title, "#1a202c", 15, Anchor::start);
    p.text(10, 44, subtitle, "#4a5568", label_size, Anchor::start);
    // Axis and names come first: their boxes are reserved before the lanes look for label space,
    // and the grid lines are painted beneath the lanes.
    p.draw_axis();
    p.draw_gutter();
    for (const auto &l : model.lanes)
        p.draw_lane(l);
    // After all the lanes, so that arrows are painted over the bars and their labels take the room
    // that is left.
    p.draw_arrows();
    double bottom = top + lane_h * static_cast<double>(model.lanes.size());
    std::string lanes_part = std::move(p.o);
    // A moved-from string has no specified content, so it is cleared before it is written to
    // again.
    p.o.clear();
    // Must follow the last draw call, since used is complete only then. The height it returns
    // places what comes below.
    double legend_h = draw::legend(p.o, p.used, p.mutexes, bottom + 28);
    std::string legend = std::move(p.o);
    p.o.clear();
    double notes_y = bottom + 28 + legend_h + 14;
    for (std::size_t i = 0; i < p.notes.size(); ++i)
        p.text(10, notes_y + static_cast<double>(i) * 16, fmt("[%zu] ", i + 1) + p.notes[i],
               "#2d3748", label_size, Anchor::start);
    // Each note takes 16 pixels, so the terminal's lines begin below the last one however many
    // there are.
    double term_y = notes_y + static_cast<double>(p.notes.size()) * 16 + 10;
    term_y = terminal_lines(p, term_y);
    // Known only now, which is why the SVG's opening, with its size, is written after the parts it
    // encloses.
    double height = term_y + 10;

    std::string out = fmt("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
                          "xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                          "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\">\n",
                          width, height, width, height);
    out += defs;
    out += "<defs>\n";
    // One hatch for each numbered lock, under the ids that the bars refer to.
    for (const auto &[name, k] : p.mutexes)
        out += hatch(k);
    out += "</defs>\n";
    out += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
    // The white background is already in out, so lanes, legend and the text left in p.o are
    // painted over it.
    out += lanes_part + legend + p.o + "</svg>\n";
    return out;
}

} // namespace trace
