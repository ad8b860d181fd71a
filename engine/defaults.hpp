// The inputs that a request takes when it is not told otherwise: the
// report's written put (strike 110, expiry 2, on a stock at 100 with drift
// 0.06 and volatility 0.15, a rate of 0.06, a horizon of 1.5 years), the
// level 0.99 and the methods' settings. Spelled here alone: the engine's
// types, the command's flags and its help take them from here.
#pragma once

#include <cstdint>

namespace risk::defaults {

constexpr double spot = 100;
constexpr double strike = 110;
constexpr double expiry = 2;
constexpr double drift = 0.06;
constexpr double vol = 0.15;
constexpr double dividend = 0;
constexpr double rate = 0.06;
constexpr double horizon = 1.5;
constexpr double level = 0.99;
constexpr std::int32_t panels = 1000000; // report: trapezoid panels
constexpr double far = 10000;            // report: deviations out in the tail
constexpr std::int64_t paths = 1000000;  // the simulations' scenarios
constexpr std::uint64_t seed = 20261221; // the simulations' seed
constexpr unsigned threads = 0;          // the simulations' threads (0: all)

} // namespace risk::defaults
