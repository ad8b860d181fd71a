// Integrals against the standard normal density phi that every closed form
// of the engine is made of.
//
//   phi, Phi_upper        the density and the upper tail Q(x) = Phi(-x), long
//                         double (Boost.Math; erfc of the C library);
//   normal_mass(lo, hi)   Phi(hi) - Phi(lo), through the upper tail when both
//                         ends are positive, so nothing is taken near one;
//   F(z, a, b)            int_{-inf}^{z} Phi(a + b y) phi(y) dy, the bivariate
//                         normal Phi_2(z, a / sqrt(1 + b^2); -b / sqrt(1 + b^2)),
//                         from Owen's T (Boost.Math) in double, each piece a sum
//                         of tail terms: within 5.4e-14 of Phi(z) against the
//                         same identity in long double, over 300,000 random
//                         (z, a, b) with -4 < z < 0 (normal_integrals.cpp);
//                         also in long double (_long), for the closed form's
//                         terms that must keep digits below double's;
//   J(lo, hi, a, b)       int_{lo}^{hi} Phi(a + b y) phi(y) dy, either end
//                         infinite: between finite ends the difference of two
//                         F on the side of the origin where both are smaller;
//                         with an infinite end, one F. Each in double where 4
//                         ulp of the size of the terms it is formed from
//                         (which cancel: 8e-14 of F where F is 1e-5 of
//                         Phi(z); and between finite ends the interval's
//                         integral may be 1e-4 of either F) is within the
//                         caller's allowance, else in long double;
//   tail_point(p)         z_p = Phi^{-1}(p), long double (Boost.Math), the last p's
//                         kept for the next call.
#pragma once

namespace risk {

long double phi(long double x);
long double Phi_upper(long double x);
long double normal_mass(long double lo, long double hi);
double normal_cdf_tail_integral(double z, double a, double b);
// The same, and the size of the terms it is formed from (its rounding is a
// few ulp of that) to `size`.
double normal_cdf_tail_integral(double z, double a, double b, double *size);
// The same in long double, where a difference of such integrals of the size
// of the stock must keep digits below double's.
long double normal_cdf_tail_integral_long(long double z, long double a, long double b);
// `rounding`, where given, gains the bound on the rounding of the F taken
// in double.
long double normal_cdf_interval_integral(long double lo, long double hi, long double a,
                                         long double b, long double allowance = 0,
                                         long double *rounding = nullptr);
long double tail_point(double p);

} // namespace risk
