#include "tail_shares.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>

namespace risk {

LegShares book_monte_carlo_shares(const Book &book, std::int64_t paths, std::uint64_t seed,
                                  double p)
{
    if (paths < 2 || !(p > 0 && p < 1)) {
        throw std::invalid_argument("book_monte_carlo_shares: paths " + std::to_string(paths)
                                    + " and p " + std::to_string(p)
                                    + ": need at least 2 paths and 0 < p < 1");
    }
    const BookTerms terms = book_terms(book);
    const auto n = static_cast<std::size_t>(paths);
    const auto N = static_cast<double>(n);
    const auto k = static_cast<std::size_t>(std::min(std::max(std::ceil(p * N), 1.0), N));
    // The sample in draw order, as sorted_sample (tail_methods.hpp) draws it,
    // and its k-th least value: the top of a heap of the k least.
    std::vector<double> V(n);
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> draw;
    std::priority_queue<double> least;
    for (double &v : V) {
        v = static_cast<double>(book_value_change(terms, draw(generator)));
        if (least.size() < k) {
            least.push(v);
        } else if (v < least.top()) {
            least.pop();
            least.push(v);
        }
    }
    const double q = least.top();
    // The same draws once more, each leg revalued where V <= q.
    std::mt19937_64 again(seed);
    std::normal_distribution<double> redraw;
    const std::size_t legs = terms.legs.size();
    std::vector<long double> below(legs, 0), squares(legs, 0), at(legs, 0);
    std::size_t m = 0;
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = redraw(again);
        if (V[i] > q) {
            continue;
        }
        const bool strictly = V[i] < q;
        (strictly ? m : c) += 1;
        for (std::size_t l = 0; l < legs; ++l) {
            const long double v = leg_value_change(terms, terms.legs[l], x);
            if (strictly) {
                below[l] += v;
                squares[l] += v * v;
            } else {
                at[l] += v;
            }
        }
    }
    const long double Np = static_cast<long double>(N) * p;
    const long double rest = (Np - static_cast<long double>(m)) / static_cast<long double>(c);
    LegShares shares;
    for (std::size_t l = 0; l < legs; ++l) {
        shares.share.push_back(static_cast<double>(-(below[l] + rest * at[l]) / Np));
        const long double mean = below[l] / N;
        const long double variance = (squares[l] / N - mean * mean) * N / (N - 1);
        shares.standard_error.push_back(
            static_cast<double>(std::sqrt(std::max(variance, 0.0L) / N) / p));
    }
    return shares;
}

} // namespace risk
