/* A recursive mutex taken again by its holder in a recursive function:
 * three levels deep, then released level by level. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t tree_lock;

static int depth_sum(int n) {
    pthread_mutex_lock(&tree_lock);
    int s = n == 0 ? 0 : n + depth_sum(n - 1);
    pthread_mutex_unlock(&tree_lock);
    return s;
}

int main(void) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&tree_lock, &attr);
    printf("sum %d\n", depth_sum(2));
    return 0;
}
