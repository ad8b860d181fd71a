// The report's calculation, step for step as the entry point does it, for
// the tools, tests and benchmarks that need its figures. The entry point
// keeps its own copy of the three steps, so that the tests of the built
// program compare two independent wirings of the same functions.
#pragma once

#include "normal.hpp"
#include "put_model.hpp"

struct ReportFigures {
    long double z;   // the 1 % point of N(0, 1), in extended precision
    double quantile; // V at z
    double tce;      // TCE over [-10000, z] with a million panels
};

inline ReportFigures report_figures()
{
    const long double z = normsinv(0.01);
    const double b = static_cast<double>(z);
    return {z, V(b), TCE(-10000, b, 1000000)};
}
