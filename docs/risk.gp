# The distribution of the value change of the written put at the horizon,
# with the 0.01 quantile and the tail whose mean loss is TCE_0.99.
# Usage: gnuplot -e "data='points.dat'" -e "out='risk.svg'" docs/risk.gp
if (!exists("data")) data = 'points.dat'
if (!exists("out")) out = 'docs/risk.svg'

stats data index 0 using 1 nooutput
q = STATS_min
stats data index 0 using 2 nooutput
tce = STATS_min

set terminal svg size 900,520 dynamic enhanced font "sans,13" background "white"
set output out
set title "Written put: change of value at the horizon (T = 1.5), density on a log scale"
set xlabel "change of value V"
set ylabel "density of V"
set logscale y
set format y "10^{%T}"
set xrange [-62:10]
set yrange [1e-7:1]
set grid ytics lc rgb "#dddddd"
set key top left box opaque

set arrow 1 from q, graph 0 to q, graph 1 nohead front lw 2 lc rgb "#b2182b"
set label 1 sprintf("0.01 quantile = %.6f", q) at q, graph 0.93 offset 1,0 tc rgb "#b2182b"
set arrow 2 from -tce, graph 0 to -tce, graph 0.78 nohead front lw 2 dt 2 lc rgb "#2166ac"
set label 2 sprintf("mean of the worst 1 %% = %.6f\nTCE_{0.99} = %.6f (a loss)", -tce, tce) \
    at -tce, graph 0.72 right offset -1,0 tc rgb "#2166ac"
set label 3 "no gain above 7.86: the premium\ngrown to T is the most it can make" \
    at 7.5, graph 0.35 right font "sans,11"

plot data index 1 using 1:($1 <= q ? $2 : 1/0) with filledcurves y=1e-7 \
         fs solid 0.35 lc rgb "#b2182b" title "worst 1 % of outcomes", \
     data index 1 using 1:2 with lines lw 2 lc rgb "black" title "density of V"
