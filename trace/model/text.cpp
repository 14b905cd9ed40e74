// Escaping and number formats used by the story, the picture and the trace
// file alike, so that a byte looks the same in all three.
#include "text.h"

#include <cstdio>

namespace trace {

namespace {

std::string escape_one(unsigned char c) {
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\\':
        return "\\\\";
    case '"':
        return "\\\"";
    default:
        break;
    }
    if (c >= 0x20 && c < 0x7f)
        return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

} // namespace

// A `total` below the bytes at hand, 0 included, is raised to their count. With 10 bytes at hand
// and a total of 4096 the ten are shown and the mark for a cut follows, though `limit` was not
// reached.
std::string escape_bytes(const std::string &bytes, std::size_t limit, std::size_t total) {
    if (total < bytes.size())
        total = bytes.size();
    std::string out;
    std::size_t shown = 0;
    for (; shown < bytes.size() && shown < limit; ++shown)
        out += escape_one(static_cast<unsigned char>(bytes[shown]));
    if (shown < total)
        out += "\xe2\x80\xa6";
    return out;
}

std::string quoted_bytes(const std::string &bytes, std::size_t limit, std::size_t total) {
    if (total < bytes.size())
        total = bytes.size();
    std::string out = '"' + escape_bytes(bytes, limit, total) + '"';
    // The length is told when either cut happened: past `limit`, or because the bytes were only a
    // prefix.
    if (total > limit || total > bytes.size())
        out += " (" + std::to_string(total) + " bytes)";
    return out;
}

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", t);
    return buf;
}

std::string valid_utf8(const std::string &s) {
    std::string o;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        // The lead byte's high bits give the length; a stray continuation byte (10xxxxxx) gives 0
        // and is replaced.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xc0) == 0x80;
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && len == 2)
            ok = c >= 0xc2;
        // Reading p[i + 1] relies on `ok`, which by now means that the whole sequence lies inside
        // the string. E0 80 80 fails as overlong, ED A0 80 as a surrogate.
        if (ok && len == 3)
            ok = !(c == 0xe0 && p[i + 1] < 0xa0) && !(c == 0xed && p[i + 1] >= 0xa0);
        if (ok && len == 4)
            ok = !(c == 0xf0 && p[i + 1] < 0x90) && !(c == 0xf4 && p[i + 1] >= 0x90) && c <= 0xf4;
        if (ok) {
            o.append(s, i, len);
            i += len;
        } else {
            o += "\xef\xbf\xbd";
            // Only one byte is given up, so a character that starts right after is still found: C3
            // 41 becomes U+FFFD and then "A".
            ++i;
        }
    }
    return o;
}

std::string xml_escape(const std::string &raw) {
    std::string o;
    // Made valid first, so the loop can go byte by byte: the bytes of a longer sequence are 0x80
    // or above and match no case.
    const std::string s = valid_utf8(raw);
    for (char c : s) {
        switch (c) {
        case '<':
            o += "&lt;";
            break;
        case '>':
            o += "&gt;";
            break;
        case '&':
            o += "&amp;";
            break;
        case '"':
            o += "&quot;";
            break;
        default:
            // Control bytes are not allowed in XML text at all.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                o += '?';
            else
                o += c;
        }
    }
    return o;
}

std::size_t glyphs(const std::string &s) {
    std::size_t n = 0;
    // Continuation bytes are skipped: "a…" is four bytes and counts as 2.
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80)
            ++n;
    return n;
}

} // namespace trace
