/*
 * Turns prices into h-day log returns, daily returns into h-day sums and a horizon in years into a
 * count of days, each checking its input before use, as the unsigned size of a result would wrap
 * round for an h beyond the series.
 */
#include "returns.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace risk {

std::vector<double> log_returns(const std::vector<double> &prices, std::size_t h)
{
    if (h < 1) {
        throw std::invalid_argument("log_returns: the number of days h is 0; it must be >= 1");
    }
    if (prices.size() <= h) {
        throw std::invalid_argument("log_returns: " + std::to_string(prices.size())
                                    + " prices; a return over " + std::to_string(h)
                                    + " days needs at least " + std::to_string(h + 1));
    }
    for (std::size_t i = 0; i < prices.size(); ++i) {
        if (!(std::isfinite(prices[i]) && prices[i] > 0)) {
            throw std::invalid_argument("log_returns: price " + std::to_string(i) + " is "
                                        + std::to_string(prices[i])
                                        + "; it must be finite and > 0");
        }
    }
    std::vector<double> r(prices.size() - h);
    for (std::size_t j = h; j < prices.size(); ++j) {
        // Shifted by h so that the first entry is ln(P_h / P_0): prices 100, 110, 99 with h = 2
        // give the single return ln(0.99).
        r[j - h] = std::log(prices[j] / prices[j - h]);
    }
    return r;
}

std::vector<double> overlapping_sums(const std::vector<double> &daily, std::size_t h)
{
    if (h < 1 || daily.size() < h) {
        throw std::invalid_argument("overlapping_sums: " + std::to_string(daily.size())
                                    + " daily returns, " + std::to_string(h)
                                    + "-day sums need at least that many and h >= 1");
    }
    std::vector<double> sums(daily.size() - h + 1);
    // Each window is added up afresh, at a cost of h additions, so no rounding carries over from
    // one sum to the next.
    for (std::size_t j = 0; j < sums.size(); ++j) {
        double s = 0;
        for (std::size_t i = j; i < j + h; ++i) {
            s += daily[i];
        }
        sums[j] = s;
    }
    return sums;
}

std::size_t horizon_days(double T)
{
    const double days = T * 252;
    const double whole = std::round(days);
    // Requiring whole >= 1 refuses zero and negative horizons and keeps the tolerance positive. A
    // T of 1.5/252 gives 1.5 days, 0.5 away from 2, and is refused.
    if (!(std::isfinite(days) && whole >= 1 && std::fabs(days - whole) <= 1e-9 * whole)) {
        throw std::invalid_argument("horizon: " + std::to_string(T) + " years is "
                                    + std::to_string(days)
                                    + " trading days of 252 a year; history's scenarios need a "
                                      "whole number of days >= 1, such as 10/252");
    }
    return static_cast<std::size_t>(whole);
}

} // namespace risk
