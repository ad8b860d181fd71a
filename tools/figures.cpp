// put_risk_figures: the 1 % point and the two figures of the report to the
// last bit, in hexadecimal floating point, so that builds with other
// compilers or optimisation levels can be compared exactly, not merely to
// the six printed decimals.
#include "normal.hpp"
#include "put_model.hpp"

#include <cstdio>

int main()
{
    const long double z = normsinv(0.01);
    const double z_double = static_cast<double>(z);
    std::printf("z %La\nquantile %a\ntce %a\n", z, V(z_double), TCE(-10000, z_double, 1000000));
    return 0;
}
