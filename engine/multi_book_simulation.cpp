// The simulation of a book on several underlyings (multi_book.hpp): built
// where Random123's headers build.
#include "multi_book.hpp"

#include <Random123/boxmuller.hpp>
#include <Random123/philox.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <thread>

namespace risk {

namespace {

// The independent normals of scenario i: two per Philox counter (i, c), its
// four 32-bit words made two 64-bit uniforms for one Box-Muller pair.
// Philox4x32, whose products fit 64 bits, so that every target (32-bit x86
// too) draws the same numbers.
void scenario_normals(std::uint64_t seed, std::uint64_t i, std::vector<double> &z)
{
    using Philox = r123::Philox4x32;
    const Philox philox;
    const auto low = [](std::uint64_t word) { return static_cast<std::uint32_t>(word); };
    const auto high = [](std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); };
    const Philox::key_type key = {{low(seed), high(seed)}};
    for (std::size_t c = 0; 2 * c < z.size(); ++c) {
        const Philox::ctr_type counter = {{low(i), high(i), static_cast<std::uint32_t>(c), 0}};
        const Philox::ctr_type bits = philox(counter, key);
        const auto word = [&](std::size_t k) {
            return (static_cast<std::uint64_t>(bits.v[2 * k]) << 32) | bits.v[2 * k + 1];
        };
        const r123::double2 pair = r123::boxmuller(word(0u), word(1u));
        z[2 * c] = pair.x;
        if (2 * c + 1 < z.size()) {
            z[2 * c + 1] = pair.y;
        }
    }
}

// The worst `kept` of `values` and `worst` together, sorted, into `worst`.
void keep_worst(std::vector<double> &values, std::vector<double> &worst, std::size_t kept)
{
    if (values.size() > kept) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept),
                         values.end());
        values.resize(kept);
    }
    std::sort(values.begin(), values.end());
    std::vector<double> merged;
    merged.reserve(std::min(kept, values.size() + worst.size()));
    std::merge(values.begin(), values.end(), worst.begin(), worst.end(),
               std::back_inserter(merged));
    if (merged.size() > kept) {
        merged.resize(kept);
    }
    worst.swap(merged);
}

} // namespace

std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, std::size_t kept)
{
    return multi_book_worst(book, 0, paths, seed, threads, kept);
}

std::vector<double> merge_worst(const std::vector<std::vector<double>> &parts, std::size_t kept)
{
    std::vector<double> all;
    for (std::vector<double> part : parts) {
        keep_worst(part, all, kept);
    }
    return all;
}

std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t first, std::int64_t last,
                                     std::uint64_t seed, unsigned threads, std::size_t kept)
{
    const std::size_t n = book.books.size();
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, n);
    std::vector<BookTerms> terms;
    for (const Book &one : book.books) {
        terms.push_back(book_terms(one));
    }
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // Blocks of scenarios taken in turn by the threads; which thread takes
    // which block changes nothing but the time.
    const std::int64_t block = 1 << 14;
    const std::int64_t blocks = (last - first + block - 1) / block;
    std::atomic<std::int64_t> next{0};
    std::vector<std::vector<double>> worst(threads);
    std::vector<std::exception_ptr> failure(threads);
    const auto work = [&](unsigned t) {
        try {
            std::vector<double> z(n);
            std::vector<double> values;
            for (std::int64_t b = next++; b < blocks; b = next++) {
                values.clear();
                const std::int64_t end = std::min(last, first + (b + 1) * block);
                for (std::int64_t i = first + b * block; i < end; ++i) {
                    scenario_normals(seed, static_cast<std::uint64_t>(i), z);
                    long double V = 0;
                    for (std::size_t u = 0; u < n; ++u) {
                        double x = 0;
                        for (std::size_t j = 0; j < n; ++j) {
                            x += L[u][j] * z[j];
                        }
                        V += book_value_change(terms[u], x);
                    }
                    values.push_back(static_cast<double>(V));
                }
                keep_worst(values, worst[t], kept);
            }
        } catch (...) {
            failure[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(work, t);
    }
    work(0);
    for (std::thread &thread : pool) {
        thread.join();
    }
    for (const std::exception_ptr &error : failure) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return merge_worst(worst, kept);
}

TailFigures multi_book_monte_carlo(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                   unsigned threads, double p)
{
    return monte_carlo_tail_figures(
        multi_book_worst(book, paths, seed, threads, monte_carlo_kept(paths, p)), paths, p);
}

} // namespace risk
