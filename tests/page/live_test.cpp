// Pages of live runs: tracetree -H runs each family's program through the
// harness, as a user at a terminal would, and the page it writes is opened
// in Chromium. At moments of the run the page's terminal pane must hold
// exactly the lines that the harness itself saw arrive by then, and its
// process table exactly the processes that the harness saw in /proc then,
// with their parents and with the zombies as zombies.
//
// A case here runs the program and writes what the page must show
// (live-NAME.expect.json) beside the page, with the run's transcript
// (live-NAME.transcript.txt); the browser's check of it is a test of its
// own that starts once the case has passed (page.browser.live.NAME,
// tests/page/CMakeLists.txt), so that a lock pair run's 20 seconds and
// its browser are not one case.
#include "harness.h"
#include "pass.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using nlohmann::json;

struct Family {
    std::string name; // also the artefacts' file names
    std::string program;
    std::vector<std::string> args;
    harness::In in = harness::In::terminal;
    std::string input;

    Family(std::string n, std::string p, std::vector<std::string> a,
           harness::In i = harness::In::terminal, std::string bytes = "")
        : name(std::move(n)), program(std::move(p)), args(std::move(a)), in(i),
          input(std::move(bytes)) {}
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a node script; its output goes with the test's.
int drive(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The run's data as the page reads it: pagedata.mjs runs the page's own
// reader on the page's data element. Empty when there is none.
json page_data(const std::string &page) {
    const std::string out = page + ".data.json";
    std::remove(out.c_str());
    if (drive({PAGE_NODE, PAGE_DATA, page, out}) != 0)
        return {};
    return json::parse(slurp(out));
}

// The moments to look at: the start, the middle of every quiet stretch of
// the terminal (no line for 0.3 s or more) where the harness's snapshots
// agree with one another, and the end. Away from any line's arrival, the
// few milliseconds between the two clocks cannot change the answer.
struct Moment {
    double t;                        // trace time
    std::vector<std::string> lines;  // the terminal by then
    std::vector<harness::Seen> seen; // the processes then, or empty for "none"
    bool with_table = true;
};

// The family's program under tracetree -H, through the harness.
harness::Run run_traced(const Family &f, const std::string &page) {
    harness::Options o;
    o.program = "tracetree";
    const std::string base = std::string(PAGE_ARTEFACTS) + "/live-" + f.name;
    o.args = {"-H", page, "-o", base + ".svg", "-s", base + ".story.txt", "./" + f.program};
    o.args.insert(o.args.end(), f.args.begin(), f.args.end());
    o.cwd = harness::program_path(""); // the relay programs start ./killer from here
    o.err_on_terminal = true;          // the page's terminal shows both streams, as a pty does
    o.in = f.in;
    o.input = f.input;
    o.deadline = 40;
    // A sanitized build's leak check cannot work under ptrace.
    const char *asan = std::getenv("ASAN_OPTIONS");
    o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    return harness::start(o);
}

class LivePage : public testing::TestWithParam<Family> {};

TEST_P(LivePage, RecordsWhatTheHarnessSaw) {
    const Family f = GetParam();
    const std::string out = PAGE_ARTEFACTS;
    const std::string base = out + "/live-" + f.name;
    const std::string page = base + ".html";
    // Nothing of an earlier run left for the browser's check to judge.
    for (const char *left : {".html", ".expect.json", ".transcript.txt"})
        std::remove((base + left).c_str());

    const harness::Run run = run_traced(f, page);
    ASSERT_TRUE(run.clean()) << run.transcript();
    ASSERT_EQ(run.exit_code(), 0) << run.transcript();

    const json data = page_data(page);
    ASSERT_TRUE(data.contains("model")) << "no page data in " << page;
    const json &model = data["model"];

    // The tracer saw every line the terminal got, in the same order.
    std::vector<std::string> traced, arrived;
    for (const auto &l : model["lines"])
        traced.push_back(l["text"].get<std::string>());
    for (const auto &l : run.out_lines)
        arrived.push_back(l.text);
    ASSERT_EQ(traced, arrived) << run.transcript();

    // The two clocks, lined up at the first line (or at the start).
    const double offset =
        run.out_lines.empty() ? 0 : run.out_lines[0].t - model["lines"][0]["t"].get<double>();
    const double t_end = model["t_end"].get<double>();
    const pid_t tracer = run.starter;

    auto lines_by = [&](double t) {
        std::vector<std::string> v;
        for (const auto &l : run.out_lines)
            if (l.t <= t + offset)
                v.push_back(l.text);
        return v;
    };
    // The run's processes in the snapshot nearest to harness time h: the
    // session's members but the tracer itself.
    auto snapshot = [&](double h, double &at) {
        at = -1;
        for (const auto &s : run.seen)
            if (at < 0 || std::abs(s.t - h) < std::abs(at - h))
                at = s.t;
        std::vector<harness::Seen> v;
        for (const auto &s : run.seen)
            if (s.t == at && s.pid != tracer)
                v.push_back(s);
        return v;
    };
    auto same_processes = [](const std::vector<harness::Seen> &a,
                             const std::vector<harness::Seen> &b) {
        std::map<pid_t, std::pair<pid_t, bool>> x, y;
        for (const auto &s : a)
            x[s.pid] = {s.ppid, s.state == 'Z'};
        for (const auto &s : b)
            y[s.pid] = {s.ppid, s.state == 'Z'};
        return x == y;
    };

    // The banners' and listings' runs: the page folds each into one mark
    // on its caller's lane, while the harness sees its sh and ps. On a busy
    // machine a listing can fill a quiet stretch, so no moment is taken
    // within 0.1 s of one.
    std::vector<std::pair<double, double>> commands;
    for (const auto &lane : model["lanes"])
        for (const auto &s : lane["stretches"])
            if (s["kind"] == "command")
                commands.emplace_back(s["from"].get<double>(),
                                      s["open"].get<bool>() ? t_end : s["to"].get<double>());
    auto in_command = [&](double t) {
        for (const auto &[from, to] : commands)
            if (t >= from - 0.1 && t <= to + 0.1)
                return true;
        return false;
    };

    std::vector<Moment> moments;
    std::vector<double> times;
    for (const auto &l : model["lines"])
        times.push_back(l["t"].get<double>());
    times.push_back(t_end);
    double prev = 0;
    for (double t : times) {
        for (double at : {0.5, 0.25, 0.75}) {
            if (t - prev < 0.3 || moments.size() >= 4)
                break;
            const double mid = prev + (t - prev) * at;
            if (in_command(mid))
                continue;
            double a = 0, b = 0;
            const auto before = snapshot(mid + offset - 0.1, a);
            const auto after = snapshot(mid + offset + 0.1, b);
            const auto now = snapshot(mid + offset, b);
            // The process set must hold still around the moment, or the
            // snapshots' own 50 ms cadence would decide the answer.
            if (!now.empty() && same_processes(before, now) && same_processes(now, after)) {
                moments.push_back({mid, lines_by(mid), now});
                break;
            }
        }
        prev = t;
    }
    // At the moment a line reached the terminal in the trace, the page
    // shows that many lines: the first ones the harness saw, in its order.
    // (Lines come too close together for the clocks to be compared there.)
    for (size_t i = 0; i < traced.size(); i += std::max<size_t>(1, traced.size() / 4)) {
        const double t = model["lines"][i]["t"].get<double>();
        std::vector<std::string> first(arrived.begin(), arrived.begin() + static_cast<long>(i) + 1);
        // Lines of one moment all show at once.
        while (first.size() < traced.size() &&
               model["lines"][first.size()]["t"].get<double>() <= t + 0.5e-6)
            first.push_back(arrived[first.size()]);
        moments.push_back({t, first, {}, false});
    }
    // After the end every line is there and no process is left.
    moments.push_back({t_end, arrived, {}});

    json checks = json::array();
    for (const auto &m : moments) {
        json table = json::array();
        for (const auto &s : m.seen) {
            json row = {{"tid", s.pid}};
            if (s.ppid != tracer) // the tracer starts the program; the page may name it or not
                row["parent"] = s.ppid;
            // /proc's letter against the page's word: a zombie is a zombie,
            // and a process asleep in the kernel is in one of the blocking
            // states the page knows (a sleep, a wait, a read, a lock, a
            // join, a banner or listing it waits for).
            if (s.state == 'Z')
                row["state"] = "zombie";
            else if (s.state == 'S')
                row["stateIn"] = {"sleep", "wait", "read", "lock_wait", "join", "command"};
            else
                row["notState"] = "zombie";
            table.push_back(row);
        }
        json c = {{"t", m.t}, {"terminal", m.lines}};
        if (m.with_table)
            c["table"] = table;
        // Threads are not in the harness's snapshots: the page's rows for
        // them are checked against the program's design below.
        c["processesOnly"] = true;
        checks.push_back(c);
    }
    ASSERT_GE(checks.size(), 2U) << "no quiet moment to look at\n" << run.transcript();
    json expect = {{"checks", checks}, {"shot", moments.front().t}};
    if (f.program.rfind("lockpair", 0) == 0)
        expect["threadsAt"] = {{"t", moments.front().t}, {"names", {"tf1", "tf2", "decr"}}};
    // Each file written whole under another name, then renamed to its own.
    for (const auto &[file, text] : {std::pair{base + ".transcript.txt", run.transcript()},
                                     std::pair{base + ".expect.json", expect.dump(1) + "\n"}}) {
        const std::string part = file + ".part";
        std::ofstream(part) << text;
        ASSERT_EQ(std::rename(part.c_str(), file.c_str()), 0) << file;
    }
}

// GoogleTest names a failing case's parameter with this.
void PrintTo(const Family &f, std::ostream *os) {
    *os << f.name;
}

std::string case_name(const testing::TestParamInfo<Family> &info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(
    Families, LivePage,
    testing::Values(Family{"indexed-3-2", "forktree-indexed", {"3", "2"}},
                    Family{"daemon-3-0", "forktree-daemon", {"3", "0"}},
                    Family{"pidpipe-relay", "pidpipe-relay", {}},
                    Family{"pidpipe-stdin", "pidpipe-stdin", {}, harness::In::bytes, "ABCD"},
                    Family{"lockpair-backoff", "lockpair-backoff", {}},
                    Family{"lockpair-ordered", "lockpair-ordered", {}},
                    Family{"forkhello", "forkhello", {}}),
    case_name);

// The suite's largest run: eight processes taking listings side by side.
// Only how quick its page is, and that it ends with nothing left, are
// checked here: its lines interleave differently on the terminal and in
// the trace, by the pty's own buffering.
TEST(LivePageSize, ForkstormOpensAndStepsQuickly) {
    const Family f{"forkstorm", "forkstorm", {"0", "0"}};
    const std::string out = PAGE_ARTEFACTS;
    const std::string page = out + "/live-forkstorm.html";
    std::remove(page.c_str());
    const harness::Run run = run_traced(f, page);
    ASSERT_TRUE(run.clean()) << run.transcript();
    const json data = page_data(page);
    ASSERT_TRUE(data.contains("model")) << "no page data in " << page;
    EXPECT_EQ(data["model"]["lines"].size(), run.out_lines.size()) << run.transcript();
    const json expect = {{"checks", {{{"t", data["model"]["t_end"]}, {"table", json::array()}}}},
                         {"shot", 1.5}};
    const std::string expect_file = out + "/live-forkstorm.expect.json";
    std::ofstream(expect_file) << expect.dump(1) << "\n";
    const int rc = drive({PAGE_NODE, PAGE_DRIVER, "--page", page, "--expect", expect_file, "--shot",
                          out + "/live-forkstorm.png", "--quick", "1", "--max-paint-ms", "4000",
                          "--max-step-ms", "150"});
    if (rc == 77)
        GTEST_SKIP() << "no Chromium to open the page in";
    EXPECT_EQ(rc, 0) << "the browser check failed; its output is above";
}

} // namespace
