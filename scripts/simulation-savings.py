#!/usr/bin/env python3
"""How many fewer scenarios the replicated methods need than plain Monte Carlo
for the same interval: runs option_risk on a book at 99 % and 99.9 % over
several seeds, and prints, per level and figure, the median width of each
method's interval (the quantile's 95 % interval; the TCE's standard error)
and the ratio of squared widths to monte_carlo's (widths fall as 1/sqrt(N),
so that ratio is the factor in scenarios). The README's table is its output.

usage: simulation-savings.py OPTION_RISK BOOK [PATHS] [SEEDS]"""
import json
import statistics
import subprocess
import sys

program, book = sys.argv[1], sys.argv[2]
paths = sys.argv[3] if len(sys.argv) > 3 else "200000"
seeds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
methods = ["monte_carlo", "quasi_monte_carlo", "importance_sampling"]
levels = ["0.99", "0.999"]
widths = {}  # (level, figure, method) -> [width per seed]
for seed in range(1, seeds + 1):
    output = subprocess.run(
        [program, "--book", book, "--method", ",".join(methods), "--level", ",".join(levels),
         "--paths", paths, "--seed", str(seed), "--format", "json"],
        check=True, capture_output=True, text=True).stdout
    for row in json.loads(output)["results"]:
        level = "%g" % row["level"]
        widths.setdefault((level, "quantile", row["method"]), []).append(
            row["quantile_high_95"] - row["quantile_low_95"])
        widths.setdefault((level, "TCE", row["method"]), []).append(row["tce_standard_error"])

print("%d scenarios, median of %d seeds; in brackets, the scenarios saved: (monte_carlo's"
      " width / the method's)^2" % (int(paths), seeds))
print()
print("| level | figure | monte_carlo | quasi_monte_carlo | importance_sampling |")
print("|---|---|---|---|---|")
for level in ["%g" % float(l) for l in levels]:
    for figure, what in (("quantile", "95 % interval's width"), ("TCE", "standard error")):
        plain = statistics.median(widths[(level, figure, "monte_carlo")])
        cells = ["%.3g" % plain]
        for method in methods[1:]:
            width = statistics.median(widths[(level, figure, method)])
            cells.append("%.3g (%.0f×)" % (width, (plain / width) ** 2))
        print("| %s | %s, %s | %s |" % (level, figure, what, " | ".join(cells)))
