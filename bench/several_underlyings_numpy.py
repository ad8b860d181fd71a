#!/usr/bin/python3
"""The yardstick a NumPy user would write for option_risk's monte_carlo on
several underlyings: the ten legs on three underlyings of
bench/option_risk_bench.cpp (ten_legs_three_underlyings), correlated normals
by a Cholesky factor, Black-Scholes-Merton at the horizon through
scipy.special.ndtr, the worst 1 % kept by np.partition, in chunks of a million
scenarios. Prints the scenarios a second and the figures at p = 0.01, to set
beside monte_carlo's interval (the option_risk_bench's
several_underlyings_10_legs_monte_carlo counters).

    /usr/bin/python3 bench/several_underlyings_numpy.py [scenarios] [seed]

(Debian's python3-numpy and python3-scipy; the matrix products are 3 x 3,
so the BLAS kernel does not matter.)
"""
import sys
import time

import numpy as np
from scipy.special import ndtr

RATE, HORIZON = 0.05, 0.25
# name, spot, drift, vol, dividend
MARKETS = [("A", 100.0, 0.07, 0.25, 0.01), ("B", 50.0, 0.04, 0.4, 0.0),
           ("C", 200.0, 0.06, 0.2, 0.02)]
CORRELATION = np.array([[1, 0.6, 0.3], [0.6, 1, 0.4], [0.3, 0.4, 1]])
# underlying, type, strike as a multiple of spot, expiry, quantity
LEGS = [(u, t, k, e, q) for u in range(3)
        for (t, k, e, q) in [("put", 1.0, 1.0, -1.0), ("call", 1.0, 1.0, -1.0),
                             ("call", 1.2, 0.5, 1.0)]] + [(0, "stock", 0, 0, 0.3)]


def price(kind, s, K, tau, sigma, d):
    sd = sigma * np.sqrt(tau)
    d1 = (np.log(s / K) + (RATE - d + sigma * sigma / 2) * tau) / sd
    d2 = d1 - sd
    if kind == "call":
        return s * np.exp(-d * tau) * ndtr(d1) - K * np.exp(-RATE * tau) * ndtr(d2)
    return K * np.exp(-RATE * tau) * ndtr(-d2) - s * np.exp(-d * tau) * ndtr(-d1)


def values(x):
    """The book's change of value at the correlated draws x (3 x n)."""
    V = np.zeros(x.shape[1])
    for u, kind, k, expiry, q in LEGS:
        _, S, mu, sigma, d = MARKETS[u]
        s = S * np.exp((mu - sigma * sigma / 2) * HORIZON + sigma * np.sqrt(HORIZON) * x[u])
        if kind == "stock":
            V += q * (np.exp(d * HORIZON) * s - np.exp(RATE * HORIZON) * S)
        else:
            today = np.exp(RATE * HORIZON) * price(kind, S, k * S, expiry, sigma, d)
            V += q * (price(kind, s, k * S, expiry - HORIZON, sigma, d) - today)
    return V


def main():
    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    p = 0.01
    k = int(np.ceil(p * n))
    L = np.linalg.cholesky(CORRELATION)
    rng = np.random.default_rng(seed)
    start = time.perf_counter()
    worst = np.empty(0)
    chunk = 1_000_000
    for first in range(0, n, chunk):
        m = min(chunk, n - first)
        V = values(L @ rng.standard_normal((3, m)))
        worst = np.concatenate([worst, V])
        if worst.size > k:
            worst = np.partition(worst, k - 1)[:k]
    seconds = time.perf_counter() - start
    worst.sort()
    print(f"scenarios {n} seconds {seconds:.3f} per_second {n / seconds / 1e6:.3f}M "
          f"quantile {worst[k - 1]:.4f} tce {-worst.mean():.4f}")


if __name__ == "__main__":
    main()
