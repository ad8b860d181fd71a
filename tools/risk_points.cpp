// put_risk_points: the distribution of the value change V at the horizon,
// from the program's own functions, as data for docs/risk.gp.
//
// V increases with the draw x, so the density of V at v = V(x) is
// phi(x) / V'(x). V' is taken by a central difference; phi uses the full
// double-precision pi. Output, in gnuplot's indexed blocks:
//   block 0: the 0.01 quantile and TCE_0.99, as the report computes them,
//            and the supremum of V, the premium grown to the horizon: V at
//            a draw so high (40) that the put is worth exactly 0 there;
//   block 1: v and the density of V at v, for draws across [-6, 3].
#include "put_model.hpp"
#include "report_figures.hpp"

#include <cmath>
#include <cstdio>

int main()
{
    const ReportFigures figures = report_figures();
    std::printf("# quantile tce supremum\n%.10f %.10f %.10f\n\n\n", figures.quantile, figures.tce,
                V(40));

    const double two_pi = 6.283185307179586;
    const double h = 1e-5;
    std::printf("# v density\n");
    for (int i = 0; i <= 1800; ++i) {
        const double x = -6 + i * 0.005;
        const double slope = (V(x + h) - V(x - h)) / (2 * h);
        std::printf("%.10f %.10g\n", V(x), std::exp(-x * x / 2) / std::sqrt(two_pi) / slope);
    }
    return 0;
}
