// What a program file asks of the dynamic loader, read from its ELF
// dynamic section and symbols: the libraries it needs and the functions it
// takes from them; and what a library file gives.
#pragma once

#include <string>
#include <vector>

namespace trace {

struct Imports {
    bool read = false;                  // the file's dynamic part could be read
    std::vector<std::string> needed;    // DT_NEEDED, as written: "libc.so.6"
    std::vector<std::string> undefined; // names taken from elsewhere, without versions
};
Imports imports_of(const std::string &path);

// The functions a shared library defines for others to call.
std::vector<std::string> exports_of(const std::string &path);

} // namespace trace
