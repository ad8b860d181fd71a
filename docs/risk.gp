# The distribution of the value change of the written put at the horizon,
# with the 0.01 quantile and the tail whose mean loss is TCE_0.99; an inset
# shows the tail on a linear scale, where its area is its probability.
# Usage: gnuplot -e "data='points.dat'" -e "out='risk.svg'" docs/risk.gp
if (!exists("data")) data = 'points.dat'
if (!exists("out")) out = 'docs/risk.svg'

stats data index 0 using 1 nooutput
q = STATS_min
stats data index 0 using 2 nooutput
tce = STATS_min
stats data index 0 using 3 nooutput
top = STATS_min

set encoding utf8
set terminal svg size 900,520 dynamic enhanced font "sans,13" background "white"
set output out
set multiplot

set title "Written put: change of value at the horizon T = 1.5 years, density on a log scale"
set xlabel "change of value V, in the units of the stock price (spot 100)"
set ylabel "density of V"
set logscale y
set format y "10^{%T}"
set xrange [-62:10]
set yrange [1e-7:1]
set grid ytics lc rgb "#dddddd"
set key at graph 0.93, graph 0.97 right top box opaque

set arrow 1 from q, graph 0 to q, graph 1 nohead front lw 2 lc rgb "#b2182b"
set label 1 sprintf("0.01 quantile = %.6f", q) at q, graph 0.05 offset 1,0 front tc rgb "#b2182b"
set arrow 2 from -tce, graph 0 to -tce, graph 0.22 nohead front lw 2 dt 2 lc rgb "#2166ac"
set label 2 sprintf("mean of the worst 1 %% = %.6f\nTCE_{0.99} = %.6f (a loss)", -tce, tce) \
    at -tce, graph 0.12 right offset -0.8,0 front tc rgb "#2166ac" font "sans,11"
set label 3 sprintf("no gain above %.2f: the premium\ngrown to T is the most it can make", top) \
    at top - 0.5, graph 0.55 right font "sans,11"

plot data index 1 using 1:($1 <= q ? $2 : 1/0) with filledcurves y=1e-7 \
         fs solid 0.35 lc rgb "#b2182b" title "worst 1 % of outcomes", \
     data index 1 using 1:2 with lines lw 2 lc rgb "black" title "density of V"

# The inset: the same tail on a linear scale, so that the shaded area reads
# as the probability it is.
unset title
unset arrow
unset label
unset key
unset logscale y
set format y "%.3f"
set xlabel "V" offset 0,0.6 font "sans,10"
set ylabel ""
set tics font "sans,10"
set xrange [-55:-15]
set yrange [0:*]
set label 4 "the tail on a linear scale:\nthe shaded area is 0.01" at graph 0.04, graph 0.85 front font "sans,11"
set arrow 3 from q, graph 0 to q, graph 1 nohead front lw 1.5 lc rgb "#b2182b"
set origin 0.12, 0.5
set size 0.4, 0.4
# White under the whole inset, its tick labels too, so that neither the main
# grid nor the main curve runs through them.
set object 1 rectangle from screen 0.125, screen 0.51 to screen 0.515, screen 0.88 behind \
    fc rgb "white" fs solid noborder
plot data index 1 using 1:($1 <= q ? $2 : 1/0) with filledcurves y=0 \
         fs solid 0.35 lc rgb "#b2182b", \
     data index 1 using 1:2 with lines lw 1.5 lc rgb "black"
unset multiplot
