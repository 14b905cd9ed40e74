// Small SVG writers shared by the picture's files.
#include "svg_draw.h"
#include "model/text.h"

#include <cstdarg>
#include <cstdio>

namespace trace::draw {

std::string fmt(const char *f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // The analyzer loses track of va_start here; the list is started above.
    std::vsnprintf(buf, sizeof buf, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    return buf;
}

const char *mutex_colour(int n) {
    static const char *const colours[] = {"#c05621", "#6b46c1", "#2c7a7b", "#b83280"};
    return colours[(n < 0 ? -n : n) % 4];
}

std::string text(double x, double y, const std::string &s, const char *fill, double size,
                 layout::Anchor anchor) {
    return fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"%g\" fill=\"%s\" text-anchor=\"%s\">", x, y,
               size, fill, layout::anchor_name(anchor)) +
           xml_escape(s) + "</text>\n";
}

} // namespace trace::draw
