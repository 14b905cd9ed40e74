// Two workers add to a tally under one mutex. With an argument it writes its
// environment into that file, one entry a line, as it found it.
#include <pthread.h>
#include <stdio.h>

extern char **environ;

pthread_mutex_t tally_lock = PTHREAD_MUTEX_INITIALIZER;
long tally = 0;

void *worker(void *) {
    for (int i = 0; i < 3; ++i) {
        pthread_mutex_lock(&tally_lock);
        ++tally;
        pthread_mutex_unlock(&tally_lock);
    }
    return nullptr;
}

int main(int argc, char **argv) {
    pthread_t a, b;
    pthread_create(&a, nullptr, worker, nullptr);
    pthread_create(&b, nullptr, worker, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    if (argc > 1) {
        FILE *out = fopen(argv[1], "w");
        if (!out)
            return 1;
        for (char **e = environ; *e; ++e)
            fprintf(out, "%s\n", *e);
        fclose(out);
    }
    printf("tally %ld\n", tally);
    return 0;
}
