#!/usr/bin/env bash
# The web page, served on this machine only: build it with
# `cmake --workflow --preset wasm` (or `cmake --preset wasm && cmake --build
# --preset wasm`), then open http://127.0.0.1:${1:-8000}/ in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
site=build/wasm/web/site
[[ -f "$site/risk_web.wasm" ]] || { echo "serve-page: no page in $site: build the wasm preset" >&2; exit 1; }
exec python3 -m http.server "${1:-8000}" --bind 127.0.0.1 --directory "$site"
