// The lines that reached the terminal through descriptors 1 and 2. A
// write's bytes are cut at each newline; what comes after the last one
// waits, per writer, for the rest of its line. When its writer ends (or its
// folded command returns) first, the terminal still holds that start of a
// line: the next bytes that any writer puts on the terminal go on with it,
// and only at the end of the trace does it go out as a line of its own.
// The marks say what each writer wrote; the lines, what the terminal showed.
#include "model_build.h"

#include <algorithm>

namespace trace::detail {

namespace {

// The line that p holds, as the terminal had it at t.
Line line_of(const PendingLine &p, double t) {
    return {t, p.tid, p.via, p.writer_pid, p.writer_name, p.fd, p.text};
}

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
        partial.push_back({e.tid, writer, writer_name, via, fd, "", "", 0});
        it = partial.end() - 1;
    }
    if (!bytes.empty() && !left_over.text.empty()) {
        it->text += left_over.text;
        left_over = PendingLine{};
    }
    for (char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            it->text += c;
            it->own += c;
            continue;
        }
        m.lines.push_back({e.t, e.tid, via, writer, writer_name, fd, it->text});
        mark(e.tid, "output", it->own, e.t, line_args(fd, via, writer, writer_name));
        it->text.clear();
        it->own.clear();
    }
}

// A writer's unfinished lines as it ends (its last words, or a folded
// command's): what it wrote is marked on its lane, and the terminal keeps the
// line for whoever writes next. At the end of the trace (all) every line
// still open goes out as it stands.
void Builder::flush_lines(int tid, int writer_pid, const std::string &via, double t, bool all) {
    if (all && !left_over.text.empty()) {
        m.lines.push_back(line_of(left_over, left_over.t));
        left_over = PendingLine{};
    }
    for (auto it = partial.begin(); it != partial.end();) {
        bool mine = all || (!via.empty() && it->tid == tid && it->via == via) ||
                    (via.empty() && it->via.empty() && it->writer_pid == writer_pid);
        if (!mine) {
            ++it;
            continue;
        }
        if (!it->own.empty())
            mark(it->tid, "output", it->own, t,
                 line_args(it->fd, it->via, it->writer_pid, it->writer_name));
        if (all && !it->text.empty()) {
            m.lines.push_back(line_of(*it, t));
        } else if (!it->text.empty() && left_over.text.empty()) {
            left_over = *it;
            left_over.t = t;
        } else if (!it->text.empty()) {
            left_over.text += it->text;
        }
        it = partial.erase(it);
    }
}

} // namespace trace::detail
