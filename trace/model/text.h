// Small text helpers shared by the outputs: bytes shown the way C writes
// them, times in the story's form, XML escaping.
#pragma once

#include <cstddef>
#include <string>

namespace trace {

// The bytes as a C string literal body: printable ASCII as is, "\n", "\r",
// "\t", "\\", "\"" and "\xNN" for the rest. Bytes past `limit` are cut off
// and replaced by "…". `total` is the real length when the bytes at hand are
// only a prefix of it (0: bytes.size()); a prefix counts as cut.
std::string escape_bytes(const std::string &bytes, std::size_t limit = 40, std::size_t total = 0);

// The same in quotes, a cut one followed by its full length:
// "aaaa…" (4096 bytes).
std::string quoted_bytes(const std::string &bytes, std::size_t limit = 40, std::size_t total = 0);

// "1.004 s": milliseconds resolution.
std::string seconds(double t);

// Escaped for XML text and attributes; bytes that are not UTF-8 (a program
// may print anything) become U+FFFD, control bytes "?", so that the
// document stays well-formed whatever the run wrote.
std::string xml_escape(const std::string &s);

// The string with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
std::string valid_utf8(const std::string &s);

// Characters as a reader sees them: UTF-8 sequences count once.
std::size_t glyphs(const std::string &s);

} // namespace trace
