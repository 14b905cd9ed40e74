// Stand-ins for ./killer, for the relay tests. Each records what it was
// given into killer.log in its working directory, then answers according to
// its kind (STANDIN_KIND, fixed when it is built):
//   record: the answer word, at once;
//   silent: nothing;
//   short:  two bytes, 0x2a 0x01;
//   late:   the answer word after KILLER_DELAY seconds (default 6).
// None of them signals anything.
//
// The answer word is made of four letters taken from the stand-in's own
// id: it differs from run to run, so a report line can only show it if it
// really came through the reply pipe, and none of its bytes is a line end,
// so it cannot break the lines of a terminal it is written to.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef STANDIN_KIND
#error STANDIN_KIND must name the kind of stand-in
#endif

namespace {

std::string log_text;

void note(const std::string &key, const std::string &value) {
    log_text += key + " " + value + "\n";
}

// Every open descriptor with what it refers to and its access mode.
void note_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        char target[256] = "";
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0)
            target[n] = '\0';
        int flags = fcntl(fd, F_GETFL);
        const char *mode = (flags & O_ACCMODE) == O_RDONLY   ? "r"
                           : (flags & O_ACCMODE) == O_WRONLY ? "w"
                                                             : "rw";
        note("fd", std::to_string(fd) + " " + mode + " " + target);
    }
    closedir(d);
}

int answer_word() {
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>('A' + pid % 26);
        pid /= 26;
    }
    int w;
    std::memcpy(&w, b, sizeof w);
    return w;
}

} // namespace

int main(int argc, char *argv[]) {
    note_descriptors(); // first, before we open anything ourselves
    note("kind", STANDIN_KIND);
    note("pid", std::to_string(getpid()));
    note("ppid", std::to_string(getppid()));
    note("argc", std::to_string(argc));
    for (int i = 1; i < argc; ++i)
        note("arg", argv[i]);

    int pending = -1;
    if (ioctl(0, FIONREAD, &pending) == 0)
        note("pending0", std::to_string(pending));

    if (argc == 1) {
        // The id word, as the suite's killer would take it: four bytes at
        // most, waiting no longer than ten seconds.
        unsigned char word[4];
        size_t got = 0;
        while (got < sizeof word) {
            pollfd in = {0, POLLIN, 0};
            if (poll(&in, 1, 10000) <= 0)
                break;
            ssize_t n = read(0, word + got, sizeof word - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        note("input_bytes", std::to_string(got));
        if (got == sizeof word) {
            int id;
            std::memcpy(&id, word, sizeof id);
            note("input", std::to_string(id));
        }
    }

    const std::string kind = STANDIN_KIND;
    int answer = answer_word();
    if (kind == "record" || kind == "late")
        note("answer", std::to_string(answer));

    int log = open("killer.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
        (void)!write(log, log_text.data(), log_text.size());
        close(log);
    }

    if (kind == "late") {
        const char *delay = std::getenv("KILLER_DELAY");
        sleep(delay ? static_cast<unsigned>(std::atoi(delay)) : 6);
    }
    if (kind == "record" || kind == "late")
        (void)!write(1, &answer, sizeof answer);
    if (kind == "short") {
        const unsigned char two[2] = {0x2a, 0x01};
        (void)!write(1, two, sizeof two);
    }
    return 0;
}
