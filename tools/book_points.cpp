// A written straddle with 0.3 of a share (spot 100, vol 25 %, strikes 100, a year to expiry,
// horizon a quarter), for its picture: V(x) at 801 draws from -4 to 4 and,
// in a second block, the ends of the 99 % tail set {V < q} with the quantile
// q, "x q mass" with the normal mass of the tail beyond that end.
#include "book_methods.hpp"
#include "normal_integrals.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    using namespace risk;
    Book book;
    book.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    book.legs = {
        {LegType::put, 100, 1, -1}, {LegType::call, 100, 1, -1}, {LegType::stock, 0, 0, 0.3}};
    const double p = 0.01;
    const TailFigures figures = book_exact_figures(book, p);
    const BookTerms terms = book_terms(book);
    const std::vector<Piece> pieces = book_pieces(terms);
    const std::vector<Interval> tail = level_set(terms, pieces, figures.quantile, true);
    const auto in_tail = [&](double x) {
        for (const Interval &interval : tail) {
            if (x >= interval.lo && x <= interval.hi) {
                return 1;
            }
        }
        return 0;
    };
    std::printf("# x V in_tail; quantile %.10f TCE %.10f\n", figures.quantile, figures.tce);
    for (int i = 0; i <= 800; ++i) {
        const double x = -4 + i / 100.0;
        std::printf("%.4f %.10f %d\n", x, static_cast<double>(book_value_change(terms, x)),
                    in_tail(x));
    }
    std::printf("\n\n");
    for (const Interval &interval : tail) {
        for (const long double x : {interval.lo, interval.hi}) {
            if (std::isfinite(x)) {
                const double mass = static_cast<double>(normal_mass(interval.lo, interval.hi));
                std::printf("%.10f %.10f %.10f\n", static_cast<double>(x), figures.quantile, mass);
            }
        }
    }
    return 0;
}
