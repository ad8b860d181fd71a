// The simulation of a book on several underlyings (multi_book.hpp).
#include "multi_book_simulation.hpp"
#include "double_math.hpp"
#include "multi_book.hpp"
#include "over_blocks.hpp"
#include "philox.hpp"
#include "tail_shares.hpp"

#include <boost/random/sobol.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace risk {

namespace {

// Philox4x32-10's two 64-bit words at the counter (i, c, tag) under the key
// (seed). Philox4x32, whose products fit 64 bits, so that every target
// (32-bit x86 too) draws the same numbers. Tag 0 for the normals of the
// scenarios, 1 for the digital shifts of quasi_monte_carlo.
std::pair<std::uint64_t, std::uint64_t> philox_words(std::uint64_t seed, std::uint64_t i,
                                                     std::uint32_t c, std::uint32_t tag)
{
    const PhiloxKey key = {static_cast<std::uint32_t>(seed),
                           static_cast<std::uint32_t>(seed >> 32)};
    const PhiloxCounter counter = {static_cast<std::uint32_t>(i),
                                   static_cast<std::uint32_t>(i >> 32), c, tag};
    const PhiloxCounter bits = philox4x32_10(counter, key);
    const auto word = [&](std::size_t k) {
        return (static_cast<std::uint64_t>(bits[2 * k]) << 32) | bits[2 * k + 1];
    };
    return {word(0), word(1)};
}

// A kept scenario: its value, or its value and its index, ordered by value
// and then by index, a total order.
using Indexed = std::pair<double, std::int64_t>;

double value_of(const Indexed &v)
{
    return v.first;
}

// The last value of a tail of `kept` that is full, which no later value
// above it can enter; infinity while it is not full.
template <typename T> double tail_bound(const std::vector<T> &worst, std::size_t kept)
{
    return worst.size() >= kept && !worst.empty() ? value_of(worst.back())
                                                  : std::numeric_limits<double>::infinity();
}

// The worst `kept` of `values` and `worst` together, sorted, into `worst`.
template <typename T>
void keep_worst(std::vector<T> &values, std::vector<T> &worst, std::size_t kept)
{
    // What lies at or above a full tail's last entry changes nothing.
    if (worst.size() >= kept && !worst.empty()) {
        const T last = worst.back();
        values.erase(
            std::remove_if(values.begin(), values.end(), [&](const T &v) { return !(v < last); }),
            values.end());
    }
    if (values.size() > kept) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept),
                         values.end());
        values.resize(kept);
    }
    std::sort(values.begin(), values.end());
    std::vector<T> merged;
    merged.reserve(std::min(kept, values.size() + worst.size()));
    std::merge(values.begin(), values.end(), worst.begin(), worst.end(),
               std::back_inserter(merged));
    if (merged.size() > kept) {
        merged.resize(kept);
    }
    worst.swap(merged);
}

// The worst `kept` scenarios of a run, one list for all its threads. Each
// block's values below the bound go in under the lock; when the list holds
// kept + kept / 2 + a block, it is cut back to its worst kept (nth_element)
// and the bound becomes the kept-th of them. A dropped scenario has kept
// scenarios before it in the order of (value, index), so it is in no worst
// kept of the whole run: the list ends as the same set however the blocks
// fell to threads, in at most 3 kept / 2 + 2 blocks of entries whatever the
// thread count, and each scenario is copied a bounded number of times.
// Made with a dimension d > 0, it keeps beside each entry its point
// (value, index, z_1, ..., z_d), cut back with the list.
class SharedTail {
  public:
    SharedTail(std::size_t kept, std::int64_t count, std::size_t dimension = 0)
        : kept_(kept), limit_(kept + kept / 2 + static_cast<std::size_t>(scenario_block)),
          dimension_(dimension)
    {
        const std::size_t most =
            std::min(limit_ + static_cast<std::size_t>(scenario_block),
                     static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        worst_.reserve(most);
        if (dimension_ > 0) {
            records_.reserve(most * (2 + dimension_));
        }
    }
    // The value at or above which no scenario can enter: what ScenarioValue
    // may leave in double.
    double bound()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bound_.first;
    }
    void add(const std::vector<Indexed> &values) { add(values, nullptr, 0); }
    // With the points of scenarios first, first + 1, ... at `points`, d
    // each, where the list keeps points.
    void add(const std::vector<Indexed> &values, const double *points, std::int64_t first)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Indexed &v : values) {
            if (v < bound_) {
                worst_.push_back(v);
                if (dimension_ > 0) {
                    const double *z =
                        points + static_cast<std::size_t>(v.second - first) * dimension_;
                    records_.push_back(v.first);
                    records_.push_back(static_cast<double>(v.second));
                    records_.insert(records_.end(), z, z + dimension_);
                }
            }
        }
        if (worst_.size() >= limit_) {
            cut();
        }
    }
    // The kept entries' records, in no order; after take().
    const std::vector<double> &records() const { return records_; }
    // The worst kept, sorted (in the list's own storage: a copy to fit
    // would hold both at once).
    std::vector<Indexed> take()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        cut();
        std::sort(worst_.begin(), worst_.end());
        return std::move(worst_);
    }

  private:
    void cut()
    {
        if (kept_ == 0) {
            worst_.clear();
            records_.clear();
            return;
        }
        if (worst_.size() > kept_) {
            const auto last = worst_.begin() + static_cast<std::ptrdiff_t>(kept_ - 1);
            std::nth_element(worst_.begin(), last, worst_.end());
            worst_.resize(kept_);
            bound_ = worst_.back();
            cut_records();
        }
    }
    // Those records at or below the bound: the kept, one each, as indices
    // are distinct.
    void cut_records()
    {
        const std::size_t stride = 2 + dimension_;
        std::size_t to = 0;
        for (std::size_t from = 0; dimension_ > 0 && from < records_.size(); from += stride) {
            const Indexed e{records_[from], static_cast<std::int64_t>(records_[from + 1])};
            if (!(bound_ < e)) {
                std::copy(records_.begin() + static_cast<std::ptrdiff_t>(from),
                          records_.begin() + static_cast<std::ptrdiff_t>(from + stride),
                          records_.begin() + static_cast<std::ptrdiff_t>(to));
                to += stride;
            }
        }
        records_.resize(dimension_ > 0 ? to : 0);
    }
    std::mutex mutex_;
    std::size_t kept_;
    std::size_t limit_;
    std::size_t dimension_;
    std::vector<Indexed> worst_;
    std::vector<double> records_;
    Indexed bound_{std::numeric_limits<double>::infinity(),
                   std::numeric_limits<std::int64_t>::max()};
};

// A leg's terms in double, as the revaluation reads them (LegTerms).
struct FastLeg {
    bool option;      // false for stock, whose change is all in the forward
    bool mirrored;    // priced as its mirror plus a forward
    bool priced_call; // the priced type
    bool own_call;    // the leg's own type
    bool expired;     // tau = 0: the payoff
    double q, K, carried, own_carried, f, alpha, beta, sd, discounted_K, carry;
};

struct FastBook {
    double S_0, m, b, forward, growth, f_total;
    std::vector<FastLeg> legs;
};

FastBook fast_book(const BookTerms &terms)
{
    const Market &market = terms.market;
    FastBook book{market.S_0,
                  static_cast<double>(terms.m),
                  static_cast<double>(terms.b),
                  static_cast<double>(terms.forward),
                  static_cast<double>((static_cast<long double>(market.r) - market.d) * market.T),
                  static_cast<double>(terms.f_total),
                  {}};
    for (const LegTerms &leg : terms.legs) {
        FastLeg one{};
        one.option = leg.priced != LegType::stock;
        one.mirrored = one.option && leg.priced != leg.own;
        one.priced_call = leg.priced == LegType::call;
        one.own_call = leg.own == LegType::call;
        one.expired = !(leg.tau > 0);
        one.q = static_cast<double>(leg.q);
        one.K = static_cast<double>(leg.K);
        one.carried = static_cast<double>(leg.carried);
        one.own_carried = static_cast<double>(leg.own_carried);
        one.f = static_cast<double>(leg.f);
        one.alpha = static_cast<double>(leg.alpha);
        one.beta = static_cast<double>(leg.beta);
        one.sd = static_cast<double>(leg.sd);
        one.discounted_K = static_cast<double>(leg.discounted_K);
        one.carry = static_cast<double>(leg.carry);
        book.legs.push_back(one);
    }
    return book;
}

