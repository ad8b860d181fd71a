/*
 * Turns a series of returns into a path of daily variances, by exponential weighting or by a
 * GARCH(1,1) recursion, and fits the GARCH parameters by maximum likelihood. Each path starts from
 * a variance averaged over the whole series and steps forward one return at a time, so it ends
 * with one variance more than there are returns: the next day's. A path can be built in one run,
 * or carried in a caller's CarriedPath that reuses what a longer series leaves unchanged. The last
 * functions divide returns by their path's volatility and rescale them to the next day's.
 */
#include "volatility_filter.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace risk {

namespace {

constexpr double two_pi = 6.283185307179586;

// Throws std::invalid_argument on a series shorter than `least` or on the first NaN or infinite
// return, with `who` opening the message. Callers pass at least 1, so their later divisions by the
// number of returns never meet zero.
void check_returns(const std::vector<double> &returns, const char *who, std::size_t least)
{
    if (returns.size() < least) {
        throw std::invalid_argument(std::string(who) + ": " + std::to_string(returns.size())
                                    + " returns; it needs at least " + std::to_string(least));
    }
    for (std::size_t t = 0; t < returns.size(); ++t) {
        if (!std::isfinite(returns[t])) {
            throw std::invalid_argument(std::string(who) + ": return " + std::to_string(t) + " is "
                                        + std::to_string(returns[t]) + "; it must be finite");
        }
    }
}

// Divides by the size unchecked, so x must not be empty; the fit has asked for at least 10 returns
// before it calls this.
double mean_of(const std::vector<double> &x)
{
    double s = 0;
    for (double v : x) {
        s += v;
    }
    return s / static_cast<double>(x.size());
}

// A NaN in omega, alpha or beta fails its comparison and is refused with no test of its own; mu
// has no bound, hence the isfinite. With omega > 0 and the other two not negative, each variance
// stepped from a non-negative one stays positive, so its logarithm and the divisions by it are
// defined.
bool feasible(const GarchParameters &theta)
{
    return std::isfinite(theta.mu) && theta.omega > 0 && theta.alpha >= 0 && theta.beta >= 0
           && theta.alpha + theta.beta < 1;
}

void check_theta(const GarchParameters &theta, const char *who)
{
    if (!feasible(theta)) {
        throw std::invalid_argument(
            std::string(who) + ": (mu, omega, alpha, beta) = (" + std::to_string(theta.mu) + ", "
            + std::to_string(theta.omega) + ", " + std::to_string(theta.alpha) + ", "
            + std::to_string(theta.beta)
            + "); it needs omega > 0, alpha >= 0, beta >= 0, alpha + beta < 1");
    }
}

using Vector4 = std::array<double, 4>;

GarchParameters from_vector(const Vector4 &v)
{
    return {v[0], v[1], v[2], v[3]};
}

// The log-likelihood and, where `gradient` is given, its gradient.
double likelihood(const std::vector<double> &r, const GarchParameters &theta, Vector4 *gradient)
{
    // The first variance depends on mu through s2, the mean squared deviation, so the derivative
    // of s2 by mu, -2 times the mean deviation, is needed too. It vanishes only where mu is the
    // sample mean.
    const std::size_t n = r.size();
    double s2 = 0;
    double e_sum = 0;
    for (double v : r) {
        const double e = v - theta.mu;
        s2 += e * e;
        e_sum += e;
    }
    s2 /= static_cast<double>(n);
    const double ds2_dmu = -2 * e_sum / static_cast<double>(n);
    double sigma2 = theta.omega + (theta.alpha + theta.beta) * s2;
    // d holds the derivatives of the current variance by mu, omega, alpha and beta, in that order.
    // These are the first day's: omega enters with factor 1, alpha and beta each multiply s2.
    Vector4 d = {(theta.alpha + theta.beta) * ds2_dmu, 1, s2, s2};
    double L = 0;
    Vector4 g = {0, 0, 0, 0};
    for (std::size_t t = 0; t < n; ++t) {
        if (t > 0) {
            const double e_prev = r[t - 1] - theta.mu;
            // The old variance is kept because the next line overwrites sigma2, while the
            // derivative by beta still needs it.
            const double sigma2_prev = sigma2;
            sigma2 = theta.omega + theta.alpha * e_prev * e_prev + theta.beta * sigma2_prev;
            if (gradient != nullptr) {
                // The recursion differentiated term by term: each derivative is the direct effect
                // of its parameter plus beta times the day before's derivative. It must advance in
                // step with sigma2, before the day's likelihood term is added.
                d = {-2 * theta.alpha * e_prev + theta.beta * d[0], 1 + theta.beta * d[1],
                     e_prev * e_prev + theta.beta * d[2], sigma2_prev + theta.beta * d[3]};
            }
        }
        const double e = r[t] - theta.mu;
        L += -0.5 * (std::log(two_pi) + std::log(sigma2) + e * e / sigma2);
        if (gradient != nullptr) {
            // Chain rule: the day's term is differentiated by its variance, then multiplied by
            // that variance's derivative for each parameter.
            const double dl_dsigma2 = -0.5 * (1 / sigma2 - e * e / (sigma2 * sigma2));
            for (std::size_t i = 0; i < 4; ++i) {
                g[i] += dl_dsigma2 * d[i];
            }
            // mu also enters the day's term directly through e = r - mu, which adds e / sigma2
            // beside the share that comes through the variance.
            g[0] += e / sigma2;
        }
    }
    if (gradient != nullptr) {
        *gradient = g;
    }
    return L;
}

double dot(const Vector4 &a, const Vector4 &b)
{
    double s = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        s += a[i] * b[i];
    }
    return s;
}

