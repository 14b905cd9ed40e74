// Reads whatever arrives on descriptor 3 and prints it.
#include <stdio.h>
#include <unistd.h>

int main() {
    char buf[256];
    ssize_t n;
    while ((n = read(3, buf, sizeof buf)) > 0)
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return n < 0 ? 1 : 0;
}
