/* A named semaphore used as a lock, and an unnamed one destroyed while a
 * thread still waits on it: the program then ends with the thread in its
 * wait, which is a mistake the C library does not report. */
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <unistd.h>

static sem_t never_posted;

static void *waiter(void *arg) {
    (void)arg;
    sem_wait(&never_posted);
    return NULL;
}

int main(void) {
    char name[64];
    snprintf(name, sizeof name, "/sync-semwaiter-%d", (int)getpid());
    sem_t *lock = sem_open(name, O_CREAT | O_EXCL, 0600, 1);
    if (lock == SEM_FAILED) {
        perror("sem_open");
        return 1;
    }
    sem_wait(lock);
    sem_post(lock);
    sem_close(lock);
    sem_unlink(name);

    pthread_t t;
    sem_init(&never_posted, 0, 0);
    pthread_create(&t, NULL, waiter, NULL);
    usleep(30000);
    sem_destroy(&never_posted);
    printf("destroyed with a waiter\n");
    return 0;
}
