// The reference table of the book test, in Boost.Multiprecision's 50-digit
// binary float, independently of the engine's closed forms and of its search
// for the shape of V:
//   - V(x) as the sum of each leg's Black-Scholes-Merton value at the horizon
//     less e^{rT} its value today, as the formulas stand (no parity, no
//     forward), the normal law by erfc;
//   - the set {V <= v} from a dense scan of V over 20,000 points of
//     [-45, 45 + sigma sqrt T], each change of its truth refined by bisection
//     to 1e-45; a flat run of V (|V - v| <= 1e-40) counts as V = v;
//   - the quantile by bisection on v of P(V <= v) >= p, to 1e-42 of its size;
//     where a flat run holds it, its value;
//   - the TCE as -(1/p) (int_{V < q} V phi + q (p - P(V < q))), the integral
//     by tanh-sinh quadrature (tolerance 1e-35) over each interval of the
//     set, split at the strikes' draws of the option legs; each
//     leg's share the same with its own value, and its mean over the atom
//     {V = q} for the atom's part.
// The inputs are the doubles of book_cases.hpp, taken exactly, p among them.
//
// Rebuild and run: cmake --build build/test --target risk_engine_book_reference &&
// build/test/engine/tests/risk_engine_book_reference > engine/tests/book_reference.inc
// (or, for cases added at the end from index n on,
// build/test/engine/tests/risk_engine_book_reference n >> engine/tests/book_reference.inc)
#include "book_cases.hpp"

#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Real = boost::multiprecision::cpp_bin_float_50;

namespace {

Real Phi(const Real &x)
{
    return boost::math::erfc(-x / sqrt(Real(2))) / 2;
}

Real density(const Real &x)
{
    return exp(-x * x / 2) / sqrt(2 * boost::math::constants::pi<Real>());
}

struct Model {
    const BookCase &book;
    Real S_0, mu, sigma, d, r, T;

    explicit Model(const BookCase &c)
        : book(c), S_0(c.spot), mu(c.drift), sigma(c.vol), d(c.dividend), r(c.rate), T(c.horizon)
    {
    }

    Real price(const CaseLeg &leg, const Real &tau, const Real &s) const
    {
        const Real K = leg.K;
        const bool call = std::string(leg.type) == "call";
        if (tau <= 0) {
            return call ? std::max(Real(s - K), Real(0)) : std::max(Real(K - s), Real(0));
        }
        const Real sd = sigma * sqrt(tau);
        const Real d1 = (log(s / K) + (r - d + sigma * sigma / 2) * tau) / sd;
        const Real d2 = d1 - sd;
        if (call) {
            return s * exp(-d * tau) * Phi(d1) - K * exp(-r * tau) * Phi(d2);
        }
        return K * exp(-r * tau) * Phi(-d2) - s * exp(-d * tau) * Phi(-d1);
    }

    Real leg_change(const CaseLeg &leg, const Real &x) const
    {
        const Real s = S_0 * exp((mu - sigma * sigma / 2) * T + sigma * sqrt(T) * x);
        if (std::string(leg.type) == "stock") {
            return leg.quantity * (exp(d * T) * s - exp(r * T) * S_0);
        }
        const Real U = leg.U;
        return leg.quantity * (price(leg, U - T, s) - exp(r * T) * price(leg, U, S_0));
    }

    Real V(const Real &x) const
    {
        Real sum = 0;
        for (const CaseLeg &leg : book.legs) {
            sum += leg_change(leg, x);
        }
        return sum;
    }

    Real lo() const { return -45; }
    Real hi() const { return 45 + sigma * sqrt(T); }

