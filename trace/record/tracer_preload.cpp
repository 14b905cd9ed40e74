// Every program of the run with tracetree's library in it. The library takes
// itself out of LD_PRELOAD as it loads, so each program sees the environment
// it would see untraced, and the programs it starts by exec would run
// without it. At the entry of each exec the tracer hands the program about
// to start an environment of its own with the library added to LD_PRELOAD:
// a new pointer array, the program's own strings but one, written into the
// caller's stack below its red zone, and the call's environment argument
// pointed at it. The caller's own array is left as it was.
//
// Not handed: a folded command's shell and all it starts (a banner or a
// listing costs what it cost untraced), a 32-bit caller, and a program the
// library cannot load into; for those the reason is kept, and told at the
// program's first thread, where it matters.
#include "tracer_state.h"

#include "imports.h"

#include <elf.h>
#include <linux/audit.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/xattr.h>

namespace trace::tracing {

namespace {

// What the file at path is to the loader. A script is its interpreter's
// case (the kernel follows "#!" a few times at most).
Reach reach_of(const std::string &path, int depth = 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {}; // the exec fails: nothing to hand
    Reach r;
    r.file = path;
    struct stat st {};
    Elf64_Ehdr h{};
    ssize_t got = fstat(fd, &st) == 0 ? pread(fd, &h, sizeof h, 0) : -1;
    if (got >= 2 && std::memcmp(&h, "#!", 2) == 0 && depth < 4) {
        char line[256] = {};
        ssize_t n = pread(fd, line, sizeof line - 1, 2);
        ::close(fd);
        std::string s(line, n > 0 ? static_cast<size_t>(n) : 0);
        s.resize(std::min(s.size(), s.find('\n')));
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos)
            return {};
        s = s.substr(b);
        return reach_of(s.substr(0, s.find_first_of(" \t")), depth + 1);
    }
    if (got < EI_NIDENT || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        ::close(fd);
        return {}; // not a program the kernel runs
    }
    if (h.e_ident[EI_CLASS] != ELFCLASS64) {
        r.why = "32-bit";
    } else if (st.st_mode & S_ISUID) {
        r.why = "setuid";
    } else if ((st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP)) {
        r.why = "setgid";
    } else if (fgetxattr(fd, "security.capability", nullptr, 0) > 0) {
        r.why = "capabilities";
    } else if (got == sizeof h && h.e_phentsize == sizeof(Elf64_Phdr) && h.e_phnum < 256) {
        std::vector<Elf64_Phdr> ph(h.e_phnum);
        size_t bytes = ph.size() * sizeof(Elf64_Phdr);
        if (pread(fd, ph.data(), bytes, static_cast<off_t>(h.e_phoff)) ==
            static_cast<ssize_t>(bytes)) {
            bool interp = std::any_of(ph.begin(), ph.end(),
                                      [](const Elf64_Phdr &p) { return p.p_type == PT_INTERP; });
            r.loads = interp;
            if (!interp)
                r.why = "static";
        }
    }
    ::close(fd);
    return r;
}

// The loader's list, split as it splits it (colons and spaces), without
// tracetree's library: what the user had put there.
std::string user_preload(const std::string &value, const std::string &probe) {
    std::string kept, item;
    auto flush = [&]() {
        if (!item.empty() && item != probe)
            kept += (kept.empty() ? "" : ":") + item;
        item.clear();
    };
    for (char c : value) {
        if (c == ':' || c == ' ')
            flush();
        else
            item += c;
    }
    flush();
    return kept;
}

} // namespace

bool library_loads(const std::string &path) {
    return reach_of(path).loads;
}

void Tracer::prepare_exec(Task &t, const Pending &pc, uint32_t arch) {
    t.exec_probe = false;
    t.exec_unseen.clear();
    Proc *p = proc(t.pid);
    if (!p || p->fold >= 0 || o_.probe.empty() || t.exec_path.empty())
        return;
    std::string path = t.exec_path;
    if (path[0] != '/') {
        // execveat from a descriptor other than the working folder's: left as
        // it is.
        if (pc.call == Call::execveat && static_cast<int>(pc.args[0]) != AT_FDCWD)
            return;
        path = "/proc/" + std::to_string(t.pid) + "/cwd/" + path;
    }
    // A shell that a program without the library makes the way system()
    // does is about to be folded: it goes without.
    Proc *creator = proc(p->parent);
    if (creator && !creator->probe && p->vforked && t.exec_path == "/bin/sh")
        return;
    Reach r = reach(path);
    t.exec_unseen = r.why;
    if (!r.loads)
        return;
    if (t.pid == root_ && !root_exec_seen_) {
        t.exec_probe = true; // its environment has the library already
        return;
    }
    if (arch != AUDIT_ARCH_X86_64 || !library_sees(r.file))
        return;
    t.exec_probe =
        hand_library(t, pc.call == Call::execve ? pc.args[2] : pc.args[3], pc.call == Call::execve);
}