// The scenarios a revaluation takes at once: each step of it a loop over
// them, which the compiler takes in vector registers; every scenario's
// arithmetic is the same whatever the number, so that its value has the same
// bits alone or in a block.
constexpr std::size_t lanes = 16;

// Phi(d) = erfc(-d / sqrt 2) / 2 at n points.
template <std::size_t n> RISK_INLINE void normal_cdf(const double *d, double *Phi)
{
    double a[n];
    for (std::size_t l = 0; l < n; ++l) {
        a[l] = -d[l] * 0.70710678118654752;
    }
    double_math::erfc_lanes<n>(a, Phi);
    for (std::size_t l = 0; l < n; ++l) {
        Phi[l] /= 2;
    }
}

// One underlying's V(x) in double, and the size of the terms it is formed
// from (book_value_change_scale's): the same terms as book_value_change, at
// n draws x. An option leg is priced at the horizon (book.cpp's, without the
// delta) in its type, or in its own type where its mirror is in the money,
// as sign (carry s Phi(sign d1) - discounted_K Phi(sign d2)), sign +1 for a
// call and -1 for a put; the forward's part is f F with
// F = forward expm1(E - growth), f the net forward of the legs priced as
// their mirrors (all of them, f_total, where none is taken in its own type).
//
// With `parts`, each leg's own part of V as well, parts[k n + l] for leg k
// at draw l: q (price - carried) + q f F where the leg is not taken in its
// own type, q (price - own_carried) where it is (leg_value_change's terms),
// V's own operations unchanged.
template <std::size_t n, bool with_parts = false>
RISK_INLINE void fast_values(const FastBook &book, const double *x, double *V, double *size,
                             double *parts = nullptr)
{
    double E[n];
    double s[n];
    double own_any[n];
    double f_rest[n];
    double f_rest_size[n];
    for (std::size_t l = 0; l < n; ++l) {
        E[l] = book.m + book.b * x[l];
        s[l] = book.S_0 * double_math::exp(E[l]);
        V[l] = 0;
        size[l] = 0;
        own_any[l] = 0;
        f_rest[l] = 0;
        f_rest_size[l] = 0;
    }
    // A mirrored leg is taken in its own type where its mirror is in the money:
    // own[l] 1 for such a draw, else 0 (the leg's branches outside the loops).
    double own[n];
    const auto own_flags = [&](const FastLeg &leg) {
        for (std::size_t l = 0; l < n; ++l) {
            own[l] = 0;
        }
        if (leg.mirrored && leg.priced_call) {
            for (std::size_t l = 0; l < n; ++l) {
                own[l] = leg.carry * s[l] > leg.discounted_K ? 1 : 0;
            }
        } else if (leg.mirrored) {
            for (std::size_t l = 0; l < n; ++l) {
                own[l] = leg.carry * s[l] < leg.discounted_K ? 1 : 0;
            }
        }
    };
    double d2[n];
    double d1[n];
    double Phi1[n];
    double Phi2[n];
    // The forward's change F, which each leg's part needs first.
    double F[n];
    if constexpr (with_parts) {
        for (std::size_t l = 0; l < n; ++l) {
            F[l] = book.forward * double_math::expm1(E[l] - book.growth);
        }
    }
    // Each leg's forward part, added to f_rest unless taken in its own type,
    // and each option's price, in the legs' order.
    for (std::size_t k = 0; k < book.legs.size(); ++k) {
        const FastLeg &leg = book.legs[k];
        own_flags(leg);
        const double qf = leg.q * leg.f;
        const double qf_size = std::fabs(qf);
        for (std::size_t l = 0; l < n; ++l) {
            own_any[l] = own[l] != 0 ? 1 : own_any[l];
            const double add = own[l] != 0 ? 0 : qf;
            const double add_size = own[l] != 0 ? 0 : qf_size;
            f_rest[l] += add;
            f_rest_size[l] += add_size;
            if constexpr (with_parts) {
                parts[k * n + l] = add * F[l];
            }
        }
        if (!leg.option) {
            continue;
        }
        const double priced_sign = leg.priced_call ? 1 : -1;
        const double own_sign = leg.own_call ? 1 : -1;
        if (!leg.expired) {
            for (std::size_t l = 0; l < n; ++l) {
                const double sign = own[l] != 0 ? own_sign : priced_sign;
                const double d = leg.alpha + leg.beta * x[l];
                d2[l] = sign * d;
                d1[l] = sign * (d + leg.sd);
            }
            normal_cdf<n>(d1, Phi1);
            normal_cdf<n>(d2, Phi2);
        }
        double price[n];
        if (leg.expired) {
            for (std::size_t l = 0; l < n; ++l) {
                const double sign = own[l] != 0 ? own_sign : priced_sign;
                const double payoff = sign * (s[l] - leg.K);
                price[l] = payoff > 0 ? payoff : 0;
            }
        } else {
            for (std::size_t l = 0; l < n; ++l) {
                const double sign = own[l] != 0 ? own_sign : priced_sign;
                const double formula =
                    sign * (leg.carry * s[l] * Phi1[l] - leg.discounted_K * Phi2[l]);
                const double infinite = sign > 0 ? s[l] : 0;
                price[l] = s[l] > std::numeric_limits<double>::max() ? infinite : formula;
            }
        }
        for (std::size_t l = 0; l < n; ++l) {
            const double carried = own[l] != 0 ? leg.own_carried : leg.carried;
            const double own_part = leg.q * (price[l] - carried);
            V[l] += own_part;
            size[l] += std::fabs(leg.q) * (std::fabs(price[l]) + std::fabs(carried));
            if constexpr (with_parts) {
                parts[k * n + l] += own_part;
            }
        }
    }
    for (std::size_t l = 0; l < n; ++l) {
        const double f = own_any[l] != 0 ? f_rest[l] : book.f_total;
        const double f_size = own_any[l] != 0 ? f_rest_size[l] : std::fabs(book.f_total);
        double F_l;
        if constexpr (with_parts) {
            F_l = F[l];
        } else {
            F_l = book.forward * double_math::expm1(E[l] - book.growth);
        }
        const double with_V = V[l] + f * F_l;
        const double with_size = size[l] + f_size * (std::fabs(F_l) + (1 + std::fabs(E[l])) * s[l]);
        V[l] = f != 0 ? with_V : V[l];
        size[l] = f != 0 ? with_size : size[l];
    }
}

// fast_values over a block of `lanes` draws, where the target has ifuncs in
// several instruction sets, the widest the processor has: the same
// operations, rounded alike (no FMA, which the build never contracts to),
// so the same bits, in 2, 4 or 8 lanes a vector.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void fast_block_values(const FastBook &book, const double *x, double *V, double *size)
{
    fast_values<lanes>(book, x, V, size);
}

// The same with each leg's part, parts[k lanes + l] (fast_values).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void fast_block_parts(const FastBook &book, const double *x, double *V, double *size,
                      double *parts)
{
    fast_values<lanes, true>(book, x, V, size, parts);
}

