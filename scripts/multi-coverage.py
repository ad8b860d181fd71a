#!/usr/bin/env python3
"""How often the simulations' 95 % intervals on several underlyings hold the exact figures.

Each book below reduces to a book on one underlying, whose quantile and TCE the exact method
gives: its legs sit on identical underlyings correlated 1 (a singular correlation), or on one
underlying with the others idle, or on two underlyings correlated 1 whose markets differ only
in scale.  Book i is run with each simulation over seeds 1000 i + F .. 1000 i + F + S - 1
(each book its own draws, so that the books' runs are independent); a run counts where the
quantile's 95 % interval holds the exact quantile, and where the TCE +- c standard errors
holds the exact TCE (c = 1.96 for monte_carlo, Student's t on 15 degrees of freedom for the
replicated methods, as they state their error).

    scripts/multi-coverage.py OPTION_RISK [--seeds 20] [--first-seed 1] [--paths 200000]
        [--threads 4] [--methods monte_carlo,quasi_monte_carlo,importance_sampling]

A run that gives no interval for a figure counts as not holding it.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

T15 = 2.131449545559323  # Student's t on 15 degrees of freedom at 0.975

def market(name, spot=100.0, drift=0.07, vol=0.25, dividend=0.0):
    return {"name": name, "spot": spot, "drift": drift, "vol": vol, "dividend": dividend}

def leg(kind, strike, expiry, quantity, underlying):
    out = {"type": kind, "quantity": quantity, "underlying": underlying}
    if kind != "stock":
        out.update(strike=strike, expiry=expiry)
    return out

def one(book, underlying):
    """The one-underlying book of `book`'s legs on `underlying`."""
    u = next(x for x in book["underlyings"] if x["name"] == underlying)
    return {"rate": book["rate"], "horizon": book["horizon"], "underlyings": [u],
            "legs": [{k: v for k, v in l.items() if k != "underlying"} for l in book["legs"]]}

def books():
    """(name, kind, level, book on several underlyings, its one-underlying equivalent)."""
    out = []
    A, B, C = market("A"), market("B"), market("C")
    straddle = lambda u, q=-1.0, e=1.0: [leg("put", 100, e, q, u), leg("call", 100, e, q, u)]
    # Two-sided tails: a written straddle split over identical underlyings correlated 1.
    for level in (0.99, 0.95):
        b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B],
             "correlation": [[1, 1], [1, 1]],
             "legs": [leg("put", 100, 1, -1, "A"), leg("call", 100, 1, -1, "B"),
                      leg("stock", 0, 0, 0.3, "A")]}
        r = dict(b, underlyings=[A], legs=[dict(l, underlying="A") for l in b["legs"]])
        out.append(("straddle split, rho 1", "two-sided", level, b, one(r, "A")))
    # Two-sided, unhedged, legs on A and B, C idle with correlations near +-1.
    b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B, C],
         "correlation": [[1, 1, -0.999], [1, 1, -0.999], [-0.999, -0.999, 1]],
         "legs": [leg("put", 100, 1, -1, "A"), leg("call", 100, 1, -1, "B")]}
    r = dict(b, underlyings=[A], legs=[dict(l, underlying="A") for l in b["legs"]])
    out.append(("straddle on A,B rho 1, C -0.999", "singular", 0.99, b, one(r, "A")))
    # Atoms: options expiring at the horizon, split over identical underlyings.
    b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B],
         "correlation": [[1, 1], [1, 1]],
         "legs": [leg("put", 95, 0.25, -1, "A"), leg("put", 90, 0.25, 1, "B"),
                  leg("call", 110, 0.25, -1, "B")]}
    r = dict(b, underlyings=[A], legs=[dict(l, underlying="A") for l in b["legs"]])
    out.append(("put spread, call, at horizon", "atoms", 0.99, b, one(r, "A")))
    out.append(("put spread, call, at horizon", "atoms", 0.95, b, one(r, "A")))
    # A written put spread expiring at the horizon with a written call beyond one year: the
    # call's loss, not the spread's atom, holds the 1 % tail.
    b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B],
         "correlation": [[1, 0.5], [0.5, 1]],
         "legs": [leg("put", 95, 0.25, -1, "A"), leg("put", 90, 0.25, 1, "A"),
                  leg("call", 100, 1, -0.5, "A")]}
    out.append(("written put spread at horizon, B idle", "atoms", 0.99, b, one(b, "A")))
    # Correlations near +1 and -1, legs on A alone, B and C idle.
    for rho in (0.9999, -0.9999):
        b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B, C],
             "correlation": [[1, rho, 0], [rho, 1, 0], [0, 0, 1]],
             "legs": straddle("A") + [leg("put", 80, 0.5, -2, "A")]}
        out.append(("straddle, puts on A, rho %g" % rho, "near +-1", 0.99, b, one(b, "A")))
    # Singular: three underlyings, A and B identical correlated 1, C 0.5 to both.
    b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B, C],
         "correlation": [[1, 1, 0.5], [1, 1, 0.5], [0.5, 0.5, 1]],
         "legs": [leg("put", 100, 1, -1, "A"), leg("call", 100, 1, -1, "B"),
                  leg("call", 110, 0.5, 1, "A"), leg("put", 90, 0.5, 1, "B")]}
    r = dict(b, underlyings=[A], legs=[dict(l, underlying="A") for l in b["legs"]])
    out.append(("written straddle, bought wings, rank 2", "singular", 0.99, b, one(r, "A")))
    # Mixed scales: A at 1e4 with quantities 1e-3, B at 1 with quantities 1e3, correlated 1 with
    # the same vol: B is A / 1e4, and a leg on B of strike k and quantity q is one on A of strike
    # 1e4 k and quantity q / 1e4.
    big, small = market("A", spot=1e4, vol=0.3), market("B", spot=1.0, vol=0.3)
    b = {"rate": 0.05, "horizon": 0.25, "underlyings": [big, small],
         "correlation": [[1, 1], [1, 1]],
         "legs": [leg("put", 1e4, 1, -1e-3, "A"), leg("call", 1e4, 1, -1e-3, "A"),
                  leg("put", 0.9, 0.5, -1e3, "B"), leg("call", 1.2, 0.5, 1e3, "B")]}
    r = {"rate": 0.05, "horizon": 0.25, "underlyings": [big],
         "legs": [{"type": l["type"], "expiry": l["expiry"],
                   "strike": l["strike"] if l["underlying"] == "A" else l["strike"] * 1e4,
                   "quantity": l["quantity"] if l["underlying"] == "A" else l["quantity"] / 1e4}
                  for l in b["legs"]]}
    out.append(("mixed scales 1e4/1, 1e-3/1e3", "mixed scales", 0.99, b, r))
    # The quantile an atom: a written put spread 100/90 expiring at the horizon caps the loss
    # at its least value, held by some 20 % of the draws; a written call at the horizon puts
    # a few scenarios below it (some 23 of 200,000 at strike 150, 900 at 130).  Last, so that
    # the books above keep their seeds.
    for strike in (150, 130):
        b = {"rate": 0.05, "horizon": 0.25, "underlyings": [A, B],
             "correlation": [[1, 1], [1, 1]],
             "legs": [leg("put", 100, 0.25, -1, "A"), leg("put", 90, 0.25, 1, "B"),
                      leg("call", strike, 0.25, -1, "B")]}
        r = dict(b, underlyings=[A], legs=[dict(l, underlying="A") for l in b["legs"]])
        out.append(("capped put spread, call %d" % strike, "quantile an atom", 0.99, b,
                    one(r, "A")))
    return out

