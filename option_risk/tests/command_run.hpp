// The command run in this process on the arguments after argv[0]: its exit
// status and what it wrote to standard output and to standard error.
#pragma once

#include "risk_cli.hpp"

#include <sstream>
#include <string>
#include <vector>

struct CommandRun {
    int status;
    std::string out, err;
};

inline CommandRun run(const std::vector<std::string> &args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_option_risk(args, out, err);
    return {status, out.str(), err.str()};
}
