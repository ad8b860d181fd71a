#include "uniform.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace risk {

void for_replicates(std::size_t first, std::size_t last, unsigned threads,
                    const std::function<void(std::size_t)> &work)
{
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    const std::size_t count = last > first ? last - first : 0;
    if (threads <= 1 || count < 2) {
        for (std::size_t b = first; b < last; ++b) {
            work(b);
        }
        return;
    }
    const auto used = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::atomic<std::size_t> next{first};
    std::vector<std::thread> pool;
    pool.reserve(used);
    for (unsigned t = 0; t < used; ++t) {
        pool.emplace_back([&] {
            for (std::size_t b = next++; b < last; b = next++) {
                work(b);
            }
        });
    }
    for (std::thread &thread : pool) {
        thread.join();
    }
}

} // namespace risk
