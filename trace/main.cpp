// tracetree: runs a program (one of the suite's, or any other) and tells
// what really happened to its processes, threads, pipes, signals and
// mutexes: as a picture, a story in words, a trace-event file for Perfetto
// UI, a replay page, and the raw event list.
//
// This file is the command: its options, the checks made before anything
// runs, and the outputs made from the trace (tracer.h) through the model.
#include "model/args.h"
#include "model/event.h"
#include "model/model.h"
#include "outputs.h"
#include "record/tracer.h"
#include "suite_version.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The usage, in one place: --help prints it, bad usage shows it, and the
// manual page is written from it.
const char usage_text[] =
    "usage: tracetree [-r] [-o picture.svg] [-s story.txt] [-j trace.json] [-H page.html]\n"
    "                 [-e events.jsonl] PROGRAM [ARG...]\n"
    "       tracetree --help | --version\n"
    "\n"
    "Runs PROGRAM with its arguments in the foreground, with its own standard\n"
    "streams, and records what its processes and threads do: forks, execs, waits,\n"
    "exits, adoptions and collections, pipes and the bytes through them, signals,\n"
    "mutexes, sleeps, cancellations and joins, and every line it writes to its\n"
    "standard output and error. The exit status is the program's own (128+N when\n"
    "signal N ended it).\n"
    "\n"
    "  -o FILE  the picture, SVG (default: tracetree.svg)\n"
    "  -s FILE  the story in words, one line per event (default: standard error)\n"
    "  -j FILE  a Chrome trace-event file, for Perfetto UI or chrome://tracing\n"
    "  -H FILE  a self-contained page that replays the run\n"
    "  -e FILE  the raw event list, one JSON object per line\n"
    "  -r       adopt the run's orphans and collect them at once (a subreaper)\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n";

int bad_usage() {
    std::fputs(usage_text, stderr);
    return 2;
}

// Whether path can be written, found out by opening it as the write will,
// without leaving behind a file that was not there. "" when it can.
std::string cannot_write(const std::string &path) {
    bool existed = access(path.c_str(), F_OK) == 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    if (!existed)
        unlink(path.c_str());
    return "";
}

// Whether path is the null device: what goes there is thrown away unread,
// so the output meant for it need not be made at all. Building the model and
// drawing a run of a few hundred processes costs far more than tracing them.
bool discarded(const struct stat &st) {
    struct stat null;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

bool discarded(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && discarded(st);
}

bool write_file(const std::string &path, const std::function<void(std::ostream &)> &write) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        write(out);
    if (out)
        out.close();
    if (!out) {
        std::fprintf(stderr, "tracetree: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno ? errno : EIO));
        return false;
    }
    return true;
}

bool write_file(const std::string &path, const std::string &text) {
    return write_file(path, [&](std::ostream &out) { out << text; });
}

// The program file as a shell finds it: a name with a slash as it is, any
// other along PATH. Sets *status to 127 (not found) or 126 (found, but not
// something that can be run) on failure, and prints the shell's message.
std::string find_program(const std::string &name, int *status) {
    auto runnable = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    std::string found;
    bool exists = false;
    if (name.find('/') != std::string::npos) {
        exists = access(name.c_str(), F_OK) == 0;
        if (runnable(name))
            found = name;
    } else if (!name.empty()) {
        const char *env = std::getenv("PATH");
        std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
        size_t at = 0;
        while (found.empty() && at <= path.size()) {
            size_t end = path.find(':', at);
            if (end == std::string::npos)
                end = path.size();
            std::string dir = path.substr(at, end - at);
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (runnable(candidate))
                found = candidate;
            else if (access(candidate.c_str(), F_OK) == 0)
                exists = true;
            at = end + 1;
        }
    }
    if (found.empty()) {
        *status = exists ? 126 : 127;
        std::fprintf(stderr, "tracetree: %s: %s\n", name.c_str(),
                     exists ? "Permission denied" : "not found");
    }
    return found;
}

bool is_elf32(const std::string &path) {
    char head[5] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    return in && std::memcmp(head, "\177ELF", 4) == 0 && head[4] == 1;
}

// The interposing library, where the build and the installation both place
// it relative to the command.
std::string find_probe() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    std::string lib = dir + "/../" PROBE_DIR "/tracetree-probe.so";
    char real[4096];
    if (!realpath(lib.c_str(), real))
        return "";
    return real;
}