double max_abs(const Vector4 &a)
{
    double m = 0;
    for (double v : a) {
        m = std::fmax(m, std::fabs(v));
    }
    return m;
}

// Solves A x = b by Gaussian elimination with partial pivoting; false where
// A is singular.
bool solve4(std::array<Vector4, 4> A, Vector4 b, Vector4 &x)
{
    // A and b are copies, so the elimination works in place and leaves the caller's matrix alone.
    // Taking the largest entry of the column as pivot keeps the factors f at 1 or below in size.
    for (std::size_t c = 0; c < 4; ++c) {
        std::size_t pivot = c;
        for (std::size_t i = c + 1; i < 4; ++i) {
            if (std::fabs(A[i][c]) > std::fabs(A[pivot][c])) {
                pivot = i;
            }
        }
        // Written as a negated comparison so that a NaN pivot is refused as well as a zero one. x
        // is untouched when false is returned.
        if (!(std::fabs(A[pivot][c]) > 0)) {
            return false;
        }
        std::swap(A[c], A[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t i = c + 1; i < 4; ++i) {
            const double f = A[i][c] / A[c][c];
            for (std::size_t j = c; j < 4; ++j) {
                A[i][j] -= f * A[c][j];
            }
            b[i] -= f * b[c];
        }
    }
    // Back substitution from the last row up; the decrement inside the test lets the unsigned
    // index run 3, 2, 1, 0 without wrapping in the body.
    for (std::size_t c = 4; c-- > 0;) {
        double s = b[c];
        for (std::size_t j = c + 1; j < 4; ++j) {
            s -= A[c][j] * x[j];
        }
        x[c] = s / A[c][c];
    }
    return true;
}

// One step of each recursion, sigma^2_t to sigma^2_{t+1} over r_t: the
// one expression that every path of the filter takes, so that a path
// carried from day to day keeps the bits of one run afresh.
double ewma_step(double sigma2, double r, double lambda)
{
    return lambda * sigma2 + (1 - lambda) * r * r;
}

double garch_step(double sigma2, double r, const GarchParameters &theta)
{
    const double e = r - theta.mu;
    return theta.omega + theta.alpha * e * e + theta.beta * sigma2;
}

} // namespace