// The independent normals of n scenarios from `first` on, d each, scenario
// l's in z[l d] to z[l d + d - 1]: two per counter (i, c, tag), its two
// 64-bit words made one Box-Muller pair, each step over the n scenarios at
// once. The words and the arithmetic of each scenario are the same for any
// n, so are its normals. Tag 0 for the scenarios, 2 for importance_sampling's
// pilot.
template <std::size_t n>
RISK_INLINE void normals_lanes(std::uint64_t seed, std::uint64_t first, std::size_t d,
                               std::uint32_t tag, double *z)
{
    const PhiloxKey key = {static_cast<std::uint32_t>(seed),
                           static_cast<std::uint32_t>(seed >> 32)};
    for (std::size_t c = 0; 2 * c < d; ++c) {
        std::uint32_t x0[n];
        std::uint32_t x1[n];
        std::uint32_t x2[n];
        std::uint32_t x3[n];
        for (std::size_t l = 0; l < n; ++l) {
            const std::uint64_t i = first + l;
            x0[l] = static_cast<std::uint32_t>(i);
            x1[l] = static_cast<std::uint32_t>(i >> 32);
            x2[l] = static_cast<std::uint32_t>(c);
            x3[l] = tag;
        }
        philox4x32_10_lanes<n>(x0, x1, x2, x3, key);
        std::uint64_t u[n];
        std::uint64_t v[n];
        for (std::size_t l = 0; l < n; ++l) {
            u[l] = (static_cast<std::uint64_t>(x0[l]) << 32) | x1[l];
            v[l] = (static_cast<std::uint64_t>(x2[l]) << 32) | x3[l];
        }
        double x[n];
        double y[n];
        box_muller_lanes<n>(u, v, x, y);
        for (std::size_t l = 0; l < n; ++l) {
            z[l * d + 2 * c] = x[l];
        }
        if (2 * c + 1 < d) {
            for (std::size_t l = 0; l < n; ++l) {
                z[l * d + 2 * c + 1] = y[l];
            }
        }
    }
}

// normals_lanes over a block of `lanes` scenarios, in the widest
// instruction set the processor has, as fast_block_values: the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void normals_block(std::uint64_t seed, std::uint64_t first, std::size_t d, std::uint32_t tag,
                   double *z)
{
    normals_lanes<lanes>(seed, first, d, tag, z);
}

void scenario_normals_block(std::uint64_t seed, std::uint64_t first, std::size_t count,
                            std::size_t d, std::uint32_t tag, double *z)
{
    std::size_t done = 0;
    for (; done + lanes <= count; done += lanes) {
        normals_block(seed, first + done, d, tag, z + done * d);
    }
    for (; done < count; ++done) {
        normals_lanes<1>(seed, first + done, d, tag, z + done * d);
    }
}

// The normal quantiles of the m uniforms in x, in place, `lanes` at once
// where they fill a block, as normals_block does: the same bits as one by
// one.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void normal_quantiles(double *x, std::size_t m)
{
    std::size_t done = 0;
    for (; done + lanes <= m; done += lanes) {
        double z[lanes];
        double_math::normal_quantile_lanes<lanes>(x + done, z);
        std::copy(z, z + lanes, x + done);
    }
    for (; done < m; ++done) {
        x[done] = double_math::normal_quantile(x[done]);
    }
}

// The normals of scenario i alone, as scenario_normals_block draws them.
void scenario_normals(std::uint64_t seed, std::uint64_t i, std::vector<double> &z,
                      std::uint32_t tag = 0)
{
    scenario_normals_block(seed, i, 1, z.size(), tag, z.data());
}

} // namespace

void book_values_double(const BookTerms &terms, const double *x, std::size_t count, double *V,
                        double *size)
{
    const FastBook book = fast_book(terms);
    double block[lanes];
    double part[lanes];
    double part_size[lanes];
    for (std::size_t first = 0; first < count; first += lanes) {
        const std::size_t n = std::min(lanes, count - first);
        for (std::size_t l = 0; l < lanes; ++l) {
            block[l] = l < n ? x[first + l] : 0;
        }
        fast_block_values(book, block, part, part_size);
        std::copy(part, part + n, V + first);
        std::copy(part_size, part_size + n, size + first);
    }
}

namespace {

// The book's change of value at the independent draws z: V(L z), in double
// where the terms' size is at most 2^10 |V| (each term within some 4 ulp,
// V then within 2^-40 of itself), else every underlying's part again in long
// double (book_value_change), where offsetting legs leave a V far below
// its terms. Where the double V is above `above` by more than 2^-40 of the
// terms' size, its error cannot bring it to `above` or below: a scenario
// that a tail whose last value is `above` cannot take, whose V is then the
// double one (which the tail drops as it would the long double one).
class ScenarioValue {
  public:
    explicit ScenarioValue(const MultiBook &book)
        : L_(correlation_factor(book.correlation, book.books.size()))
    {
        for (const Book &one : book.books) {
            terms_.push_back(book_terms(one));
            fast_.push_back(fast_book(terms_.back()));
        }
    }
    std::size_t dimension() const { return terms_.size(); }
    // The legs of all the books, in the books' order and then their own.
    std::size_t legs() const
    {
        std::size_t count = 0;
        for (const FastBook &one : fast_) {
            count += one.legs.size();
        }
        return count;
    }
    double operator()(const std::vector<double> &z,
                      double above = std::numeric_limits<double>::infinity()) const
    {
        double V;
        values<1>(z.data(), 1, above, &V);
        return V;
    }
    // The values of n scenarios, scenario l's draws at z[l d], ..., z[l d + d - 1],
    // of which the first `count` are read (the rest pad the block). With
    // `parts`, each leg's part in double as well, parts[k n + l] for leg k
    // of legs() (fast_values), whichever way V is formed.
    template <std::size_t n>
    void values(const double *z, std::size_t count, double above, double *V,
                double *parts = nullptr) const
    {
        const std::size_t d = terms_.size();
        double size[n];
        for (std::size_t l = 0; l < n; ++l) {
            V[l] = 0;
            size[l] = 0;
        }
        double x[n];
        double part[n];
        double part_size[n];
        for (std::size_t u = 0; u < d; ++u) {
            for (std::size_t l = 0; l < n; ++l) {
                x[l] = 0;
            }
            for (std::size_t j = 0; j < d; ++j) {
                for (std::size_t l = 0; l < n; ++l) {
                    x[l] += L_[u][j] * z[l * d + j];
                }
            }
            if constexpr (n == lanes) {
                if (parts != nullptr) {
                    fast_block_parts(fast_[u], x, part, part_size, parts);
                    parts += fast_[u].legs.size() * n;
                } else {
                    fast_block_values(fast_[u], x, part, part_size);
                }
            } else if (parts != nullptr) {
                fast_values<n, true>(fast_[u], x, part, part_size, parts);
                parts += fast_[u].legs.size() * n;
            } else {
                fast_values<n>(fast_[u], x, part, part_size);
            }
            for (std::size_t l = 0; l < n; ++l) {
                V[l] += part[l];
                size[l] += part_size[l];
            }
        }
        for (std::size_t l = 0; l < count; ++l) {
            if (!(size[l] <= 0x1p10 * std::fabs(V[l]) || V[l] - 0x1p-40 * size[l] > above)) {
                V[l] = long_double_value(z + l * d);
            }
        }
    }
    // The same in long double throughout, the reference of the double path.
    double long_double_value(const std::vector<double> &z) const
    {
        return long_double_value(z.data());
    }
    double long_double_value(const double *z) const
    {
        long double V = 0;
        for (std::size_t u = 0; u < terms_.size(); ++u) {
            double x = 0;
            for (std::size_t j = 0; j < terms_.size(); ++j) {
                x += L_[u][j] * z[j];
            }
            V += book_value_change(terms_[u], x);
        }
        return static_cast<double>(V);
    }

