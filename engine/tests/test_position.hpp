// A position from a row of a test's table that names its type and side as
// text and its inputs by the flags' names.
#pragma once

#include "option_model.hpp"

#include <string>

namespace risk {

template <typename Row> Position position_of(const Row &c)
{
    Position position;
    position.type = std::string(c.type) == "put" ? OptionType::put : OptionType::call;
    position.side = std::string(c.side) == "written" ? Side::written : Side::bought;
    position.S_0 = c.spot;
    position.K = c.strike;
    position.U = c.expiry;
    position.mu = c.drift;
    position.sigma = c.vol;
    position.r = c.rate;
    position.T = c.horizon;
    return position;
}

} // namespace risk