// variance[t] is the variance for day t before its return is seen. With returns 0.01 and 0.03 and
// lambda 0.9, the start is the mean square 0.0005, then 0.9 * 0.0005 + 0.1 * 0.0001 = 0.00046,
// then 0.000504 for the day after the last.
VolatilityPath ewma_path(const std::vector<double> &returns, double lambda)
{
    check_returns(returns, "ewma", 1);
    if (!(lambda > 0 && lambda < 1)) {
        throw std::invalid_argument("ewma: lambda is " + std::to_string(lambda)
                                    + "; it must be in (0, 1)");
    }
    VolatilityPath path;
    double second = 0;
    for (double v : returns) {
        second += v * v;
    }
    double sigma2 = second / static_cast<double>(returns.size());
    path.variance.reserve(returns.size() + 1);
    path.variance.push_back(sigma2);
    for (double v : returns) {
        sigma2 = ewma_step(sigma2, v, lambda);
        path.variance.push_back(sigma2);
    }
    return path;
}

VolatilityPath garch_path(const std::vector<double> &returns, const GarchParameters &theta)
{
    check_returns(returns, "garch", 1);
    check_theta(theta, "garch");
    VolatilityPath path;
    path.mean = theta.mu;
    double s2 = 0;
    for (double v : returns) {
        s2 += (v - theta.mu) * (v - theta.mu);
    }
    s2 /= static_cast<double>(returns.size());
    // The recursion's own step with the mean squared deviation standing in for both the previous
    // squared deviation and the previous variance, neither of which exists on the first day.
    double sigma2 = theta.omega + (theta.alpha + theta.beta) * s2;
    path.variance.reserve(returns.size() + 1);
    path.variance.push_back(sigma2);
    for (double v : returns) {
        sigma2 = garch_step(sigma2, v, theta);
        path.variance.push_back(sigma2);
    }
    return path;
}

namespace {

// `carried` moved on to the first j returns: `start` gives sigma^2_1 from
// the mean of (r_t - mean)^2, `step` one day's recursion.
template <typename Start, typename Step>
void carry_path(CarriedPath &carried, const std::vector<double> &returns, std::size_t j,
                double mean, bool afresh, const char *who, const Start &start, const Step &step)
{
    if (j < 1 || j > returns.size()) {
        throw std::invalid_argument(std::string(who) + ": a path over the first "
                                    + std::to_string(j) + " of " + std::to_string(returns.size())
                                    + " returns; it needs at least 1 and at most all");
    }
    // A shorter range than last time cannot be had by adding to the sum, so it starts over, as do
    // a first use and changed parameters. Otherwise the sum is extended, which relies on the first
    // carried.count returns being the same as in the earlier call.
    if (afresh || !carried.started || j < carried.count) {
        carried.started = true;
        carried.count = 0;
        carried.sum = 0;
        carried.path.variance.clear();
    }
    std::vector<double> &variance = carried.path.variance;
    const std::size_t known = variance.size(); // the earlier path's, count + 1 (or none)
    // Only the added returns are checked and summed, in the order a fresh run would add them, so
    // the sum rounds to the same bits.
    for (std::size_t t = carried.count; t < j; ++t) {
        if (!std::isfinite(returns[t])) {
            throw std::invalid_argument(std::string(who) + ": return " + std::to_string(t) + " is "
                                        + std::to_string(returns[t]) + "; it must be finite");
        }
        carried.sum += (returns[t] - mean) * (returns[t] - mean);
    }
    variance.resize(j + 1);
    double sigma2 = start(carried.sum / static_cast<double>(j));
    // The added days move the starting variance, so the path is recomputed from day 0 until it
    // equals the earlier one exactly; from there the same steps on the same returns must give the
    // same numbers. With 3 returns carried, known is 4; if j is 5 and the paths meet at t = 2,
    // only variance[4] and variance[5] are stepped. The test t < known keeps the entries added by
    // resize, and an empty earlier path, from counting as a match.
    for (std::size_t t = 0;; ++t) {
        if (t < known && sigma2 == variance[t]) {
            // The earlier path from here on, and the days added stepped
            // from its end.
            for (std::size_t s = known - 1; s < j; ++s) {
                variance[s + 1] = step(variance[s], returns[s]);
            }
            break;
        }
        variance[t] = sigma2;
        // The last variance has no return to step over: returns[j] may lie past the end of the
        // series.
        if (t == j) {
            break;
        }
        sigma2 = step(sigma2, returns[t]);
    }
    carried.count = j;
}

} // namespace

