#!/usr/bin/env bash
# The fuzz harnesses run long: each for SECONDS (default 600) on JOBS
# processes (default 1), from the seed corpus in fuzz/corpus/ and what
# earlier runs added in build/fuzz/corpus/ (kept between runs). A crash's
# input is left in build/fuzz/artifacts/; the script fails if any harness
# does. Usage: scripts/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-1}

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j4 --target book_file_fuzz arguments_fuzz >/dev/null
# From the build folder, where libFuzzer writes the logs of its jobs.
cd build/fuzz
mkdir -p artifacts
status=0
for harness in book_file arguments; do
  mkdir -p "corpus/$harness"
  echo "== $harness: $seconds s"
  if [ "$jobs" -gt 1 ]; then
    parallel=(-jobs="$jobs" -workers="$jobs")
  else
    parallel=()
  fi
  "fuzz/${harness}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=60 \
    -print_final_stats=1 -artifact_prefix=artifacts/ "${parallel[@]}" \
    "corpus/$harness" "../../fuzz/corpus/$harness" || status=1
done
exit $status
