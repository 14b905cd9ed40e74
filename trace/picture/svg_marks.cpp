// What is on a lane of the picture: the stretches of what its task was
// doing, as bars with their own looks (a hold hatched in its mutex's
// colour, a wait for a mutex a dashed outline, a blocking wait striped, a
// read dotted), and the marks of its moments, each with the story's words
// as its tooltip.
#include "model/args.h"
#include "story/story_words.h"
#include "svg_picture.h"

#include <algorithm>

namespace trace::draw {

// Turns stretches and marks into SVG text appended to o, with x taken from the time axis and y as
// an offset from the lane's centre ly. draw_stretch and draw_mark both choose by the kind string,
// and most branches add a key to used for the legend. Kinds that draw_mark does not match go on to
// draw_sync_mark, together with the closure that attaches the tooltip. Text goes through label or
// bar_label, which fall back to a numbered note when no spot is free, so the order of calls
// decides which labels get the room and which shapes are painted on top.
void Picture::draw_stretch(const Lane &l, const Stretch &s, double ly) {
    // A stretch too short to see still gets 1.5 units of width: one whose ends both map to 100.0
    // is drawn from 100.0 to 101.5.
    double x0 = axis.x(s.from), x1 = std::max(axis.x(s.to), x0 + 1.5);
    std::string tip = xml_escape(words::stretch_title(s));
    auto bar = [&](double by, double h, const std::string &style) {
        // The title is appended after fmt has run, not passed through its format string, so a
        // percent sign in a task's or object's name stays plain text.
        o += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" %s><title>", x0, by,
                 x1 - x0, h, style.c_str()) +
             tip + "</title></rect>\n";
    };
    // The kinds are compared one by one, and a stretch of a kind not listed here draws nothing and
    // adds nothing to the legend.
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
        // The key carries the mutex's label as well as a prefix, so each mutex has its own legend
        // item for each way it is held or waited for. The same pattern returns below with hold,
        // wait and read.
        used.insert("run " + s.label);
        // Mutexes with an even index go above the lane and those with an odd index below. With ly
        // at 100, an even one covers 87 to 94 and an odd one 106 to 113, which leaves 96 to 104
        // free for the bars of what the thread itself is doing.
        bar(k % 2 == 0 ? ly - 13 : ly + 6, 7,
            fmt("fill=\"url(#hold%d)\" fill-opacity=\"0.45\" stroke=\"%s\" "
                "stroke-dasharray=\"1 2\"",
                k, mutex_colour(k)));
    } else if (s.kind == "rounds") {
        // Many rounds of the same calls told as one: faded and dotted, since
        // the thread is not in any one of them all along.
        used.insert("rounds");
        bar(ly - 4, 8, "fill=\"#e9d8fd\" stroke=\"#553c9a\" stroke-dasharray=\"1 2\"");
    } else if (s.kind == "hold" || s.kind == "lock_wait") {
        // The count comes first because operator[] on a map would insert a missing label, and so
        // change the table of mutexes while drawing. A label that is not in it shares index 0's
        // hatch, colour and side.
        int k = mutexes.count(s.label) ? mutexes[s.label] : 0;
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
        // The label itself is the legend key here. Any label other than the two named below is
        // filled grey.
        used.insert(s.label);
        const char *fill = s.label == "banner"    ? "#d69e2e"
                           : s.label == "listing" ? "#3182ce"
                                                  : "#a0aec0";
        // This must come before the call to bar: the closure holds x1 by reference, so the wider
        // end reaches both the rectangle and bar_label. A command at least 4 units long keeps its
        // own end.
        x1 = std::max(x1, x0 + 4);
        bar(ly - 12, 6, fmt("fill=\"%s\"", fill));
        bar_label(x0, x1, ly, s.label, "#2d3748", s.from, l.tid);
    }
}

