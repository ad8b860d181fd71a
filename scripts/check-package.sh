#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from a plain optimised
# build, then read back: its section, its files (both programs stripped,
# their man pages, the README with the pages and pictures it links to, the licence and the
# copyright), the man pages free of groff warnings, the programs run from the
# unpacked tree, the Python package imported from it, and each picture drawn
# to PNG at its size.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package
rm -rf "$build"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DPUT_RISK_REQUIRE_OPTION_RISK=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/put-risk_1.0_$(dpkg --print-architecture).deb
fail() { echo "check-package: $*" >&2; exit 1; }

[[ "$(dpkg-deb -f "$deb" Section)" == math ]] || fail "section is not math"
root=$build/unpacked
dpkg-deb -x "$deb" "$root"
for file in usr/bin/put_risk usr/bin/option_risk \
  usr/share/man/man1/put_risk.1.gz usr/share/man/man1/option_risk.1.gz \
  usr/share/doc/put-risk/README.md usr/share/doc/put-risk/LICENSE \
  usr/share/doc/put-risk/copyright usr/share/doc/put-risk/docs/risk.svg \
  usr/share/doc/put-risk/docs/horizon.svg; do
  [[ -f "$root/$file" ]] || fail "$file is not in the package"
done
# Every relative link of the installed README and its pages leads to a
# file of the package.
doc=$root/usr/share/doc/put-risk
for page in "$doc"/README.md "$doc"/docs/*.md; do
  while read -r target; do
    [[ -e "$(dirname "$page")/$target" ]] \
      || fail "${page#"$doc"/} links to $target, which is not in the package"
  done < <(grep -o '](\([^)#:]*\)[)#]' "$page" | sed 's/^](//; s/[)#]$//' | grep -v '^$' || true)
done
for program in put_risk option_risk; do
  file "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
  # groff's warnings (-ww) made fatal: any line on its standard error fails.
  warnings=$(zcat "$root/usr/share/man/man1/$program.1.gz" | groff -man -ww -z 2>&1)
  [[ -z "$warnings" ]] || fail "$program.1: $warnings"
done
zcat "$root/usr/share/man/man1/option_risk.1.gz" | grep -qF -- '\-\-scan' \
  || fail "option_risk.1 does not describe --scan"
"$root/usr/bin/put_risk" </dev/null | grep -q '^TCE_0.99 of V is 32.853793 $' \
  || fail "the packaged put_risk does not print the report"
[[ "$("$root/usr/bin/option_risk" --version)" == "option_risk 1.0" ]] \
  || fail "the packaged option_risk does not give its version"

# The Python package, where Debian's python3 looks for the prefix /usr, and
# working from the unpacked tree.
python_dir=usr/lib/python3/dist-packages
for file in "$python_dir"/put_risk/__init__.py "$python_dir"/put_risk/_engine.pyi; do
  [[ -f "$root/$file" ]] || fail "$file is not in the package"
done
/usr/bin/python3 -c "import sys; sys.exit('/$python_dir' not in sys.path)" \
  || fail "/$python_dir is not on the path of /usr/bin/python3"
figure=$(PYTHONPATH=$root/$python_dir /usr/bin/python3 -c "
import put_risk
print(put_risk.evaluate({'rate': 0.06, 'horizon': 1.5, 'underlyings': [{'name': 'S',
    'spot': 100, 'drift': 0.06, 'vol': 0.15}], 'legs': [{'type': 'put', 'strike': 110,
    'expiry': 2, 'quantity': -1}]}, methods=('report',))[0]['tce'])")
[[ "$figure" == 32.85379* ]] || fail "the packaged Python module gives $figure, not the report's TCE"

# Each picture as a PNG: drawn at all, and at the size it is drawn for.
for picture in docs/risk.svg docs/horizon.svg; do
  png=$build/$(basename "$picture" .svg).png
  rsvg-convert "$picture" -o "$png"
  size=$(file "$png" | grep -o '[0-9]* x [0-9]*')
  [[ "$size" == "900 x 520" ]] || fail "$picture is drawn at $size, not 900 x 520"
done
echo "check-package: $deb: section math, its files, man pages without warnings, programs and Python package run, pictures 900 x 520"
