// Threads and mutexes named as a learner names them: a std::thread running
// a lambda, one running a plain function, a thread that names itself, a
// global mutex m, a mutex inside an array of accounts, one on the heap, and
// a thread that main names, a std::jthread running a function object.
#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>

std::mutex m;

struct Account {
    long balance;
    pthread_mutex_t lock;
};
Account accounts[5];

void deposit(int n) {
    std::lock_guard<std::mutex> g(m);
    accounts[3].balance += n;
}

// A function object run by a std::jthread.
struct Cashier {
    void operator()(std::stop_token) const {
        std::lock_guard<std::mutex> g(m);
        accounts[1].balance += 1;
    }
};

void *named(void *arg) {
    pthread_setname_np(pthread_self(), "teller");
    auto *heap = static_cast<pthread_mutex_t *>(arg);
    pthread_mutex_lock(heap);
    pthread_mutex_unlock(heap);
    return nullptr;
}

pthread_barrier_t named_yet;

void *watch(void *) {
    pthread_barrier_wait(&named_yet); // alive until main has named it
    return nullptr;
}

int main() {
    for (auto &a : accounts)
        pthread_mutex_init(&a.lock, nullptr);
    std::thread t1(
        [](int n) {
            pthread_mutex_lock(&accounts[3].lock);
            accounts[3].balance += n;
            pthread_mutex_unlock(&accounts[3].lock);
        },
        5);
    t1.join();
    std::thread t2(deposit, 7);
    t2.join();
    { std::jthread t5{Cashier{}}; }
    auto *heap = new pthread_mutex_t;
    pthread_mutex_init(heap, nullptr);
    pthread_t t3;
    pthread_create(&t3, nullptr, named, heap);
    pthread_join(t3, nullptr);
    delete heap;
    // Named by main as soon as it is made, perhaps before it has run at all.
    pthread_barrier_init(&named_yet, nullptr, 2);
    pthread_t t4;
    pthread_create(&t4, nullptr, watch, nullptr);
    pthread_setname_np(t4, "watcher");
    pthread_barrier_wait(&named_yet);
    pthread_join(t4, nullptr);
    std::printf("balance %ld\n", accounts[3].balance);
    return 0;
}
