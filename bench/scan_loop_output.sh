#!/usr/bin/env bash
# The hand-written scan loop writes what the command writes, byte for byte,
# on a short scan and on one of wide volatilities:
#   scan_loop_output.sh SCAN_LOOP OPTION_RISK
set -euo pipefail
loop=$1
command=$2
for range in 0.05:1:1000 0.0001:5:777; do
  if ! cmp <("$loop" ${range//:/ }) <("$command" --scan "vol=$range" --method exact --format csv); then
    echo "scan_loop and option_risk differ on --scan vol=$range" >&2
    exit 1
  fi
done