// The raw list's first line is the start event, written before the run had
// shown who takes its orphans: told again with the adopter the run showed,
// the rest of the list as it is.
bool retell_start(const std::string &path, int adopter, const std::string &name) {
    try {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        std::getline(in, first);
        std::ostringstream rest;
        rest << in.rdbuf();
        std::istringstream line(first);
        trace::Events start = trace::read_events(line);
        if (start.size() != 1 || start[0].kind != trace::Kind::start || !start[0].args.is_object())
            throw std::runtime_error("its first line is not the start");
        start[0].args["adopter"] = adopter;
        start[0].args["adopter_name"] = name;
        return write_file(path, [&](std::ostream &out) {
            trace::write_events(out, start);
            out << rest.str();
        });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tracetree: cannot write %s: %s\n", path.c_str(), e.what());
        return false;
    }
}

} // namespace

int main(int argc, char *argv[]) {
    std::string svg_file = "tracetree.svg", story_file, json_file, page_file, events_file;
    bool adopt = false;
    const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0; // our own message: the usage
    int opt;
    // "+": options end at the program's name; its own arguments are its own.
    while ((opt = getopt_long(argc, argv, "+ro:s:j:H:e:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'r':
            adopt = true;
            break;
        case 'o':
            svg_file = optarg;
            break;
        case 's':
            story_file = optarg;
            break;
        case 'j':
            json_file = optarg;
            break;
        case 'H':
            page_file = optarg;
            break;
        case 'e':
            events_file = optarg;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return 0;
        case 'V':
            std::printf("tracetree (proc-visible) %s\n", SUITE_VERSION);
            return 0;
        default:
            if (optopt && std::strchr("osjHe", optopt))
                std::fprintf(stderr, "tracetree: option -%c needs a file\n", optopt);
            else
                std::fprintf(stderr, "tracetree: unknown option %s\n", argv[optind - 1]);
            return bad_usage();
        }
    }
    if (optind >= argc) {
        std::fputs("tracetree: no program to run\n", stderr);
        return bad_usage();
    }

    // Nothing runs unless every output can be written.
    for (const std::string *path : {&svg_file, &story_file, &json_file, &page_file, &events_file}) {
        if (path->empty())
            continue;
        if (std::string why = cannot_write(*path); !why.empty()) {
            std::fprintf(stderr, "tracetree: cannot write %s: %s\n", path->c_str(), why.c_str());
            return 2;
        }
    }

    trace::TraceOptions o;
    int status = 0;
    o.path = find_program(argv[optind], &status);
    if (o.path.empty())
        return status;
    o.argv.assign(argv + optind, argv + argc);
    o.adopt = adopt;
    // The raw list keeps every lock/unlock pair, also those the other
    // outputs tell as one.
    o.keep_pairs = !events_file.empty() && !discarded(events_file);
    // The library matches only 64-bit programs; the loader would complain
    // on the program's standard error about any other.
    if (!is_elf32(o.path)) {
        o.probe = find_probe();
        if (o.probe.empty())
            std::fputs("tracetree: the interposing library is missing: threads and mutexes "
                       "will not be seen\n",
                       stderr);
    }

    // Only the outputs that someone can read are made; the model only when
    // one of them needs it.
    struct stat err_st;
    bool story_wanted = story_file.empty() ? !(fstat(2, &err_st) == 0 && discarded(err_st))
                                           : !discarded(story_file);
    bool svg_wanted = !discarded(svg_file);
    bool json_wanted = !json_file.empty() && !discarded(json_file);
    bool page_wanted = !page_file.empty() && !discarded(page_file);
    bool model_wanted = story_wanted || svg_wanted || json_wanted || page_wanted;

    // The events as the run goes: into the raw list, written as they come,
    // and into the model, built as they come. Without a model to build
    // they are kept, for the notes on programs the library could not be in.
    trace::ModelBuilder builder;
    trace::Events kept;
    std::ofstream events_out;
    std::unique_ptr<trace::summary::PairWriter> raw;
    bool unseen = false;
    nlohmann::json start_told; // the start event as the raw list has it
    auto sink = [&](trace::Events &batch, std::vector<std::vector<trace::summary::Pair>> &pairs) {
        if (o.keep_pairs) {
            if (!raw) {
                events_out.open(events_file, std::ios::binary | std::ios::trunc);
                raw = std::make_unique<trace::summary::PairWriter>(events_out);
            }
            for (const auto &e : batch) {
                long id =
                    e.kind == trace::Kind::lock_run ? trace::long_arg(e.args, "pairs_id", -1) : -1;
                if (id >= 0 && static_cast<std::size_t>(id) < pairs.size())
                    raw->add(e, std::move(pairs[static_cast<std::size_t>(id)]));
            }
            for (const auto &e : batch)
                raw->write(e);
            // On disk as it comes: a run cut short (tracetree killed) keeps
            // the list up to there.
            events_out.flush();
        }
        for (auto &e : batch) {
            if (e.kind == trace::Kind::start)
                start_told = e.args;
            unseen |= e.args.contains("unseen");
            if (model_wanted)
                builder.add(e);
            else
                kept.push_back(std::move(e));
        }
    };

    // With no model to build and no list to write, the tracer keeps the
    // events whole: nothing needs them before the end.
    if (model_wanted || o.keep_pairs)
        o.sink = sink;

    trace::TraceResult r = trace::run(o);
    if (!o.sink) {
        kept = std::move(r.events);
        unseen = std::any_of(kept.begin(), kept.end(),
                             [](const trace::Event &e) { return e.args.contains("unseen"); });
    }
    if (!r.started) {
        int e = r.start_error ? r.start_error : ENOENT;
        std::fprintf(stderr, "tracetree: %s: %s\n", argv[optind],
                     e == ENOENT ? "not found" : std::strerror(e));
        return e == ENOENT ? 127 : 126;
    }

    bool all_written = true;
    if (raw) {
        raw->finish();
        events_out.close();
        if (!events_out) {
            std::fprintf(stderr, "tracetree: cannot write %s: %s\n", events_file.c_str(),
                         std::strerror(errno ? errno : EIO));
            all_written = false;
        } else if (trace::str_arg(start_told, "adopter_name") != r.adopter_name ||
                   trace::int_arg(start_told, "adopter") != r.adopter) {
            // An outside adopter seen after the start went into the list.
            all_written &= retell_start(events_file, r.adopter, r.adopter_name);
        }
    }
    // A program of the run that the library could not be in: said on the
    // standard error too, once each, whatever becomes of the outputs.
    std::vector<std::string> notes;
    if (model_wanted) {
        builder.adopted_by(r.adopter, r.adopter_name);
        trace::Model model = builder.finish();
        std::vector<trace::StoryLine> lines;
        if (story_wanted || page_wanted)
            lines = trace::story_lines(model);
        if (story_wanted) {
            std::string told = trace::story_text(lines) + trace::story_notes(model);
            if (story_file.empty())
                std::fputs(told.c_str(), stderr);
            else
                all_written &= write_file(story_file, told);
        }
        if (svg_wanted)
            all_written &= write_file(svg_file, trace::svg(model));
        if (json_wanted)
            all_written &= write_file(
                json_file, [&](std::ostream &out) { trace::write_chrome_trace(out, model); });
        if (page_wanted)
            all_written &= write_file(page_file, trace::page(model, lines));
        if (unseen)
            notes = trace::unseen_notes(model);
    } else if (unseen) {
        notes = trace::unseen_notes(trace::build_model(std::move(kept)));
    }
    for (const std::string &note : notes)
        std::fprintf(stderr, "tracetree: %s\n", note.c_str());
    // A lost output is a failure even when the program succeeded.
    if (!all_written && r.status == 0)
        return 1;
    return r.status;
}
