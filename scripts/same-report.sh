#!/usr/bin/env bash
# The report must be byte-identical from g++ -O0, g++ optimised (with LTO) and
# clang++ optimised, and so must the figures to the last bit: with IEEE
# arithmetic in the formulas' order, neither compiler nor optimisation level
# may move them.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(gcc-O0 test clang)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target put_risk put_risk_figures >/dev/null
  build/"$preset"/put_risk </dev/null >build/"$preset"/report.txt
  build/"$preset"/put_risk_figures >>build/"$preset"/report.txt
done

status=0
for preset in "${presets[@]:1}"; do
  if ! cmp -s build/gcc-O0/report.txt build/"$preset"/report.txt; then
    echo "report of $preset differs from gcc-O0:" >&2
    diff build/gcc-O0/report.txt build/"$preset"/report.txt >&2 || true
    status=1
  fi
done
if ((status == 0)); then
  echo "same report and bits from ${presets[*]}:"
  cat build/gcc-O0/report.txt
fi
exit "$status"
