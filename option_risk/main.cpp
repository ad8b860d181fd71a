// option_risk: the 1 - level quantile and the tail conditional expectation of
// the change of value of one European option at a risk horizon.
#include "risk_cli.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Standard output through the C library's stream, in blocks of 64 KiB,
// keeping the cause of the first failed write: errno right after it, before
// anything else can change it (a later strtod, say).
class StandardOutput : public std::streambuf {
  public:
    StandardOutput() { setp(area_.data(), area_.data() + area_.size()); }
    bool failed() const { return failed_; }
    int failure() const { return error_; }

  protected:
    int_type overflow(int_type c) override
    {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        if (!drain()) {
            return -1;
        }
        errno = 0;
        if (std::fflush(stdout) != 0) {
            record();
            return -1;
        }
        return 0;
    }

  private:
    bool drain()
    {
        const auto count = static_cast<std::size_t>(pptr() - pbase());
        setp(area_.data(), area_.data() + area_.size());
        if (failed_) {
            return false;
        }
        errno = 0;
        if (count > 0 && std::fwrite(area_.data(), 1, count, stdout) != count) {
            record();
        }
        return !failed_;
    }

    void record()
    {
        failed_ = true;
        error_ = errno;
    }

    std::array<char, 65536> area_{};
    bool failed_ = false;
    int error_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StandardOutput buffer;
    std::ostream out(&buffer);
    const int status = run_option_risk(args, out, std::cerr);
    out.flush();
    if (buffer.failed() || !out) {
        const int error = buffer.failure();
        std::cerr << "option_risk: cannot write the figures to standard output: "
                  << (error != 0 ? std::strerror(error) : "write error") << "\n";
        return 1;
    }
    return status;
}