  private:
    std::vector<std::vector<double>> L_;
    std::vector<BookTerms> terms_;
    std::vector<FastBook> fast_;
};

// Scenarios gathered into blocks of `lanes` for ScenarioValue::values, each
// value handed on with its tag, in the order the scenarios came.
class ValueBlocks {
  public:
    // With `parts`, a take of three arguments is given each leg's part.
    ValueBlocks(const ScenarioValue &V, double above, bool parts = false)
        : V_(V), above_(above), block_(lanes * V.dimension(), 0.0),
          parts_(parts ? V.legs() * lanes : 0)
    {
    }
    template <typename Take> void add(const std::vector<double> &z, double tag, Take &&take)
    {
        std::copy(z.begin(), z.end(),
                  block_.begin() + static_cast<std::ptrdiff_t>(count_ * z.size()));
        tags_[count_] = tag;
        if (++count_ == lanes) {
            flush(take);
        }
    }
    // take(v, tag), or take(v, tag, parts) with each leg's part of v at
    // parts[k lanes] (ScenarioValue::values), nullptr where not asked for.
    template <typename Take> void flush(Take &&take)
    {
        if (count_ == 0) {
            return;
        }
        double v[lanes];
        if constexpr (std::is_invocable_v<Take, double, double, const double *>) {
            double *parts = parts_.empty() ? nullptr : parts_.data();
            V_.values<lanes>(block_.data(), count_, above_, v, parts);
            for (std::size_t l = 0; l < count_; ++l) {
                take(v[l], tags_[l], parts == nullptr ? nullptr : parts + l);
            }
        } else {
            V_.values<lanes>(block_.data(), count_, above_, v);
            for (std::size_t l = 0; l < count_; ++l) {
                take(v[l], tags_[l]);
            }
        }
        count_ = 0;
    }

  private:
    const ScenarioValue &V_;
    double above_;
    std::vector<double> block_;
    std::vector<double> parts_;
    double tags_[lanes] = {};
    std::size_t count_ = 0;
};

// The first scenario of replicate r of R over N.
std::int64_t replicate_start(std::int64_t paths, int r)
{
    return paths / replicates * r + std::min<std::int64_t>(paths % replicates, r);
}

} // namespace

std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, std::size_t kept)
{
    return multi_book_worst(book, 0, paths, seed, threads, kept);
}

std::vector<double> merge_worst(const std::vector<std::vector<double>> &parts, std::size_t kept)
{
    std::vector<double> all;
    for (std::vector<double> part : parts) {
        keep_worst(part, all, kept);
    }
    return all;
}

std::vector<double> multi_book_worst(const MultiBook &book, std::int64_t first, std::int64_t last,
                                     std::uint64_t seed, unsigned threads, std::size_t kept,
                                     const Progress &progress)
{
    std::vector<double> values;
    for (const auto &[v, i] :
         multi_book_worst_scenarios(book, first, last, seed, threads, kept, progress)) {
        values.push_back(v);
    }
    return values;
}

std::vector<std::pair<double, std::int64_t>>
multi_book_worst_scenarios(const MultiBook &book, std::int64_t first, std::int64_t last,
                           std::uint64_t seed, unsigned threads, std::size_t kept,
                           const Progress &progress)
{
    const ScenarioValue V(book);
    threads = thread_count(threads);
    SharedTail worst(kept, last - first);
    Tally tally{progress, last - first};
    over_blocks(last - first, threads, tally, [&](unsigned, std::int64_t begin, std::int64_t end) {
        const std::size_t d = V.dimension();
        std::vector<double> block(lanes * d, 0.0);
        double v[lanes];
        std::vector<Indexed> values;
        const double above = worst.bound();
        for (std::int64_t i = first + begin; i < first + end;
             i += static_cast<std::int64_t>(lanes)) {
            const auto count =
                static_cast<std::size_t>(std::min<std::int64_t>(lanes, first + end - i));
            scenario_normals_block(seed, static_cast<std::uint64_t>(i), count, d, 0, block.data());
            V.values<lanes>(block.data(), count, above, v);
            for (std::size_t l = 0; l < count; ++l) {
                values.emplace_back(v[l], i + static_cast<std::int64_t>(l));
            }
        }
        worst.add(values);
    });
    return worst.take();
}

std::vector<std::pair<double, std::int64_t>>
merge_worst_scenarios(std::vector<std::vector<std::pair<double, std::int64_t>>> parts,
                      std::size_t kept)
{
    std::vector<Indexed> all;
    for (std::vector<Indexed> &part : parts) {
        keep_worst(part, all, kept);
    }
    return all;
}

