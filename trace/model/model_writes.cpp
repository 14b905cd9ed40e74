// Where a write to descriptor 1 or 2 went. Only what reaches the run's own
// output is a line of the terminal (model_lines.cpp): a terminal, or the
// file or pipe that tracetree's own output is, as the start event says. A
// recipe's `echo a > a` writes into the file a, a script's `2>/dev/null`
// throws its words away: neither is a line anyone saw. A trace that does
// not say where the run's output went counts every write to 1 and 2 as
// output, as the terminal run it most likely was.
#include "model_build.h"
#include "text.h"

#include <stdexcept>

namespace trace::detail {

namespace {

bool same_target(const nlohmann::json &a, const nlohmann::json &b) {
    return a.is_object() && b.is_object() && str_arg(a, "kind") == str_arg(b, "kind") &&
           str_arg(a, "path") == str_arg(b, "path") && !str_arg(a, "path").empty();
}

} // namespace

void Builder::on_start_output(const Event &e) {
    if (!e.args.contains("output") || !e.args["output"].is_object())
        return;
    run_output = e.args["output"];
    const auto out = obj_arg(run_output, "1");
    std::string kind = str_arg(out, "kind");
    if (!kind.empty() && kind != "tty" && kind != "closed")
        m.output_to = (kind == "file" ? "file " : "") + str_arg(out, "path", kind);
}

bool Builder::reaches_output(const nlohmann::json &target) const {
    if (str_arg(target, "path") == "/dev/null")
        return false;
    if (run_output.is_null() || str_arg(target, "kind") == "tty")
        return true;
    return same_target(target, obj_arg(run_output, "1")) ||
           same_target(target, obj_arg(run_output, "2"));
}

void Builder::file_write(const Event &e, const std::string &bytes, long result) {
    // A line written in pieces (an unbuffered standard error's "ls: ", then
    // the rest) is told as one write: the pieces that follow the task's own
    // unfinished one into the same file go on with it.
    std::string path_now = str_arg(obj_arg(e.args, "target"), "path", "a file");
    if (auto it = lanes.find(e.tid); it != lanes.end() && !it->second.marks.empty()) {
        Mark &last = it->second.marks.back();
        std::string had = str_arg(last.args, "data");
        if (last.kind == "file_write" && str_arg(last.args, "path") == path_now &&
            str_arg(last.args, "via") == str_arg(e.args, "via") &&
            int_arg(last.args, "writer") == int_arg(e.args, "writer") &&
            int_arg(last.args, "fd") == int_arg(e.args, "fd") && !had.empty() &&
            had.substr(had.size() - 2) != "0a" && !bool_arg(last.args, "truncated", false)) {
            std::string all;
            try {
                all = bytes_of(had) + bytes;
            } catch (const std::runtime_error &) {
                all.clear(); // a garbled data field: the piece is told on its own
            }
            if (!all.empty()) {
                long total = long_arg(last.args, "result", 0) + result;
                last.args["data"] = hex_of(all);
                last.args["result"] = total;
                last.args["len"] = total;
                last.label = quoted_bytes(all, 80, static_cast<std::size_t>(total));
                return;
            }
        }
    }
    nlohmann::json a = e.args;
    std::string path = str_arg(obj_arg(e.args, "target"), "path", "a file");
    a["path"] = path;
    if (path == "/dev/null")
        a["discarded"] = true;
    mark(e.tid, "file_write", quoted_bytes(bytes, 80, static_cast<std::size_t>(result)), e.t, a);
}

// A socket pair's two directions are pipes of the model, so that its bytes
// travel as arrows; the ends' targets say which way a write or read goes.
void Builder::on_socketpair(const Event &e) {
    lane(e.tid, e.pid, e.t);
    const auto pipes = e.args.contains("pipes") ? e.args["pipes"] : nlohmann::json();
    const auto fds_made = e.args.contains("fds") ? e.args["fds"] : nlohmann::json();
    if (!pipes.is_array() || pipes.size() != 2 || !fds_made.is_array() || fds_made.size() != 2)
        return;
    for (const auto &id : pipes)
        if (id.is_number_integer() && id.get<int>() > 0 && !pipe_index.count(id.get<int>())) {
            pipe_index[id.get<int>()] = m.pipes.size();
            m.pipes.push_back({id.get<int>(), e.pid, e.t, {}, -1});
        }
    mark(e.tid, "socketpair", "socket pair", e.t, e.args);
}

void Builder::on_fifo(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int id = int_arg(e.args, "pipe");
    if (id <= 0 || pipe_index.count(id))
        return;
    pipe_index[id] = m.pipes.size();
    m.pipes.push_back({id, e.pid, e.t, {}, -1});
    mark(e.tid, "fifo", str_arg(e.args, "path"), e.t, e.args);
}

} // namespace trace::detail
