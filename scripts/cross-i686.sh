#!/usr/bin/env bash
# 32-bit x86 Linux (g++-12-multilib, SSE2 arithmetic): the suite with
# warnings as errors and GoogleTest built from Debian's source, then the
# report byte for byte against the native optimised build (build/test). The
# figures to the last bit are the suite's own check: its pinned bits are the
# native ones.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf build/i686
cmake -S . -B build/i686 -Wno-dev --toolchain cmake/i686-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POLICY_DEFAULT_CMP0069=NEW \
  -DBUILD_TESTING=ON -DPUT_RISK_WERROR=ON -DPUT_RISK_REQUIRE_TESTS=ON \
  -DPUT_RISK_GTEST_SOURCE=/usr/src/googletest >/dev/null
cmake --build build/i686 -j 4 >/dev/null
ctest --test-dir build/i686 -j 4 --output-on-failure --no-tests=error \
  | grep -E 'tests passed|Skipped|Failed'

cmake --preset test >/dev/null
cmake --build --preset test --target put_risk >/dev/null
cmp <(build/test/put_risk </dev/null) <(build/i686/put_risk </dev/null)
echo "i686: the suite passes and the report is the native one byte for byte"