namespace {

// quasi_monte_carlo_tails, and where `legs` is given each replicate's worst
// scenarios by value and index with their points.
std::vector<ReplicateTail> quasi_monte_carlo_run(const MultiBook &book, std::int64_t paths,
                                                 int first_replicate, int last_replicate,
                                                 std::uint64_t seed, unsigned threads, double p,
                                                 const Progress &progress, QuasiLegs *legs)
{
    const ScenarioValue V(book);
    const std::size_t d = V.dimension();
    Tally tally{progress,
                replicate_start(paths, last_replicate) - replicate_start(paths, first_replicate)};
    threads = thread_count(threads);
    std::vector<ReplicateTail> tails;
    if (legs != nullptr) {
        *legs = QuasiLegs{};
        legs->dimension = d;
    }
    for (int r = first_replicate; r < last_replicate; ++r) {
        const std::int64_t n = replicate_start(paths, r + 1) - replicate_start(paths, r);
        const auto kept = static_cast<std::size_t>(
            std::min(std::ceil(replicate_kept_weight(n, p)), static_cast<double>(n)));
        // The digital shift of replicate r, one 64-bit word per coordinate.
        std::vector<std::uint64_t> shift(d);
        for (std::size_t j = 0; j < d; ++j) {
            shift[j] =
                philox_words(seed, static_cast<std::uint64_t>(r), static_cast<std::uint32_t>(j), 1)
                    .first;
        }
        // One tail for all threads, with the points where the legs are
        // asked for.
        SharedTail worst(kept, n, legs != nullptr ? d : 0);
        over_blocks(n, threads, tally, [&](unsigned, std::int64_t begin, std::int64_t end) {
            boost::random::sobol_engine<std::uint64_t, 64> sobol(d);
            sobol.seed(static_cast<std::uint64_t>(begin));
            std::vector<double> block(lanes * d, 0.0);
            double v[lanes];
            std::vector<Indexed> values;
            std::vector<double> block_points;
            const double above = worst.bound();
            for (std::int64_t i = begin; i < end; i += static_cast<std::int64_t>(lanes)) {
                const auto count = static_cast<std::size_t>(std::min<std::int64_t>(lanes, end - i));
                for (std::size_t l = 0; l < count; ++l) {
                    for (std::size_t j = 0; j < d; ++j) {
                        const std::uint64_t bits = sobol() ^ shift[j];
                        block[l * d + j] = (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
                    }
                }
                normal_quantiles(block.data(), count * d);
                V.values<lanes>(block.data(), count, above, v);
                for (std::size_t l = 0; l < count; ++l) {
                    values.emplace_back(v[l], i + static_cast<std::int64_t>(l));
                }
                if (legs != nullptr) {
                    block_points.insert(block_points.end(), block.begin(),
                                        block.begin() + static_cast<std::ptrdiff_t>(count * d));
                }
            }
            worst.add(values, block_points.data(), begin);
        });
        std::vector<Indexed> merged = worst.take();
        std::vector<double> values;
        values.reserve(merged.size());
        for (const Indexed &e : merged) {
            values.push_back(e.first);
        }
        tails.push_back(ReplicateTail{n, std::move(values), {}});
        if (legs == nullptr) {
            continue;
        }
        // Each kept scenario's point, in the list's order.
        const std::vector<double> &records = worst.records();
        std::vector<std::pair<std::int64_t, const double *>> found;
        for (std::size_t j = 0; j < records.size(); j += 2 + d) {
            found.emplace_back(static_cast<std::int64_t>(records[j + 1]), records.data() + j + 2);
        }
        std::sort(found.begin(), found.end());
        std::vector<double> at;
        at.reserve(merged.size() * d);
        for (const Indexed &e : merged) {
            const auto where = std::lower_bound(found.begin(), found.end(), e.second,
                                                [](const std::pair<std::int64_t, const double *> &a,
                                                   std::int64_t i) { return a.first < i; });
            if (where == found.end() || where->first != e.second) {
                throw std::logic_error("quasi_monte_carlo: kept scenario "
                                       + std::to_string(e.second) + " has no point");
            }
            at.insert(at.end(), where->second, where->second + d);
        }
        legs->worst.push_back(std::move(merged));
        legs->points.push_back(std::move(at));
        legs->counts.push_back(n);
    }
    return tails;
}

} // namespace

std::vector<ReplicateTail> quasi_monte_carlo_tails(const MultiBook &book, std::int64_t paths,
                                                   int first_replicate, int last_replicate,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   const Progress &progress)
{
    return quasi_monte_carlo_run(book, paths, first_replicate, last_replicate, seed, threads, p,
                                 progress, nullptr);
}

std::vector<ReplicateTail> quasi_monte_carlo_tails(const MultiBook &book, std::int64_t paths,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   QuasiLegs &legs, const Progress &progress)
{
    return quasi_monte_carlo_run(book, paths, 0, replicates, seed, threads, p, progress, &legs);
}

std::int64_t quasi_monte_carlo_replicate_start(std::int64_t paths, int replicate)
{
    return replicate_start(paths, replicate);
}

namespace {

// The digital shift of replicate r, one 64-bit word per coordinate, and the
// normals of a Sobol point's bits under it.
std::vector<std::uint64_t> digital_shift(std::uint64_t seed, int replicate, std::size_t d)
{
    std::vector<std::uint64_t> shift(d);
    for (std::size_t j = 0; j < d; ++j) {
        shift[j] = philox_words(seed, static_cast<std::uint64_t>(replicate),
                                static_cast<std::uint32_t>(j), 1)
                       .first;
    }
    return shift;
}

void shifted_normals(boost::random::sobol_engine<std::uint64_t, 64> &sobol,
                     const std::vector<std::uint64_t> &shift, std::vector<double> &z)
{
    for (std::size_t j = 0; j < z.size(); ++j) {
        const std::uint64_t bits = sobol() ^ shift[j];
        z[j] = double_math::normal_quantile((static_cast<double>(bits >> 11) + 0.5) * 0x1p-53);
    }
}

} // namespace

void quasi_monte_carlo_point(std::uint64_t seed, int replicate, std::int64_t i,
                             std::vector<double> &z)
{
    boost::random::sobol_engine<std::uint64_t, 64> sobol(z.size());
    sobol.seed(static_cast<std::uint64_t>(i));
    shifted_normals(sobol, digital_shift(seed, replicate, z.size()), z);
}

std::vector<std::pair<double, std::int64_t>>
quasi_monte_carlo_worst_scenarios(const MultiBook &book, std::int64_t paths, int replicate,
                                  std::uint64_t seed, unsigned threads, std::size_t kept,
                                  const Progress &progress)
{
    const ScenarioValue V(book);
    const std::size_t d = V.dimension();
    const std::int64_t n =
        replicate_start(paths, replicate + 1) - replicate_start(paths, replicate);
    const std::vector<std::uint64_t> shift = digital_shift(seed, replicate, d);
    Tally tally{progress, n};
    threads = thread_count(threads);
    std::vector<std::vector<Indexed>> worst(threads);
    // The points as quasi_monte_carlo_tails draws them, block by block.
    over_blocks(n, threads, tally, [&](unsigned t, std::int64_t begin, std::int64_t end) {
        boost::random::sobol_engine<std::uint64_t, 64> sobol(d);
        sobol.seed(static_cast<std::uint64_t>(begin));
        std::vector<double> z(d);
        std::vector<Indexed> values;
        const double above = tail_bound(worst[t], kept);
        for (std::int64_t i = begin; i < end; ++i) {
            shifted_normals(sobol, shift, z);
            values.emplace_back(V(z, above), i);
        }
        keep_worst(values, worst[t], kept);
    });
    return merge_worst_scenarios(worst, kept);
}

namespace {

// (value, weight) pairs in order of value, then of weight: a total order, so
// that the merged tail is the same list however it was split.
using Weighted = std::pair<double, double>;

// The shortest prefix of a sorted list whose weight reaches `target`, and
// one more: all that the estimates at that target read, and never less than
// the full sample's (its quantile can only be lower than a part's). The
// margin covers the rounding of the sum, which depends on the split.
// Whether the list reaches the target.
bool keep_weight(std::vector<Weighted> &tail, double target)
{
    double sum = 0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        sum += tail[i].second;
        if (sum >= target * (1 + 1e-9)) {
            tail.resize(std::min(tail.size(), i + 2));
            return true;
        }
    }
    return false;
}

// `more`, sorted, merged into `tail` and cut by keep_weight.
bool merge_weighted(std::vector<Weighted> &tail, const std::vector<Weighted> &more, double target)
{
    std::vector<Weighted> merged;
    merged.reserve(tail.size() + more.size());
    std::merge(tail.begin(), tail.end(), more.begin(), more.end(), std::back_inserter(merged));
    tail.swap(merged);
    return keep_weight(tail, target);
}

} // namespace

namespace {

// The draws and likelihood-ratio weights of n scenarios of importance_sampling's
// mixture: share[0] of the standard normal in d dimensions and share[k + 1]
// of it shifted by a_k (row k of the K x d matrix a, |a_k|^2 / 2 in
// half_squares[k]). Scenario l's normals x[l d] to x[l d + d - 1] become its
// draws, x + a_c for the component c[l] it is drawn from (0 unshifted), and
// its weight is w[l] = 1 / (share_0 + sum_k share_k exp(a_k . x - |a_k|^2 / 2))
// in the engine's exp, the dot product summed in j's order. Each step is a
// loop over the n scenarios of the same operations for any n, so a scenario's
// weight has the same bits alone or in a block, on every target.
template <std::size_t n>
RISK_INLINE void mixture_weights(const double *a, const double *half_squares, const double *share,
                                 std::size_t K, std::size_t d, const std::size_t *c, double *x,
                                 double *w)
{
    double mixture[n];
    for (std::size_t l = 0; l < n; ++l) {
        mixture[l] = share[0];
    }
    for (std::size_t l = 0; l < n; ++l) {
        if (c[l] > 0) {
            const double *shift = a + (c[l] - 1) * d;
            for (std::size_t j = 0; j < d; ++j) {
                x[l * d + j] += shift[j];
            }
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        double dot[n];
        for (std::size_t l = 0; l < n; ++l) {
            dot[l] = 0;
        }
        for (std::size_t j = 0; j < d; ++j) {
            const double a_kj = a[k * d + j];
            for (std::size_t l = 0; l < n; ++l) {
                dot[l] += a_kj * x[l * d + j];
            }
        }
        double e[n];
        for (std::size_t l = 0; l < n; ++l) {
            e[l] = double_math::exp(dot[l] - half_squares[k]);
        }
        for (std::size_t l = 0; l < n; ++l) {
            mixture[l] += share[k + 1] * e[l];
        }
    }
    for (std::size_t l = 0; l < n; ++l) {
        w[l] = 1 / mixture[l];
    }
}

// mixture_weights over a block of `lanes` scenarios, in the widest
// instruction set the processor has, as fast_block_values: the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void mixture_block_weights(const double *a, const double *half_squares, const double *share,
                           std::size_t K, std::size_t d, const std::size_t *c, double *x, double *w)
{
    mixture_weights<lanes>(a, half_squares, share, K, d, c, x, w);
}

// importance_sampling's mixture at p (multi_book.hpp): scenario i's shifted
// draws, under a Philox tag, and its weight.
class Mixture {
  public:
    Mixture(const MultiBook &book, double p, std::size_t d)
        : mu_(importance_shifts(book, p)), d_(d), share_(mu_.size() + 1, 0.0),
          half_squares_(mu_.size(), 0.0)
    {
        // Each component's share of the scenarios: a tenth unshifted, the
        // rest shared, as the pattern of i mod 10 gives them; without a
        // shift every scenario is unshifted, of weight 1.
        for (std::int64_t slot = 0; slot < 10; ++slot) {
            share_[component(slot)] += 0.1;
        }
        if (mu_.empty()) {
            share_[0] = 1;
        }
        for (std::size_t k = 0; k < mu_.size(); ++k) {
            for (const double m : mu_[k]) {
                half_squares_[k] += m * m / 2;
                a_.push_back(m);
            }
        }
    }
    std::size_t shifts() const { return mu_.size(); }
    double operator()(std::uint64_t seed, std::int64_t i, std::uint32_t tag,
                      std::vector<double> &x) const
    {
        scenario_normals(seed, static_cast<std::uint64_t>(i), x, tag);
        return shifted(i, x);
    }
    // Scenario i's draws x from its normals in x, and its weight: a block
    // of one of shifted_block's.
    double shifted(std::int64_t i, std::vector<double> &x) const
    {
        const std::size_t c = component(i);
        double w = 0;
        mixture_weights<1>(a_.data(), half_squares_.data(), share_.data(), mu_.size(), d_, &c,
                           x.data(), &w);
        return w;
    }
    // The draws of scenarios first to first + count - 1 from their normals
    // in x (scenario l's at x[l d]), and their weights in w: the same bits as
    // shifted, scenario by scenario.
    void shifted_block(std::int64_t first, std::size_t count, double *x, double *w) const
    {
        std::size_t done = 0;
        std::size_t c[lanes];
        for (; done + lanes <= count; done += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) {
                c[l] = component(first + static_cast<std::int64_t>(done + l));
            }
            mixture_block_weights(a_.data(), half_squares_.data(), share_.data(), mu_.size(), d_, c,
                                  x + done * d_, w + done);
        }
        for (; done < count; ++done) {
            c[0] = component(first + static_cast<std::int64_t>(done));
            mixture_weights<1>(a_.data(), half_squares_.data(), share_.data(), mu_.size(), d_, c,
                               x + done * d_, w + done);
        }
    }

