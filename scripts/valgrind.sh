#!/usr/bin/env bash
# The optimised program under valgrind's memcheck: any memory error or any
# block left allocated at exit fails.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset test >/dev/null
cmake --build --preset test --target put_risk >/dev/null
valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=all build/test/put_risk </dev/null
echo "memcheck: no errors, no leaks"
