/*
 * Turns log returns into a book's changes of value, one for each scenario. Both long double
 * overloads meet in the MultiBook one, which checks its inputs, builds one BookTerms per
 * underlying and then hands blocks of scenarios to over_scenarios. Within a block each return
 * becomes a normal draw, and the underlyings' changes are summed into V. The double variant takes
 * terms already built and goes underlying by underlying instead, on the calling thread.
 */
#include "scenario_values.hpp"

#include "multi_book_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace risk {

namespace {

// The draw x at which the engine's S_T is S_0 e^{r}.
long double draw_of(const BookTerms &terms, double r)
{
    // With m = 0 and b = 0.01, a return of -0.02 is the draw x = -2. The division needs b other
    // than 0, which check_book secures by its test of sigma and T.
    return (static_cast<long double>(r) - terms.m) / terms.b;
}

void check_book(const Book &book)
{
    const Market &m = book.market;
    // Written as a negated "both above 0" so that a NaN, which fails every comparison, is refused
    // too.
    if (!(m.sigma > 0 && m.T > 0)) {
        throw std::invalid_argument("scenario values: underlying " + m.name + " has sigma "
                                    + std::to_string(m.sigma) + " and horizon "
                                    + std::to_string(m.T) + "; both must be > 0");
    }
}

void check_returns(const std::vector<double> &r, const std::string &name)
{
    for (std::size_t j = 0; j < r.size(); ++j) {
        if (!std::isfinite(r[j])) {
            throw std::invalid_argument("scenario values: underlying " + name + "'s return "
                                        + std::to_string(j) + " is " + std::to_string(r[j])
                                        + "; it must be finite");
        }
    }
}

// work(first, last) over the scenarios, split in contiguous blocks, one a
// thread, the first on the calling thread. What a block's work throws, or
// a thread that cannot be started, is thrown again on the calling thread
// once every started thread has ended (the first block's failure first).
template <typename Work> void over_scenarios(std::size_t count, unsigned threads, Work work)
{
    if (threads == 0) {
        // hardware_concurrency may return 0 where the count is unknown, hence the floor of 1.
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // A thread is worth starting only for 64 scenarios or more: 200 scenarios with 8 threads asked
    // give 200 / 64 = 3 threads, and fewer than 128 stay on the calling thread.
    const std::size_t used = std::min<std::size_t>(threads, std::max<std::size_t>(1, count / 64));
    if (used <= 1) {
        work(std::size_t{0}, count);
        return;
    }
    // One slot a block, so that threads record failures without a lock.
    std::vector<std::exception_ptr> failure(used);
    const auto run = [&](std::size_t t) {
        try {
            // Neighbouring blocks share their bound, so no scenario is missed or done twice: 200
            // over 3 threads split as [0, 66), [66, 133) and [133, 200).
            work(count * t / used, count * (t + 1) / used);
        } catch (...) {
            failure[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(used);
    try {
        for (std::size_t t = 1; t < used; ++t) {
            pool.emplace_back(run, t);
        }
    } catch (...) {
        // Destroying a joinable std::thread ends the program, so the threads already started are
        // joined before the exception leaves.
        for (std::thread &thread : pool) {
            thread.join();
        }
        throw;
    }
    // run catches what the work throws, so the joins below are reached even when this block fails.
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

} // namespace

ScenarioValues scenario_values(const Book &book, const std::vector<double> &log_returns,
                               bool with_legs, unsigned threads)
{
    // A book of one underlying, so that both overloads share the same checks and arithmetic.
    MultiBook one;
    one.books.push_back(book);
    return scenario_values(one, {log_returns}, with_legs, threads);
}

ScenarioValues scenario_values(const MultiBook &book,
                               const std::vector<std::vector<double>> &log_returns, bool with_legs,
                               unsigned threads)
{
    if (log_returns.size() != book.books.size()) {
        throw std::invalid_argument(
            "scenario values: returns of " + std::to_string(log_returns.size())
            + " underlyings for a book of " + std::to_string(book.books.size()));
    }
    std::vector<BookTerms> terms;
    std::size_t leg_count = 0;
    for (std::size_t u = 0; u < book.books.size(); ++u) {
        check_book(book.books[u]);
        check_returns(log_returns[u], book.books[u].market.name);
        // The first underlying's count sets N, and the loop below indexes every row up to N
        // without a further test.
        if (log_returns[u].size() != log_returns[0].size()) {
            throw std::invalid_argument("scenario values: underlying " + book.books[u].market.name
                                        + " has " + std::to_string(log_returns[u].size())
                                        + " scenarios, " + book.books[0].market.name + " "
                                        + std::to_string(log_returns[0].size())
                                        + "; every underlying needs one return a scenario");
        }
        terms.push_back(book_terms(book.books[u]));
        leg_count += book.books[u].legs.size();
    }
    const std::size_t N = log_returns.empty() ? 0 : log_returns[0].size();
    ScenarioValues values;
    // V and the leg rows get their full size before any thread starts; each thread then writes
    // only its own indices j, so no lock is needed.
    values.V.assign(N, 0);
    if (with_legs) {
        values.legs.assign(leg_count, std::vector<double>(N, 0));
    }
    over_scenarios(N, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j) {
            long double V = 0;
            // l runs on across the underlyings and restarts with each scenario: with books of 2
            // and 3 legs, the second book's legs fill rows 2 to 4. The rows were counted from the
            // books' legs, so the terms must hold one entry a leg, in the same order.
            std::size_t l = 0;
            for (std::size_t u = 0; u < terms.size(); ++u) {
                const long double x = draw_of(terms[u], log_returns[u][j]);
                V += book_value_change(terms[u], x);
                if (with_legs) {
                    for (const LegTerms &leg : terms[u].legs) {
                        values.legs[l++][j] =
                            static_cast<double>(leg_value_change(terms[u], leg, x));
                    }
                }
            }
            // The sum over the underlyings stays in long double and is rounded to double once,
            // here.
            values.V[j] = static_cast<double>(V);
        }
    });
    return values;
}

// Only the counts are tested here: finite returns and terms with b above 0 are the caller's to
// bring.
std::vector<double> scenario_values_double(const std::vector<BookTerms> &terms,
                                           const std::vector<std::vector<double>> &log_returns)
{
    if (log_returns.size() != terms.size()) {
        throw std::invalid_argument("scenario values: returns of "
                                    + std::to_string(log_returns.size())
                                    + " underlyings for a book of " + std::to_string(terms.size()));
    }
    const std::size_t N = terms.empty() ? 0 : log_returns[0].size();
    std::vector<double> V(N, 0);
    // These three buffers are reused for each underlying; part_size is required by the kernel's
    // call but not read afterwards.
    std::vector<double> x(N);
    std::vector<double> part(N);
    std::vector<double> part_size(N);
    for (std::size_t u = 0; u < terms.size(); ++u) {
        if (log_returns[u].size() != N) {
            throw std::invalid_argument("scenario values: underlying " + terms[u].market.name
                                        + " has " + std::to_string(log_returns[u].size())
                                        + " scenarios, the first " + std::to_string(N));
        }
        // m and b are narrowed once per underlying, which keeps the loop over the scenarios in
        // plain double.
        const auto m = static_cast<double>(terms[u].m);
        const auto b = static_cast<double>(terms[u].b);
        for (std::size_t j = 0; j < N; ++j) {
            x[j] = (log_returns[u][j] - m) / b;
        }
        book_values_double(terms[u], x.data(), N, part.data(), part_size.data());
        for (std::size_t j = 0; j < N; ++j) {
            V[j] += part[j];
        }
    }
    return V;
}

} // namespace risk