  private:
    std::size_t component(std::int64_t i) const
    {
        const auto slot = static_cast<std::size_t>(i % 10);
        return slot == 0 || mu_.empty() ? std::size_t{0} : 1 + (slot - 1) % mu_.size();
    }
    std::vector<std::vector<double>> mu_;
    std::size_t d_;
    std::vector<double> share_, half_squares_;
    // The shifts a_k in a row each, a_[k d + j].
    std::vector<double> a_;
};

} // namespace

namespace {

// The folded sums of one block (FoldedTail's), in its scenarios' order.
struct FoldedSums {
    double weight = 0, shortfall = 0, weight_squares = 0, cross = 0, shortfall_squares = 0;
};

// The values from `floor` to `ceiling` are kept, those below folded.
struct Band {
    double floor = -std::numeric_limits<double>::infinity();
    double ceiling = std::numeric_limits<double>::infinity();
};

// The band of the pilot's sorted (value, weight) list whose weight over its
// count M runs from p - delta to p + delta: the least value where it
// reaches p - delta (no floor where that is 0 or less) and the least where
// it reaches p + delta (no ceiling where it never does).
Band pilot_band(const std::vector<Weighted> &pilot, double p, double delta)
{
    Band band;
    const auto M = static_cast<double>(pilot.size());
    double sum = 0;
    bool low = p - delta <= 0;
    for (const auto &[value, weight] : pilot) {
        sum += weight;
        if (!low && sum / M >= p - delta) {
            band.floor = value;
            low = true;
        }
        if (sum / M >= p + delta) {
            band.ceiling = value;
            break;
        }
    }
    return band;
}

} // namespace

std::int64_t importance_pilot_size(std::int64_t paths)
{
    if (paths / replicates < importance_pilot_least) {
        return 0;
    }
    return std::min<std::int64_t>(std::int64_t{1} << 18,
                                  std::max<std::int64_t>(std::int64_t{1} << 14, paths / 64));
}