def run(program, path, method, level, paths, seed, threads):
    command = [program, "--book", path, "--method", method, "--level", repr(level),
               "--format", "json"]
    if method != "exact":
        command += ["--paths", str(paths), "--seed", str(seed), "--threads", str(threads)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out)["results"][0]

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--paths", type=int, default=200000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--methods", default="monte_carlo,quasi_monte_carlo,importance_sampling")
    args = parser.parse_args()
    methods = args.methods.split(",")
    totals = {}
    with tempfile.TemporaryDirectory() as folder:
        print("book | kind | level | method | quantile held | TCE held | runs | median TCE error")
        for i, (name, kind, level, book, reference) in enumerate(books()):
            bpath = os.path.join(folder, "book%d.json" % i)
            rpath = os.path.join(folder, "ref%d.json" % i)
            with open(bpath, "w") as f:
                json.dump(book, f)
            with open(rpath, "w") as f:
                json.dump(reference, f)
            exact = run(args.program, rpath, "exact", level, 0, 0, 1)
            q, t = exact["quantile"], exact["tce"]
            for method in methods:
                c = 1.96 if method == "monte_carlo" else T15
                held_q = held_t = runs = 0
                errors = []
                first = 1000 * i + args.first_seed
                for seed in range(first, first + args.seeds):
                    f = run(args.program, bpath, method, level, args.paths, seed, args.threads)
                    runs += 1
                    lo, hi = f["quantile_low_95"], f["quantile_high_95"]
                    held_q += lo is not None and lo <= q <= hi
                    se = f["tce_standard_error"]
                    held_t += se is not None and f["tce"] is not None and abs(f["tce"] - t) <= c * se
                    if se:
                        errors.append((f["tce"] - t) / se)
                errors.sort()
                median = errors[len(errors) // 2] if errors else float("nan")
                print("%s | %s | %g | %s | %d | %d | %d | %+.2f" % (
                    name, kind, level, method, held_q, held_t, runs, median), flush=True)
                for key in ((kind, method), ("all", method)):
                    a = totals.setdefault(key, [0, 0, 0])
                    a[0] += held_q; a[1] += held_t; a[2] += runs
        print()
        print("kind | method | quantile held | TCE held | runs")
        for (kind, method), (a, b, n) in sorted(totals.items()):
            print("%s | %s | %d (%.1f %%) | %d (%.1f %%) | %d" % (
                kind, method, a, 100 * a / n, b, 100 * b / n, n))

if __name__ == "__main__":
    main()