void carry_ewma_path(CarriedPath &carried, const std::vector<double> &returns, std::size_t j,
                     double lambda)
{
    if (!(lambda > 0 && lambda < 1)) {
        throw std::invalid_argument("ewma: lambda is " + std::to_string(lambda)
                                    + "; it must be in (0, 1)");
    }
    // Decided before the fields below are overwritten, since it compares them with the new call's.
    // A path last carried as GARCH cannot be continued here.
    const bool afresh = carried.garch || !(carried.lambda == lambda);
    carried.garch = false;
    carried.lambda = lambda;
    carried.path.mean = 0;
    carry_path(
        carried, returns, j, 0.0, afresh, "ewma", [](double second) { return second; },
        [lambda](double sigma2, double r) { return ewma_step(sigma2, r, lambda); });
}

void carry_garch_path(CarriedPath &carried, const std::vector<double> &returns, std::size_t j,
                      const GarchParameters &theta)
{
    check_theta(theta, "garch");
    // A reference and not a copy, so the comparison must come before carried.theta is assigned.
    // The parameters must match exactly: mu alters the carried sum, and the others alter the
    // steps.
    const GarchParameters &was = carried.theta;
    const bool afresh = !carried.garch
                        || !(was.mu == theta.mu && was.omega == theta.omega
                             && was.alpha == theta.alpha && was.beta == theta.beta);
    carried.garch = true;
    carried.theta = theta;
    carried.path.mean = theta.mu;
    carry_path(
        carried, returns, j, theta.mu, afresh, "garch",
        [&theta](double s2) { return theta.omega + (theta.alpha + theta.beta) * s2; },
        [&theta](double sigma2, double r) { return garch_step(sigma2, r, theta); });
}

double garch_log_likelihood(const std::vector<double> &returns, const GarchParameters &theta)
{
    check_returns(returns, "garch", 1);
    check_theta(theta, "garch");
    return likelihood(returns, theta, nullptr);
}

// The gradient is of the log-likelihood itself, not of the fit's negated and averaged objective,
// and is ordered mu, omega, alpha, beta.
std::vector<double> garch_gradient(const std::vector<double> &returns, const GarchParameters &theta)
{
    check_returns(returns, "garch", 1);
    check_theta(theta, "garch");
    Vector4 g{};
    likelihood(returns, theta, &g);
    return {g[0], g[1], g[2], g[3]};
}

