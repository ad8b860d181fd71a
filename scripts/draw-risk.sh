#!/usr/bin/env bash
# Redraws docs/risk.svg from the program's own functions (needs gnuplot).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target put_risk_points >/dev/null
build/release/put_risk_points >build/release/points.dat
gnuplot -e "data='build/release/points.dat'" -e "out='docs/risk.svg'" docs/risk.gp
echo "docs/risk.svg redrawn"
