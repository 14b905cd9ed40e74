// Which build's programs a test binary judges.
//
// A black-box test binary runs the programs as processes of their own, so
// one binary, built once in the plain build, serves both passes: the
// sanitized build's cases run it with SUITE_PASS_DIR naming the sanitized
// build folder (tests/CMakeLists.txt, SUITE_BLACKBOX_FROM). Every path into
// its build folder that a binary is compiled with (the program folder, the
// sweep's table, the package, ...) is given as SUITE_PASS_PATH(build folder,
// path), and is then taken in the folder that SUITE_PASS_DIR names instead.
// Without SUITE_PASS_DIR it is the path as compiled. The test-only helpers
// (stand-ins, preload libraries, corpus programs) stay the binary's own.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace suite_pass {

inline std::string path(const char *build, const char *compiled) {
    const char *pass = std::getenv("SUITE_PASS_DIR");
    const std::string p = compiled;
    if (!pass || !*pass || p.rfind(build, 0) != 0)
        return p;
    return pass + p.substr(std::strlen(build));
}

} // namespace suite_pass

// A const char * that lives as long as the test process.
#define SUITE_PASS_PATH(build, compiled)                                                           \
    ([]() -> const char * {                                                                        \
        static const std::string p = suite_pass::path(build, compiled);                            \
        return p.c_str();                                                                          \
    }())
