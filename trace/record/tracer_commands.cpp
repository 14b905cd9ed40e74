// The program's own commands: the shell that its system() or popen() makes,
// and all that shell starts, are one folded mark of the caller's. The
// interposing library tells of each call before the C library clones the
// shell, so the clone that follows in that thread is the command's, and
// nothing else is folded: a shell that make, a script or xargs starts is a
// process of the run with its children, pipes and exits. A program that the
// library cannot reach (static, 32-bit) is judged by how the C library
// makes a command's shell, which no ordinary tool copies exactly.
#include "tracer_state.h"

namespace trace::tracing {

void Tracer::expect_command(Task &t, const probe::Record &r) {
    t.command_coming = true;
    // system(NULL) asks whether there is a shell, by running "exit 0".
    if (r.a == 0) {
        t.command = "exit 0";
        return;
    }
    std::string text = data_at(t.pid, r.a, 4096);
    t.command = text.substr(0, text.find('\0'));
}

bool Tracer::fold_new_child(Task &parent, pid_t child, double t_now) {
    if (!parent.command_coming)
        return false;
    parent.command_coming = false;
    Proc *p = proc(child);
    if (!p)
        return false;
    Fold f;
    f.owner = parent.pid;
    f.owner_tid = parent.tid;
    f.shell = child;
    f.command = std::move(parent.command);
    parent.command.clear();
    f.label = f.command.rfind("echo", 0) == 0 ? "banner"
              : f.command.rfind("ps", 0) == 0 ? "listing"
                                              : "command";
    f.since = t_now;
    p->fold = static_cast<int>(folds_.size());
    folds_.push_back(std::move(f));
    return true;
}

bool Tracer::own_command_shell(const Proc &creator, const Proc &shell,
                               const std::vector<std::string> &argv, const std::string &path) {
    // The library tells of every command of a program it is loaded in: an
    // `sh -c` that it did not announce is someone's process, not a command.
    if (creator.probe)
        return false;
    // glibc's system() and popen(): posix_spawn (a clone sharing memory) of
    // /bin/sh with exactly {"sh", "-c", COMMAND}. make names its shell by
    // its path and xargs forks, so neither passes for one.
    return shell.vforked && path == "/bin/sh" && argv.size() == 3 && argv[0] == "sh" &&
           argv[1] == "-c";
}

void Tracer::forget_before_fold(pid_t shell, double since) {
    // What the shell's process did between its clone and its exec (the
    // descriptors posix_spawn moves into place for popen) belongs to the
    // command too, as its spawn does.
    std::erase_if(events_, [&](const Event &e) { return e.pid == shell && e.t >= since; });
}

} // namespace trace::tracing
