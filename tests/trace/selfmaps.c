/* Test helper: says whether tracetree's library was loaded into it, by its
 * own memory map. Built twice: selfmaps-plain takes nothing from the C
 * library that the library stands in for (its reads of the map are the C
 * library's own), selfmaps-sleeps takes sleep() as well. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
#ifdef SLEEPS
    sleep(0);
#endif
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return 2;
    char line[4096];
    int loaded = 0;
    while (fgets(line, sizeof line, maps))
        if (strstr(line, "tracetree-probe"))
            loaded = 1;
    fclose(maps);
    printf("library %s\n", loaded ? "loaded" : "not loaded");
    return 0;
}