namespace {

// Fits on returns divided by their standard deviation: a quasi-Newton (BFGS) descent with step
// halving comes first, then up to four Newton steps to sharpen the result. A null `start` means
// the built-in starting point.
GarchFit garch_fit_from(const std::vector<double> &returns, const GarchParameters *start)
{
    check_returns(returns, "garch fit", 10);
    const double mean = mean_of(returns);
    double var = 0;
    for (double v : returns) {
        var += (v - mean) * (v - mean);
    }
    var /= static_cast<double>(returns.size());
    if (!(var > 0)) {
        throw std::invalid_argument("garch fit: the returns are all " + std::to_string(mean)
                                    + "; a fit needs some that differ");
    }
    // Scaling gives the returns variance 1, which brings the four parameters to comparable sizes.
    // mu scales by c and omega by c squared, while alpha and beta have no units: with c = 0.01, an
    // omega of 0.000002 becomes 0.02.
    const double c = std::sqrt(var);
    std::vector<double> z(returns.size());
    for (std::size_t t = 0; t < z.size(); ++t) {
        z[t] = returns[t] / c;
    }
    const double n = static_cast<double>(z.size());
    // Minimise f = -L / n in the scaled units.
    auto f_and_g = [&](const Vector4 &x, Vector4 &g) {
        Vector4 raw{};
        const double L = likelihood(z, from_vector(x), &raw);
        for (std::size_t i = 0; i < 4; ++i) {
            g[i] = -raw[i] / n;
        }
        return -L / n;
    };
    // The default start has long-run variance omega / (1 - alpha - beta) = 0.1 / 0.1 = 1, that of
    // the scaled returns.
    Vector4 x = {mean / c, 0.1, 0.1, 0.8};
    if (start != nullptr) {
        check_theta(*start, "garch fit's start");
        x = {start->mu / c, start->omega / (c * c), start->alpha, start->beta};
    }
    Vector4 g{};
    double f = f_and_g(x, g);
    std::array<Vector4, 4> H{}; // the inverse Hessian's estimate
    for (std::size_t i = 0; i < 4; ++i) {
        H[i][i] = 1;
    }
    int iterations = 0;
    for (; iterations < 500 && max_abs(g) > 1e-9; ++iterations) {
        Vector4 direction{};
        for (std::size_t i = 0; i < 4; ++i) {
            direction[i] = -dot(H[i], g);
        }
        double slope = dot(direction, g);
        if (!(slope < 0)) { // not a descent direction: start again from steepest descent
            for (std::size_t i = 0; i < 4; ++i) {
                H[i] = Vector4{};
                H[i][i] = 1;
                direction[i] = -g[i];
            }
            slope = dot(direction, g);
        }
        double step = 1;
        Vector4 x_new{};
        Vector4 g_new{};
        double f_new = f;
        bool moved = false;
        // Halves the step until the point is in the domain and f falls by at least a
        // ten-thousandth of what the slope promises. With f = 1.5, slope -0.02 and step 1, f_new
        // must be at most 1.499998. Infeasible points are skipped before the likelihood is
        // evaluated; `continue` still halves the step.
        for (int halving = 0; halving < 60; ++halving, step /= 2) {
            for (std::size_t i = 0; i < 4; ++i) {
                x_new[i] = x[i] + step * direction[i];
            }
            if (!feasible(from_vector(x_new))) {
                continue;
            }
            f_new = f_and_g(x_new, g_new);
            if (std::isfinite(f_new) && f_new <= f + 1e-4 * step * slope) {
                moved = true;
                break;
            }
        }
        if (!moved) {
            // No acceptable step: x, g and f still describe the last accepted point, which goes on
            // to the Newton stage.
            break;
        }
        Vector4 s{};
        Vector4 y{};
        for (std::size_t i = 0; i < 4; ++i) {
            s[i] = x_new[i] - x[i];
            y[i] = g_new[i] - g[i];
        }
        const double sy = dot(s, y);
        // Updating only on positive curvature keeps H positive definite, and so the next direction
        // a descent; otherwise H is left as it was.
        if (sy > 0) {
            // H <- (I - rho s y^T) H (I - rho y s^T) + rho s s^T.
            const double rho = 1 / sy;
            Vector4 Hy{};
            for (std::size_t i = 0; i < 4; ++i) {
                Hy[i] = dot(H[i], y);
            }
            const double yHy = dot(y, Hy);
            for (std::size_t i = 0; i < 4; ++i) {
                for (std::size_t j = 0; j < 4; ++j) {
                    // The product in the comment above multiplied out, using H's symmetry. Hy and
                    // yHy were taken beforehand, so H can be overwritten in place.
                    H[i][j] += -rho * (Hy[i] * s[j] + s[i] * Hy[j])
                               + (rho * rho * yHy + rho) * s[i] * s[j];
                }
            }
        }
        // Compares the old f with the new, so it must come before f is replaced; the step itself
        // is still taken.
        const bool settled = f - f_new <= 1e-15 * std::fabs(f);
        x = x_new;
        g = g_new;
        f = f_new;
        if (settled) {
            break;
        }
    }
    // Newton's steps on the Hessian from central differences of the
    // gradient, where they keep to the domain and lower the gradient.
    for (int newton = 0; newton < 4; ++newton) {
        std::array<Vector4, 4> A{};
        for (std::size_t j = 0; j < 4; ++j) {
            // The difference step follows the parameter's size but not below 1e-7: 0.8 gives
            // 0.000008, while a parameter of 0 gives 1e-7.
            const double h = 1e-5 * std::fmax(std::fabs(x[j]), 1e-2);
            Vector4 up = x;
            Vector4 down = x;
            up[j] += h;
            down[j] -= h;
            if (!feasible(from_vector(up)) || !feasible(from_vector(down))) {
                // The zero makes the A[0][0] > 0 test below fail, which ends the Newton stage. An
                // alpha of 0, for instance, has a `down` point at -1e-7, outside the domain.
                A[0][0] = 0; // at the boundary: no Newton step
                break;
            }
            Vector4 g_up{};
            Vector4 g_down{};
            f_and_g(up, g_up);
            f_and_g(down, g_down);
            for (std::size_t i = 0; i < 4; ++i) {
                A[i][j] = (g_up[i] - g_down[i]) / (2 * h);
            }
        }
        Vector4 delta{};
        Vector4 minus_g = {-g[0], -g[1], -g[2], -g[3]};
        if (!(A[0][0] > 0) || !solve4(A, minus_g, delta)) {
            break;
        }
        Vector4 x_new{};
        for (std::size_t i = 0; i < 4; ++i) {
            x_new[i] = x[i] + delta[i];
        }
        if (!feasible(from_vector(x_new))) {
            break;
        }
        Vector4 g_new{};
        const double f_new = f_and_g(x_new, g_new);
        // Newton's method may head for any stationary point, so a step counts only if f does not
        // rise beyond rounding and the largest gradient entry shrinks.
        if (!(f_new <= f + 1e-15 * std::fabs(f)) || !(max_abs(g_new) < max_abs(g))) {
            break;
        }
        x = x_new;
        g = g_new;
        f = f_new;
        ++iterations;
    }
    GarchFit fit;
    // Undoes the scaling. The log-likelihood is then computed afresh on the original returns,
    // because the scaled one differs from it by n log c.
    fit.theta = {x[0] * c, x[1] * c * c, x[2], x[3]};
    fit.log_likelihood = likelihood(returns, fit.theta, nullptr);
    fit.iterations = iterations;
    return fit;
}

} // namespace

