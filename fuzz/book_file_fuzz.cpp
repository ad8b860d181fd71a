// libFuzzer harness: the book file reader on any text, and the engine on
// every book it accepts, with cheap settings. It fails (aborts) where
//   - the reader throws anything but BookError or the JSON library's parse
//     error, or a message holds a control character or runs past 1024 bytes;
//   - exact and quadrature, on a book inside their measured domain, differ
//     in the TCE by more than quadrature's stated bound on its error plus
//     exact's stated accuracy, 1e-12 max(1, |TCE|) (tail_methods.hpp);
//   - any method's finite TCE is below minus its quantile (the mean loss
//     beyond the quantile is at least the loss at it), beyond rounding.
#include "book_file.hpp"
#include "evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "book_file_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check_message(const std::string &message)
{
    const bool control = std::any_of(message.begin(), message.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control || message.size() > 1024) {
        fail("a message that is not one short line", message.substr(0, 300));
    }
}

// Inside the domain where the stated accuracies were measured (the sweep
// of tail_methods.hpp): spot 1 to 1e4, strikes 1e-6 to 1e6 times the spot,
// vol 1e-4 to 5, rates, drift and dividend within 20 %, horizon from 1e-6,
// expiries to 30 years.
bool in_measured_domain(const risk::Book &book)
{
    const risk::Market &m = book.market;
    const auto within = [](double x, double lo, double hi) { return x >= lo && x <= hi; };
    if (!within(m.S_0, 1, 1e4) || !within(m.sigma, 1e-4, 5) || !within(m.r, -0.05, 0.2)
        || !within(m.mu, -0.05, 0.2) || !within(m.d, 0, 0.2) || !within(m.T, 1e-6, 30)) {
        return false;
    }
    return std::all_of(book.legs.begin(), book.legs.end(), [&](const risk::Leg &leg) {
        return leg.type == risk::LegType::stock
               || (within(leg.K / m.S_0, 1e-6, 1e6) && within(leg.U, m.T, 30));
    });
}

bool finite(const risk::TailFigures &f)
{
    return std::isfinite(f.quantile) && std::isfinite(f.tce);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    risk::Request request;
    try {
        const nlohmann::json document = parse_book_text(text);
        if (underlying_count(document) > 1) {
            request.several = read_multi_book(document);
            request.book = request.several->books.front();
        } else {
            request.book = read_book(document);
        }
    } catch (const risk::InputError &error) {
        check_message(error.what());
        return 0;
    } catch (const nlohmann::json::parse_error &) {
        return 0;
    }
    request.levels = {0.99, 0.75};
    request.methods = {risk::Method::exact, risk::Method::quadrature, risk::Method::monte_carlo};
    request.paths = 64;
    request.threads = 1;
    // A book too large to evaluate cheaply is read, not evaluated.
    std::size_t legs = request.book.legs.size();
    if (request.several) {
        legs = 0;
        for (const risk::Book &book : request.several->books) {
            legs += book.legs.size();
        }
    }
    if (legs > 8) {
        return 0;
    }
    const std::vector<risk::Result> results = risk::evaluate(request);
    for (const risk::Result &result : results) {
        const risk::TailFigures &f = result.figures;
        if (finite(f) && !(f.tce >= -f.quantile - 1e-9 * std::max(1.0, std::fabs(f.quantile)))) {
            fail("TCE below minus the quantile", std::string(risk::method_name(result.method))
                                                     + " level " + std::to_string(result.level)
                                                     + " quantile " + std::to_string(f.quantile)
                                                     + " TCE " + std::to_string(f.tce));
        }
    }
    if (request.several || !in_measured_domain(request.book)) {
        return 0;
    }
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        const risk::Result &exact = results[i];
        const risk::Result &quadrature = results[i + 1];
        if (exact.method != risk::Method::exact || quadrature.method != risk::Method::quadrature
            || !finite(exact.figures) || !finite(quadrature.figures) || !quadrature.figures.error) {
            continue;
        }
        const double bound =
            *quadrature.figures.error + 1e-12 * std::max(1.0, std::fabs(exact.figures.tce));
        const double difference = std::fabs(exact.figures.tce - quadrature.figures.tce);
        if (!(difference <= bound)) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "level %.17g: exact %.17g, quadrature %.17g, bound %.3g", exact.level,
                          exact.figures.tce, quadrature.figures.tce, bound);
            fail("exact and quadrature differ beyond their bounds", line);
        }
    }
    return 0;
}
