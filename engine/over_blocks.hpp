// The simulations' threads (internal to the engine): scenarios in blocks
// of a fixed size, taken in turn by a pool of threads, so that each block
// is the same scenarios whichever thread runs it.
#pragma once

#include "tail_methods.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace risk {

// The threads a simulation runs on: `threads`, or for 0 all the machine's.
inline unsigned thread_count(unsigned threads)
{
    return threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
}

constexpr std::int64_t scenario_block = 1 << 12;

// The scenarios done so far of `total`, told to `progress` as they grow.
struct Tally {
    const Progress &progress;
    std::int64_t total;
    std::int64_t done = 0;
};

// Runs work(t, begin, end) over the scenarios 0 .. count - 1 in blocks of
// `scenario_block`, taken in turn by `threads` threads (t the thread's number);
// which thread takes which block changes nothing but the time. Each block
// done is added to `tally`, one at a time. A failure (of the work, or of
// the progress callback, which may throw to cancel the run) stops every
// thread at the end of its block, and the first is thrown again on the
// calling thread; so is a thread that cannot be started, once the
// started ones have ended.
template <typename Work>
void over_blocks(std::int64_t count, unsigned threads, Tally &tally, const Work &work)
{
    const std::int64_t blocks = (count + scenario_block - 1) / scenario_block;
    std::mutex telling;
    threads =
        static_cast<unsigned>(std::min<std::int64_t>(threads, std::max<std::int64_t>(blocks, 1)));
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stopped{false};
    std::vector<std::exception_ptr> failure(threads);
    const auto run = [&](unsigned t) {
        try {
            for (std::int64_t b = next++; b < blocks; b = next++) {
                const std::int64_t begin = b * scenario_block;
                const std::int64_t end = std::min(count, begin + scenario_block);
                work(t, begin, end);
                const std::lock_guard<std::mutex> lock(telling);
                if (stopped) {
                    break;
                }
                tally.done += end - begin;
                if (tally.progress) {
                    try {
                        tally.progress(tally.done, tally.total);
                    } catch (...) {
                        // Still under the lock: no thread tells again once
                        // the callback has thrown.
                        stopped = true;
                        throw;
                    }
                }
            }
        } catch (...) {
            failure[t] = std::current_exception();
            stopped = true;
            next = blocks;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < threads; ++t) {
            pool.emplace_back(run, t);
        }
    } catch (...) {
        // No thread to be had: the ones started end at their next block,
        // and the failure is the caller's.
        stopped = true;
        next = blocks;
        for (std::thread &thread : pool) {
            thread.join();
        }
        throw;
    }
    run(0);
    for (std::thread &thread : pool) {
        thread.join();
    }
    for (const std::exception_ptr &error : failure) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

} // namespace risk
