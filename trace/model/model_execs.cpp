// Failed execs in the model. A process whose exec fails keeps its program,
// its name and its lane; the failure is a mark on it (on the vfork child
// that posix_spawn makes, where the failure happened). A PATH search
// (execvp, posix_spawnp, a shell's lookup) tries one place after another
// for the same file name: the failures of one task that follow each other
// with that name become one mark, which lists the places tried, and which
// the exec that finds the program closes.
#include "model_build.h"

#include <string>

namespace trace::detail {

namespace {

std::string base_name(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Places of one search are tried in a row, within microseconds of each
// other; a program that tries the same name again after a pause makes a
// new attempt.
constexpr double search_gap = 0.1;

std::string search_label(const nlohmann::json &a) {
    std::string asked = str_arg(a, "asked");
    std::size_t tried = a.contains("tried") && a["tried"].is_array() ? a["tried"].size() : 0;
    if (a.contains("found"))
        return asked + ": found after " + std::to_string(tried) + " failed";
    return asked + ": " + str_arg(a, "errno", "failed");
}

// The open search of the lane that a failure or an exec of `path` at t
// goes on with: its last mark, a failure of the same file name, not found
// yet, and just before.
Mark *open_search(Lane &l, const std::string &path, double t) {
    if (l.marks.empty())
        return nullptr;
    Mark &last = l.marks.back();
    if (last.kind != "exec_failed" || last.args.contains("found") ||
        str_arg(last.args, "asked") != base_name(path) ||
        t - num_arg(last.args, "last_try", last.t) > search_gap)
        return nullptr;
    return &last;
}

} // namespace

void Builder::on_exec_failed(const Event &e) {
    Lane &l = lane(e.tid, e.pid, e.t);
    std::string path = str_arg(e.args, "path");
    std::string err = str_arg(e.args, "errno", "error");
    nlohmann::json place = {{"path", path}, {"errno", err}};
    if (Mark *m = open_search(l, path, e.t)) {
        m->args["tried"].push_back(place);
        m->args["errno"] = err;
        m->args["last_try"] = e.t;
        m->label = search_label(m->args);
        return;
    }
    nlohmann::json a = e.args;
    a["asked"] = base_name(path);
    a["tried"] = nlohmann::json::array({place});
    a["errno"] = err;
    a["last_try"] = e.t;
    mark(e.tid, "exec_failed", search_label(a), e.t, a);
}

void Builder::exec_found(const Event &e) {
    auto it = lanes.find(e.tid);
    if (it == lanes.end())
        return;
    std::string path = str_arg(e.args, "path");
    if (Mark *m = open_search(it->second, path, e.t)) {
        m->args["found"] = path;
        m->label = search_label(m->args);
    }
}

} // namespace trace::detail