bool Tracer::hand_library(Task &t, uint64_t envp, bool in_rdx) {
    // The caller's array of pointers, up to its end.
    std::vector<uint64_t> ptrs;
    constexpr long chunk = 4096; // 512 pointers at a time
    for (uint64_t at = envp; at != 0 && ptrs.size() < 100000; at += chunk) {
        std::string raw = data_at(t.pid, at, chunk);
        if (raw.size() % 8 != 0 || raw.empty())
            return false;
        size_t before = ptrs.size();
        ptrs.resize(before + raw.size() / 8);
        std::memcpy(ptrs.data() + before, raw.data(), raw.size());
        auto end = std::find(ptrs.begin() + static_cast<long>(before), ptrs.end(), 0);
        if (end != ptrs.end()) {
            ptrs.erase(end, ptrs.end());
            break;
        }
    }
    // Which one is LD_PRELOAD: the first bytes of all of them in one read.
    const std::string name = "LD_PRELOAD=";
    long at_preload = -1;
    for (size_t from = 0; from < ptrs.size() && at_preload < 0; from += 1024) {
        size_t n = std::min<size_t>(1024, ptrs.size() - from);
        std::string heads(n * name.size(), '\0');
        std::vector<iovec> remote(n);
        for (size_t i = 0; i < n; ++i)
            remote[i] = {
                reinterpret_cast<void *>(ptrs[from + i]), // NOLINT(performance-no-int-to-ptr)
                name.size()};
        iovec local{heads.data(), heads.size()};
        if (process_vm_readv(t.pid, &local, 1, remote.data(), n, 0) < 0)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (heads.compare(i * name.size(), name.size(), name) == 0) {
                at_preload = static_cast<long>(from + i);
                break;
            }
    }
    std::string value;
    if (at_preload >= 0) {
        for (uint64_t at = ptrs[static_cast<size_t>(at_preload)] + name.size();; at += 4096) {
            std::string part = data_at(t.pid, at, 4096);
            size_t end = part.find('\0');
            value += part.substr(0, end);
            if (end != std::string::npos || part.size() < 4096)
                break;
        }
    }
    std::string kept = user_preload(value, o_.probe);
    std::string entry = name + o_.probe + (kept.empty() ? "" : ":" + kept);
    entry += '\0';
    // Where the user had LD_PRELOAD, or at the end: the library's
    // constructor then leaves the list as the program would have had it.
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, t.tid, nullptr, &regs) != 0)
        return false;
    size_t count = ptrs.size() + (at_preload < 0 ? 1 : 0);
    size_t array_bytes = (count + 1) * 8;
    size_t size = array_bytes + entry.size();
    uint64_t start = (regs.rsp - 128 - size) & ~uint64_t{15};
    std::string block(size, '\0');
    uint64_t entry_at = start + array_bytes;
    if (at_preload >= 0)
        ptrs[static_cast<size_t>(at_preload)] = entry_at;
    else
        ptrs.push_back(entry_at);
    std::memcpy(block.data(), ptrs.data(), ptrs.size() * 8); // the last pointer stays 0
    std::memcpy(block.data() + array_bytes, entry.data(), entry.size());
    iovec local{block.data(), size};
    iovec remote{reinterpret_cast<void *>(start), size}; // NOLINT(performance-no-int-to-ptr)
    if (process_vm_writev(t.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size))
        return false;
    // The C library's execve is a function call: the register that held the
    // argument is not one the caller keeps across it, should the exec fail.
    if (in_rdx)
        regs.rdx = start;
    else
        regs.r10 = start;
    return ptrace(PTRACE_SETREGS, t.tid, nullptr, &regs) == 0;
}

namespace {

// A file as it is now: another file, or the same one written, moved over,
// given other modes or capabilities, is another key (the change time moves
// with each of those).
bool key_of(const std::string &path, Tracer::FileKey &key) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    key = {st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return true;
}

} // namespace

Reach Tracer::reach(const std::string &path) {
    // A loop that runs one program thousands of times asks the same of it
    // each time: one stat rather than opening and reading it again. A
    // script's answer is its interpreter's, which may change on its own.
    FileKey key;
    if (!key_of(path, key))
        return reach_of(path);
    if (auto it = reaches_.find(key); it != reaches_.end())
        return it->second;
    Reach r = reach_of(path);
    if (r.file == path)
        reaches_[key] = r;
    return r;
}

bool Tracer::library_sees(const std::string &file) {
    FileKey key;
    if (!key_of(file, key))
        return true;
    if (auto it = library_sees_.find(key); it != library_sees_.end())
        return it->second;
    if (!library_names_read_) {
        library_names_read_ = true;
        for (auto &name : exports_of(o_.probe))
            library_names_.insert(std::move(name));
    }
    // Loading the library costs each start a fifth of a millisecond, as
    // much as a short program's whole run: a program that can call none of
    // what it stands in for goes without. That is a program that needs no
    // library but the C library (whose own calls to read or close do not
    // go through the names the library stands in for) and takes none of
    // those names from it, nor dlopen (a library loaded later could), nor a
    // way to start a shell on shared memory (posix_spawn, vfork), which
    // the library must see to tell a command from someone's shell.
    static const std::set<std::string> also = {"dlopen", "dlmopen", "posix_spawn", "posix_spawnp",
                                               "vfork"};
    Imports im = imports_of(file);
    bool sees = !im.read || library_names_.empty() ||
                std::any_of(im.needed.begin(), im.needed.end(),
                            [](const std::string &n) { return n != "libc.so.6"; }) ||
                std::any_of(im.undefined.begin(), im.undefined.end(), [&](const std::string &n) {
                    return library_names_.count(n) != 0 || also.count(n) != 0;
                });
    library_sees_[key] = sees;
    return sees;
}

void Tracer::tell_unseen(Proc &p) {
    // Said once, at the program's start, the first time it makes a thread:
    // its threads are drawn, but neither their names nor their locks.
    std::string why = std::move(p.unseen);
    p.unseen.clear();
    for (size_t i = events_.size(); i-- > 0;) {
        Event &e = events_[i];
        if (e.pid == p.pid && (e.kind == Kind::exec || (e.kind == Kind::start && p.pid == root_))) {
            e.args["unseen"] = why;
            return;
        }
    }
}

} // namespace trace::tracing
