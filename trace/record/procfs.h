// What /proc tells about a task: only what the stops of a trace cannot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trace::procfs {

std::string read_file(const std::string &path); // "" when it cannot be read

pid_t ppid_of(pid_t pid); // -1 when the process is gone; 0 while it is being released
pid_t tgid_of(pid_t tid); // -1 when gone
pid_t pgid_of(pid_t pid); // its process group; -1 when gone
std::string comm_of(pid_t pid);
std::vector<std::string> cmdline_of(pid_t pid);
// The descriptors open in the process now, in no order.
std::vector<int> open_fds(pid_t pid);

std::string fd_link(pid_t pid, int fd); // "pipe:[123]", "/dev/pts/3", ... ; "" if not open
std::string cwd_of(pid_t pid);          // its working folder; "" when gone
int fd_flags(pid_t pid, int fd);        // the open flags, -1 if not open
pid_t pidfd_pid(pid_t pid, int fd);     // the process a pidfd stands for, -1 if none

struct Usage {
    double cpu_ms = 0; // on a CPU, user and system together
    long hwm_kb = 0;   // peak resident set
};
// Of the thread pid (the first thread of its process). With one_thread (the
// process never had another), its time comes from the process's CPU clock,
// which is then the same figure, instead of one more /proc file.
Usage usage_of(pid_t pid, bool one_thread = false);

// Where the program file of pid is mapped (its lowest address) and the file.
struct Image {
    uint64_t base = 0;
    std::string path;
};
Image image_of(pid_t pid);

// Signals pid catches and ignores, one bit per signal (bit 0: signal 1).
struct Dispositions {
    uint64_t caught = 0, ignored = 0;
};
Dispositions dispositions_of(pid_t pid);

} // namespace trace::procfs
