# The written put's 99 % quantile and TCE against the risk horizon, from one
# day to the expiry: full revaluation (exact) beside delta-normal and
# delta-gamma. Data: option_risk --format csv --method
# exact,delta_normal,delta_gamma --scan horizon=1/252:2:POINTS.
# Usage: gnuplot -e "data='horizon.csv'" -e "out='horizon.svg'" docs/horizon.gp
if (!exists("data")) data = 'horizon.csv'
if (!exists("out")) out = 'docs/horizon.svg'

set encoding utf8
set terminal svg size 900,520 dynamic enhanced font "sans,13" background "white"
set output out
set datafile separator ","
set title "Written put (spot 100, strike 110, expiry 2 years, σ = 15 % a year): 99 % figures against the horizon"
set xlabel "risk horizon T, years"
set ylabel "loss, in the units of the stock price"
set key top left
set grid
# Columns: type, side, spot, strike, expiry, drift, vol, rate, horizon (9),
# level, method, quantile (12), tce (13), ...; each horizon has one
# row per method, in the order exact, delta_normal, delta_gamma. Losses are
# drawn positive: -quantile (the 99 % value at risk) and TCE.
plot data skip 1 every 3::0 using 9:13 with lines lw 2.5 lc rgb "#b2182b" title "TCE, exact", \
     data skip 1 every 3::0 using 9:(-$12) with lines lw 2.5 lc rgb "#2166ac" title "-quantile, exact", \
     data skip 1 every 3::2 using 9:13 with lines lw 1.5 dt 2 lc rgb "#b2182b" title "TCE, delta-gamma", \
     data skip 1 every 3::2 using 9:(-$12) with lines lw 1.5 dt 2 lc rgb "#2166ac" title "-quantile, delta-gamma", \
     data skip 1 every 3::1 using 9:13 with lines lw 1.5 dt 3 lc rgb "#b2182b" title "TCE, delta-normal", \
     data skip 1 every 3::1 using 9:(-$12) with lines lw 1.5 dt 3 lc rgb "#2166ac" title "-quantile, delta-normal"
