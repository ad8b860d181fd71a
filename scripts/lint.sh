#!/usr/bin/env bash
# Formatting (.clang-format) and static analysis (.clang-tidy) of every source
# file; any finding fails. clang-tidy reads the clang++ build's compile
# database, whose flags it understands.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files --cached --others --exclude-standard \
  '*.cpp' '*.hpp' | sort)

clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files clean"

cmake --preset clang >/dev/null
# The page's engine (web/) is compiled by em++ alone, and the fuzz harnesses
# (fuzz/) by the fuzz preset alone, outside that database.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | grep -v '^web/\|^fuzz/')
# clang-tidy counts the diagnostics it suppressed in system headers on
# standard error; only its findings are worth showing.
# One unit a process, all cores: the units that include Boost take minutes
# each. Any finding makes xargs, and so this script, fail.
printf '%s\n' "${units[@]}" \
  | xargs -P "$(nproc)" -n 1 clang-tidy -p build/clang --quiet 2>&1 \
  | { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "clang-tidy: ${#units[@]} translation units clean"
