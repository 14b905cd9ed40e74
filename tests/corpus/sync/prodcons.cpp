// Producer/consumer with a queue, one std::mutex and two condition
// variables: two producers, two consumers, a bounded queue of four. The
// producers start late, so that the consumers find the queue empty.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

int main() {
    std::mutex m;
    std::condition_variable not_full, not_empty;
    std::deque<int> queue;
    const int per_producer = 20, capacity = 4;
    long total = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&, p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < per_producer; ++i) {
                std::unique_lock<std::mutex> lock(m);
                not_full.wait(lock, [&] { return queue.size() < capacity; });
                queue.push_back(p * 1000 + i);
                not_empty.notify_one();
            }
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < per_producer; ++i) {
                std::unique_lock<std::mutex> lock(m);
                not_empty.wait(lock, [&] { return !queue.empty(); });
                total += queue.front();
                queue.pop_front();
                not_full.notify_one();
            }
        });
    for (auto &t : threads)
        t.join();
    std::printf("total %ld\n", total);
    return 0;
}
