// The simulation of a book on several underlyings (multi_book.hpp): built
// where Random123's headers build.
#include "multi_book.hpp"

#include <Random123/boxmuller.hpp>
#include <Random123/philox.h>
#include <boost/math/distributions/normal.hpp>
#include <boost/random/sobol.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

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

// A 64-bit word of Philox at the counter (r, j, tag) under (seed): tag 1
// for the digital shifts of quasi_monte_carlo, apart from the counters of
// the normals (tag 0).
std::uint64_t random_word(std::uint64_t seed, std::uint64_t r, std::size_t j, std::uint32_t tag)
{
    using Philox = r123::Philox4x32;
    const Philox philox;
    const Philox::key_type key = {
        {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)}};
    const Philox::ctr_type counter = {{static_cast<std::uint32_t>(r),
                                       static_cast<std::uint32_t>(r >> 32),
                                       static_cast<std::uint32_t>(j), tag}};
    const Philox::ctr_type bits = philox(counter, key);
    return (static_cast<std::uint64_t>(bits.v[0]) << 32) | bits.v[1];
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

// The book's change of value at the independent draws z: V(L z).
class ScenarioValue {
  public:
    explicit ScenarioValue(const MultiBook &book)
        : L_(correlation_factor(book.correlation, book.books.size()))
    {
        for (const Book &one : book.books) {
            terms_.push_back(book_terms(one));
        }
    }
    std::size_t dimension() const { return terms_.size(); }
    double operator()(const std::vector<double> &z) const
    {
        const std::size_t n = terms_.size();
        long double V = 0;
        for (std::size_t u = 0; u < n; ++u) {
            double x = 0;
            for (std::size_t j = 0; j < n; ++j) {
                x += L_[u][j] * z[j];
            }
            V += book_value_change(terms_[u], x);
        }
        return static_cast<double>(V);
    }

  private:
    std::vector<std::vector<double>> L_;
    std::vector<BookTerms> terms_;
};

unsigned thread_count(unsigned threads)
{
    return threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
}

// Runs work(t, b) for the blocks b = 0 .. blocks - 1, taken in turn by
// `threads` threads (t the thread's number); which thread takes which block
// changes nothing but the time. The first failure is thrown again.
template <typename Work> void over_blocks(std::int64_t blocks, unsigned threads, const Work &work)
{
    over_blocks(blocks, threads, work, [](std::int64_t) {});
}

