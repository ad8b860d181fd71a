#!/usr/bin/env bash
# The cost of the three-unit layout: the optimised build (three units, link-time
# optimisation) against the same sources compiled as one unit at -O3, timed
# as whole processes by hyperfine with standard input from /dev/null. The two
# alternate in rounds (a few runs of each, after a warm-up) so that both see
# the same load on a shared machine; the ratio is of the medians of all runs.
# Usage: scripts/layout-ratio.sh [rounds]   (needs hyperfine and python3)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}

cmake --preset bench >/dev/null
cmake --build --preset bench --target put_risk put_risk_one_unit >/dev/null
three=build/bench/put_risk
one=build/bench/bench/put_risk_one_unit

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((round = 1; round <= rounds; round++)); do
  hyperfine --style none --warmup 2 --runs 5 --export-json "$out/$round.json" \
    "$three </dev/null" "$one </dev/null" >/dev/null 2>&1
done

python3 - "$out" <<'PY'
import json, pathlib, statistics, sys
times = {}
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    for r in json.loads(f.read_text())["results"]:
        times.setdefault(r["command"].split()[0], []).extend(r["times"])
(three, t3), (one, t1) = times.items()
m3, m1 = statistics.median(t3), statistics.median(t1)
print(f"{three}: median {m3 * 1e3:.1f} ms over {len(t3)} runs")
print(f"{one}: median {m1 * 1e3:.1f} ms over {len(t1)} runs")
print(f"ratio of medians, three units / one unit: {m3 / m1:.3f}")
PY
