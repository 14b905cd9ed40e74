// Runs a command through system() and reads another's output through
// popen(), as the course's banners and listings do.
#include <stdio.h>
#include <stdlib.h>

int main() {
    system("echo from system");
    FILE *in = popen("echo from popen", "r");
    if (!in)
        return 1;
    char line[64] = {};
    if (!fgets(line, sizeof line, in))
        return 1;
    printf("read: %s", line);
    return pclose(in) == 0 ? 0 : 1;
}
