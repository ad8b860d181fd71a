#!/usr/bin/env bash
# Two builds of option_risk must answer every command line here alike: the
# same standard output, standard error and exit status, byte for byte. For
# a change that moves code without meaning to move a figure or a message:
#   scripts/same-output.sh OLD_OPTION_RISK NEW_OPTION_RISK
# Each line below is one command's arguments, as the shell reads them; $E
# is docs/examples and $T a folder of small book files made for the run.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 OLD_OPTION_RISK NEW_OPTION_RISK" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
E=$(realpath "$(dirname "$0")/../docs/examples")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

book() { printf '%s\n' "$2" >"$T/$1.json"; }
market='"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25}]'
book one_leg "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1}]}"
book ids "{\"name\": \"b,1\", $market, \"legs\": [{\"id\": \"p\", \"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1}, {\"id\": \"c\", \"group\": \"g\", \"type\": \"call\", \"strike\": 90, \"expiry\": \"63/252\", \"quantity\": 2}]}"
book no_group "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1}, {\"type\": \"stock\", \"quantity\": 1}]}"
book bad_spot '{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": -1, "drift": 0.07, "vol": 0.25}], "legs": [{"type": "stock", "quantity": 1}]}'
book bad_vol '{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 1, "drift": 0.07, "vol": "x"}], "legs": [{"type": "stock", "quantity": 1}]}'
book bad_type "{$market, \"legs\": [{\"type\": \"swap\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1}]}"
book bad_strike "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 0, \"expiry\": 1, \"quantity\": -1}]}"
book bad_expiry "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"expiry\": 0.1, \"quantity\": -1}]}"
book bad_quantity "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": \"many\"}]}"
book no_legs "{$market, \"legs\": []}"
book dup_key "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"strike\": 90, \"expiry\": 1, \"quantity\": -1}]}"
book dup_id "{$market, \"legs\": [{\"id\": \"a\", \"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1}, {\"id\": \"a\", \"type\": \"stock\", \"quantity\": 1}]}"
book huge '{"rate": 1e999}'
book not_json '{"rate": 0.05,'
book extra_field "{$market, \"legs\": [{\"type\": \"put\", \"strike\": 100, \"expiry\": 1, \"quantity\": -1, \"colour\": 1}]}"
book bad_correlation '{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25}, {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}], "correlation": [[1, 2], [2, 1]], "legs": [{"type": "stock", "quantity": 1, "underlying": "A"}]}'
book no_underlying '{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25}, {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}], "correlation": [[1, 0], [0, 1]], "legs": [{"type": "stock", "quantity": 1}]}'
book grouped_two '{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "A", "spot": 100, "drift": 0.07, "vol": 0.25}, {"name": "B", "spot": 50, "drift": 0.04, "vol": 0.4}], "correlation": [[1, 0.3], [0.3, 1]], "legs": [{"id": "b1", "group": "x", "type": "call", "strike": 50, "expiry": 1, "quantity": -1, "underlying": "B"}, {"id": "a1", "group": "y", "type": "put", "strike": 100, "expiry": 1, "quantity": -1, "underlying": "A"}, {"type": "stock", "quantity": 0.5, "underlying": "B", "group": "x"}, {"id": "a2", "type": "stock", "quantity": 0.2, "underlying": "A"}]}'
python3 - "$T/large.json" <<'PY'
import json, sys
legs = [{"type": ["put", "call", "stock"][i % 3], "strike": 80 + i, "expiry": 1 + i / 10,
         "quantity": (-1) ** i * (1 + i % 4), "group": "g%d" % (i % 3)} for i in range(30)]
for leg in legs:
    if leg["type"] == "stock":
        del leg["strike"], leg["expiry"]
json.dump({"rate": 0.03, "horizon": 0.1, "underlyings": [{"name": "S", "spot": 100, "drift": 0.05,
           "vol": 0.3}], "legs": legs}, open(sys.argv[1], "w"))
PY

