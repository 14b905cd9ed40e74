// The program's own commands: system() and popen() run a shell for a line
// of text, and that shell with all it starts is one folded mark of the
// caller's (a banner, a listing). The tracer learns of each call here,
// before the C library makes the shell, so that it folds exactly the shell
// this call makes and no other: the shells that make, a script or xargs
// start are processes of the run like any other.
#include "probe_lib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

using probe_lib::next;
using probe_lib::send;
using probe_lib::send_now;
using probe_lib::word;

// Told at once: the shell's clone comes right after, and the tracer must
// know whose it is by then.
void announce(const char *command, bool popen) {
    send_now(probe::command, word(command), 0, 0, popen ? 1 : 0);
}

// The call made no shell: the thread's next clone is not a command's.
void no_shell() {
    send_now(probe::command_failed, 0);
}

} // namespace

extern "C" {

int system(const char *command) {
    static auto real = next<int (*)(const char *)>("system");
    announce(command, false);
    int r = real(command);
    // -1 is also what a shell's status can never be: no shell was made.
    if (r == -1) {
        int saved = errno;
        no_shell();
        errno = saved;
    }
    return r;
}

FILE *popen(const char *command, const char *mode) {
    static auto real = next<FILE *(*)(const char *, const char *)>("popen");
    announce(command, true);
    FILE *f = real(command, mode);
    if (!f) {
        int saved = errno;
        no_shell();
        errno = saved;
    }
    return f;
}

// The C library closes the pipe's end inside pclose, where no call of the
// program's is seen: told here, as the program's own close of it.
int pclose(FILE *stream) {
    static auto real = next<int (*)(FILE *)>("pclose");
    int fd = stream ? fileno(stream) : -1;
    if (fd > 2)
        send(probe::close_begin, static_cast<uint64_t>(fd));
    int r = real(stream);
    if (fd > 2)
        send(probe::close, static_cast<uint64_t>(fd), 0);
    return r;
}

} // extern "C"