void Picture::draw_mark(const Lane &l, const Mark &m, double ly) {
    double x = axis.x(m.t);
    std::string detail = m.label;
    // Without an argv array the detail stays the mark's label. With one, the arguments follow the
    // path in brackets, and elements that are not strings are left out. The comma depends on the
    // last character so far: right after the opening bracket there is none, so two arguments read
    // as path [first, second].
    if (m.kind == "exec" && m.args.contains("argv") && m.args["argv"].is_array()) {
        detail = str_arg(m.args, "path", m.label) + " [";
        for (const auto &a : m.args["argv"])
            if (a.is_string())
                detail +=
                    (detail.back() == '[' ? "" : ", ") + quoted_bytes(a.get<std::string>(), 80);
        detail += "]";
    }
    // A failed exec's tooltip says what was tried and what the kernel said.
    if (m.kind == "exec_failed") {
        // Builds text such as "prog, tried /a/prog (ENOENT) /b/prog (EACCES)", with the part after
        // "then" added only if the mark has a found argument.
        detail = m.label + ", tried";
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
    // Takes one self-closed element, cuts its final two characters and reopens it to hold the
    // title: a circle ending in "/>" becomes one ending in a title and a closing circle tag. A
    // shape must therefore end in exactly "/>", with no space or newline after it, and start with
    // a path, rect or circle; any other element would get the circle's closing tag.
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
        // Cancellation is tested before the signal, here and for the legend key on the next line,
        // so a cancelled lane keeps the cancelled look even if its exit also carries a signal. The
        // two tests must keep the same order, or colour and legend would disagree.
        const char *c = l.cancelled ? "#dd6b20" : m.args.contains("signal") ? "#c53030" : "#2d3748";
        used.insert(l.cancelled ? "cancelled" : m.args.contains("signal") ? "killed" : "exit");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"9\" height=\"9\" fill=\"%s\"/>", x - 4.5,
                  ly - 4.5, c));
        label(x, ly, m.label, c, m.t, l.tid);
    } else if (k == "adopted") {
        used.insert("adopted");
        glyph(fmt("<path d=\"M%.1f %.1f l5 9 l-10 0 z\" fill=\"#dd6b20\"/>", x, ly - 5));
        std::string name = str_arg(m.args, "parent_name", "");
        // The parent's name is added in brackets only when it is known, so that an empty pair
        // never shows.
        label(x, ly, m.label + (name.empty() ? "" : " (" + name + ")"), "#c05621", m.t, l.tid);
    } else if (k == "collected") {
        used.insert("collected");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"2\" height=\"16\" fill=\"#4a5568\"/>", x - 1,
                  ly - 8));
        label(x, ly, m.label, "#4a5568", m.t, l.tid);
    } else if (k == "wait" && int_arg(m.args, "result", -1) > 0) {
        // A positive result is the pid of a collected child. A missing result reads as -1 and so,
        // like 0 from a WNOHANG call that found nothing ready, falls to the next branch; this test
        // has to stay ahead of that one.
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
        used.insert(k);
        const char *c = k == "eof" ? "#285e61" : "#c53030";
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"3\" height=\"12\" fill=\"%s\"/>", x - 1.5,
                  ly - 6, c));
        label(x, ly, m.label, c, m.t, l.tid);
    } else if (k == "trylock" && m.label.find("busy") != std::string::npos) {
        // Only a busy trylock is drawn here. Others go on to draw_sync_mark, which crosses out a
        // real error and draws nothing for a success.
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
        // Reached only when a pipe's end lands on descriptor 0, 1 or 2, the step that wires up a
        // shell pipeline: a result of 1 on pipe 3 is labelled "fd 1 = pipe 3" and the end's name.
        // Other dups go on to draw_sync_mark, where a negative result is crossed out.
        used.insert("dup");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"2\" height=\"10\" fill=\"#319795\"/>", x - 1,
                  ly - 5));
        label(x, ly,
              fmt("fd %d = pipe %d %s", int_arg(m.args, "result", -1), int_arg(m.args, "pipe", 0),
                  str_arg(m.args, "end", "").c_str()),
              "#285e61", m.t, l.tid);
    } else if (k == "close" && bool_arg(m.args, "eof_possible", false)) {
        used.insert("dup");
        // Text without a glyph, so this mark has no tooltip; it shares the dup's legend item.
        label(x, ly, fmt("pipe %d: no writer left", int_arg(m.args, "pipe", 0)), "#285e61", m.t,
              l.tid);
    } else if (k == "signal" && str_arg(m.args, "effect", "") != "ended") {
        used.insert("signal");
        label(x, ly, m.label, "#c53030", m.t, l.tid);
    } else if (k == "output") {
        used.insert("output");
        // A tick just below the lane, from ly + 4 to ly + 9, with no label: what was output is
        // told in the tooltip alone.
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
    double x = axis.x(m.t);
    const std::string &k = m.kind;
    // A read or a write returns its count of bytes, a dup its new
    // descriptor: only a negative result is a failure, named by its errno.
    // Every other call here returns 0 or the name of its error.
    bool counts = k == "read" || k == "write" || k == "file_write" || k == "dup";
    // The errno's fallback matters only for a failed call that recorded none. For the other calls
    // a missing result reads as "0".
    std::string r = counts ? str_arg(m.args, "errno", "error") : str_arg(m.args, "result", "0");
    // A mark without a result never counts as failed. A read that returns 0 has met the end of
    // file and passes, while -1 with EAGAIN fails and is named EAGAIN. EBUSY from the other calls
    // is an answer, not a misuse, so it gets no cross.
    bool failed = m.args.contains("result") && (counts ? long_arg(m.args, "result", 0) < 0
                                                       : !is_ok(m.args["result"]) && r != "EBUSY");
    std::string value = std::to_string(long_arg(m.args, "value", 0));
    // Failure is tested before the kinds below, so a refused sem_post gets the cross and not its
    // triangle and value. A sem_destroy that leaves waiters comes here even if the call succeeded,
    // and is then labelled "in use" instead of with an error.
    if (failed || k == "destroy" || k == "cond_wait" || k == "barrier_wait" ||
        (k == "sem_destroy" && m.args.contains("waiters"))) {
        // Has to return before the legend key is added, or a run with only successful destroys
        // would list a refusal.
        if (k == "destroy" && !failed)
            return;
        used.insert("refused");
        glyph(fmt("<path d=\"M%.1f %.1f l8 8 m0 -8 l-8 8\" fill=\"none\" stroke=\"#c53030\" "
                  "stroke-width=\"2\"/>",
                  x - 4, ly - 4));
        // A failed read's label is its error already.
        label(x, ly, failed && m.label == r ? r : m.label + ": " + (failed ? r : "in use"),
              "#c53030", m.t, l.tid);
    } else if (k == "cond_signal") {
        used.insert("cond_signal");
        glyph(fmt("<path d=\"M%.1f %.1f l4 -7 l4 7 z\" fill=\"#b7791f\"/>", x - 4, ly - 2));
        label(x, ly, (bool_arg(m.args, "broadcast") ? "broadcast " : "signal ") + m.label,
              "#975a16", m.t, l.tid);
    } else if (k == "sem_post" || k == "sem_wait") {
        // The mark's key is sem_take because draw_stretch already uses sem_wait for the time spent
        // blocked. The triangle points up for a post and down for a take, as the value rises or
        // falls.
        used.insert(k == "sem_post" ? "sem_post" : "sem_take");
        glyph(k == "sem_post"
                  ? fmt("<path d=\"M%.1f %.1f l4 -7 l4 7 z\" fill=\"#97266d\"/>", x - 4, ly + 3)
                  : fmt("<path d=\"M%.1f %.1f l4 7 l4 -7 z\" fill=\"#97266d\"/>", x - 4, ly - 3));
        label(x, ly, m.label + " = " + value, "#702459", m.t, l.tid);
    } else if (k == "sem_init") {
        // The starting value is shown as text only, with no glyph, tooltip or legend item.
        label(x, ly, m.label + " = " + value, "#702459", m.t, l.tid);
    } else if (k == "barrier") {
        // A kind that matches neither this nor an earlier branch leaves the picture unchanged.
        used.insert("barrier");
        glyph(fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"3\" height=\"16\" fill=\"#234e52\"/>",
                  x - 1.5, ly - 8));
        label(x, ly, m.label + " round " + std::to_string(int_arg(m.args, "round", 0)), "#234e52",
              m.t, l.tid);
    }
}

} // namespace trace::draw