namespace {

// One block's part of ImportanceLegs: its sums below the floor, and its
// scenarios in the band up to the bound its tail had, (V, i) in the
// scenarios' order.
struct LegBlock {
    std::vector<long double> below, squares;
    long double weight = 0;
    std::vector<double> kept;
};

// importance_sampling_tails, and where `legs` is given each leg's sums over
// the folded scenarios and the band's scenarios (ImportanceLegs).
std::vector<ReplicateTail> importance_sampling_run(const MultiBook &book, std::int64_t paths,
                                                   int first_replicate, int last_replicate,
                                                   std::uint64_t seed, unsigned threads, double p,
                                                   const Progress &progress, ImportanceLegs *legs)
{
    const ScenarioValue V(book);
    const std::size_t leg_count = V.legs();
    if (legs != nullptr) {
        *legs = ImportanceLegs{};
        legs->legs = leg_count;
        legs->below.assign(leg_count, 0);
        legs->squares.assign(leg_count, 0);
    }
    const std::size_t d = V.dimension();
    Tally tally{progress,
                replicate_start(paths, last_replicate) - replicate_start(paths, first_replicate)};
    const Mixture mixture(book, p, d);
    // The normals of scenarios i to i + count - 1 (count at most `lanes`)
    // under a tag, then each scenario's draws in x and its weight.
    const auto draw = [&](std::int64_t i, std::size_t count, std::uint32_t tag,
                          std::vector<double> &z, std::vector<double> &x, auto &&each) {
        scenario_normals_block(seed, static_cast<std::uint64_t>(i), count, d, tag, z.data());
        double w[lanes];
        mixture.shifted_block(i, count, z.data(), w);
        for (std::size_t l = 0; l < count; ++l) {
            std::copy(z.begin() + static_cast<std::ptrdiff_t>(l * d),
                      z.begin() + static_cast<std::ptrdiff_t>((l + 1) * d), x.begin());
            each(i + static_cast<std::int64_t>(l), w[l]);
        }
    };
    threads = thread_count(threads);
    // The pilot, sorted, and the spread of its weighted count at its
    // p-quantile: the band's half width.
    const std::int64_t M = mixture.shifts() == 0 ? 0 : importance_pilot_size(paths);
    std::vector<Weighted> pilot(static_cast<std::size_t>(M));
    {
        const Progress none;
        Tally quiet{none, M};
        over_blocks(M, threads, quiet, [&](unsigned, std::int64_t begin, std::int64_t end) {
            std::vector<double> x(d);
            std::vector<double> z(lanes * d);
            const auto take = [&](double v, double tag) {
                pilot[static_cast<std::size_t>(tag)].first = v;
            };
            ValueBlocks values(V, std::numeric_limits<double>::infinity());
            for (std::int64_t i = begin; i < end; i += static_cast<std::int64_t>(lanes)) {
                const auto count = static_cast<std::size_t>(std::min<std::int64_t>(lanes, end - i));
                draw(i, count, 2, z, x, [&](std::int64_t scenario, double w) {
                    pilot[static_cast<std::size_t>(scenario)].second = w;
                    values.add(x, static_cast<double>(scenario), take);
                });
            }
            values.flush(take);
        });
    }
    std::sort(pilot.begin(), pilot.end());
    double delta = std::numeric_limits<double>::infinity();
    int scale = 0;
    if (M > 0) {
        double sum = 0;
        double squares = 0;
        for (const auto &[value, weight] : pilot) {
            sum += weight;
            squares += weight * weight;
            if (sum >= p * static_cast<double>(M)) {
                break;
            }
        }
        const double variance = std::max(squares / static_cast<double>(M) - p * p, 0.0);
        // The least replicate's count, whose quantile strays the most.
        const std::int64_t fewest = paths / replicates;
        const auto least = static_cast<double>(fewest);
        delta = std::max(
            6 * (std::sqrt(variance / static_cast<double>(M)) + std::sqrt(variance / least)),
            p / 100);
        // The folded sums' unit: the power of two at the pilot's spread
        // below its quantile, so that no square overflows where V is of
        // the order of 1e160.
        const Band band = pilot_band(pilot, p, delta);
        if (std::isfinite(band.floor) && band.floor > pilot.front().first) {
            std::frexp(band.floor - pilot.front().first, &scale);
        }
    }
    std::vector<ReplicateTail> tails;
    for (int r = first_replicate; r < last_replicate; ++r) {
        const std::int64_t start = replicate_start(paths, r);
        const std::int64_t n = replicate_start(paths, r + 1) - start;
        const double target = replicate_kept_weight(n, p);
        const double share_weight = p * static_cast<double>(n);
        for (double width = delta;; width *= 4) {
            const Band band =
                std::isfinite(width) && width < 1 ? pilot_band(pilot, p, width) : Band{};
            const bool last_try = !std::isfinite(band.floor) && !std::isfinite(band.ceiling);
            std::vector<std::vector<Weighted>> tail(threads);
            std::vector<FoldedSums> blocks(
                static_cast<std::size_t>((n + scenario_block - 1) / scenario_block));
            std::vector<LegBlock> leg_blocks(legs != nullptr ? blocks.size() : 0);
            // Whether each thread's tail already holds its weight: then what
            // lies above its last value cannot enter it.
            std::vector<char> full(threads, 0);
            const Progress none;
            Tally again{none, n};
            over_blocks(
                n, threads, width == delta ? tally : again,
                [&](unsigned t, std::int64_t begin, std::int64_t end) {
                    std::vector<double> x(d);
                    std::vector<Weighted> values;
                    const double above =
                        full[t] ? std::min(band.ceiling, tail[t].back().first) : band.ceiling;
                    FoldedSums &sums = blocks[static_cast<std::size_t>(begin / scenario_block)];
                    LegBlock *mine = nullptr;
                    if (legs != nullptr) {
                        mine = &leg_blocks[static_cast<std::size_t>(begin / scenario_block)];
                        mine->below.assign(leg_count, 0);
                        mine->squares.assign(leg_count, 0);
                    }
                    // Each value in the scenarios' order, as they are drawn,
                    // with its legs' parts where they are asked for.
                    std::int64_t index = start + begin;
                    const auto take = [&](double v, double w, const double *parts) {
                        const std::int64_t i = index++;
                        if (v < band.floor) {
                            const double dv = std::ldexp(band.floor - v, -scale);
                            sums.weight += w;
                            sums.shortfall += w * dv;
                            sums.weight_squares += w * w;
                            sums.cross += w * w * dv;
                            sums.shortfall_squares += (w * dv) * (w * dv);
                            if (parts != nullptr) {
                                const long double lw = w;
                                mine->weight += lw;
                                for (std::size_t k = 0; k < leg_count; ++k) {
                                    const long double change = lw * parts[k * lanes];
                                    mine->below[k] += change;
                                    mine->squares[k] += change * change;
                                }
                            }
                        } else if (v <= band.ceiling) {
                            values.emplace_back(v, w);
                            // Above `above` no scenario is in the settled tail.
                            if (parts != nullptr && v <= above) {
                                mine->kept.push_back(v);
                                mine->kept.push_back(static_cast<double>(i));
                            }
                        }
                    };
                    ValueBlocks scenarios(V, above, legs != nullptr);
                    std::vector<double> z(lanes * d);
                    for (std::int64_t i = start + begin; i < start + end;
                         i += static_cast<std::int64_t>(lanes)) {
                        const auto count = static_cast<std::size_t>(
                            std::min<std::int64_t>(lanes, start + end - i));
                        draw(i, count, 0, z, x,
                             [&](std::int64_t, double w) { scenarios.add(x, w, take); });
                    }
                    scenarios.flush(take);
                    if (full[t]) {
                        const Weighted last = tail[t].back();
                        values.erase(std::remove_if(values.begin(), values.end(),
                                                    [&](const Weighted &v) { return last < v; }),
                                     values.end());
                    }
                    std::sort(values.begin(), values.end());
                    full[t] = merge_weighted(tail[t], values, target) ? 1 : 0;
                });
            std::vector<Weighted> all;
            bool reached = false;
            for (const std::vector<Weighted> &part : tail) {
                reached = merge_weighted(all, part, target);
            }
            ReplicateTail one{n, {}, {}, {}};
            one.folded.floor = band.floor;
            one.folded.scale = scale;
            for (const FoldedSums &sums : blocks) {
                one.folded.weight += sums.weight;
                one.folded.shortfall += sums.shortfall;
                one.folded.weight_squares += sums.weight_squares;
                one.folded.cross += sums.cross;
                one.folded.shortfall_squares += sums.shortfall_squares;
            }
            double kept = one.folded.weight;
            for (const auto &[value, weight] : all) {
                one.values.push_back(value);
                one.weights.push_back(weight);
                kept += weight;
            }
            one.folded.complete = reached && !all.empty() ? all.back().first : band.ceiling;
            // The replicate's own quantile must lie in the band: the folded
            // weight short of its share, the weight up to the ceiling beyond.
            const bool holds =
                one.folded.weight < share_weight
                && (reached || kept >= share_weight * (1 + 1e-9) || !std::isfinite(band.ceiling));
            if (holds || last_try) {
                if (legs != nullptr) {
                    const std::size_t stride = 2;
                    // The band's records up to `complete`, in one vector of
                    // their size.
                    std::size_t count = 0;
                    for (const LegBlock &done : leg_blocks) {
                        for (std::size_t k = 0; k < leg_count; ++k) {
                            legs->below[k] += done.below[k];
                            legs->squares[k] += done.squares[k];
                        }
                        legs->weight_below += done.weight;
                        for (std::size_t j = 0; j < done.kept.size(); j += stride) {
                            count += done.kept[j] <= one.folded.complete ? stride : 0;
                        }
                    }
                    std::vector<double> kept_here;
                    kept_here.reserve(count);
                    for (LegBlock &done : leg_blocks) {
                        for (std::size_t j = 0; j < done.kept.size(); j += stride) {
                            if (done.kept[j] <= one.folded.complete) {
                                kept_here.insert(kept_here.end(),
                                                 done.kept.begin() + static_cast<std::ptrdiff_t>(j),
                                                 done.kept.begin()
                                                     + static_cast<std::ptrdiff_t>(j + stride));
                            }
                        }
                        done.kept = std::vector<double>();
                    }
                    legs->kept.push_back(std::move(kept_here));
                    legs->bands.emplace_back(one.folded.floor, one.folded.complete);
                }
                tails.push_back(std::move(one));
                break;
            }
        }
    }
    return tails;
}

} // namespace

std::vector<ReplicateTail> importance_sampling_tails(const MultiBook &book, std::int64_t paths,
                                                     int first_replicate, int last_replicate,
                                                     std::uint64_t seed, unsigned threads, double p,
                                                     const Progress &progress)
{
    return importance_sampling_run(book, paths, first_replicate, last_replicate, seed, threads, p,
                                   progress, nullptr);
}

std::vector<ReplicateTail> importance_sampling_tails(const MultiBook &book, std::int64_t paths,
                                                     std::uint64_t seed, unsigned threads, double p,
                                                     ImportanceLegs &legs, const Progress &progress)
{
    return importance_sampling_run(book, paths, 0, replicates, seed, threads, p, progress, &legs);
}

