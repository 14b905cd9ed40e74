// The C++ library's locks, as a course shows them: a recursive_mutex taken
// twice, a timed_mutex that gives up, a shared_mutex with two readers and a
// writer, std::scoped_lock of two mutexes at once, and a condition_variable
// wait_for that times out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace std::chrono_literals;

std::recursive_mutex nested;
std::timed_mutex gate;
std::shared_mutex table;
std::mutex left, right, quiet;
std::condition_variable never;
int value;

int depth(int n) {
    std::lock_guard<std::recursive_mutex> hold(nested);
    return n == 0 ? 0 : 1 + depth(n - 1);
}

int main() {
    std::printf("depth %d\n", depth(1));

    // The holder says when it has the gate, so that the timed try below
    // surely meets it held, however late the holder gets to run.
    std::atomic<bool> held{false};
    std::thread holder([&held] {
        std::lock_guard<std::timed_mutex> hold(gate);
        held = true;
        std::this_thread::sleep_for(100ms);
    });
    while (!held)
        std::this_thread::sleep_for(1ms);
    bool got = gate.try_lock_for(20ms);
    std::printf("gate %s\n", got ? "taken" : "timed out");
    if (got)
        gate.unlock();
    holder.join();

    std::thread readers[2];
    for (auto &r : readers)
        r = std::thread([] {
            std::shared_lock<std::shared_mutex> read(table);
            std::this_thread::sleep_for(30ms);
        });
    std::this_thread::sleep_for(10ms);
    {
        std::unique_lock<std::shared_mutex> write(table);
        value = 1;
    }
    for (auto &r : readers)
        r.join();

    {
        std::scoped_lock both(left, right);
        value = 2;
    }

    std::unique_lock<std::mutex> lock(quiet);
    bool woken = never.wait_for(lock, 20ms) == std::cv_status::no_timeout;
    std::printf("wait_for %s\n", woken ? "woken" : "timed out");
    return 0;
}
