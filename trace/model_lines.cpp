// The lines that reached the terminal through descriptors 1 and 2. A
// write's bytes are cut at each newline; what comes after the last one
// waits, per writer, for the rest of its line, and goes out as a line of
// its own when its writer ends or its folded command returns.
#include "model_build.h"

#include <algorithm>

namespace trace::detail {

namespace {

nlohmann::json line_args(int fd, const std::string &via, int writer,
                         const std::string &writer_name) {
    return {{"fd", fd}, {"via", via}, {"writer", writer}, {"writer_name", writer_name}};
}

} // namespace

void Builder::terminal_write(const Event &e, int fd, const std::string &bytes) {
    std::string via = str_arg(e.args, "via");
    int writer = int_arg(e.args, "writer", e.pid);
    std::string writer_name = str_arg(e.args, "writer_name", lanes[e.tid].name);
    auto it = std::find_if(partial.begin(), partial.end(), [&](const PendingLine &p) {
        return p.tid == e.tid && p.writer_pid == writer && p.via == via && p.fd == fd;
    });
    if (it == partial.end()) {
        partial.push_back({e.tid, writer, writer_name, via, fd, ""});
        it = partial.end() - 1;
    }
    for (char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            it->text += c;
            continue;
        }
        m.lines.push_back({e.t, e.tid, via, writer, writer_name, fd, it->text});
        mark(e.tid, "output", it->text, e.t, line_args(fd, via, writer, writer_name));
        it->text.clear();
    }
}

// A writer's unfinished lines, as they stood: its last words before it
// ended, or a folded command's (all: those of every writer, at the end).
void Builder::flush_lines(int tid, int writer_pid, const std::string &via, double t, bool all) {
    for (auto it = partial.begin(); it != partial.end();) {
        bool mine = all || (!via.empty() && it->tid == tid && it->via == via) ||
                    (via.empty() && it->via.empty() && it->writer_pid == writer_pid);
        if (!mine) {
            ++it;
            continue;
        }
        if (!it->text.empty()) {
            m.lines.push_back(
                {t, it->tid, it->via, it->writer_pid, it->writer_name, it->fd, it->text});
            mark(it->tid, "output", it->text, t,
                 line_args(it->fd, it->via, it->writer_pid, it->writer_name));
        }
        it = partial.erase(it);
    }
}

} // namespace trace::detail
