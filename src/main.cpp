// put_risk: the 0.01 quantile and the 99 % tail conditional expectation of
// the change of value of a written European put at the risk horizon.
#include "normal.hpp"
#include "put_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int main()
{
    const long double z = normsinv(0.01);
    const double quantile = V(static_cast<double>(z));
    // -10000 stands for minus infinity: the density has underflowed to 0
    // long before it.
    const double tce = TCE(-10000, static_cast<double>(z), 1000000);

    // A report that could not be written (a full disk, a closed stream) must
    // not end in success: say so on standard error and fail. errno is cleared
    // before the first write, since with line or no buffering the failing
    // write is a printf and the flush after it has nothing left to write.
    errno = 0;
    std::printf("0.01 quantile of V is %f \n", quantile);
    std::printf("TCE_0.99 of V is %f \n", tce);

    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "put_risk: cannot write the report to standard output: %s\n",
                     error != 0 ? std::strerror(error) : "write error");
        return 1;
    }

    char answer;
    std::cin >> answer;
    return 0;
}
