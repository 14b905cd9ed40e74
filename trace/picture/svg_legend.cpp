// The picture's legend: each mark and bar as this suite produces it, only
// those that occur in the picture, in a grid whose columns fit the longest
// text so that no two entries touch.
#include "model/text.h"
#include "svg_draw.h"

#include <algorithm>

namespace trace::draw {

namespace {
// One entry of the legend. The key is what the caller's `used` set is matched against. The shape
// is a ready SVG fragment, written out as it is, in its own small coordinates: x from 0 to about
// 24, with y 0 as the middle of the row. The text is plain and is escaped only when it is drawn,
// so it must not hold markup.
struct LegendItem {
    std::string key, shape, text;
};

} // namespace

// Builds every entry the picture could need, keeps those whose key is in `used`, measures the
// longest text among them and lays them out row by row from ly, the middle line of the first row.
// The elements are appended to o. The height returned counts whole rows of 22 pixels, and is 0
// when nothing matches, so a caller can add it to its own y.
double legend(std::string &o, const std::set<std::string> &used,
              const std::map<std::string, int> &mutexes, double ly) {
    // The order here is the order in the legend, since `used` is only asked whether it holds a
    // key; a key in it without an entry here is passed over silently. A new kind of mark therefore
    // needs an entry whose key is spelled just as the caller's. Shapes that name url(#stripes),
    // url(#dots), url(#cross) or url(#head) rely on the SVG document defining those ids.
    std::vector<LegendItem> items = {
        {"process",
         "<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#2b6cb0\" "
         "stroke-width=\"4\"/>",
         "process alive"},
        {"thread",
         "<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#2f855a\" "
         "stroke-width=\"3\"/>",
         "thread alive (named by its start function)"},
        {"collapsed",
         "<rect x=\"0\" y=\"-7\" width=\"24\" height=\"14\" fill=\"#ebf8ff\" "
         "stroke=\"#90cdf4\"/><path d=\"M2 0 H10 M13 0 H22\" stroke=\"#2b6cb0\" "
         "stroke-width=\"4\"/>",
         "N \xc3\x97 NAME: alike sibling processes as one lane, the first born to the last ended"},
        {"zombie",
         "<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#a0aec0\" "
         "stroke-width=\"4\" stroke-dasharray=\"4 3\"/>",
         "zombie: ended, not collected yet"},
        {"fork",
         "<circle cx=\"4\" cy=\"0\" r=\"3.5\" fill=\"#2b6cb0\"/><line x1=\"4\" "
         "y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#2b6cb0\"/>",
         "fork: from the parent to the child's lane"},
        {"create",
         "<circle cx=\"4\" cy=\"0\" r=\"3.5\" fill=\"#2f855a\"/><line x1=\"4\" "
         "y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#2f855a\"/>",
         "pthread_create: to the new thread"},
        {"exec", "<path d=\"M12 -5 l5 5 l-5 5 l-5 -5 z\" fill=\"#805ad5\"/>",
         "exec (argument list in the tooltip)"},
        {"exec failed",
         "<path d=\"M12 -5 l5 5 l-5 5 l-5 -5 z\" fill=\"white\" stroke=\"#c53030\" "
         "stroke-width=\"1.5\"/>",
         "exec that failed: the program stays (places tried in the tooltip)"},
        {"exit", "<rect x=\"7\" y=\"-4.5\" width=\"9\" height=\"9\" fill=\"#2d3748\"/>",
         "exit with its status"},
        {"killed", "<rect x=\"7\" y=\"-4.5\" width=\"9\" height=\"9\" fill=\"#c53030\"/>",
         "ended by a signal"},
        {"cancelled", "<rect x=\"7\" y=\"-4.5\" width=\"9\" height=\"9\" fill=\"#dd6b20\"/>",
         "thread ended by pthread_cancel"},
        {"adopted", "<path d=\"M12 -5 l5 9 l-10 0 z\" fill=\"#dd6b20\"/>",
         "orphan adopted (by whom, named)"},
        {"collected", "<rect x=\"11\" y=\"-8\" width=\"2\" height=\"16\" fill=\"#4a5568\"/>",
         "zombie collected (by whom)"},
        {"wait",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"url(#stripes)\" "
         "stroke=\"#975a16\"/>",
         "blocked in wait for a child"},
        {"wait at once",
         "<path d=\"M7 -5 l10 10 m0 -10 l-10 10\" fill=\"none\" stroke=\"#975a16\" "
         "stroke-width=\"2.5\"/>",
         "wait that found no child: WNOHANG 0, ECHILD"},
        {"wait collects at once", "<circle cx=\"12\" cy=\"0\" r=\"3.5\" fill=\"#975a16\"/>",
         "wait that collected a zombie at once"},
        {"sleep",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"none\" "
         "stroke=\"#718096\"/>",
         "sleep"},
        {"sigwait",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"none\" "
         "stroke=\"#c53030\" stroke-dasharray=\"2 2\"/>",
         "waiting for a signal (pause, sigsuspend, sigwait)"},
        {"banner", "<rect x=\"0\" y=\"-3\" width=\"24\" height=\"6\" fill=\"#d69e2e\"/>",
         "banner: system() echo, folded"},
        {"listing", "<rect x=\"0\" y=\"-3\" width=\"24\" height=\"6\" fill=\"#3182ce\"/>",
         "listing: system() ps, folded"},
        {"command", "<rect x=\"0\" y=\"-3\" width=\"24\" height=\"6\" fill=\"#a0aec0\"/>",
         "other system() command, folded"},
        {"output", "<rect x=\"11\" y=\"-3\" width=\"1.5\" height=\"5\" fill=\"#718096\"/>",
         "a line to the terminal (listed below)"},
        {"pipe", "<rect x=\"8\" y=\"-3\" width=\"8\" height=\"6\" rx=\"2\" fill=\"#319795\"/>",
         "pipe created"},
        {"dup", "<rect x=\"11\" y=\"-5\" width=\"2\" height=\"10\" fill=\"#319795\"/>",
         "pipe end put on fd 0, 1 or 2; last writer closed"},
        {"read",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"url(#dots)\" "
         "stroke=\"#285e61\"/>",
         "blocked reading"},
        {"arrow pipe",
         "<line x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\" stroke=\"#319795\" "
         "stroke-width=\"1.5\" marker-end=\"url(#head)\"/>",
         "bytes through a pipe: writer to reader"},
        {"eof", "<rect x=\"10\" y=\"-6\" width=\"3\" height=\"12\" fill=\"#285e61\"/>",
         "read returned 0: end of file"},
        {"epipe", "<rect x=\"10\" y=\"-6\" width=\"3\" height=\"12\" fill=\"#c53030\"/>",
         "write failed: EPIPE (no reader)"},
        {"arrow signal",
         "<line x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\" stroke=\"#c53030\" "
         "stroke-width=\"1.5\" marker-end=\"url(#head)\"/>",
         "signal: sender to target"},
        {"signal", "<rect x=\"0\" y=\"-1\" width=\"1\" height=\"1\" fill=\"#c53030\"/>",
         "signal caught, ignored or stopping"},
        {"busy",
         "<circle cx=\"12\" cy=\"0\" r=\"3.5\" fill=\"white\" stroke=\"#c53030\" "
         "stroke-width=\"1.5\"/>",
         "trylock failed: busy"},
        {"arrow cancel",
         "<line x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\" stroke=\"#dd6b20\" "
         "stroke-width=\"1.5\" stroke-dasharray=\"5 3\" "
         "marker-end=\"url(#head)\"/>",
         "pthread_cancel: to where it took effect"},
        {"cleanup", "<circle cx=\"12\" cy=\"0\" r=\"3\" fill=\"#dd6b20\"/>",
         "cleanup handler unlocks"},
        {"deadlock",
         "<path d=\"M8 -8 l4 4 l4 -4 l2 2 l-4 4 l4 4 l-2 2 l-4 -4 l-4 4 l-2 -2 l4 -4 l-4 -4 z\" "
         "fill=\"#c53030\" stroke=\"#742a2a\"/>",
         "deadlock: each thread of the cycle waits for the next (cycle in the tooltip)"},
        {"join",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"url(#cross)\" "
         "stroke=\"#2f855a\"/>",
         "blocked in pthread_join"},
        {"cond_wait",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"#fff5f5\" "
         "stroke=\"#c53030\" stroke-dasharray=\"2 2\"/>",
         "waits for a condition, its mutex given up"},
        {"cond_signal", "<path d=\"M8 -2 l4 -7 l4 7 z\" fill=\"#b7791f\"/>",
         "condition signalled or broadcast"},
        {"arrow wake",
         "<line x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\" stroke=\"#b7791f\" "
         "stroke-width=\"1.5\" marker-end=\"url(#head)\"/>",
         "signal: to the wait it ended"},
        {"sem_wait",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"#fbb6ce\" "
         "stroke=\"#97266d\"/>",
         "waits for a semaphore"},
        {"sem_take", "<path d=\"M8 -3 l4 7 l4 -7 z\" fill=\"#97266d\"/>",
         "semaphore taken: its value after"},
        {"sem_post", "<path d=\"M8 3 l4 -7 l4 7 z\" fill=\"#97266d\"/>",
         "semaphore posted: its value after"},
        {"barrier_wait",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"#b2f5ea\" "
         "stroke=\"#234e52\"/>",
         "waits at a barrier"},
        {"barrier", "<rect x=\"10.5\" y=\"-8\" width=\"3\" height=\"16\" fill=\"#234e52\"/>",
         "barrier releases all (at the serial thread)"},
        {"rounds",
         "<rect x=\"0\" y=\"-4\" width=\"24\" height=\"8\" fill=\"#e9d8fd\" "
         "stroke=\"#553c9a\" stroke-dasharray=\"1 2\"/>",
         "goes round the same calls over and over (told as one)"},
        {"refused",
         "<path d=\"M8 -4 l8 8 m0 -8 l-8 8\" fill=\"none\" stroke=\"#c53030\" "
         "stroke-width=\"2\"/>",
         "call refused or object misused (the error named)"},
    };
    // The map is walked by name, so mutexes are listed alphabetically, while k, the mutex's
    // number, decides colour and pattern. Each mutex offers four entries, and those that did not
    // occur are dropped below like any other. The name goes into the key and the text but never
    // through fmt, whose buffer is fixed; the text is escaped when drawn.
    for (const auto &[name, k] : mutexes) {
        // Colours repeat after four mutexes: number 4 has the colour of number 0.
        const char *c = mutex_colour(k);
        // The fill is a pattern with the mutex's own number, not the number modulo 4, so the
        // document must define a hold pattern for every k that is shown.
        items.push_back({"hold " + name,
                         fmt("<rect x=\"0\" y=\"-3.5\" width=\"24\" height=\"7\" "
                             "fill=\"url(#hold%d)\" stroke=\"%s\"/>",
                             k, c),
                         "holds " + name});
        // No fill, only a dashed outline: colour alone ties the wait to its mutex, and the empty
        // bar tells it from a hold.
        items.push_back({"wait " + name,
                         fmt("<rect x=\"0\" y=\"-3.5\" width=\"24\" height=\"7\" fill=\"none\" "
                             "stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"/>",
                             c),
                         "waits for " + name});
        // Same pattern as a hold, but paler and with a dotted edge, so that many short holds told
        // as one do not look like a single long one.
        items.push_back({"run " + name,
                         fmt("<rect x=\"0\" y=\"-3.5\" width=\"24\" height=\"7\" "
                             "fill=\"url(#hold%d)\" fill-opacity=\"0.45\" stroke=\"%s\" "
                             "stroke-dasharray=\"1 2\"/>",
                             k, c),
                         "locks and unlocks " + name + " over and over (told as one)"});
        // Differs from the run above only slightly, in opacity and dash, so the text carries the
        // distinction.
        items.push_back({"read " + name,
                         fmt("<rect x=\"0\" y=\"-3.5\" width=\"24\" height=\"7\" "
                             "fill=\"url(#hold%d)\" fill-opacity=\"0.4\" stroke=\"%s\" "
                             "stroke-dasharray=\"1 1\"/>",
                             k, c),
                         "holds " + name + " to read (readers together)"});
    }
    // Pointers into items: they hold only because nothing is added to items from here on. A
    // push_back after this could move the entries and leave them dangling.
    std::vector<const LegendItem *> shown;
    std::size_t longest = 0;
    for (const auto &it : items)
        if (used.count(it.key)) {
            shown.push_back(&it);
            longest = std::max(longest, glyphs(it.text));
        }
    // 40 pixels cover the shape and the gap before the text, 16 the space to the next column; 0.62
    // em a glyph is the same estimate as in text_box. A longest text of 50 glyphs gives 40 + 341 +
    // 16 = 397 pixels.
    double column = 40 + static_cast<double>(longest) * label_size * 0.62 + 16;
    // Columns of 397 pixels fit three times into the 1380 available. A mutex name can make a
    // column wider than the page; the floor of 1 then keeps the divisions below from dividing by
    // 0.
    int per_row = std::max(1, static_cast<int>((width - 20) / column));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Fills each row from left to right: with three to a row, entry 4 is in column 1 of row 1,
        // so at x 407 and 22 pixels below ly.
        double lx = 10 + static_cast<double>(static_cast<int>(i) % per_row) * column;
        int row_number = static_cast<int>(i) / per_row;
        double row = ly + row_number * 22.0;
        // The translation moves the shape's own origin to the cell, which is why all shapes can be
        // written around y 0.
        o += fmt("<g transform=\"translate(%.1f %.1f)\">", lx, row) + shown[i]->shape + "</g>\n";
        // Text starts 10 pixels after a 24-pixel shape. Its y is a baseline, so it is set 4 lower
        // to look centred on the shape.
        o += text(lx + 34, row + 4, shown[i]->text, "#1a202c", label_size, layout::Anchor::start);
    }
    // Division rounded up, so a part-filled last row counts in full: 7 entries at 3 a row are 3
    // rows, 66 pixels. No entries give 2 / 3, which is 0 rows.
    auto rows =
        (shown.size() + static_cast<std::size_t>(per_row) - 1) / static_cast<std::size_t>(per_row);
    return static_cast<double>(rows) * 22;
}

} // namespace trace::draw
