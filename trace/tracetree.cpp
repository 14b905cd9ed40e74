// tracetree: runs one program of the suite (or any program) and draws what
// really happened to its processes and threads: who forked whom and when,
// who became what by exec, who ended with which status, how long a process
// stayed a zombie and who collected it, which orphan was adopted by whom,
// and when the program's banner and listing commands ran.
//
//   tracetree [-r] [-o picture.svg] [-s summary.txt] PROGRAM [ARG...]
//
// The program runs in the foreground with its own standard streams, so its
// output reaches the terminal untouched; the summary goes to standard error
// unless -s names a file. The exit status is the program's own.
//
// The tracing is done with ptrace, stopping the processes only at fork,
// clone, exec and exit and when a signal reaches them; everything else (the
// zombie stretches, the adoptions, the collections) is read from /proc a few
// hundred times a second. A shell that a traced process starts through
// system() is not drawn as a lane of its own: it and everything it starts
// (echo, ps, grep) fold into one mark on the lane of the process that
// started it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

double clock_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double t_start;
double now() {
    return clock_now() - t_start;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // The analyzer loses track of va_start here; the list is started above.
    std::vsnprintf(buf, sizeof buf, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    return buf;
}

// What /proc tells about a process right now.
struct ProcStat {
    bool exists = false;
    char state = '?';
    pid_t ppid = 0;
    unsigned long long starttime = 0;
};

ProcStat read_stat(pid_t pid) {
    ProcStat s;
    char file[64];
    std::snprintf(file, sizeof file, "/proc/%d/stat", pid);
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line))
        return s;
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return s;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
        f.push_back(w);
    if (f.size() < 20)
        return s;
    s.exists = true;
    s.state = f[0][0];
    s.ppid = std::atoi(f[1].c_str());
    s.starttime = std::strtoull(f[19].c_str(), nullptr, 10);
    return s;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string comm_of(pid_t pid) {
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

std::vector<std::string> cmdline_of(pid_t pid) {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

pid_t tgid_of(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Tgid:", 0) == 0)
            return std::atoi(line.c_str() + 5);
    return pid;
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// One mark on a lane.
struct Mark {
    double t;
    std::string kind; // fork thread exec exit killed adopted reaped banner listing command
    std::string text;
    pid_t other = 0;
    double until = -1; // end of a command mark
};

struct Task {
    pid_t pid = 0;
    pid_t creator = 0; // the task that forked or cloned it
    bool thread = false;
    pid_t tgid = 0;
    std::string name;       // command name, updated at each exec
    std::string first_name; // ... and as it was at birth
    double born = 0;
    double ended = -1;  // the moment it was gone as a running task (exit or death)
    double reaped = -1; // the moment its zombie disappeared
    pid_t reaper = 0;
    std::string end_text; // "exit 0", "killed by SIGTERM"
    pid_t parent = 0;     // parent as last seen in /proc
    unsigned long long starttime = 0;
    std::vector<Mark> marks;
    // A shell started through system() and all it starts: folded into a
    // mark on the lane of `fold_into`.
    pid_t fold_into = 0;
    bool initial_stop_seen = false;
    bool started = false; // the root's exec of the program has happened
    double orphaned = -1; // when its parent stopped at its exit with it still there
};

std::map<pid_t, Task> tasks;
// Who takes the run's orphans: ourselves with -r, else whatever the first
// adoption seen shows (process 1, or the nearest subreaper).
pid_t adopter = 1;
std::vector<pid_t> order; // lanes in order of birth
pid_t root = 0;

Task &task(pid_t pid) {
    auto it = tasks.find(pid);
    if (it == tasks.end()) {
        Task t;
        t.pid = pid;
        t.born = now();
        it = tasks.emplace(pid, t).first;
        order.push_back(pid);
    }
    return it->second;
}

// The owner lane of a folded task, or the task itself.
pid_t lane_of(pid_t pid) {
    auto it = tasks.find(pid);
    if (it == tasks.end())
        return pid;
    return it->second.fold_into ? it->second.fold_into : pid;
}

void add_mark(pid_t lane, Mark m) {
    task(lane).marks.push_back(std::move(m));
}

// A shell that a traced process started for a command line: note the
// command on the starting process's lane.
void fold_shell(Task &sh, const std::vector<std::string> &argv) {
    pid_t owner = lane_of(sh.creator);
    sh.fold_into = owner;
    // The fork that made the shell is part of the command, not of the tree.
    auto &marks = task(owner).marks;
    marks.erase(
        std::remove_if(marks.begin(), marks.end(),
                       [&](const Mark &m) { return m.kind == "fork" && m.other == sh.pid; }),
        marks.end());
    std::string cmd = argv.size() >= 3 ? argv[2] : "";
    std::string kind = "command";
    if (cmd.rfind("echo", 0) == 0)
        kind = "banner";
    else if (cmd.rfind("ps", 0) == 0)
        kind = "listing";
    Mark m{now(), kind, cmd, sh.pid, -1};
    add_mark(owner, m);
}

void on_new_task(pid_t parent, pid_t child, bool thread) {
    Task &c = task(child);
    c.creator = parent;
    c.thread = thread;
    c.tgid = thread ? tasks[parent].tgid : child;
    if (c.first_name.empty()) {
        c.name = tasks[parent].name;
        c.first_name = c.name;
    }
    c.parent = thread ? 0 : parent;
    if (!c.starttime)
        c.starttime = read_stat(child).starttime;
    if (Task &p = tasks[parent]; p.fold_into)
        c.fold_into = p.fold_into; // inside a folded command
    // Folded already: its own stops overtook its parent's report of it.
    if (c.fold_into)
        return;
    add_mark(parent, {now(), thread ? "thread" : "fork", "", child, -1});
}

// A task whose own stops came in before its creator's report of the fork:
// its creator, for now, is what /proc says.
void find_creator(Task &t) {
    if (t.creator || t.pid == root)
        return;
    pid_t tgid = tgid_of(t.pid);
    t.creator = tgid != t.pid ? tgid : read_stat(t.pid).ppid;
    if (auto it = tasks.find(t.creator); it != tasks.end()) {
        if (t.first_name.empty()) {
            t.name = it->second.name;
            t.first_name = t.name;
        }
        if (it->second.fold_into)
            t.fold_into = it->second.fold_into;
    }
}

void on_exec(pid_t pid) {
    Task &t = task(pid);
    find_creator(t);
    auto argv = cmdline_of(pid);
    t.name = comm_of(pid);
    if (t.fold_into)
        return;
    // system() runs "sh -c COMMAND": fold it.
    if (t.creator && argv.size() >= 3 && argv[1] == "-c" &&
        (t.name == "sh" || t.name == "dash" || t.name == "bash")) {
        fold_shell(t, argv);
        return;
    }
    // The program's own start is the lane's beginning, not an event.
    if (pid == root && !t.started) {
        t.started = true;
        t.first_name = t.name;
        return;
    }
    add_mark(pid, {now(), "exec", argv.empty() ? t.name : argv[0], 0, -1});
}

// Closes the command mark of a folded shell when it ends.
void end_fold(const Task &t) {
    if (!t.fold_into)
        return;
    for (auto &m : tasks[t.fold_into].marks)
        if (m.other == t.pid && m.until < 0 &&
            (m.kind == "banner" || m.kind == "listing" || m.kind == "command"))
            m.until = now();
}

void on_end(pid_t pid, int status) {
    Task &t = task(pid);
    if (t.ended >= 0)
        return;
    t.ended = now();
    if (WIFEXITED(status))
        t.end_text = std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        t.end_text = signal_name(WTERMSIG(status));
    if (t.fold_into) {
        end_fold(t);
        return;
    }
    add_mark(pid, {t.ended, WIFSIGNALED(status) ? "killed" : "exit", t.end_text, 0, -1});
    if (t.thread)
        t.reaped = t.ended; // threads leave no zombie
}

// CPU time (its own, not its children's) and peak memory of
// a task, read while it is stopped at its exit and its numbers are final.
void note_usage(pid_t pid) {
    Task &t = task(pid);
    if (t.fold_into)
        return;
    std::string path = "/proc/" + std::to_string(pid);
    // The first number of schedstat: nanoseconds on a CPU, user and system
    // together; clock ticks would round these short-lived tasks to 0.
    double cpu = std::strtod(read_file(path + "/schedstat").c_str(), nullptr) / 1e6;
    long hwm = 0;
    std::istringstream status(read_file(path + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::atol(line.c_str() + 6);
    add_mark(pid, {now(), "usage", fmt("cpu_ms=%.3f hwm_kb=%ld", cpu, hwm), 0, -1});
}

// Adoptions and collections: what ptrace does not stop for.
void scan() {
    for (pid_t pid : order) {
        Task &t = tasks[pid];
        if (t.thread || t.reaped >= 0)
            continue;
        ProcStat s = read_stat(pid);
        bool same = s.exists && (t.starttime == 0 || s.starttime == t.starttime);
        if (!same) {
            if (t.ended < 0)
                t.ended = now();
            t.reaped = now();
            t.reaper = t.parent;
            // Still there when its parent stopped at its exit, gone before a
            // scan could see it change hands: the adopter took it over and
            // collected it in between.
            if (t.orphaned >= 0 && t.parent != adopter) {
                t.reaper = adopter;
                if (!t.fold_into)
                    add_mark(pid, {t.orphaned, "adopted", "", adopter, -1});
                t.parent = adopter;
            }
            if (!t.fold_into)
                add_mark(pid, {t.reaped, "reaped", "", t.reaper, -1});
            continue;
        }
        if (s.ppid != t.parent && t.parent != 0) {
            if (!t.fold_into)
                add_mark(pid, {now(), "adopted", "", s.ppid, -1});
            t.parent = s.ppid;
            adopter = s.ppid;
        }
    }
}

std::string xml_escape(const std::string &s) {
    std::string o;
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
            o += c;
        }
    }
    return o;
}

std::vector<pid_t> lanes() {
    std::vector<pid_t> out;
    for (pid_t pid : order)
        if (!tasks[pid].fold_into)
            out.push_back(pid);
    return out;
}

std::string summary() {
    struct Line {
        double t;
        std::string text;
    };
    std::vector<Line> lines;
    for (pid_t pid : lanes()) {
        const Task &t = tasks[pid];
        lines.push_back({t.born, fmt("%d %s %s", pid, t.thread ? "thread-start" : "start",
                                     t.first_name.c_str())});
        for (const auto &m : t.marks) {
            std::string text = fmt("%d %s", pid, m.kind.c_str());
            if (m.kind == "fork" || m.kind == "thread" || m.kind == "adopted" || m.kind == "reaped")
                text += fmt(" %d", m.other);
            if (m.kind == "exec" || m.kind == "exit" || m.kind == "killed" || m.kind == "usage")
                text += " " + m.text;
            if (m.kind == "banner" || m.kind == "listing" || m.kind == "command")
                text += fmt(" %.3f %s", m.until < 0 ? 0.0 : m.until - m.t, m.text.c_str());
            lines.push_back({m.t, text});
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line &a, const Line &b) { return a.t < b.t; });
    std::string out;
    for (const auto &l : lines)
        out += fmt("%8.3f ", l.t) + l.text + "\n";
    return out;
}

// One lane per process and per thread, time along the x axis.
std::string svg(double t_end, const std::string &title) {
    auto ls = lanes();
    const double left = 230, right = 140, top = 50, lane_h = 34;
    const double span = std::max(1.0, std::ceil(t_end));
    const double width = 1200;
    const double scale = (width - left - right) / span;
    const double height = top + lane_h * static_cast<double>(ls.size()) + 150;
    auto x = [&](double t) { return left + std::max(0.0, t) * scale; };
    std::map<pid_t, double> y;
    for (size_t i = 0; i < ls.size(); ++i)
        y[ls[i]] = top + lane_h * (static_cast<double>(i) + 0.5);

    std::string o;
    o += fmt("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
             "xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
             "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\" font-size=\"12\">\n",
             width, height, width, height);
    o += "<style>.life{stroke:#2b6cb0;stroke-width:4}.zombie{stroke:#999;stroke-width:4;"
         "stroke-dasharray:4 3}.thread{stroke:#2f855a;stroke-width:3}.link{stroke:#555;"
         "stroke-width:1}.tick{stroke:#ddd;stroke-width:1}</style>\n";
    o += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
    o += fmt("<text x=\"10\" y=\"22\" font-size=\"15\">%s</text>\n", xml_escape(title).c_str());
    // The time axis: a line a second.
    for (int s = 0; s <= static_cast<int>(span); ++s) {
        o += fmt("<line class=\"tick\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x(s),
                 top - 8, x(s), top + lane_h * static_cast<double>(ls.size()));
        o += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d s</text>\n", x(s), top - 12,
                 s);
    }
    for (pid_t pid : ls) {
        const Task &t = tasks[pid];
        double ly = y[pid];
        double end = t.ended < 0 ? t_end : t.ended;
        o += fmt("<g class=\"lane\" data-pid=\"%d\">\n", pid);
        std::string label = t.first_name == t.name ? t.name : t.first_name + " > " + t.name;
        o += fmt("<text x=\"10\" y=\"%.1f\">%s%d %s</text>\n", ly + 4, t.thread ? "  thread " : "",
                 pid, xml_escape(label).c_str());
        o += fmt("<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n",
                 t.thread ? "thread" : "life", x(t.born), ly, x(end), ly);
        if (!t.thread && t.ended >= 0) {
            double r = t.reaped < 0 ? t_end : t.reaped;
            if (r - t.ended > 0.005)
                o += fmt("<line class=\"zombie\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\">"
                         "<title>zombie %.3f s to %.3f s</title></line>\n",
                         x(t.ended), ly, x(r), ly, t.ended, r);
        }
        for (const auto &m : t.marks) {
            if (m.kind == "usage")
                continue; // numbers for the summary, nothing to draw
            double mx = x(m.t);
            std::string tip = xml_escape(fmt("%.3f s ", m.t) + m.kind + " " + m.text +
                                         (m.other ? " " + std::to_string(m.other) : ""));
            if (m.kind == "fork" || m.kind == "thread") {
                if (y.count(m.other))
                    o += fmt("<line class=\"link\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                             "y2=\"%.1f\"/>\n",
                             mx, ly, mx, y[m.other]);
                o += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\"><title>%s</title>"
                         "</circle>\n",
                         mx, ly, m.kind == "fork" ? "#2b6cb0" : "#2f855a", tip.c_str());
            } else if (m.kind == "exec") {
                o += fmt("<path d=\"M%.1f %.1f l6 6 l-6 6 l-6 -6 z\" fill=\"#805ad5\"><title>%s"
                         "</title></path>\n",
                         mx, ly - 6, tip.c_str());
                o += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"#805ad5\" text-anchor=\"end\">%s"
                         "</text>\n",
                         mx - 8, ly - 8, xml_escape(m.text).c_str());
            } else if (m.kind == "exit" || m.kind == "killed") {
                o += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\" fill=\"%s\">"
                         "<title>%s</title></rect>\n",
                         mx - 5, ly - 5, m.kind == "exit" ? "#2d3748" : "#c53030", tip.c_str());
                o += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s %s</text>\n", mx + 7, ly + 15,
                         m.kind == "exit" ? "#2d3748" : "#c53030",
                         m.kind == "exit" ? "exit" : "killed by", xml_escape(m.text).c_str());
            } else if (m.kind == "adopted") {
                o += fmt("<path d=\"M%.1f %.1f l6 10 l-12 0 z\" fill=\"#dd6b20\"><title>%s"
                         "</title></path>\n",
                         mx, ly - 5, tip.c_str());
                o += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"#dd6b20\">adopted by %d</text>\n",
                         mx + 8, ly - 8, m.other);
            } else if (m.kind == "reaped") {
                o += fmt("<line class=\"link\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\">"
                         "<title>%s</title></line>\n",
                         mx, ly - 8, mx, ly + 8, tip.c_str());
                o += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\">collected by %d</text>\n",
                         mx + 4, ly - 6, m.other);
            } else {
                // Banners above listings: the two follow each other within
                // milliseconds and would hide one another.
                double w = std::max(4.0, (m.until < 0 ? 0.02 : m.until - m.t) * scale);
                bool banner = m.kind == "banner";
                const char *fill = m.kind == "listing" ? "#3182ce" : banner ? "#d69e2e" : "#a0aec0";
                o += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"6\" fill=\"%s\">"
                         "<title>%s</title></rect>\n",
                         mx, banner ? ly - 17 : ly - 10, w, fill, tip.c_str());
            }
        }
        o += "</g>\n";
    }
    // Legend.
    double ly = top + lane_h * static_cast<double>(ls.size()) + 30;
    struct Item {
        const char *shape, *label;
    };
    const Item items[] = {
        {"<line class=\"life\" x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\"/>", "process alive"},
        {"<line class=\"zombie\" x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\"/>",
         "zombie (ended, not collected)"},
        {"<line class=\"thread\" x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\"/>", "thread alive"},
        {"<circle cx=\"12\" cy=\"0\" r=\"5\" fill=\"#2b6cb0\"/>", "fork (line to the child)"},
        {"<path d=\"M12 -6 l6 6 l-6 6 l-6 -6 z\" fill=\"#805ad5\"/>", "exec"},
        {"<rect x=\"7\" y=\"-5\" width=\"10\" height=\"10\" fill=\"#2d3748\"/>",
         "exit with status"},
        {"<rect x=\"7\" y=\"-5\" width=\"10\" height=\"10\" fill=\"#c53030\"/>",
         "killed by a signal"},
        {"<path d=\"M12 -5 l6 10 l-12 0 z\" fill=\"#dd6b20\"/>", "orphan adopted"},
        {"<rect x=\"0\" y=\"-6\" width=\"24\" height=\"12\" fill=\"#3182ce\"/>",
         "listing (ps | grep)"},
        {"<rect x=\"0\" y=\"-6\" width=\"24\" height=\"12\" fill=\"#d69e2e\"/>", "banner (echo)"},
    };
    int i = 0;
    for (const auto &it : items) {
        int column = i % 4, row = i / 4; // four items a row
        double lx = 10 + column * 290, lyy = ly + row * 24;
        o += fmt("<g transform=\"translate(%.1f %.1f)\">%s<text x=\"32\" y=\"4\">%s</text></g>\n",
                 lx, lyy, it.shape, it.label);
        ++i;
    }
    o += "</svg>\n";
    return o;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tracetree [-r] [-o picture.svg] [-s summary.txt] PROGRAM [ARG...]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    std::string svg_file = "tracetree.svg", summary_file;
    int opt;
    // "+": options end at the program's name; its own arguments are its own.
    bool adopt = false;
    while ((opt = getopt(argc, argv, "+ro:s:")) != -1) {
        switch (opt) {
        case 'r':
            adopt = true;
            break;
        case 'o':
            svg_file = optarg;
            break;
        case 's':
            summary_file = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();

    // -r: adopt the run's orphans and collect them at once, as a session
    // manager does, instead of leaving them to whatever adopts them here.
    if (adopt && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("tracetree: cannot become the adopter of orphans");
        return 1;
    }
    if (adopt)
        adopter = getpid();
    t_start = clock_now();
    pid_t child = fork();
    if (child < 0) {
        std::perror("tracetree: fork");
        return 1;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP); // let the tracer set its options before the exec
        execvp(argv[optind], argv + optind);
        std::fprintf(stderr, "tracetree: cannot start %s: %s\n", argv[optind],
                     std::strerror(errno));
        _exit(127);
    }
    root = child;
    int st;
    if (waitpid(child, &st, __WALL) < 0 || !WIFSTOPPED(st)) {
        std::fprintf(stderr, "tracetree: the program did not stop for tracing\n");
        return 1;
    }
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    // ptrace takes its data as a pointer-sized word.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void *>(options)); // NOLINT(performance-no-int-to-ptr)
    Task &r = task(child);
    r.name = comm_of(child);
    r.first_name = r.name;
    r.tgid = child;
    r.parent = getpid();
    r.starttime = read_stat(child).starttime;
    r.initial_stop_seen = true;
    ptrace(PTRACE_CONT, child, nullptr, nullptr);

    int root_status = 0;
    double last_scan = 0, last_event = 0;
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL | WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0) {
            if (now() - last_scan >= 0.004) {
                scan();
                last_scan = now();
            }
            // Done when every task has ended and every zombie is gone. With
            // nothing left to trace (ECHILD) the zombies are someone else's
            // to collect, and a slow collector gets a few seconds.
            bool alive = false;
            for (auto &[p, t] : tasks)
                if (!t.thread && t.reaped < 0)
                    alive = true;
            if (!alive || (pid < 0 && now() - last_event > 5))
                break;
            usleep(1000);
            continue;
        }
        last_event = now();
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            on_end(pid, st);
            if (pid == root)
                root_status = st;
            // Our own child (the program, or with -r an orphan we adopted):
            // this wait was its collection.
            Task &t = task(pid);
            if (!t.thread && t.reaped < 0 && (pid == root || t.parent == getpid())) {
                t.reaped = now();
                t.reaper = getpid();
                if (!t.fold_into && pid != root)
                    add_mark(pid, {t.reaped, "reaped", "", t.reaper, -1});
            }
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        Task &t = task(pid);
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
            event == PTRACE_EVENT_CLONE) {
            unsigned long msg = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
            pid_t c = static_cast<pid_t>(msg);
            bool thread = event == PTRACE_EVENT_CLONE && tgid_of(c) != c;
            on_new_task(pid, c, thread);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (event == PTRACE_EVENT_EXEC) {
            on_exec(pid);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (event == PTRACE_EVENT_EXIT) {
            unsigned long msg = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
            note_usage(pid);
            // A process at its exit collects nothing more: its children that
            // are gone now it collected, the rest are orphans from here on.
            for (pid_t c : order) {
                Task &ct = tasks[c];
                if (ct.thread || ct.parent != pid || ct.reaped >= 0)
                    continue;
                ProcStat cs = read_stat(c);
                if (cs.exists && (ct.starttime == 0 || cs.starttime == ct.starttime)) {
                    ct.orphaned = now();
                    continue;
                }
                if (ct.ended < 0)
                    ct.ended = now();
                ct.reaped = now();
                ct.reaper = pid;
                if (!ct.fold_into)
                    add_mark(c, {ct.reaped, "reaped", "", pid, -1});
            }
            // Its parent at the moment of its end, exactly: an orphan adopted
            // just before it ended would slip between two scans.
            if (ProcStat ps = read_stat(pid);
                ps.exists && !t.thread && t.parent && ps.ppid != t.parent) {
                if (!t.fold_into)
                    add_mark(pid, {now(), "adopted", "", ps.ppid, -1});
                t.parent = ps.ppid;
                adopter = ps.ppid;
            }
            on_end(pid, static_cast<int>(msg));
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (sig == SIGSTOP && !t.initial_stop_seen) {
            // A new task's first stop: swallow it.
            t.initial_stop_seen = true;
            if (!t.starttime)
                t.starttime = read_stat(pid).starttime;
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (sig == SIGTRAP) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            // A signal on its way to the task: let it arrive.
            long deliver = sig;
            ptrace(PTRACE_CONT, pid, nullptr,
                   reinterpret_cast<void *>(deliver)); // NOLINT(performance-no-int-to-ptr)
        }
    }
    scan();
    double t_end = now();

    std::string title = "tracetree:";
    for (int i = optind; i < argc; ++i)
        title += std::string(" ") + argv[i];
    std::string text = summary();
    if (summary_file.empty()) {
        std::fputs(text.c_str(), stderr);
    } else {
        std::ofstream(summary_file) << text;
    }
    std::ofstream out(svg_file);
    out << svg(t_end, title);
    if (!out) {
        std::fprintf(stderr, "tracetree: cannot write %s\n", svg_file.c_str());
        return 1;
    }
    if (WIFSIGNALED(root_status))
        return 128 + WTERMSIG(root_status);
    return WEXITSTATUS(root_status);
}
