/*
 * Runs a program under tracetree in a fresh folder and turns the event file left there into a
 * Traced that test cases can query. trace_run builds the command line, starts it through the
 * harness, then loads events.jsonl. The queries scan that loaded list in its stored order, so they
 * find nothing when the file could not be opened; events_read tells that case from an empty trace.
 */
#include "traced.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace traced {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<trace::Event> Traced::of(const std::string &kind, int pid) const {
    std::vector<trace::Event> out;
    for (const auto &e : events)
        if (e.kind_text() == kind && (pid == 0 || e.pid == pid))
            out.push_back(e);
    return out;
}

// Gives 0 when no start event was read. Passed on to of() or made(), that 0 matches every process
// instead of none.
int Traced::root() const {
    auto s = of("start");
    return s.empty() ? 0 : s[0].pid;
}

std::vector<int> Traced::made(int pid, const std::string &how) const {
    std::vector<int> out;
    for (const auto &e : of("spawn", pid))
        if (e.args.value("how", "") == how)
            out.push_back(e.args.value("child", 0));
    return out;
}

// The pointer leads into events, so it is good only while this Traced lives and its list is
// unchanged.
const trace::Event *Traced::exit_of(int tid) const {
    for (const auto &e : events)
        if (e.kind == trace::Kind::exit && e.tid == tid)
            return &e;
    return nullptr;
}

std::string Traced::dump() const {
    std::ostringstream s;
    s << "\n-- events\n";
    trace::write_events(s, events);
    return s.str() + run.transcript();
}

RunSetup setup(const std::function<void(RunSetup &)> &change) {
    RunSetup s;
    change(s);
    return s;
}

Traced trace_run(const std::string &program, const std::vector<std::string> &args,
                 const RunSetup &s) {
    Traced t;
    t.dir = harness::fresh_dir();
    harness::Options o;
    o.program = "tracetree";
    o.args = s.tracetree_options;
    o.args.insert(o.args.end(), {"-e", t.dir + "/events.jsonl", "-o", t.dir + "/run.svg"});
    if (s.with_outputs)
        o.args.insert(o.args.end(), {"-s", t.dir + "/story.txt", "-j", t.dir + "/trace.json"});
    o.args.push_back(program.find('/') == std::string::npos ? harness::program_path(program)
                                                            : program);
    o.args.insert(o.args.end(), args.begin(), args.end());
    // Runs last, once the list is complete: tracetree's full path goes in front, giving launcher,
    // tracetree, its options, program, program's arguments.
    if (!s.launcher.empty()) {
        o.args.insert(o.args.begin(), harness::program_path(o.program));
        o.program = s.launcher;
    }
    o.cwd = harness::program_path(""); // the relay programs start ./killer from here
    o.deadline = s.deadline;
    o.in = s.in;
    o.input = s.input;
    o.typed = s.typed;
    // A sanitized build's leak check cannot work under ptrace.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Appended, so options already set are kept; with none set the value is ":detect_leaks=0".
    o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    t.run = harness::start(o);
    std::ifstream in(t.dir + "/events.jsonl");
    if (in) {
        t.events = trace::read_events(in);
        t.events_read = true;
    }
    return t;
}

std::string corpus_path(const std::string &name) {
    return harness::support_dir() + "/corpus/" + name;
}

} // namespace traced
