// option_risk: the 1 - level quantile and the tail conditional expectation of
// the change of value of one European option at a risk horizon.
#include "risk_cli.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = run_option_risk(args, std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "option_risk: cannot write the figures to standard output\n";
        return 1;
    }
    return status;
}
