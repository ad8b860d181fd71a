#!/usr/bin/env bash
# Redraws docs/horizon.svg from option_risk (needs gnuplot).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target option_risk >/dev/null
build/release/option_risk/option_risk --format csv --method exact,delta_normal,delta_gamma \
  --scan horizon=1/252:2:200 >build/release/horizon.csv
gnuplot -e "data='build/release/horizon.csv'" -e "out='docs/horizon.svg'" docs/horizon.gp
echo "docs/horizon.svg redrawn"