namespace {

// The weighted sums over the scenarios below q (w v_l, (w v_l)^2, w) and at
// q (w v_l, w).
struct WeightedSums {
    std::vector<long double> below, squares, at;
    long double weight_below = 0, weight_at = 0;
};

// The shares from those sums over N scenarios (tail_shares.hpp).
LegShares weighted_shares(const WeightedSums &total, std::int64_t paths, double p)
{
    const auto N = static_cast<long double>(paths);
    const long double Np = N * p;
    // The weight at q that the tail takes, spread over its scenarios.
    const long double rest =
        total.weight_at > 0 ? std::max(Np - total.weight_below, 0.0L) / total.weight_at : 0.0L;
    LegShares shares;
    for (std::size_t l = 0; l < total.below.size(); ++l) {
        shares.share.push_back(static_cast<double>(-(total.below[l] + rest * total.at[l]) / Np));
        const long double mean = total.below[l] / N;
        const long double variance = (total.squares[l] / N - mean * mean) * N / (N - 1);
        shares.standard_error.push_back(
            static_cast<double>(std::sqrt(std::max(variance, 0.0L) / N) / p));
    }
    return shares;
}

void check_shares(std::int64_t paths, double p, double quantile)
{
    if (paths < 2 || !(p > 0 && p < 1) || !std::isfinite(quantile)) {
        throw std::invalid_argument("importance_sampling shares: paths " + std::to_string(paths)
                                    + ", p " + std::to_string(p) + " and quantile "
                                    + std::to_string(quantile)
                                    + ": need at least 2 paths, 0 < p < 1 and a finite quantile");
    }
}

} // namespace

std::optional<LegShares> importance_sampling_shares(const MultiBook &book, std::uint64_t seed,
                                                    const ImportanceLegs &legs, std::int64_t paths,
                                                    double p, double quantile)
{
    check_shares(paths, p, quantile);
    for (const auto &[floor, complete] : legs.bands) {
        if (!(floor <= quantile && quantile <= complete)) {
            return std::nullopt;
        }
    }
    const std::size_t d = book.books.size();
    const Mixture mixture(book, p, d);
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, d);
    std::size_t leg_count = 0;
    const std::vector<BookTerms> terms = books_terms(book, leg_count);
    if (leg_count != legs.legs) {
        throw std::invalid_argument("importance_sampling shares: the scenarios kept are of "
                                    + std::to_string(legs.legs) + " legs; the book has "
                                    + std::to_string(leg_count));
    }
    WeightedSums total{legs.below, legs.squares, std::vector<long double>(leg_count, 0),
                       legs.weight_below, 0};
    // The band's scenarios at or below q drawn again and revalued leg by
    // leg, in the scenarios' order.
    std::vector<double> x(d);
    std::vector<long double> changes(leg_count);
    for (const std::vector<double> &kept : legs.kept) {
        for (std::size_t j = 0; j + 2 <= kept.size(); j += 2) {
            const double v = kept[j];
            if (v > quantile) {
                continue;
            }
            const long double w = mixture(seed, static_cast<std::int64_t>(kept[j + 1]), 0, x);
            std::size_t l = 0;
            for (std::size_t u = 0; u < d; ++u) {
                double xu = 0;
                for (std::size_t k = 0; k < d; ++k) {
                    xu += L[u][k] * x[k];
                }
                for (const LegTerms &leg : terms[u].legs) {
                    changes[l++] = w * leg_value_change_double(terms[u], leg, xu);
                }
            }
            const bool strictly = v < quantile;
            (strictly ? total.weight_below : total.weight_at) += w;
            for (l = 0; l < leg_count; ++l) {
                if (strictly) {
                    total.below[l] += changes[l];
                    total.squares[l] += changes[l] * changes[l];
                } else {
                    total.at[l] += changes[l];
                }
            }
        }
    }
    return weighted_shares(total, paths, p);
}

LegShares importance_sampling_shares(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                     unsigned threads, double p, double quantile,
                                     const Progress &progress)
{
    check_shares(paths, p, quantile);
    const ScenarioValue V(book);
    const std::size_t d = V.dimension();
    const Mixture mixture(book, p, d);
    const std::vector<std::vector<double>> L = correlation_factor(book.correlation, d);
    std::size_t legs = 0;
    const std::vector<BookTerms> terms = books_terms(book, legs);
    // Each block's sums over its scenarios below q (w v_l, (w v_l)^2, w)
    // and at q (w v_l, w), added to the whole in block order as the blocks
    // before them are done: the same bits on any number of threads.
    using Sums = WeightedSums;
    const auto empty = [&] {
        return Sums{std::vector<long double>(legs, 0), std::vector<long double>(legs, 0),
                    std::vector<long double>(legs, 0)};
    };
    Sums total = empty();
    std::map<std::int64_t, Sums> waiting;
    std::int64_t next = 0;
    std::mutex adding;
    Tally tally{progress, paths};
    over_blocks(paths, thread_count(threads), tally,
                [&](unsigned, std::int64_t begin, std::int64_t end) {
                    Sums sums = empty();
                    std::vector<double> x(d);
                    std::vector<long double> changes(legs);
                    // The book's values in blocks of scenarios, each tagged
                    // with its index; the few at or below q drawn again and
                    // revalued leg by leg, in the scenarios' order.
                    const auto take = [&](double v, double tag) {
                        if (v > quantile) {
                            return;
                        }
                        const long double w = mixture(seed, static_cast<std::int64_t>(tag), 0, x);
                        std::size_t l = 0;
                        for (std::size_t u = 0; u < d; ++u) {
                            double xu = 0;
                            for (std::size_t j = 0; j < d; ++j) {
                                xu += L[u][j] * x[j];
                            }
                            for (const LegTerms &leg : terms[u].legs) {
                                changes[l++] = w * leg_value_change_double(terms[u], leg, xu);
                            }
                        }
                        const bool strictly = v < quantile;
                        (strictly ? sums.weight_below : sums.weight_at) += w;
                        for (l = 0; l < legs; ++l) {
                            if (strictly) {
                                sums.below[l] += changes[l];
                                sums.squares[l] += changes[l] * changes[l];
                            } else {
                                sums.at[l] += changes[l];
                            }
                        }
                    };
                    ValueBlocks values(V, quantile);
                    std::vector<double> z(d);
                    for (std::int64_t i = begin; i < end; ++i) {
                        mixture(seed, i, 0, z);
                        values.add(z, static_cast<double>(i), take);
                    }
                    values.flush(take);
                    const std::lock_guard<std::mutex> lock(adding);
                    waiting.emplace(begin / scenario_block, std::move(sums));
                    while (!waiting.empty() && waiting.begin()->first == next) {
                        const Sums &done = waiting.begin()->second;
                        for (std::size_t l = 0; l < legs; ++l) {
                            total.below[l] += done.below[l];
                            total.squares[l] += done.squares[l];
                            total.at[l] += done.at[l];
                        }
                        total.weight_below += done.weight_below;
                        total.weight_at += done.weight_at;
                        waiting.erase(waiting.begin());
                        ++next;
                    }
                });
    return weighted_shares(total, paths, p);
}

TailFigures multi_book_monte_carlo(const MultiBook &book, std::int64_t paths, std::uint64_t seed,
                                   unsigned threads, double p)
{
    return monte_carlo_tail_figures(
        multi_book_worst(book, paths, seed, threads, monte_carlo_kept(paths, p)), paths, p);
}

void monte_carlo_scenario_normals(std::uint64_t seed, std::int64_t i, std::vector<double> &z)
{
    scenario_normals(seed, static_cast<std::uint64_t>(i), z);
}

std::vector<double> importance_scenarios(const MultiBook &book, double p, std::uint64_t seed,
                                         std::int64_t first, std::int64_t last,
                                         std::vector<double> &draws)
{
    const std::size_t d = book.books.size();
    const Mixture mixture(book, p, d);
    std::vector<double> weights;
    draws.clear();
    std::vector<double> x(d);
    for (std::int64_t i = first; i < last; ++i) {
        weights.push_back(mixture(seed, i, 0, x));
        draws.insert(draws.end(), x.begin(), x.end());
    }
    return weights;
}

} // namespace risk