    // The strikes' draws of the option legs: the payoff's kinks where a leg
    // expires at the horizon, and the price's bend about its strike, as
    // sharp as a kink where a leg expires just after it (5e-14 later, 1e-6
    // wide in the draw).
    std::vector<Real> kinks() const
    {
        std::vector<Real> points;
        for (const CaseLeg &leg : book.legs) {
            if (std::string(leg.type) != "stock") {
                points.push_back((log(Real(leg.K) / S_0) - (mu - sigma * sigma / 2) * T)
                                 / (sigma * sqrt(T)));
            }
        }
        return points;
    }
};

struct Scan {
    std::vector<Real> x, V;
};

Scan dense_scan(const Model &model)
{
    const int n = 20000;
    Scan scan;
    for (int i = 0; i <= n; ++i) {
        const Real x = model.lo() + (model.hi() - model.lo()) * i / n;
        scan.x.push_back(x);
        scan.V.push_back(model.V(x));
    }
    // A dip or a hump narrower than the grid's step would fall between its
    // points: each local extreme of the grid is refined by golden-section
    // search and its point put in the scan.
    std::vector<Real> extremes;
    for (std::size_t i = 1; i + 1 < scan.x.size(); ++i) {
        const int sign = scan.V[i] < scan.V[i - 1] && scan.V[i] <= scan.V[i + 1]   ? 1
                         : scan.V[i] > scan.V[i - 1] && scan.V[i] >= scan.V[i + 1] ? -1
                                                                                   : 0;
        // Not the rounding of a flat run (far out, where every leg is worth
        // its limit).
        const Real step = std::min(abs(scan.V[i] - scan.V[i - 1]), abs(scan.V[i] - scan.V[i + 1]));
        if (sign == 0 || step <= Real("1e-40") * (1 + abs(scan.V[i]))) {
            continue;
        }
        Real a = scan.x[i - 1];
        Real c = scan.x[i + 1];
        const Real ratio = (sqrt(Real(5)) - 1) / 2;
        for (int k = 0; k < 200; ++k) {
            const Real l = c - ratio * (c - a);
            const Real h = a + ratio * (c - a);
            (sign * model.V(l) < sign * model.V(h) ? c : a) =
                (sign * model.V(l) < sign * model.V(h) ? h : l);
        }
        extremes.push_back((a + c) / 2);
    }
    for (const Real &x : extremes) {
        const auto at = std::lower_bound(scan.x.begin(), scan.x.end(), x);
        const auto index = at - scan.x.begin();
        scan.x.insert(at, x);
        scan.V.insert(scan.V.begin() + index, model.V(x));
    }
    return scan;
}

// The intervals where `in(V(x))` holds, from the scan, each end refined by
// bisection; the outermost ends are the scan's.
template <typename In>
std::vector<std::pair<Real, Real>> set_of(const Model &model, const Scan &scan, const In &in)
{
    std::vector<std::pair<Real, Real>> set;
    bool inside = in(scan.V[0]);
    Real start = scan.x[0];
    for (std::size_t i = 1; i < scan.x.size(); ++i) {
        const bool now = in(scan.V[i]);
        if (now == inside) {
            continue;
        }
        Real a = scan.x[i - 1];
        Real c = scan.x[i];
        while (c - a > Real("1e-45")) {
            const Real m = (a + c) / 2;
            (in(model.V(m)) == inside ? a : c) = m;
        }
        const Real edge = (a + c) / 2;
        if (inside) {
            set.emplace_back(start, edge);
        } else {
            start = edge;
        }
        inside = now;
    }
    if (inside) {
        set.emplace_back(start, scan.x.back());
    }
    return set;
}

Real mass(const std::vector<std::pair<Real, Real>> &set, const Model &model)
{
    Real total = 0;
    for (const auto &[a, c] : set) {
        const Real lo = a <= model.lo() ? Real(0) : Phi(a);
        const Real hi = c >= model.hi() ? Real(1) : Phi(c);
        total += hi - lo;
    }
    return total;
}

template <typename F>
Real integral(const std::vector<std::pair<Real, Real>> &set, const Model &model, const F &f)
{
    boost::math::quadrature::tanh_sinh<Real> rule;
    Real total = 0;
    for (const auto &[a, c] : set) {
        std::vector<Real> ends{a};
        for (const Real &k : model.kinks()) {
            if (k > a && k < c) {
                ends.push_back(k);
            }
        }
        ends.push_back(c);
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
            total += rule.integrate([&](const Real &x) { return f(x) * density(x); }, ends[i],
                                    ends[i + 1], Real("1e-35"));
        }
    }
    return total;
}

std::string row(std::size_t index, double p)
{
    const BookCase &book = book_cases()[index];
    const Model model(book);
    const Scan scan = dense_scan(model);
    const Real tol("1e-40");
    const Real target = p;
    const auto P = [&](const Real &v) {
        return mass(set_of(model, scan, [&](const Real &V) { return V <= v + tol; }), model);
    };
    Real lo = *std::min_element(scan.V.begin(), scan.V.end()) - 1;
    Real hi = *std::max_element(scan.V.begin(), scan.V.end()) + 1;
    for (int i = 0; i < 400 && hi - lo > Real("1e-42") * (1 + abs(hi)); ++i) {
        const Real m = (lo + hi) / 2;
        (P(m) >= target ? hi : lo) = m;
    }
    Real q = hi;
    // A flat run of V within the bracket that holds probability is an atom:
    // its value is the quantile.
    for (std::size_t i = 0; i + 1 < scan.V.size(); ++i) {
        if (abs(scan.V[i] - scan.V[i + 1]) <= tol && scan.V[i] >= lo - tol
            && scan.V[i] <= hi + tol) {
            const Real c = model.V((scan.x[i] + scan.x[i + 1]) / 2);
            const auto run = set_of(model, scan, [&](const Real &V) { return abs(V - c) <= tol; });
            if (mass(run, model) > Real("1e-30")) {
                q = c;
                break;
            }
        }
    }
    const auto below = set_of(model, scan, [&](const Real &V) { return V < q - tol; });
    const auto atom = set_of(model, scan, [&](const Real &V) { return abs(V - q) <= tol; });
    const Real mass_below = mass(below, model);
    const Real atom_mass = mass(atom, model);
    const Real missing = target - mass_below;
    const Real tce =
        -(integral(below, model, [&](const Real &x) { return model.V(x); }) + q * missing) / target;
    std::ostringstream out;
    out.precision(25);
    out << "{" << index << ", " << p << ", " << q << "L, " << tce << "L, {";
    for (std::size_t i = 0; i < book.legs.size(); ++i) {
        const CaseLeg &leg = book.legs[i];
        const auto V_i = [&](const Real &x) { return model.leg_change(leg, x); };
        Real share = atom_mass > Real("1e-30") ? integral(atom, model, V_i) / atom_mass : Real(0);
        const Real c = -(integral(below, model, V_i) + missing * share) / target;
        out << (i ? ", " : "") << c << "L";
    }
    out << "}},";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    // With an argument n, the rows of the cases from n on alone, to be
    // appended to the table.
    const std::size_t first = argc > 1 ? std::stoul(argv[1]) : 0;
    std::vector<std::pair<std::size_t, double>> jobs;
    for (std::size_t i = first; i < book_cases().size(); ++i) {
        for (const double p : book_cases()[i].p) {
            jobs.emplace_back(i, p);
        }
    }
    std::vector<std::string> rows(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < count; ++w) {
        workers.emplace_back([&] {
            for (std::size_t j = next++; j < jobs.size(); j = next++) {
                rows[j] = row(jobs[j].first, jobs[j].second);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    if (first == 0) {
        std::printf("// Generated by make_book_reference.cpp: {case, p, quantile, TCE, {each "
                    "leg's share}}.\n");
    }
    for (const std::string &line : rows) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
