// put_risk_figures: the 1 % point and the two figures of the report to the
// last bit, in hexadecimal floating point, so that builds with other
// compilers or optimisation levels can be compared exactly, not merely to
// the six printed decimals.
#include "report_figures.hpp"

#include <cstdio>

int main()
{
    const ReportFigures figures = report_figures();
    std::printf("z %La\nquantile %a\ntce %a\n", figures.z, figures.quantile, figures.tce);
    return 0;
}