mc='--paths 20000'
lines=$(cat <<LINES
--help
--version
-h

--type call --side bought --horizon 10/252
--type put --side written
--type call --side written --spot 120 --strike 100 --expiry 3 --drift 0.1 --vol 0.3 --rate 0.02 --horizon 0.5
--dividend 0.03
--dividend 0.03 --format csv
--dividend 0.03 --format json
--level 0.99,0.975
--level '0.95, 0.999' --format csv
--level 0.5
--level 0.01
--level 0.999999
--method all $mc
--method all $mc --format csv
--method all $mc --format json
--method exact,monte_carlo --paths 100000
--method quasi_monte_carlo,importance_sampling --paths 8192 --seed 7
--method report --panels 1000 --far 12
--method report --panels 1000 --far 12 --format json
--method delta_normal,delta_gamma --vol 0.5
--method exact --threads 2
--scan vol=0.1:0.4:4 --method exact --format csv
--scan vol=0.1:0.4:4 --method exact
--scan vol=0.1:0.4:4 --method exact --format json
--scan spot=80:120:5 --method exact,quadrature
--scan strike=90:130:3 --method exact --format csv
--scan expiry=1.5:3:4 --method exact
--scan expiry=1.5:3:4 --method exact --format json
--scan drift=-0.05:0.2:6 --method exact --format csv
--scan dividend=0:0.05:3 --method exact
--scan dividend=0:0.05:3 --method exact --format csv
--scan rate=0:0.1:3 --method exact --format json
--scan horizon=10/252:1:3 --method exact
--scan horizon=0.1:1:3 --method exact --format csv
--scan level=0.9:0.99:4 --method exact
--scan level=0.9:0.99:4 --method exact --format json
--scan level=0.9:0.99:4 --method exact --format csv
--scan vol=0.1:0.4:1 --method exact
--scan vol=0.3:0.1:3 --method exact,monte_carlo $mc
--type call --scan spot=1:1000:7 --method exact,delta_gamma --format csv
--book $E/straddle.json
--book $E/straddle.json --format csv
--book $E/straddle.json --format json
--book $E/straddle.json --method all $mc
--book $E/straddle.json --method all $mc --format csv
--book $E/straddle.json --method all $mc --format json
--book $E/straddle.json --level 0.99,0.999 --format json
--book $E/four_legs.json
--book $E/four_legs.json --method exact,monte_carlo $mc
--book $E/four_legs.json --method exact,monte_carlo $mc --format csv
--book $E/four_legs.json --method exact,monte_carlo $mc --format json
--book $E/four_legs.json --scan spot=90:110:3 --method exact
--book $E/four_legs.json --scan spot=90:110:3 --method exact,monte_carlo $mc --format csv
--book $E/four_legs.json --scan vol=0.2:0.3:2 --method exact --format json
--book $E/four_legs.json --scan drift=0:0.1:2 --method exact
--book $E/four_legs.json --scan dividend=0:0.02:2 --method exact --format csv
--book $E/four_legs.json --scan rate=0:0.1:2 --method exact
--book $E/four_legs.json --scan horizon=0.1:0.5:3 --method exact --format json
--book $E/four_legs.json --scan level=0.95:0.99:3 --method exact
--book $E/desks.json
--book $E/desks.json --by group
--book $E/desks.json --by group --format csv
--book $E/desks.json --by group --format json
--book $E/desks.json --by group --method exact,monte_carlo,delta_normal $mc
--book $E/desks.json --by group --method exact,monte_carlo $mc --format csv
--book $E/desks.json --by group --method exact,monte_carlo $mc --format json
--book $E/desks.json --by group --scan spot=95:105:3 --method exact
--book $E/desks.json --by group --scan spot=95:105:3 --method exact --format csv
--book $E/desks.json --by group --scan level=0.95:0.99:2 --method exact --format json
--book $E/desks.json --method all $mc --format csv
--book $E/desks.json --all-legs
--book $E/two_underlyings.json $mc
--book $E/two_underlyings.json $mc --format csv
--book $E/two_underlyings.json $mc --format json
--book $E/two_underlyings.json --method all $mc
--book $E/two_underlyings.json --method all $mc --format csv
--book $E/two_underlyings.json --method all $mc --format json --threads 3
--book $E/two_underlyings.json --method delta_normal --scan A.spot=90:110:3
--book $E/two_underlyings.json --method delta_normal --scan B.vol=0.3:0.5:3 --format csv
--book $E/two_underlyings.json --method delta_gamma --scan correlation.A.B=-0.5:0.5:3 --format json
--book $E/two_underlyings.json --method delta_normal --scan A.drift=0:0.1:2
--book $E/two_underlyings.json --method delta_normal --scan B.dividend=0:0.1:2 --format csv
--book $E/two_underlyings.json --method delta_normal --scan rate=0:0.1:2
--book $E/two_underlyings.json --method delta_normal --scan horizon=0.1:0.2:2 --format json
--book $E/two_underlyings.json --method delta_normal,monte_carlo $mc --scan level=0.9:0.99:2
--book $E/two_underlyings.json --method monte_carlo $mc --scan A.spot=90:110:2 --format csv
--book $E/written_options.json $mc
--book $E/written_options.json $mc --format csv
--book $E/written_options.json $mc --format json
--book $E/written_options.json --method quasi_monte_carlo,importance_sampling --paths 4096
--book $T/one_leg.json
--book $T/one_leg.json --format csv
--book $T/one_leg.json --method all $mc --format json
--book $T/ids.json --method exact,monte_carlo $mc
--book $T/ids.json --method exact,monte_carlo $mc --format csv
--book $T/ids.json --method exact,monte_carlo $mc --format json
--book $T/ids.json --by group --method exact,monte_carlo $mc
--book $T/ids.json --by group --method exact $mc --format csv
--book $T/grouped_two.json --by group $mc
--book $T/grouped_two.json --by group $mc --format csv
--book $T/grouped_two.json --by group --method all $mc --format json
--book $T/grouped_two.json --by group --method delta_normal --scan rate=0:0.1:2
--book $T/grouped_two.json --by group --method delta_normal --scan correlation.A.B=0:0.5:2
--book $T/large.json
--book $T/large.json --all-legs
--book $T/large.json --method exact,monte_carlo $mc
--book $T/large.json --method exact,monte_carlo $mc --all-legs
--book $T/large.json --method exact,monte_carlo $mc --format csv
--book $T/large.json --by group --method exact --format json
--book $T/large.json --by group --method exact
--book - < $E/straddle.json
--book - --format json < $E/four_legs.json
--vol 15
--rate 2 --drift -3
--frobnicate 1
--volatility 0.2
--vol
--vol 0.2 --vol 0.3
0.2
--all-legs --all-legs
--all-legs=1
--type swap
--side short
--spot abc
--spot -5
--strike 0
--vol 0
--expiry 0.5
--horizon 0
--horizon 3
--horizon 1/0
--horizon 1/
--expiry 10/252
--spot 1e999
--spot nan
--spot inf
--level 1
--level 0
--level 1.5
--level 0.99,0.99
--level abc
--level 1e-17
--level ''
--level 0.99,
--method ''
--method magic
--method exact,exact
--method exact,
--panels 0
--panels 1.5
--panels 1e6
--panels 3000000000
--paths 1
--paths 1e300
--seed -1
--seed 18446744073709551616
--seed 1e3
--threads 2000
--threads -1
--far 0
--far abc
--level 0.3 --far 0.4
--format xml
--format ''
--by desk --book $E/desks.json
--by group
--by group --book $E/four_legs.json
--book $E/four_legs.json --type call
--book $E/four_legs.json --vol 0.2
--book
--book ''
--book $T/missing.json
--book $T
--book $T/bad_spot.json
--book $T/bad_vol.json
--book $T/bad_type.json
--book $T/bad_strike.json
--book $T/bad_expiry.json
--book $T/bad_quantity.json
--book $T/no_legs.json
--book $T/dup_key.json
--book $T/dup_id.json
--book $T/huge.json
--book $T/not_json.json
--book $T/extra_field.json
--book $T/bad_correlation.json
--book $T/no_underlying.json
--scan vol
--scan vol=0.1:0.2
--scan vol=0.1:0.2:3:4
--scan colour=0.1:0.2:3
--scan vol=a:0.2:3
--scan vol=0.1:0.2:0
--scan vol=0.1:0.2:1.5
--scan vol=0.1:0.2:20000000
--scan vol=-0.1:0.2:3
--scan spot=0:100:3
--scan horizon=0.5:3:3
--scan expiry=0.5:3:3
--scan level=0.5:1:3
--scan level=0.9:0.99:2 --level 0.95
--scan vol=0.1:0.2:2 --vol 0.3
--scan dividend=0:0.1:2 --dividend 0.01
--scan horizon=1/0:1:2
--book $E/four_legs.json --scan strike=90:110:3
--book $E/four_legs.json --scan expiry=1:2:3
--book $E/four_legs.json --scan vol=0:0.2:3
--book $E/four_legs.json --scan horizon=0.5:2:3
--book $E/four_legs.json --scan A.spot=1:2:2
--book $E/two_underlyings.json --scan spot=90:110:2
--book $E/two_underlyings.json --scan C.spot=90:110:2
--book $E/two_underlyings.json --scan A.spot=-1:110:2
--book $E/two_underlyings.json --scan correlation.A.B=0.5:1.5:2
--book $E/two_underlyings.json --scan correlation.A.C=0.5:0.6:2
--book $E/two_underlyings.json --scan level=0.9:1:2
--book $E/two_underlyings.json --method exact
--book $E/two_underlyings.json --method exact,monte_carlo $mc
--book $E/two_underlyings.json --method exact,monte_carlo $mc --format json
--book $E/two_underlyings.json --by group
LINES
)

count=0
differ=0
while IFS= read -r line; do
  count=$((count + 1))
  for which in old new; do
    program=${!which}
    (cd "$T" && eval "\"$program\" $line" >"$T/$which.out" 2>"$T/$which.err" </dev/null) && status=0 || status=$?
    echo "$status" >"$T/$which.status"
  done
  for part in out err status; do
    if ! cmp -s "$T/old.$part" "$T/new.$part"; then
      differ=$((differ + 1))
      echo "differs in std$part: option_risk $line" >&2
      diff "$T/old.$part" "$T/new.$part" | head -20 >&2 || true
      break
    fi
  done
done <<<"$lines"
echo "$count command lines, $differ differ"
((differ == 0))
