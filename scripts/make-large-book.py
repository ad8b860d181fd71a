#!/usr/bin/env python3
"""Writes a book of 1,000 options on 50 underlyings to standard output: the
size of the whole-process run in docs/development.md. Each underlying has a
spot from 20 to 400, a vol from 0.15 to 0.6 and 20 options (puts and calls,
strikes 0.8 to 1.2 of spot, expiries a quarter to two years, written and
bought); the correlation is one factor, 0.25 + 0.5 u_i u_j with u_i in [0, 1],
unit diagonal, positive definite. Deterministic: no random numbers."""
import json

n, per = 50, 20
underlyings, legs = [], []
for i in range(n):
    name = "U%02d" % i
    spot = round(20 + 380 * ((i * 37) % n) / (n - 1), 2)
    underlyings.append({"name": name, "spot": spot, "drift": 0.05,
                        "vol": round(0.15 + 0.45 * ((i * 13) % n) / (n - 1), 4),
                        "dividend": 0.01})
    for k in range(per):
        legs.append({"type": "put" if k % 2 else "call",
                     "strike": round(spot * (0.8 + 0.4 * k / (per - 1)), 2),
                     "expiry": 0.25 + 1.75 * ((k * 7) % per) / (per - 1),
                     "quantity": -1 if k % 3 else 1, "underlying": name})
u = [((i * 17) % n) / (n - 1) for i in range(n)]
correlation = [[1.0 if i == j else round(0.25 + 0.5 * u[i] * u[j], 6) for j in range(n)]
               for i in range(n)]
json.dump({"rate": 0.04, "horizon": 10 / 252, "underlyings": underlyings,
           "correlation": correlation, "legs": legs}, __import__("sys").stdout)