GarchFit garch_fit(const std::vector<double> &returns)
{
    return garch_fit_from(returns, nullptr);
}

// `start` is in the units of the returns, not the scaled ones, and must satisfy the parameter
// bounds, or the fit throws.
GarchFit garch_fit(const std::vector<double> &returns, const GarchParameters &start)
{
    return garch_fit_from(returns, &start);
}

// A path with the extra next-day variance is accepted, and that last entry is simply not used.
std::vector<double> standardised_residuals(const std::vector<double> &returns,
                                           const VolatilityPath &path)
{
    if (path.variance.size() < returns.size()) {
        throw std::invalid_argument("standardised residuals: " + std::to_string(returns.size())
                                    + " returns and " + std::to_string(path.variance.size())
                                    + " variances; each return needs its variance");
    }
    std::vector<double> z(returns.size());
    for (std::size_t t = 0; t < z.size(); ++t) {
        z[t] = (returns[t] - path.mean) / std::sqrt(path.variance[t]);
    }
    return z;
}

// Replays each day's shock at the next day's volatility. With mean 0, a return of -0.02 on a day
// of volatility 0.01 is a residual of -2; if the next day's volatility is 0.02, it becomes -0.04.
std::vector<double> filtered_returns(const std::vector<double> &returns, const VolatilityPath &path)
{
    // The size must match exactly, because back() is read as the next day's variance; with a path
    // of any other length it would belong to another day.
    if (path.variance.size() != returns.size() + 1) {
        throw std::invalid_argument("filtered returns: " + std::to_string(returns.size())
                                    + " returns and " + std::to_string(path.variance.size())
                                    + " variances; the path needs one more, tomorrow's");
    }
    const std::vector<double> z = standardised_residuals(returns, path);
    const double next = std::sqrt(path.variance.back());
    std::vector<double> filtered(z.size());
    for (std::size_t t = 0; t < z.size(); ++t) {
        filtered[t] = path.mean + z[t] * next;
    }
    return filtered;
}

} // namespace risk
