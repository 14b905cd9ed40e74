// Events to and from JSON lines: the form in which a run is kept for tests
// and for later drawing.
#include "event.h"

#include <algorithm>
#include <array>
#include <istream>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>

namespace trace {

namespace {

// In the order of the enumeration: each kind's name is its index here.
constexpr std::array<std::string_view, kind_count - 1> kind_names = {
    "start",       "spawn",    "name",         "exec",         "exec_failed", "exit",
    "wait",        "adopt",    "collect",      "usage",        "pipe",        "fifo",
    "socketpair",  "close",    "dup",          "write",        "read",        "kill",
    "signal",      "lock",     "trylock",      "unlock",       "lock_run",    "rounds",
    "sleep",       "sigwait",  "cancel",       "cancelled",    "join",        "cond_wait",
    "cond_signal", "sem_init", "sem_open",     "sem_wait",     "sem_post",    "sem_destroy",
    "rwlock",      "rwunlock", "barrier_init", "barrier_wait", "destroy",     "command",
    "end"};
// A name left out would leave the last entries empty.
static_assert(!kind_names.back().empty());

// The names of unknown kinds, each kept once: an event holds a view of its
// name here, which lives as long as the program does.
std::string_view interned(std::string_view name) {
    static std::mutex lock;
    // std::less<> lets find take the view without building a string. Nodes of a set never move, so
    // views handed out earlier stay valid as names are added; a vector of strings would not
    // promise that.
    static std::set<std::string, std::less<>> names;
    // Held over both the search and the insertion, so that two threads cannot change the set at
    // once.
    std::lock_guard<std::mutex> hold(lock);
    auto it = names.find(name);
    if (it == names.end())
        it = names.emplace(name).first;
    return *it;
}

} // namespace

// Kind::other comes right after the last named kind, so its index equals the table's size and
// gives the empty view.
std::string_view kind_name(Kind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kind_names.size() ? kind_names[i] : std::string_view();
}

Kind kind_of(std::string_view name) {
    // A sorted copy of the table, made once: a binary search per name.
    static const auto sorted = [] {
        std::array<std::pair<std::string_view, Kind>, kind_names.size()> s{};
        // The index becomes the Kind, so this is right only while the table and the enumeration
        // keep the same order. The pairs then carry their Kind along through the sort.
        for (std::size_t i = 0; i < kind_names.size(); ++i)
            s[i] = {kind_names[i], static_cast<Kind>(i)};
        std::sort(s.begin(), s.end());
        return s;
    }();
    // The search gives the first name not less than the one asked for, which need not be equal:
    // "lock2" lands on "lock_run". Hence the comparison before its kind is returned.
    auto it =
        std::lower_bound(sorted.begin(), sorted.end(), name,
                         [](const auto &entry, std::string_view n) { return entry.first < n; });
    return it != sorted.end() && it->first == name ? it->second : Kind::other;
}

// The caller's text may go away afterwards: an unknown name is copied by interned. A known kind
// clears unknown, so an event given a new kind keeps no old name.
void Event::set_kind(std::string_view name) {
    kind = kind_of(name);
    unknown = kind == Kind::other ? interned(name) : std::string_view();
}

Events read_events(std::istream &in) {
    Events out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in an error is the line's place in the input.
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(line);
        } catch (const nlohmann::json::parse_error &e) {
            throw std::runtime_error("event line " + std::to_string(number) + ": " + e.what());
        }
        // The order matters: the fields are looked up with [] only once contains has found them,
        // since [] on a missing key would add a null to the object.
        if (!j.is_object() || !j.contains("t") || !j.contains("pid") || !j.contains("kind") ||
            !j["t"].is_number() || !j["pid"].is_number_integer() || !j["kind"].is_string())
            throw std::runtime_error("event line " + std::to_string(number) +
                                     ": needs t, pid and kind");
        Event e;
        e.t = j["t"].get<double>();
        e.pid = j["pid"].get<int>();
        e.tid = j.contains("tid") ? j["tid"].get<int>() : e.pid;
        // get_ref lends the string inside j without a copy, so this must come before "kind" is
        // erased below.
        e.set_kind(j["kind"].get_ref<const std::string &>());
        // With the four common fields taken out, whatever is left is the event's args, unknown
        // fields included.
        j.erase("t");
        j.erase("pid");
        j.erase("tid");
        j.erase("kind");
        e.args = std::move(j);
        out.push_back(std::move(e));
    }
    return out;
}

void write_events(std::ostream &out, const Events &events) {
    for (const auto &e : events) {
        // kind_text gives an unknown kind its own name back, so such an event survives being read
        // and written again.
        nlohmann::json j = {{"t", e.t}, {"pid", e.pid}, {"tid", e.tid}, {"kind", e.kind_text()}};
        for (const auto &[k, v] : e.args.items())
            j[k] = v;
        // dump without an indent puts no line breaks in the object and escapes those inside
        // strings, which keeps one event to a line.
        out << j.dump() << '\n';
    }
}

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned matters: where char is signed, the byte 0xe9 would be negative and so would its
    // index into digits. Here it gives 14 and 9, "e9".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytes_of(const std::string &hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("not a hex digit in event data");
    };
    // Checked before the loop, which reads two digits at a time and relies on hex[i + 1] being
    // there. Empty text passes and gives no bytes.
    if (hex.size() % 2)
        throw std::runtime_error("odd length of event data");
    std::string out;
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74, the byte "J".
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return out;
}

} // namespace trace
