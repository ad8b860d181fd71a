# The written straddle's change of value V(x) against the normal draw, its
# 99 % tail {V < q} shaded on both sides, and the quantile q marked. Data:
# risk_book_points (tools/book_points.cpp): block 0 "x V in_tail", block 1
# the tail's ends at the quantile.
# Usage: gnuplot -e "data='straddle.dat'" -e "out='straddle.svg'" docs/straddle.gp
if (!exists("data")) data = 'straddle.dat'
if (!exists("out")) out = 'docs/straddle.svg'
stats data index 1 using 2 nooutput
q = STATS_min
stats data index 1 every ::0::0 using 1:3 nooutput
x_left = STATS_min_x
mass_left = STATS_min_y
stats data index 1 every ::1::1 using 1:3 nooutput
x_right = STATS_min_x
mass_right = STATS_min_y

set encoding utf8
set terminal svg size 900,520 dynamic enhanced font "sans,13" background "white"
set output out
set title "Written straddle, strikes 100, and 0.3 of a share (spot 100, σ = 25 %, a year to expiry): V at the horizon T = 0.25"
set xlabel "normal draw x"
set ylabel "change of value V(x)"
set grid
set key bottom center
set xrange [-4:4]
set label 1 sprintf("0.01 quantile q = %.2f", q) at 0, q + 1.5 center
set label 2 sprintf("%.2f %% of the draws", 100 * mass_left) at x_left - 0.1, q - 1.8 right front
set label 3 sprintf("%.2f %% of the draws", 100 * mass_right) at x_right + 0.1, q - 1.8 left front
plot data index 0 using 1:($3 > 0 ? $2 : 1/0):(q) with filledcurves lc rgb "#f4a582" title "the worst 1 %, V < q: in both tails", \
     data index 0 using 1:2 with lines lw 2.5 lc rgb "#2166ac" title "V(x)", \
     q with lines dt 2 lw 1.5 lc rgb "#b2182b" title "q", \
     data index 1 using 1:2 with points pt 7 ps 1 lc rgb "#b2182b" notitle
