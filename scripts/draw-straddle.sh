#!/usr/bin/env bash
# Redraws docs/straddle.svg, the written straddle's V(x) and its two-sided
# tail (needs gnuplot).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target risk_book_points >/dev/null
build/release/engine/risk_book_points >build/release/straddle.dat
gnuplot -e "data='build/release/straddle.dat'" -e "out='docs/straddle.svg'" docs/straddle.gp
echo "docs/straddle.svg redrawn"
