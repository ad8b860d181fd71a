#include "uniform.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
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
    // The first failure, kept by the one thread that set `failed`; from
    // then on no replicate is handed out.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    const auto run = [&] {
        try {
            for (std::size_t b = next++; b < last; b = next++) {
                work(b);
            }
        } catch (...) {
            next = last;
            if (!failed.exchange(true)) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(used);
    try {
        for (unsigned t = 1; t < used; ++t) {
            pool.emplace_back(run);
        }
    } catch (...) {
        // No thread to be had: the ones started end at their next
        // replicate, and the failure is the caller's.
        next = last;
        for (std::thread &thread : pool) {
            thread.join();
        }
        throw;
    }
    run();
    for (std::thread &thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace risk
