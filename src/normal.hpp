// Standard normal distribution function and its inverse, by closed-form
// rational approximations (no iteration, no table look-up, no state).
#pragma once

// normal_cdf(x): P(Z <= x) for a standard normal Z, in double precision.
//
// Method: the rational approximations of Hill's Algorithm AS 66 (Applied
// Statistics 22, 1973), computed as the upper-tail probability q of |x|:
//   |x| <= 1.28          q = 1/2 - |x| * R1(x^2/2)
//   1.28 < |x| <= 12.7   q = exp(-x^2/2) * R2(|x|)   (continued fraction)
//   |x| > 12.7           q = 0
// and returned as q for x < 0, 1 - q otherwise.
//
// Accuracy: absolute error below 1e-11 over the whole real line (about
// 4e-12 at worst near the break point 1.28, against 0.5*erfc(-x/sqrt(2))).
// The relative error in the far lower tail is larger: the approximation is
// meant for probabilities, not for tails far below 1e-11.
//
// Special values: normal_cdf(0) = 0.5 exactly; beyond |x| = 12.7 the result
// is exactly 0 or exactly 1 (the true tail there is below 3e-37, far under
// half an ulp of 1); normal_cdf(-inf) = 0, normal_cdf(+inf) = 1, and a NaN
// argument gives 1. For every x != 0, normal_cdf(x) == 1 - normal_cdf(-x)
// exactly, both being built from the same q.
double normal_cdf(double x);

// normsinv(p): the point z with P(Z <= z) = p, for 0 < p < 1, in extended
// precision (long double: the 80-bit x87 format on x86).
//
// Method: Acklam's rational approximations, without a refinement step:
//   0 < p < 0.02425            lower tail, in q = sqrt(-2 log p)
//   0.02425 <= p <= 0.97575    centre, in q = p - 1/2
//   0.97575 < p < 1            upper tail, in q = sqrt(-2 log(1 - p))
// The coefficients are double constants; the polynomials are evaluated in
// extended precision; log and sqrt are the double library functions.
//
// Accuracy: relative error below 1.15e-9 against the exact inverse (1.13e-9
// measured), for p from 1e-300 up to 1 - 2^-64, where 1 - p is still exact.
// Below the smallest normal double, about 2.2e-308, p loses digits when it is
// narrowed for the logarithm (at p = 1e-320 the error is 9e-9).
//
// Outside the domain: normsinv(0) = -inf, normsinv(1) = +inf, and NaN for
// p < 0, p > 1 or p NaN. normsinv(0.5) = 0 exactly.
long double normsinv(long double p);
