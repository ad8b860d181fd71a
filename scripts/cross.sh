#!/usr/bin/env bash
# Another target, from this machine: both programs and their suites built
# with warnings as errors (GoogleTest from Debian's source) and run where the
# target runs, then the report byte for byte and the figures to the bit
# against the native optimised build (build/test).
#   i686     32-bit x86 Linux, g++-12-multilib with SSE2 arithmetic, run here
#   aarch64  64-bit ARM Linux, g++-aarch64-linux-gnu, run under qemu-user
#   mingw    Windows x86-64, MinGW-w64 with posix threads, run under Wine
# The suite compares the figures' bits itself (its pinned values are the
# native ones); here they are read back by the host, so that no C library's
# %a style enters the comparison.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/cross.sh i686|aarch64|mingw}
suffix=""
skip=()
fixed=()
case "$target" in
  i686)
    toolchain=cmake/i686-linux-gnu.cmake
    run=()
    ;;
  aarch64)
    toolchain=cmake/aarch64-linux-gnu.cmake
    run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
    # Monte Carlo's coverage over 200 seeds revalues 3e7 paths in IEEE
    # quadruple long double, done in software and emulated: more than half
    # an hour. The same code's coverage is measured on the native builds.
    skip=(-LE coverage)
    ;;
  mingw)
    toolchain=cmake/x86_64-w64-mingw32.cmake
    suffix=.exe
    # A Wine prefix of the build's own (made below); no Mono or Gecko to
    # offer, no debug chatter.
    export WINEPREFIX="$PWD/build/mingw/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # Wine 8 maps the shared user data at a fixed address, which a
    # randomised layout of the process takes now and then: the program then
    # ends with status 1 before it starts ("failed to map the shared user
    # data: c0000018"), about once in a thousand starts here, so a suite of
    # some 200 under Wine failed by chance. Every Wine process (the build's
    # test discovery, the suite, the checks below) starts without address
    # randomisation, which its children inherit: 2000 starts, none failed.
    fixed=(setarch "$(uname -m)" -R)
    run=("${fixed[@]}" wine)
    ;;
  *)
    echo "scripts/cross.sh: unknown target '$target'" >&2
    exit 2
    ;;
esac

build=build/$target
rm -rf "$build"
if [[ "$target" == mingw ]]; then
  # The prefix is made before the build, whose test discovery runs the
  # tests under Wine.
  mkdir -p "$build"
  "${fixed[@]}" wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
# option_risk's libraries are header-only: their host headers, and nothing
# else of /usr/include, serve every target.
mkdir -p "$build/headers"
for library in boost CLI nlohmann Random123; do
  ln -s "/usr/include/$library" "$build/headers/$library"
done
cmake -S . -B "$build" -Wno-dev --toolchain "$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POLICY_DEFAULT_CMP0069=NEW \
  -DBUILD_TESTING=ON -DPUT_RISK_WERROR=ON -DPUT_RISK_REQUIRE_TESTS=ON \
  -DPUT_RISK_GTEST_SOURCE=/usr/src/googletest \
  -DPUT_RISK_HEADER_LIBRARIES="$PWD/$build/headers" -DPUT_RISK_REQUIRE_OPTION_RISK=ON >/dev/null
"${fixed[@]}" cmake --build "$build" -j "$(nproc)" >/dev/null
"${fixed[@]}" ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --no-tests=error "${skip[@]}" \
  | grep -E 'tests passed|Skipped|Failed|Not Run'

# The Windows program runs alone: it may import only the system's DLLs, not
# MinGW's run-time (libstdc++, libgcc, libwinpthread).
if [[ "$target" == mingw ]]; then
  imports=$(x86_64-w64-mingw32-objdump -p "$build/put_risk.exe" | sed -n 's/^\tDLL Name: //p')
  if grep -qi '^lib' <<<"$imports"; then
    printf 'put_risk.exe needs DLLs beside it:\n%s\n' "$imports" >&2
    exit 1
  fi
fi

cmake --preset test >/dev/null
cmake --build --preset test --target put_risk put_risk_figures option_risk >/dev/null
# Line ends aside: a Windows text stream writes CR LF.
cmp <(build/test/put_risk </dev/null) \
  <("${run[@]}" "$build/put_risk$suffix" </dev/null | sed 's/\r$//')

# A double's hexadecimal text in one canonical form: bash's printf reads it
# with the host's strtold and writes it back, so equal texts are equal bits.
canonical() { while read -r name value; do printf '%s %a\n' "$name" "$value"; done; }
figures() { "$@" | sed 's/\r$//' | grep -E '^(quantile|tce) ' | canonical; }
native=$(figures build/test/put_risk_figures)
cross=$(figures "${run[@]}" "$build/put_risk_figures$suffix")
if [[ "$native" != "$cross" ]]; then
  printf '%s: figures differ from the native ones:\n%s\nnative:\n%s\n' "$target" "$cross" "$native" >&2
  exit 1
fi
echo "$target: the suite passes; the report is the native one byte for byte and its figures are the native bits:"
echo "$native"

# The simulations of several underlyings, whose rows hold each double's
# shortest round-trip text: the native rows to the bit. Each scenario's value
# is the engine's own arithmetic in IEEE double (double_math.hpp's exp, expm1
# and erfc, no FMA), the same on every target, and so are the normals, the
# inverse normal and the weights (its log, sqrt, sincospi, normal_quantile
# and exp); what is left to long double (where offsetting legs cancel,
# quadruple on aarch64) rounds alike on these targets at the scenarios this
# sample's tails take.
simulation=(--book docs/examples/two_underlyings.json --level 0.99,0.999 --paths 100001
            --method monte_carlo,quasi_monte_carlo,importance_sampling --format csv)
rows() { "$@" "${simulation[@]}" | sed 's/\r$//' | cut -d, -f10-17; }
native_rows=$(rows build/test/option_risk/option_risk)
cross_rows=$(rows "${run[@]}" "$build/option_risk/option_risk$suffix")
if [[ "$native_rows" != "$cross_rows" ]]; then
  printf '%s: simulations differ from the native ones:\n%s\nnative:\n%s\n' "$target" "$cross_rows" "$native_rows" >&2
  exit 1
fi
echo "$target: the simulations of several underlyings give the native rows to the bit"
if [[ "$target" == mingw ]]; then
  wineserver --kill
fi
