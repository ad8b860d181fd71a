// The law of a quadratic form in independent standard normals, the
// delta-gamma approximation of a book on several underlyings
// (multi_book.hpp).
#pragma once

#include "tail_methods.hpp"

#include <vector>

namespace risk {

// The p-quantile and TCE of the quadratic Q = sum_j b_j y_j +
// lambda_j y_j^2 / 2 in independent standard normals, by inversion of its
// moment generating function
//   K(s) = log E e^{sQ} = sum_j -log(1 - lambda_j s) / 2 + b_j^2 s^2 / (2 (1 - lambda_j s)),
// finite on the strip 1 - lambda_j Re s > 0. For c in it, c < 0 (or c > 0,
// adding P(Q <= v) = 1 and E Q = sum lambda_j / 2 at the end),
//   P(Q <= v)    = -(1/pi) Im int_0^inf e^{K(s) - s v} / s ds/du du,
//   E[Q; Q <= v] = -(1/pi) Im int_0^inf K'(s) e^{K(s) - s v} / s ds/du du,
// along the ray s = c + u (i -+ 1/2) from the saddle point K'(c) = v (by
// bisection; a tenth of a deviation's reciprocal from the pole at 0 at the
// least). On the vertical line the integrand falls only as u^{-1-k/2} (k
// eigenvalues not 0) with a phase turning at the rate v - v_0, v_0 = -sum
// b_j^2 / (2 lambda_j); bent by half towards the side where e^{-s (v - v_0)}
// falls, it falls exponentially, and the ray meets no branch cut (they lie
// on the real axis beyond the strip). Where every lambda is positive and no
// normal part is left (bought options), Q is bounded below by v_0: P(Q <= v)
// = 0 at and below it, and towards it the saddle point runs out to -inf
// (K'(c) -> v_0 there), so K is reckoned from the vertex, K(s) - v_0 s, whose
// terms keep their digits; the same above, with every lambda negative. The
// integral by exp-sinh quadrature (Boost.Math) to 1e-13; the quantile by
// TOMS 748 on P(Q <= v) = p to 44 bits; the TCE by -(E[Q; Q <= q] + q (p -
// P(Q <= q))) / p, stationary in q, so that its error is of the second order
// in the quantile's. Accuracy, against the quadratic integrated in two
// dimensions in long double (by conditioning on one draw; 12 shapes, among
// them bounded ones near their bound): P(Q <= q) within 1e-12 p (seen within
// 2e-13 p), the TCE within 1e-14 max(1, |TCE|) (seen within 6e-16); within a
// simulation's interval in three (multi_book_test.cpp). No gamma,
// or one eigenvalue with b in its direction alone, is the one-underlying
// closed form (tail_methods.hpp); an eigenvalue within 1e-13 of the largest
// term is taken as 0, its b joining the normal part.
TailFigures quadratic_form_figures(const std::vector<double> &b, const std::vector<double> &lambda,
                                   double p);

} // namespace risk
