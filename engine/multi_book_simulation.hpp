// The simulations' double revaluation of one underlying's book, for other
// engines that revalue many draws at once.
#pragma once

#include "book.hpp"

#include <cstddef>

namespace risk {

// One underlying's V(x) in double at the draws x[0], ..., x[count - 1], and
// the size of the terms each is formed from (book_value_change_scale's): the
// simulations' kernel, in blocks of 16 in the engine's own exp, expm1 and
// erfc (double_math.hpp), each term within some 4 ulp, so V within some
// 2^-50 of the size. A draw's value has the same bits wherever it falls in
// a block. Domain: the engine's books (sigma > 0, T > 0), finite x.
void book_values_double(const BookTerms &terms, const double *x, std::size_t count, double *V,
                        double *size);

} // namespace risk