// The same, telling `done` the number of each block finished, one call at
// a time.
template <typename Work, typename Done>
void over_blocks(std::int64_t blocks, unsigned threads, const Work &work, const Done &done)
{
    std::mutex telling;
    threads =
        static_cast<unsigned>(std::min<std::int64_t>(threads, std::max<std::int64_t>(blocks, 1)));
    std::atomic<std::int64_t> next{0};
    std::vector<std::exception_ptr> failure(threads);
    const auto run = [&](unsigned t) {
        try {
            for (std::int64_t b = next++; b < blocks; b = next++) {
                work(t, b);
                const std::lock_guard<std::mutex> lock(telling);
                done(b);
            }
        } catch (...) {
            failure[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(run, t);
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

constexpr std::int64_t block = 1 << 12;

// The scenarios done so far of `total`, told to `progress` as they grow
// (under over_blocks' lock).
struct Tally {
    const Progress &progress;
    std::int64_t total;
    std::int64_t done = 0;
    void add(std::int64_t scenarios)
    {
        done += scenarios;
        if (progress) {
            progress(done, total);
        }
    }
};

// The first scenario of replicate r of R over N.
std::int64_t replicate_start(std::int64_t paths, int r)
{
    return paths / replicates * r + std::min<std::int64_t>(paths % replicates, r);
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
                                     std::uint64_t seed, unsigned threads, std::size_t kept,
                                     const Progress &progress)
{
    const ScenarioValue V(book);
    threads = thread_count(threads);
    const std::int64_t blocks = (last - first + block - 1) / block;
    std::vector<std::vector<double>> worst(threads);
    Tally tally{progress, last - first};
    over_blocks(
        blocks, threads,
        [&](unsigned t, std::int64_t b) {
            std::vector<double> z(V.dimension());
            std::vector<double> values;
            const std::int64_t end = std::min(last, first + (b + 1) * block);
            for (std::int64_t i = first + b * block; i < end; ++i) {
                scenario_normals(seed, static_cast<std::uint64_t>(i), z);
                values.push_back(V(z));
            }
            keep_worst(values, worst[t], kept);
        },
        [&](std::int64_t b) {
            tally.add(std::min(last, first + (b + 1) * block) - (first + b * block));
        });
    return merge_worst(worst, kept);
}

std::vector<ReplicateTail> quasi_monte_carlo_tails(const MultiBook &book, std::int64_t paths,
                                                   int first_replicate, int last_replicate,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   const Progress &progress)
{
    const ScenarioValue V(book);
    const std::size_t d = V.dimension();
    Tally tally{progress,
                replicate_start(paths, last_replicate) - replicate_start(paths, first_replicate)};
    threads = thread_count(threads);
    std::vector<ReplicateTail> tails;
    const boost::math::normal_distribution<double> normal;
    for (int r = first_replicate; r < last_replicate; ++r) {
        const std::int64_t n = replicate_start(paths, r + 1) - replicate_start(paths, r);
        const auto kept = static_cast<std::size_t>(
            std::min(std::ceil(replicate_kept_weight(n, p)), static_cast<double>(n)));
        // The digital shift of replicate r, one 64-bit word per coordinate.
        std::vector<std::uint64_t> shift(d);
        for (std::size_t j = 0; j < d; ++j) {
            shift[j] = random_word(seed, static_cast<std::uint64_t>(r), j, 1);
        }
        std::vector<std::vector<double>> worst(threads);
        const std::int64_t blocks = (n + block - 1) / block;
        over_blocks(
            blocks, threads,
            [&](unsigned t, std::int64_t b) {
                boost::random::sobol_engine<std::uint64_t, 64> sobol(d);
                sobol.seed(static_cast<std::uint64_t>(b * block));
                std::vector<double> z(d);
                std::vector<double> values;
                const std::int64_t end = std::min(n, (b + 1) * block);
                for (std::int64_t i = b * block; i < end; ++i) {
                    for (std::size_t j = 0; j < d; ++j) {
                        const std::uint64_t bits = sobol() ^ shift[j];
                        const double uniform = (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
                        z[j] = boost::math::quantile(normal, uniform);
                    }
                    values.push_back(V(z));
                }
                keep_worst(values, worst[t], kept);
            },
            [&](std::int64_t b) { tally.add(std::min(n, (b + 1) * block) - b * block); });
        tails.push_back(ReplicateTail{n, merge_worst(worst, kept), {}});
    }
    return tails;
}

namespace {

// (value, weight) pairs in order of value, then of weight: a total order, so
// that the merged tail is the same list however it was split.
using Weighted = std::pair<double, double>;

// The shortest prefix of a sorted list whose weight reaches `target`, and
// one more: all that the estimates at that target read, and never less than
// the full sample's (its quantile can only be lower than a part's). The
// margin covers the rounding of the sum, which depends on the split.
void keep_weight(std::vector<Weighted> &tail, double target)
{
    double sum = 0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        sum += tail[i].second;
        if (sum >= target * (1 + 1e-9)) {
            tail.resize(std::min(tail.size(), i + 2));
            return;
        }
    }
}

// Whether a sorted tail's weight reaches `target` (keep_weight's margin).
bool reaches(const std::vector<Weighted> &tail, double target)
{
    double sum = 0;
    for (const Weighted &v : tail) {
        sum += v.second;
    }
    return sum >= target * (1 + 1e-9);
}

std::vector<Weighted> merge_weighted(std::vector<Weighted> a, const std::vector<Weighted> &b,
                                     double target)
{
    std::vector<Weighted> merged;
    merged.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
    keep_weight(merged, target);
    return merged;
}

} // namespace

std::vector<ReplicateTail> importance_sampling_tails(const MultiBook &book, std::int64_t paths,
                                                     int first_replicate, int last_replicate,
                                                     std::uint64_t seed, unsigned threads, double p,
                                                     const Progress &progress)
{
    const ScenarioValue V(book);
    const std::size_t d = V.dimension();
    Tally tally{progress,
                replicate_start(paths, last_replicate) - replicate_start(paths, first_replicate)};
    const std::vector<std::vector<double>> mu = importance_shifts(book, p);
    const std::size_t K = mu.size();
    // Each component's share of the scenarios: a tenth unshifted, the rest
    // shared, as the pattern of i mod 10 gives them.
    std::vector<double> share(K + 1, 0.0);
    const auto component = [&](std::int64_t i) {
        const auto slot = static_cast<std::size_t>(i % 10);
        return slot == 0 ? std::size_t{0} : 1 + (slot - 1) % K;
    };
    for (std::int64_t slot = 0; slot < 10; ++slot) {
        share[component(slot)] += 0.1;
    }
    std::vector<double> half_squares(K, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        for (const double m : mu[k]) {
            half_squares[k] += m * m / 2;
        }
    }
    threads = thread_count(threads);
    std::vector<ReplicateTail> tails;
    for (int r = first_replicate; r < last_replicate; ++r) {
        const std::int64_t start = replicate_start(paths, r);
        const std::int64_t n = replicate_start(paths, r + 1) - start;
        const double target = replicate_kept_weight(n, p);
        std::vector<std::vector<Weighted>> tail(threads);
        const std::int64_t blocks = (n + block - 1) / block;
        over_blocks(
            blocks, threads,
            [&](unsigned t, std::int64_t b) {
                std::vector<double> x(d);
                std::vector<Weighted> values;
                const std::int64_t end = std::min(n, (b + 1) * block);
                for (std::int64_t i = b * block; i < end; ++i) {
                    scenario_normals(seed, static_cast<std::uint64_t>(start + i), x);
                    const std::size_t c = component(start + i);
                    if (c > 0) {
                        for (std::size_t j = 0; j < d; ++j) {
                            x[j] += mu[c - 1][j];
                        }
                    }
                    // In long double, as the revaluation: its exponential is
                    // the same code on 32- and 64-bit x86, so the weights are
                    // the same bits there.
                    long double mixture = share[0];
                    for (std::size_t k = 0; k < K; ++k) {
                        double dot = 0;
                        for (std::size_t j = 0; j < d; ++j) {
                            dot += mu[k][j] * x[j];
                        }
                        mixture += share[k + 1]
                                   * std::exp(static_cast<long double>(dot - half_squares[k]));
                    }
                    values.emplace_back(V(x), static_cast<double>(1 / mixture));
                }
                // Where this thread's tail already holds its weight, what lies
                // above its last value cannot enter it.
                if (reaches(tail[t], target)) {
                    const Weighted last = tail[t].back();
                    values.erase(std::remove_if(values.begin(), values.end(),
                                                [&](const Weighted &v) { return last < v; }),
                                 values.end());
                }
                std::sort(values.begin(), values.end());
                keep_weight(values, target);
                tail[t] = merge_weighted(std::move(tail[t]), values, target);
            },
            [&](std::int64_t b) { tally.add(std::min(n, (b + 1) * block) - b * block); });
        std::vector<Weighted> all;
        for (const std::vector<Weighted> &part : tail) {
            all = merge_weighted(std::move(all), part, target);
        }
        ReplicateTail one{n, {}, {}};
        for (const auto &[value, weight] : all) {
            one.values.push_back(value);
            one.weights.push_back(weight);
        }
        tails.push_back(std::move(one));
    }
    return tails;
}

TailFigures multi_book_monte_carlo(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                   unsigned threads, double p)
{
    return monte_carlo_tail_figures(
        multi_book_worst(book, paths, seed, threads, monte_carlo_kept(paths, p)), paths, p);
}

} // namespace risk
