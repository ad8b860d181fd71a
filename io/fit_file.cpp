/*
 * Writes the figures of a history fit back into a copy of the book document. Each fitted name is
 * first looked up among the document's underlyings, and the place found there serves twice: to
 * overwrite that entry, and to move the correlation from the fit's order into the document's. A
 * fault throws std::invalid_argument before anything is returned, so a caller gets a completely
 * updated book or none.
 */
#include "fit_file.hpp"

#include <stdexcept>

namespace risk {

nlohmann::json fitted_book(const nlohmann::json &document, const std::vector<std::string> &names,
                           const HistoryFit &fit)
{
    // Both lists are indexed by the same u below, so unequal lengths would pair names with the
    // wrong figures or read past the end.
    if (names.size() != fit.underlyings.size()) {
        throw std::invalid_argument("fit: " + std::to_string(names.size()) + " names for "
                                    + std::to_string(fit.underlyings.size())
                                    + " fitted underlyings");
    }
    nlohmann::json book = document;
    // contains comes first because operator[] on a non-const object would insert a null member
    // under a missing key.
    if (!book.contains("underlyings") || !book["underlyings"].is_array()) {
        throw std::invalid_argument("fit: the book lists no underlyings to fit");
    }
    nlohmann::json &underlyings = book["underlyings"];
    // The file's place of each fitted underlying.
    std::vector<std::size_t> place(names.size());
    for (std::size_t u = 0; u < names.size(); ++u) {
        bool found = false;
        for (std::size_t i = 0; i < underlyings.size(); ++i) {
            if (underlyings[i].value("name", std::string{}) == names[u]) {
                place[u] = i;
                found = true;
            }
        }
        if (!found) {
            throw std::invalid_argument("fit: underlying " + names[u]
                                        + " is not among the book's underlyings");
        }
        const FittedUnderlying &f = fit.underlyings[u];
        nlohmann::json &entry = underlyings[place[u]];
        entry["spot"] = f.S_0;
        entry["drift"] = f.mu;
        entry["vol"] = f.sigma;
        if (f.garch) {
            entry["garch"] = {{"mu", f.garch->theta.mu},
                              {"omega", f.garch->theta.omega},
                              {"alpha", f.garch->theta.alpha},
                              {"beta", f.garch->theta.beta},
                              {"log_likelihood", f.garch->log_likelihood}};
        } else {
            // A garch block from an earlier fit would otherwise stay beside a vol it no longer
            // belongs to. Erasing an absent key does nothing.
            entry.erase("garch");
        }
    }
    // A book of one underlying keeps whatever correlation its file had. From two on the matrix is
    // replaced whole, so a partial fit would leave cells without a value.
    if (underlyings.size() > 1) {
        if (names.size() != underlyings.size()) {
            throw std::invalid_argument("fit: " + std::to_string(names.size()) + " of the book's "
                                        + std::to_string(underlyings.size())
                                        + " underlyings fitted; the correlation needs them all");
        }
        // The matrix is built at full size first, since the cells are then assigned in the fit's
        // order, not row by row.
        nlohmann::json C = nlohmann::json::array();
        for (std::size_t i = 0; i < underlyings.size(); ++i) {
            C.push_back(nlohmann::json::array());
            for (std::size_t j = 0; j < underlyings.size(); ++j) {
                C[i].push_back(0.0);
            }
        }
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = 0; b < names.size(); ++b) {
                // With the file listing A, B, C and names C, A, B, place is 2, 0, 1, and the fit's
                // [0][1] (C with A) lands in [2][0].
                C[place[a]][place[b]] = fit.correlation[a][b];
            }
        }
        book["correlation"] = C;
    }
    return book;
}

} // namespace risk
