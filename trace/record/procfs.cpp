// /proc readers (see procfs.h). Each reads one small file with a single
// read: these files are made afresh on every open, so a short read is the
// whole of them.
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trace::procfs {

namespace {

std::string proc(pid_t pid, const char *rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// The value after "Key:" in a status-like file, or "".
std::string field(const std::string &text, const char *key) {
    // The newline before the key ties it to the start of a line, so "Pid" does not match inside
    // "PPid:"; the one put before the text lets the first line match too.
    std::string k = std::string("\n") + key + ":";
    size_t at = ("\n" + text).find(k);
    if (at == std::string::npos)
        return "";
    // With key "Pid" and text "Name:\tx\nPid:\t7" the match is at 8 and k has 5 characters, so at
    // becomes 12, the tab after the colon.
    at += k.size() - 1; // in text, which lacks the leading "\n"
    size_t end = text.find('\n', at);
    std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t first = v.find_first_not_of(" \t");
    return first == std::string::npos ? "" : v.substr(first);
}

} // namespace

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    char buf[4096];
    ssize_t n;
    // Loops until read gives 0 or fails, so text longer than the buffer is joined from pieces;
    // after an error, what came before it is still returned.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

pid_t ppid_of(pid_t pid) {
    std::string s = read_file(proc(pid, "stat"));
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ")".
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 4 >= s.size())
        return -1;
    // ") S 1234 ...": state, then the parent.
    return static_cast<pid_t>(std::atoi(s.c_str() + close + 4));
}

pid_t pgid_of(pid_t pid) {
    std::string s = read_file(proc(pid, "stat"));
    size_t close = s.rfind(')');
    // The state is matched by %*c, which sscanf does not count, so a full match gives 2.
    int ppid = 0, pgid = 0;
    // ") S 1234 5678 ...": state, parent, then the group.
    if (close == std::string::npos ||
        std::sscanf(s.c_str() + close + 1, " %*c %d %d", &ppid, &pgid) != 2)
        return -1;
    return static_cast<pid_t>(pgid);
}

pid_t tgid_of(pid_t tid) {
    std::string v = field(read_file(proc(tid, "status")), "Tgid");
    return v.empty() ? -1 : static_cast<pid_t>(std::atoi(v.c_str()));
}

std::string comm_of(pid_t pid) {
    std::string c = read_file(proc(pid, "comm"));
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

// Each argument ends in a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b", with
// nothing added after the last NUL.
std::vector<std::string> cmdline_of(pid_t pid) {
    std::string raw = read_file(proc(pid, "cmdline"));
    std::vector<std::string> out;
    size_t at = 0;
    while (at < raw.size()) {
        size_t end = raw.find('\0', at);
        if (end == std::string::npos)
            end = raw.size();
        out.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<int> open_fds(pid_t pid) {
    std::vector<int> out;
    DIR *d = opendir(proc(pid, "fd").c_str());
    if (!d)
        return out;
    // The test for a digit leaves out "." and "..".
    while (const dirent *e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            out.push_back(std::atoi(e->d_name));
    closedir(d);
    return out;
}

std::string fd_link(pid_t pid, int fd) {
    char buf[4096];
    std::string path = proc(pid, "fd/") + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink puts no NUL at the end, so the string is built from the length it returned.
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string cwd_of(pid_t pid) {
    char buf[4096];
    std::string path = proc(pid, "cwd");
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

int fd_flags(pid_t pid, int fd) {
    std::string v = field(read_file(proc(pid, "fdinfo/") + std::to_string(fd)), "flags");
    // The kernel prints the flags in octal: "0100002" becomes 32770.
    return v.empty() ? -1 : static_cast<int>(std::strtol(v.c_str(), nullptr, 8));
}

// Only a pidfd has a "Pid" line in its fdinfo, so any other descriptor gives -1, as does one that
// is not open.
pid_t pidfd_pid(pid_t pid, int fd) {
    std::string v = field(read_file(proc(pid, "fdinfo/") + std::to_string(fd)), "Pid");
    return v.empty() ? -1 : static_cast<pid_t>(std::atoi(v.c_str()));
}

Usage usage_of(pid_t pid, bool one_thread) {
    Usage u;
    // Nanoseconds on a CPU: clock ticks would round short-lived tasks to 0.
    // The process's CPU clock (its id is the pid, inverted, shifted by three,
    // 2 for the scheduler's count) sums its threads; the first number of
    // schedstat is its first thread's alone.
    timespec ts{};
    // Worked on unsigned, so that no negative number is shifted: pid 1 gives 0xfffffff2, which is
    // -14 as a clockid_t.
    auto clock = static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2);
    if (one_thread && clock_gettime(clock, &ts) == 0)
        u.cpu_ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    else
        u.cpu_ms = std::strtod(read_file(proc(pid, "schedstat")).c_str(), nullptr) / 1e6;
    std::string v = field(read_file(proc(pid, "status")), "VmHWM");
    // atol stops at the " kB" after the number, and a missing line gives 0.
    u.hwm_kb = std::atol(v.c_str());
    return u;
}

Image image_of(pid_t pid) {
    Image img;
    char buf[4096];
    std::string exe = proc(pid, "exe");
    ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return img;
    img.path.assign(buf, static_cast<size_t>(n));
    std::string maps = read_file(proc(pid, "maps"));
    size_t at = 0;
    while (at < maps.size()) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        std::string line = maps.substr(at, end - at);
        at = end + 1;
        // A mapping's line ends with its file's path, after the addresses and other columns, so
        // the line must be longer than the path and end in it.
        if (line.size() > img.path.size() &&
            line.compare(line.size() - img.path.size(), img.path.size(), img.path) == 0) {
            // The line starts "start-end" in hex, and the parse stops at the "-". A base of 0
            // means that no mapping was found yet.
            uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
            if (img.base == 0 || start < img.base)
                img.base = start;
        }
    }
    return img;
}

Dispositions dispositions_of(pid_t pid) {
    // Both masks come from one read, so they show the same moment. They are hex: a SigCgt ending
    // in 2 has bit 1 set, signal 2. An unreadable file leaves both 0.
    std::string s = read_file(proc(pid, "status"));
    Dispositions d;
    d.caught = std::strtoull(field(s, "SigCgt").c_str(), nullptr, 16);
    d.ignored = std::strtoull(field(s, "SigIgn").c_str(), nullptr, 16);
    return d;
}

} // namespace trace::procfs
