#!/usr/bin/python3
"""Writes history_reference.inc, the references of history_test.cpp:

  /usr/bin/python3 history/tests/make_history_reference.py > history/tests/history_reference.inc

Empirical tails: the quantile V_(ceil(pN)) of the sorted sample, with p the
level's decimal taken exactly (Fraction), cross-checked with NumPy's
inverted_cdf quantile; the expected shortfall as -(1/p) times the integral
over (0, p) of the empirical quantile function, each sorted value weighted by
the length of its step inside (0, p) (exact fractions, summed by fsum);
the order-statistics interval's ranks from the binomial distribution
function summed in exact fractions. Backtests: Kupiec's and Christoffersen's
ratios from NumPy's logarithms of the fitted and null likelihoods, with the
counts n_ij taken from consecutive pairs of the series by NumPy; chi^2(1)
p-values as 2 (1 - Phi(sqrt(LR))) through math.erfc, chi^2(2) as exp(-LR/2);
the binomial p-value P(X >= x) in exact fractions.
"""
import math
from fractions import Fraction

import numpy as np

rng = np.random.default_rng(20261225)


def fmt(x):
    return repr(float(x))


def tail_case(name, values, level):
    v = np.sort(np.asarray(values, dtype=float))
    N = len(v)
    p = 1 - Fraction(level)
    k = max(1, math.ceil(p * N))
    q = v[k - 1]
    pf = 1 - float(level)
    if abs(pf * N - round(pf * N)) > 1e-9:
        assert np.quantile(v, pf, method="inverted_cdf") == q
    terms = []
    for i in range(1, N + 1):
        lo = Fraction(i - 1, N)
        hi = min(Fraction(i, N), p)
        if hi > lo:
            terms.append(v[i - 1] * float(hi - lo))
    es = -math.fsum(terms) / float(p)

    def B(x):  # P(X <= x), X ~ binomial(N, p)
        return sum(math.comb(N, i) * p**i * (1 - p) ** (N - i) for i in range(0, x + 1))

    lower = 0
    upper = 0
    for rank in range(1, N + 1):
        b = B(rank - 1)
        if b <= Fraction(25, 1000):
            lower = rank
        if b >= Fraction(975, 1000):
            upper = rank
            break
    return name, [float(x) for x in values], level, q, es, lower, upper


def tail_cases():
    cases = []
    cases.append(tail_case("10 distinct, pN = 0.5", rng.normal(size=10), "0.95"))
    # Ties across the quantile: the atom takes part of its mass.
    ties = [-3, -2, -2, -2, -1, 0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6]
    cases.append(tail_case("20 with ties, pN = 2 at a tie", ties, "0.9"))
    cases.append(tail_case("20 with ties, pN = 3", ties, "0.85"))
    cases.append(tail_case("37 normal, pN = 3.7", rng.normal(size=37), "0.9"))
    cases.append(tail_case("200 on a 0.1 grid, pN = 2", np.round(rng.normal(size=200), 1), "0.99"))
    cases.append(tail_case("200 on a 0.5 grid, pN = 10.5", np.round(2 * rng.standard_t(3, size=200)) / 2 * 10, "0.9475"))
    cases.append(tail_case("500 Student t, pN = 5 from 1 - 0.99", rng.standard_t(4, size=500), "0.99"))
    cases.append(tail_case("500 Student t, pN = 25", rng.standard_t(4, size=500), "0.95"))
    cases.append(tail_case("one atom", [2.5] * 12, "0.9"))
    cases.append(tail_case("one value", [-7.25], "0.7"))
    return cases


def log_lik(counts, probs):
    total = 0.0
    for n, pr in zip(counts, probs):
        if n > 0:
            total += n * np.log(pr)
    return float(total)


def kupiec(T, x, p):
    rate = x / T
    null = log_lik([T - x, x], [1 - p, p])
    fitted = log_lik([T - x, x], [1 - rate, rate])
    lr = max(0.0, 2 * (fitted - null))
    return lr, math.erfc(math.sqrt(lr / 2))


def binomial_upper(T, x, p):
    pf = Fraction(p)
    if x == 0:
        return 1.0
    below = sum(math.comb(T, i) * pf**i * (1 - pf) ** (T - i) for i in range(0, x))
    return float(1 - below)


def christoffersen(bits, p):
    b = np.asarray(bits, dtype=int)
    pairs = b[:-1] * 2 + b[1:]
    n00, n01, n10, n11 = (int(np.sum(pairs == c)) for c in range(4))
    pi0 = n01 / (n00 + n01) if n00 + n01 else 0.0
    pi1 = n11 / (n10 + n11) if n10 + n11 else 0.0
    m = n00 + n01 + n10 + n11
    pi = (n01 + n11) / m
    counts = [n00, n01, n10, n11]
    fitted = log_lik(counts, [1 - pi0, pi0, 1 - pi1, pi1])
    ind = max(0.0, 2 * (fitted - log_lik(counts, [1 - pi, pi, 1 - pi, pi])))
    cc = max(0.0, 2 * (fitted - log_lik(counts, [1 - p, p, 1 - p, p])))
    return (n00, n01, n10, n11), ind, math.erfc(math.sqrt(ind / 2)), cc, math.exp(-cc / 2)


def sequences():
    out = []
    for T, p, cluster in [(250, 0.01, 0.0), (500, 0.01, 0.3), (1000, 0.05, 0.0), (1000, 0.05, 0.4),
                          (300, 0.025, 0.6), (60, 0.1, 0.0)]:
        bits = []
        prev = 0
        for _ in range(T):
            chance = cluster if prev and cluster > 0 else p
            prev = int(rng.random() < chance)
            bits.append(prev)
        out.append((T, p, bits))
    return out


def main():
    print("// Made by make_history_reference.py; do not edit.")
    print("// name, sample, level, quantile, ES, lower rank, upper rank (0: none)")
    print("const std::vector<TailReference> tail_reference = {")
    for name, values, level, q, es, lo, hi in tail_cases():
        body = ", ".join(fmt(x) for x in values)
        print(f'    {{"{name}", {{{body}}}, "{level}", {fmt(q)}, {fmt(es)}, {lo}, {hi}}},')
    print("};")
    print("// days, exceptions, p, Kupiec's LR and p-value, binomial P(X >= x)")
    print("const std::vector<KupiecReference> kupiec_reference = {")
    for T, x, p in [(250, 0, 0.01), (250, 2, 0.01), (250, 5, 0.01), (250, 12, 0.01), (1000, 10, 0.01),
                    (1000, 31, 0.025), (500, 40, 0.05), (100, 100, 0.05), (2250, 16, 0.01)]:
        lr, pv = kupiec(T, x, p)
        print(f"    {{{T}, {x}, {fmt(p)}, {fmt(lr)}, {fmt(pv)}, {fmt(binomial_upper(T, x, p))}}},")
    print("};")
    print("// exceptions as 0 and 1, p, n00, n01, n10, n11, independence LR and p-value,")
    print("// conditional coverage LR and p-value")
    print("const std::vector<ChristoffersenReference> christoffersen_reference = {")
    for T, p, bits in sequences():
        (n00, n01, n10, n11), ind, ind_p, cc, cc_p = christoffersen(bits, p)
        text = "".join(str(b) for b in bits)
        print(f'    {{"{text}", {fmt(p)}, {n00}, {n01}, {n10}, {n11}, {fmt(ind)}, {fmt(ind_p)}, '
              f"{fmt(cc)}, {fmt(cc_p)}}},")
    print("};")


main()
